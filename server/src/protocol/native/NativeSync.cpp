/*
 * Connects client events on the look, climb, acrobatics and mount channels to the trackers that
 * hold each feature's state, and decides when the replication passes run. An event handler parses
 * the arguments, judges from the player's session whether the observation is usable, and hands
 * both to the tracker. The passes run from the replicate functions, each feature with its own next
 * due time. Trackers, mount leases and due times live in one shared Impl, which the handlers reach
 * only after install has been called.
 */
#include "protocol/native/NativeSync.h"

#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/native/NativeSyncImpl.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

// Inclusive: a snapshot taken at 5000 still counts at 6000 and no longer at 6001.
constexpr std::uint64_t kSnapshotFreshnessMs = 1000;
constexpr std::uint8_t kWalkingMode = 1;

constexpr std::string_view kLookReady = "qel:look:ready:v1";
// Both climb versions are accepted side by side; on_climb picks the parser by the name of the
// event.
constexpr std::string_view kClimbReadyV1 = "qel:climb:ready:v1";
constexpr std::string_view kClimbReadyV2 = "qel:climb:ready:v2";
constexpr std::string_view kClimbObserveV1 = "qel:climb:observe:v1";
constexpr std::string_view kClimbObserveV2 = "qel:climb:observe:v2";
constexpr std::string_view kAcrobaticsReady = "qel:acrobatics:ready:v1";
constexpr std::string_view kAcrobaticsObserve = "qel:acrobatics:observe:v1";
constexpr std::string_view kMountReady = "qel:mountSync:ready:v2";
constexpr std::string_view kMountEnd = "qel:mountSync:end:v2";
constexpr std::string_view kMountObserve = "qel:mountSync:observe:v2";
// A plain C string, unlike the names above, because it is passed as a std::string parameter, to
// which a string_view does not convert implicitly.
constexpr const char* kMountGrant = "qel:mountSync:grant:v2";

}  // namespace

// Does not check has_snapshot; callers must know that a snapshot exists, as owner_state_usable
// establishes.
NativeVec3 snapshot_position(const PlayerSession& session) {
    return {session.snapshot.get(Net::PlayerMovementPacket::x), session.snapshot.get(Net::PlayerMovementPacket::y),
            session.snapshot.get(Net::PlayerMovementPacket::z)};
}

std::uint8_t movement_mode(const PlayerSession& session) {
    return session.snapshot.get(Net::PlayerMovementPacket::movement_mode);
}

// A session without a progression image counts as having no skill, and the image is not read in
// that case.
bool has_skill(const PlayerSession& session, const char* name) {
    return session.state_images.has_progression &&
           has_named_skill(talent_flags(session.state_images.progression), name);
}

// Compares squares, which needs no root, and includes the boundary: offsets of 3, 4 and 0 are
// within a distance of 5, since 25 <= 25.
bool within_distance(const NativeVec3& a, const NativeVec3& b, double distance) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    // A position that is not finite is never near anything.
    return dx * dx + dy * dy + dz * dz <= distance * distance;
}

// The conditions on the session itself, without regard to the snapshot's age. Any entry in
// position_commands makes the state unusable. eligible() adds freshness and the mount check on
// top.
bool owner_state_usable(const PlayerSession& session) {
    return session.joined && session.has_snapshot && !session.frozen && session.position_commands.empty() &&
           session.life_state() == kLifeAlive;
}

bool NativeSync::Impl::eligible(const PlayerSession& session, std::uint64_t now_ms) const {
    // The snapshot must not be later than now_ms, because the unsigned subtraction on the next
    // line would otherwise wrap to a huge age.
    return owner_state_usable(session) && session.snapshot_ms <= now_ms &&
           now_ms - session.snapshot_ms <= kSnapshotFreshnessMs &&
           !mounts.blocks_native_observations(session.player_id);
}

void NativeSync::Impl::on_look(const BuiltinClientEvent& event) {
    PlayerSession& session = event.session;
    if (event.event.event_name == kLookReady) {
        look.mark_ready(session.player_id);
        return;
    }
    // Any event name other than the ready one reaches this parser, so the arguments alone decide
    // whether it is an observation.
    const auto observation = parse_look_observation(event.event.arguments);
    if (!observation) return;
    // Eligibility is tested first, so the movement mode is read only from a session that has a
    // snapshot. An unusable observation is still passed on, with the flag telling the tracker.
    const bool usable = eligible(session, event.now_ms) && !session.dimension_transition_pending &&
                        movement_mode(session) == kWalkingMode;
    look.observe(session.player_id, *observation, event.now_ms, usable, session.dimension_revision,
                 session.movement_sequence);
}

void NativeSync::Impl::on_climb(const BuiltinClientEvent& event) {
    PlayerSession& session = event.session;
    const std::string& name = event.event.event_name;
    const std::uint32_t id = session.player_id;
    if (name == kClimbReadyV1) return climb.mark_ready_v1(id, event.now_ms);
    if (name == kClimbReadyV2) return climb.mark_ready_v2(id);
    std::optional<ClimbObservation> observation;
    if (name == kClimbObserveV1) {
        // Version 1 observations are parsed without a readiness test here, while version 2 ones
        // are dropped until the player has announced version 2.
        observation = parse_climb_observation_v1(event.event.arguments);
    } else if (name == kClimbObserveV2 && climb.is_ready_v2(id)) {
        observation = parse_climb_observation_v2(event.event.arguments);
    }
    // Stays empty for an unknown event name as well as for arguments that do not parse; both are
    // ignored.
    if (observation) {
        climb.observe(id, *observation, event.now_ms, eligible(session, event.now_ms), has_skill(session, "climbing"));
    }
}

void NativeSync::Impl::on_acrobatics(const BuiltinClientEvent& event) {
    PlayerSession& session = event.session;
    if (event.event.event_name == kAcrobaticsReady) return acrobatics.mark_ready(session.player_id, event.now_ms);
    if (event.event.event_name != kAcrobaticsObserve) return;
    const auto observation = parse_acrobatics_observation(event.event.arguments);
    if (!observation) return;
    // Eligibility and skill are folded into one flag here, whereas the climb tracker receives them
    // separately.
    const bool usable = eligible(session, event.now_ms) && has_skill(session, "acrobatics");
    acrobatics.observe(session.player_id, *observation, event.now_ms, usable);
}

void NativeSync::Impl::on_mount(const BuiltinClientEvent& event) {
    PlayerSession& session = event.session;
    const std::string& name = event.event.event_name;
    if (name == kMountReady) {
        mounts.mark_ready(session.player_id, event.now_ms);
    } else if (name == kMountEnd) {
        // Exactly one integer argument is accepted; another count or type gives null and the event
        // has no effect.
        const std::int64_t* id = event.event.arguments.size() == 1 ? event.event.arguments[0].if_integer() : nullptr;
        const MountLease* lease = mounts.find(session.player_id);
        // The id must name the current lease, so a late end for an earlier lease cannot revoke a
        // newer one. The lower bound comes before the cast, which would turn -1 into the largest
        // 64-bit value.
        if (id != nullptr && *id >= 1 && lease != nullptr && static_cast<std::uint64_t>(*id) == lease->id()) {
            revoke(session.player_id, event.now_ms);
        }
    } else if (name == kMountObserve) {
        mount_observation(session, event.event.arguments, event.now_ms);
    }
}

NativeSync::NativeSync(NativeSyncServices services) : impl_(std::make_unique<Impl>(std::move(services))) {}

// Defined here because destroying the unique_ptr needs the complete Impl type, which
// NativeSyncImpl.h supplies.
NativeSync::~NativeSync() = default;

void NativeSync::install(ClientEventReceivers& receivers) {
    // The handlers capture the Impl pointer and do not own it, so they must not be called once
    // this NativeSync has been destroyed.
    Impl* impl = impl_.get();
    receivers.look = [impl](const BuiltinClientEvent& event) { impl->on_look(event); };
    receivers.climb = [impl](const BuiltinClientEvent& event) { impl->on_climb(event); };
    receivers.acrobatics = [impl](const BuiltinClientEvent& event) { impl->on_acrobatics(event); };
    receivers.mount = [impl](const BuiltinClientEvent& event) { impl->on_mount(event); };
}

// Handles the requests "clear" and "spawn", given as the single string argument. Clear succeeds
// even when there is no lease, but refuses one held by another resource. Spawn grants a lease and
// tells the client its id, the number the client must quote in its end event.
bool NativeSync::mount_spawn_trial(std::uint32_t player, const std::string& resource, const ScriptValueList& arguments,
                                   std::uint64_t now_ms) {
    const std::string* request = arguments.size() == 1 ? arguments[0].if_string() : nullptr;
    if (player == 0 || request == nullptr) return false;
    if (*request == "clear") {
        const MountLease* lease = impl_->mounts.find(player);
        if (lease != nullptr && lease->resource != resource) return false;
        impl_->revoke(player, now_ms);
        return true;
    }
    if (*request != "spawn") return false;
    const PlayerSession* session = impl_->services.sessions.find_by_player_id(player);
    // Uses the weaker test on purpose of granting: neither the snapshot's age nor an existing
    // mount block is judged here.
    if (session == nullptr || !owner_state_usable(*session)) return false;
    const auto lease = impl_->mounts.grant_lease(player, resource, now_ms);
    if (!lease) return false;
    const ScriptValueList grant{ScriptValue::from_integer(static_cast<std::int64_t>(*lease)),
                                ScriptValue::from_string(resource)};
    if (impl_->services.senders.send_mount_native_state(player, kMountGrant, grant)) return true;
    // A grant the client never heard of is no lease.
    impl_->mounts.remove_lease(player);
    return false;
}

// Each feature is compared with its own due time, so one call may run none, some or all three
// passes.
void NativeSync::replicate_native_states(std::uint64_t now_ms) {
    Impl& impl = *impl_;
    if (now_ms >= impl.next_mount_ms) replicate_mount_sync(now_ms);
    if (now_ms >= impl.next_acrobatics_ms) replicate_acrobatics_state(now_ms);
    if (now_ms >= impl.next_climb_ms) replicate_climb_state(now_ms);
}

void NativeSync::replicate_look_states(std::uint64_t now_ms) {
    if (now_ms >= impl_->next_look_ms) replicate_look(now_ms);
}

// Runs the passes without asking whether they are due. This also moves their due times, so the
// next regular pass comes a full interval later. Look is not included.
void NativeSync::replicate_after_dimension_change(std::uint64_t now_ms) {
    replicate_mount_sync(now_ms);
    replicate_climb_state(now_ms);
    replicate_acrobatics_state(now_ms);
}

void NativeSync::replicate_mount_sync(std::uint64_t now_ms) {
    // Counted from the actual run and not from the missed due time: a pass due at 1000 but run at
    // 1030 is next due at 1030 plus the interval, with no burst to catch up.
    impl_->next_mount_ms = now_ms + kMountPassIntervalMs;
    impl_->mount_pass(now_ms);
}

void NativeSync::replicate_acrobatics_state(std::uint64_t now_ms) {
    impl_->next_acrobatics_ms = now_ms + kAnimationPassIntervalMs;
    impl_->acrobatics_pass(now_ms);
}

void NativeSync::replicate_climb_state(std::uint64_t now_ms) {
    impl_->next_climb_ms = now_ms + kAnimationPassIntervalMs;
    impl_->climb_pass(now_ms);
}

void NativeSync::replicate_look(std::uint64_t now_ms) {
    impl_->next_look_ms = now_ms + kLookPassIntervalMs;
    impl_->look_pass(now_ms);
}

// Revokes first, while the mount table still knows the player. The other three features keep two
// entries per player, one in the tracker and one in the sent record, and both must go.
void NativeSync::remove_player(std::uint32_t player, std::uint64_t now_ms) {
    Impl& impl = *impl_;
    impl.revoke(player, now_ms);
    impl.mounts.remove_player(player);
    impl.acrobatics.remove_player(player);
    impl.acrobatics_sent.erase(player);
    impl.climb.remove_player(player);
    impl.climb_sent.erase(player);
    impl.look.remove_player(player);
    impl.look_sent.erase(player);
}

void NativeSync::revoke_mount_sync(std::uint32_t owner, std::uint64_t now_ms) { impl_->revoke(owner, now_ms); }

// Holding a lease is a separate question from being mounted, which player_is_mounted answers for a
// given time.
bool NativeSync::player_holds_mount_lease(std::uint32_t player) const { return impl_->mounts.find(player) != nullptr; }

bool NativeSync::player_is_mounted(std::uint32_t player, std::uint64_t now_ms) const {
    return impl_->mounts.player_is_mounted(player, now_ms);
}

bool NativeSync::player_is_climbing(std::uint32_t player, std::uint64_t now_ms) const {
    return impl_->climb.find_active_state(player, now_ms) != nullptr;
}

// These accessors return references into Impl, valid only as long as this NativeSync exists.
LookNativeTracker& NativeSync::look() { return impl_->look; }
ClimbNativeTracker& NativeSync::climb() { return impl_->climb; }
AcrobaticsNativeTracker& NativeSync::acrobatics() { return impl_->acrobatics; }
MountSyncTable& NativeSync::mounts() { return impl_->mounts; }

}  // namespace QELMP::Server
