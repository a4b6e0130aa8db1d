// Mount observations of lease owners, the 50 ms mount pass (revocations, then the accepted
// states to the ready players in range) and the end of leases.
#include <algorithm>
#include <optional>

#include "core/foundation/Log.h"
#include "protocol/native/NativeSyncImpl.h"
#include "world/collision/ColliderGrid.h"

namespace QELMP::Server {

namespace {

// The one capsule that mount_path_clear sweeps for each observation, whatever its phase or kind,
// so a pet is tested at the same size as a mount.
constexpr float kMountCapsuleRadius = 35.0f;
constexpr float kMountCapsuleHalfHeight = 80.0f;
// revocation_sweep compares strictly: a lease granted at 1000 with nothing accepted survives a
// pass at 16000 and ends from 16001 on. After a first acceptance the silent limit counts from the
// last accepted observation instead.
constexpr std::uint64_t kUnobservedLeaseMs = 15000;
constexpr std::uint64_t kSilentLeaseMs = 20000;
constexpr const char* kMountState = "qel:mountSync:state:v2";
constexpr const char* kMountRevoke = "qel:mountSync:revoke:v2";

unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// Sweeps from the last accepted position to the reported one. Before the first acceptance both
// ends are the reported position, so only that spot is tested. Without a collision grid every path
// counts as clear; with one, any status other than clear blocks.
bool NativeSync::Impl::mount_path_clear(const PlayerSession& owner, const MountLease& lease,
                                        const MountObservation& observation) {
    if (!services.collision_grid) return true;
    const NativeVec3& from = lease.has_accepted ? lease.current.position : observation.position;
    CapsuleSweepQuery query;
    query.actor_id = owner.player_id;
    query.start_x = static_cast<float>(from[0]);
    query.start_y = static_cast<float>(from[1]);
    query.start_z = static_cast<float>(from[2]);
    query.end_x = static_cast<float>(observation.position[0]);
    query.end_y = static_cast<float>(observation.position[1]);
    query.end_z = static_cast<float>(observation.position[2]);
    query.radius = kMountCapsuleRadius;
    query.half_height = kMountCapsuleHalfHeight;
    query.dimension = owner.dimension;
    return services.collision_grid().query_capsule(query).status == CapsuleSweepStatus::clear;
}

void NativeSync::Impl::mount_observation(PlayerSession& session, const ScriptValueList& arguments,
                                         std::uint64_t now_ms) {
    const std::uint32_t owner = session.player_id;
    const auto observation = parse_mount_observation(arguments);
    MountLease* lease = mounts.find(owner);
    if (!observation) {
        // The lease test comes first because take_rejection_log inserts a time for the owner it is
        // asked about; a player without a lease leaves no entry there.
        if (lease != nullptr && mounts.take_rejection_log(owner, now_ms)) {
            log_to_stdout("[mount-sync] rejected owner=%u reason=decode-invalid\n", owner);
        }
        return;
    }
    if (lease == nullptr) return;
    // Both values are copied before evaluate_transition, which overwrites lease->current on
    // success; read afterwards, the phase would be compared with itself and no change would be
    // logged.
    const bool had_accepted = lease->has_accepted;
    const std::uint8_t previous_phase = lease->current.phase;
    const bool path_clear = mount_path_clear(session, *lease, *observation);
    std::string result;
    if (mounts.evaluate_transition(owner, *observation, now_ms, snapshot_position(session), owner_state_usable(session),
                                   path_clear, result)) {
        if (!had_accepted || previous_phase != observation->phase) {
            log_to_stdout("[mount-sync] owner=%u id=%llu phase=%u sequence=%llu\n", owner, ull(observation->lease_id),
                          static_cast<unsigned>(observation->phase), ull(observation->sequence));
        }
    } else if (mounts.take_rejection_log(owner, now_ms)) {
        log_to_stdout("[mount-sync] rejected owner=%u phase=%u sequence=%llu reason=%s\n", owner,
                      static_cast<unsigned>(observation->phase), ull(observation->sequence), result.c_str());
    }
}

namespace {

// Appends the owner and the active flag to the 30 observation values, so a state message carries
// 32 values.
ScriptValueList mount_state(const MountLease& lease, bool active) {
    ScriptValueList state = mount_observation_values(lease.current);
    state.push_back(ScriptValue::from_integer(lease.owner));
    state.push_back(ScriptValue::from_bool(active));
    return state;
}

}  // namespace

bool NativeSync::Impl::publish_mount_sync_state(std::uint32_t receiver, const MountLease& lease, bool active) {
    return services.senders.send_mount_native_state(receiver, kMountState, mount_state(lease, active));
}

// Takes the lease out of the table first and works on the returned copy, which still holds the
// last state for the messages. A second call for the same owner finds nothing and sends nothing.
void NativeSync::Impl::revoke(std::uint32_t owner, std::uint64_t now_ms) {
    const auto lease = mounts.remove_lease(owner);
    if (!lease) return;
    // The age counts from the last acceptance, or from the grant if there was none. A start later
    // than now logs 0, since the unsigned subtraction would wrap.
    const std::uint64_t since = lease->has_accepted ? lease->last_accepted_ms : lease->grant_ms;
    log_to_stdout("[mount-sync] revoke owner=%u id=%llu phase=%u ageSinceObservationMs=%llu\n", owner, ull(lease->id()),
                  static_cast<unsigned>(lease->current.phase), ull(now_ms >= since ? now_ms - since : 0));
    // Only receivers with a record of this lease are told it ended. The binary search relies on
    // each record being sorted by lease id.
    for (auto& [receiver, shown] : mounts.shown()) {
        const auto entry = std::lower_bound(shown.begin(), shown.end(), lease->id(),
                                            [](const auto& item, std::uint64_t id) { return item.first < id; });
        if (entry == shown.end() || entry->first != lease->id()) continue;
        shown.erase(entry);
        publish_mount_sync_state(receiver, *lease, false);
    }
    services.senders.send_mount_native_state(owner, kMountRevoke,
                                             {ScriptValue::from_integer(static_cast<std::int64_t>(lease->id()))});
}

// Collects the owners first and revokes afterwards, because revoke erases from the map this loop
// walks.
void NativeSync::Impl::revocation_sweep(std::uint64_t now_ms, const OwnerSessions& owners) {
    std::vector<std::uint32_t> ended;
    for (const auto& [owner, lease] : mounts.leases()) {
        const auto session = owners.find(owner);
        // The end test must stay on the left: it keeps the iterator from being dereferenced for an
        // owner without a session.
        const bool gone = session == owners.end() || !owner_state_usable(*session->second);
        const bool stopped = services.resource_running && !services.resource_running(lease.resource);
        const bool stale = lease.has_accepted ? now_ms > lease.last_accepted_ms + kSilentLeaseMs
                                              : now_ms > lease.grant_ms + kUnobservedLeaseMs;
        if (gone || stopped || stale) ended.push_back(owner);
    }
    for (std::uint32_t owner : ended) revoke(owner, now_ms);
}

void NativeSync::Impl::mount_pass(std::uint64_t now_ms) {
    if (mounts.leases().empty() && mounts.shown().empty()) return;
    // The lease owners' sessions, found once (the first session with the id, as a lookup would).
    OwnerSessions owners;
    for (const PlayerSession& session : services.sessions) {
        if (mounts.find(session.player_id) != nullptr) owners.emplace(session.player_id, &session);
    }
    // Must run before showable is filled: that list keeps pointers into the lease table, and a
    // revocation after it would leave one pointing at an erased lease.
    revocation_sweep(now_ms, owners);

    using Prepared = NativeFeatureSenders::Prepared;
    struct ShownLease {
        std::uint64_t id = 0;
        const MountLease* lease = nullptr;
        std::uint32_t dimension = 0;
        mutable std::optional<Prepared> active;  // encoded at its first send of the pass
        mutable std::optional<Prepared> inactive;

        // The first receiver pays for the encoding and later ones in the same pass reuse it. The
        // two messages are mutable because the walk hands its callbacks const entries.
        bool publish(NativeFeatureSenders& senders, PlayerSession& receiver, bool shown_active) const {
            std::optional<Prepared>& message = shown_active ? active : inactive;
            if (!message) {
                message = NativeFeatureSenders::prepare(NativeFeatureSenders::Feature::mount, kMountState,
                                                        mount_state(*lease, shown_active));
            }
            return senders.send_prepared(receiver, *message);
        }
    };
    std::vector<ShownLease> showable;
    for (const auto& [owner, lease] : mounts.leases()) {
        const auto session = owners.find(owner);
        if (lease.has_accepted && session != owners.end()) {
            showable.push_back({lease.id(), &lease, session->second->dimension, {}, {}});
        }
    }
    // Puts the leases in the same id order as the shown records.
    std::sort(showable.begin(), showable.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    for (PlayerSession& receiver : services.sessions) {
        if (!receiver.joined || !receiver.has_snapshot || !mounts.is_ready(receiver.player_id)) continue;
        const NativeVec3 at = snapshot_position(receiver);
        const std::uint32_t receiver_id = receiver.player_id;
        walk_sent_records(
            mounts.shown()[receiver_id], shown_scratch, showable,
            [&](const ShownLease& shown) {
                // Range is measured from the mount's accepted position, not from its owner's, and
                // the owner is not sent its own mount.
                return shown.lease->owner != receiver_id && shown.dimension == receiver.dimension &&
                       within_distance(shown.lease->current.position, at, services.sync_distance);
            },
            [&](const ShownLease& shown, MountSyncTable::Shown& entry) {
                // A receiver shown count 5 gets nothing until the lease reaches 6. The entry
                // changes only after a successful send, so a failed one is due again at the next
                // visit.
                if (entry.sent && entry.accepted_count >= shown.lease->accepted_count) return;
                if (shown.publish(services.senders, receiver, true)) entry = {shown.lease->accepted_count, true};
            },
            [&](std::uint64_t id, const MountSyncTable::Shown&) {
                // After the sweep a lease is absent here only if it was revoked, and revoke has
                // already told the receiver, so true is returned without a send. Otherwise the
                // result is that of the inactive message.
                const auto it =
                    std::find_if(showable.begin(), showable.end(), [&](const auto& s) { return s.id == id; });
                return it == showable.end() || it->publish(services.senders, receiver, false);
            });
    }
}

}  // namespace QELMP::Server
