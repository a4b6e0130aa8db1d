/*
 * Decides whether a player may move a mechanism and keeps the accepted state of each object as a
 * packet image ready to send. A request first passes silent drops, then checks that answer with a
 * refusal; an accepted one raises the object's revision and broadcasts the image. Each request
 * must quote the current revision, so of two players acting on the same state only the first
 * succeeds. Images go out as copies stamped for their receiver, with the time last given to
 * release_player_claims. Players who register later catch up through a queue of object ids.
 */
#include "protocol/worldobjects/MechanismStore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <vector>

namespace QELMP::Server {

namespace {

using MechanismReplication::Placement;

// Revisions and tags stop at this value. Wrapping would bring back 0, which stands for "no state
// yet" in a request and "refused" as a tag.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRateWindowMs = 1000;
constexpr std::uint32_t kRequestsPerWindow = 24;
// A claim accepted at 10000 ms runs out at 50000 ms unless another accepted request with operation
// 1 renews it.
constexpr std::uint64_t kClaimMs = 40000;
constexpr std::uint64_t kMinChangeIntervalMs = 150;
constexpr std::uint64_t kAccessDeniedIntervalMs = 1000;
constexpr double kLinkedReach = 500.0;
constexpr double kLinkedSpan = 2500.0;
constexpr double kSteppedReach = 600.0;
constexpr double kOtherReach = 500.0;

// Offsets of the state image (type 66).
constexpr std::size_t kTag = 7;
// Each offset is the one before it plus that field's width: 7 + 8 = 15, and after the 4-byte
// kRequester 47 + 4 = 51. Widening a field shifts everything after it, and each read must use the
// type that was written.
constexpr std::size_t kSequence = 15;
constexpr std::size_t kObject = 23;
constexpr std::size_t kRevision = 31;
constexpr std::size_t kLinked = 39;
constexpr std::size_t kRequester = 47;
constexpr std::size_t kClaimHolder = 51;
constexpr std::size_t kState = 55;
constexpr std::size_t kStateCount = 56;
constexpr std::size_t kClaimFlag = 57;
constexpr std::size_t kHeld = 58;
constexpr std::size_t kTransitionRevision = 59;
constexpr std::size_t kTransitionMs = 67;
constexpr std::size_t kSentMs = 75;
constexpr std::size_t kTransitionFrom = 83;
constexpr std::size_t kTransitionMode = 84;
constexpr std::size_t kTransitionRecorded = 85;

// last_sequence only grows while the player stays registered, and a new registration starts a
// fresh entry. A non-empty queue is counted once in Impl::queued_players, so filling or clearing
// it must adjust that count.
struct PlayerEntry {
    std::uint32_t player_id = 0;
    std::uint64_t tag = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t window_start_ms = 0;
    std::uint64_t denied_notified_ms = 0;
    bool denied_notified = false;
    std::uint32_t window_requests = 0;
    std::vector<std::uint64_t> queue;
    std::size_t cursor = 0;
};

// The image is what players receive; the two times beside it stay on the server.
struct ObjectState {
    Net::MechanismStatePacket image;
    std::uint64_t claim_expiry_ms = 0;
    std::uint64_t last_change_ms = 0;

    template <class T, std::size_t Offset>
    T get() const {
        return image.read<T, Offset>();
    }
};

// The fields of a request (type 65).
struct Request {
    std::uint64_t tag, sequence, object, revision, linked;
    std::uint8_t from, to, states, operation, mode;

    // Decodes without checking anything. handle_request builds this before admitted has looked at
    // the header, so no field may be acted on until admitted returns true.
    explicit Request(const Net::MechanismRequestPacket& p)
        : tag(p.read<std::uint64_t, 7>()),
          sequence(p.read<std::uint64_t, 15>()),
          object(p.read<std::uint64_t, 23>()),
          revision(p.read<std::uint64_t, 31>()),
          linked(p.read<std::uint64_t, 39>()),
          from(p.read<std::uint8_t, 47>()),
          to(p.read<std::uint8_t, 48>()),
          states(p.read<std::uint8_t, 49>()),
          operation(p.read<std::uint8_t, 50>()),
          mode(p.read<std::uint8_t, 51>()) {}
};

double distance(double ax, double ay, double az, double bx, double by, double bz) {
    const double dx = ax - bx, dy = ay - by, dz = az - bz;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// False for a non-finite distance too.
bool within(double d, double limit) { return std::isfinite(d) && d <= limit; }

}  // namespace

struct MechanismStore::Impl {
    MechanismPlacementLookup placement_lookup;
    std::function<bool(std::uint32_t, std::uint64_t)> access_check;
    std::function<void(std::uint32_t, std::uint64_t, std::uint8_t, std::uint8_t, std::uint64_t)> state_changed;
    std::function<void(std::uint32_t, std::uint64_t)> access_denied;
    // Stamped on outgoing images. Only release_player_claims sets it, so that must run before a
    // broadcast; send_state and send_queued_states take no time and reuse the last value.
    std::uint64_t now_ms = 0;
    std::unordered_map<std::uint32_t, PlayerEntry> players;
    std::unordered_map<std::uint64_t, ObjectState> objects;
    std::set<std::uint64_t> claimed;  // objects with a claim holder, so the per-pass release is cheap
    std::size_t queued_players = 0;   // players with queued states, so an idle pass asks no player
    std::uint64_t counter = 0;

    std::optional<Placement> placement(std::uint64_t id) const {
        return placement_lookup ? placement_lookup(id) : MechanismReplication::find_builtin_placement(id);
    }

    // The image is taken by value because tag, sequence and send time belong to one receiver and
    // must not end up in the stored copy. The recorded mark is 1 only in a broadcast of an object
    // that has had a door transition.
    void send_image(const PlayerEntry& player, Net::MechanismStatePacket image, std::uint64_t sequence,
                    bool after_change, const MechanismStateSender& send) const {
        image.write<std::uint64_t, kTag>(player.tag);
        image.write<std::uint64_t, kSequence>(sequence);
        image.write<std::uint64_t, kSentMs>(now_ms);
        image.write<std::uint8_t, kTransitionRecorded>(
            after_change && image.read<std::uint64_t, kTransitionRevision>() != 0 ? 1 : 0);
        if (send) send(player.player_id, image);
    }

    // The requester finds its own sequence in the image and can match it to its request. Everyone
    // else gets 0, which admitted never accepts as a request's sequence.
    void broadcast(const ObjectState& object, std::uint32_t requester, std::uint64_t sequence,
                   const MechanismStateSender& send) const {
        for (const auto& [id, player] : players) {
            send_image(player, object.image, id == requester ? sequence : 0, true, send);
        }
    }

    void send_held(const PlayerEntry& player, const ObjectState& object, const MechanismStateSender& send) const {
        Net::MechanismStatePacket image = object.image;
        image.write<std::uint8_t, kHeld>(1);
        send_image(player, image, 0, false, send);
    }

    // Answers one player and changes nothing stored. With a stored object the reply shows the
    // current state and revision, enough to retry; without one the image is a default, so the
    // object id has to come from the request. kHeld is 0 here, while accepted and streamed states
    // carry 1.
    void refuse(const PlayerEntry& player, const Request& request, const ObjectState* object, std::uint64_t now,
                const MechanismStateSender& send) const {
        Net::MechanismStatePacket image = object != nullptr ? object->image : Net::MechanismStatePacket{};
        image.write<std::uint64_t, kTag>(player.tag);
        image.write<std::uint64_t, kSequence>(request.sequence);
        image.write<std::uint64_t, kObject>(request.object);
        image.write<std::uint8_t, kHeld>(0);
        image.write<std::uint64_t, kSentMs>(now);
        image.write<std::uint8_t, kTransitionRecorded>(0);
        if (send) send(player.player_id, image);
    }

    // Keeps image, expiry and the claimed set in step, since release_player_claims visits only the
    // ids in that set. Holder 0 means unclaimed. Revision and kClaimFlag are left to the caller.
    void set_claim(std::uint64_t object_id, ObjectState& object, std::uint32_t holder, std::uint64_t expiry) {
        object.image.write<std::uint32_t, kClaimHolder>(holder);
        object.claim_expiry_ms = expiry;
        if (holder != 0) {
            claimed.insert(object_id);
        } else {
            claimed.erase(object_id);
        }
    }

    bool admitted(PlayerEntry& player, const Request& request, const Net::MechanismRequestPacket& packet,
                  std::uint64_t now);
    bool ends_claim(const ObjectState* object, const Request& request, std::uint32_t player) const;
    bool operable(const Request& request, const Placement& placement, bool door, const MechanismRequester& who,
                  std::uint64_t now) const;
    bool in_range(const Request& request, const Placement& placement, const MechanismRequester& who) const;
    bool access_allowed(PlayerEntry& player, std::uint64_t object, std::uint64_t now);
    bool state_allows(const Request& request, const Placement& placement, const ObjectState* object,
                      std::uint32_t player, std::uint64_t now) const;
    void accept(const Request& request, std::uint32_t player, bool door, std::uint64_t now,
                const MechanismStateSender& send);
};

// Steps 1 to 3: the silent drops of sender, header, rate, tag and sequence.
bool MechanismStore::Impl::admitted(PlayerEntry& player, const Request& request,
                                    const Net::MechanismRequestPacket& packet, std::uint64_t now) {
    const Net::PacketHeader header = Net::PacketHeader::read(packet.data());
    if (header.magic != Net::kPacketMagic || header.version != Net::kProtocolVersion ||
        header.type != Net::MechanismRequestPacket::kType) {
        return false;
    }
    // The window starts at the first request after the old one ended, or anew if the clock went
    // back. The opening request sets the count to 1, so 24 pass and the 25th within 1000 ms is
    // dropped. Requests with a wrong tag or sequence still use up the allowance; those with a bad
    // header do not.
    if (now < player.window_start_ms || now - player.window_start_ms >= kRateWindowMs) {
        player.window_start_ms = now;
        player.window_requests = 1;
    } else if (player.window_requests++ >= kRequestsPerWindow) {
        return false;
    }
    // The sequence must rise but may skip numbers: after 7, 9 is taken and then 8 is dropped. It
    // is stored even if a later check refuses the request, so a retry needs a higher one.
    if (request.tag != player.tag || request.sequence == 0 || request.sequence <= player.last_sequence) return false;
    player.last_sequence = request.sequence;
    return true;
}

// Recognises the holder letting go: operation 0 with from and to both equal to the current state,
// and revision, state count and link unchanged. An operation 0 that also moves the object is not
// caught here; it takes the normal path, where accept clears the claim.
bool MechanismStore::Impl::ends_claim(const ObjectState* object, const Request& request, std::uint32_t player) const {
    if (object == nullptr || request.operation != 0) return false;
    const std::uint8_t current = object->get<std::uint8_t, kState>();
    return object->get<std::uint32_t, kClaimHolder>() == player &&
           request.revision == object->get<std::uint64_t, kRevision>() &&
           request.states == object->get<std::uint8_t, kStateCount>() &&
           request.linked == object->get<std::uint64_t, kLinked>() && request.from == current &&
           request.to == current && request.revision != kMaxU64;
}

bool MechanismStore::Impl::operable(const Request& request, const Placement& placement, bool door,
                                    const MechanismRequester& who, std::uint64_t now) const {
    if (!who.may_operate || request.operation > 1 || request.states < 2 || request.states > 32) return false;
    // States are numbered from 0, so with 5 states the highest is 4. The bound on now keeps now +
    // kClaimMs in accept from overflowing.
    if (request.from >= request.states || request.to >= request.states || now >= kMaxU64 - kClaimMs) return false;
    if (door && request.states != 2) return false;
    // The gate can only be requested through its winch, so in_range takes its linked branch for
    // it.
    if (placement.id == MechanismReplication::kOldCampGate &&
        (request.states != 5 || request.linked != MechanismReplication::kOldCampGateWinch)) {
        return false;
    }
    return true;
}

bool MechanismStore::Impl::in_range(const Request& request, const Placement& placement,
                                    const MechanismRequester& who) const {
    if (!std::isfinite(who.x) || !std::isfinite(who.y) || !std::isfinite(who.z)) return false;
    // With a link the player has to stand at the linked object, not at the one that moves, whose
    // distance to the player is not checked. The link must be a non-stepped placement within
    // kLinkedSpan of a stepped one. A player 300 off in x and 400 in y is exactly 500 away and
    // still passes. The parameter hides the method placement, hence this->.
    if (request.linked != 0) {
        const std::optional<Placement> linked = this->placement(request.linked);
        return linked && placement.stepped != 0 && linked->stepped == 0 &&
               within(distance(who.x, who.y, who.z, linked->x, linked->y, linked->z), kLinkedReach) &&
               within(distance(placement.x, placement.y, placement.z, linked->x, linked->y, linked->z), kLinkedSpan);
    }
    return within(distance(who.x, who.y, who.z, placement.x, placement.y, placement.z),
                  placement.stepped != 0 ? kSteppedReach : kOtherReach);
}

// Without an installed check everyone passes. A denial always refuses the request, but the
// notification is limited per player, not per object: after one at 5000 ms, a denial on another
// object at 5600 ms stays quiet and one at 6000 ms is reported.
bool MechanismStore::Impl::access_allowed(PlayerEntry& player, std::uint64_t object, std::uint64_t now) {
    if (!access_check || access_check(player.player_id, object)) return true;
    const bool recently = player.denied_notified && now >= player.denied_notified_ms &&
                          now - player.denied_notified_ms < kAccessDeniedIntervalMs;
    if (access_denied && !recently) {
        access_denied(player.player_id, object);
        player.denied_notified = true;
        player.denied_notified_ms = now;
    }
    return false;
}

bool MechanismStore::Impl::state_allows(const Request& request, const Placement& placement, const ObjectState* object,
                                        std::uint32_t player, std::uint64_t now) const {
    // With nothing stored there is no state to compare with, so the request's own from is taken
    // and revision 0 is required. A stepped object must really move to get its first state this
    // way.
    if (object == nullptr) {
        if (request.revision != 0 || (placement.stepped != 0 && request.from == request.to)) return false;
    } else {
        const std::uint64_t revision = object->get<std::uint64_t, kRevision>();
        const std::uint8_t current = object->get<std::uint8_t, kState>();
        const std::uint32_t holder = object->get<std::uint32_t, kClaimHolder>();
        if (request.revision != revision || revision == kMaxU64 ||
            request.states != object->get<std::uint8_t, kStateCount>() || request.from != current) {
            return false;
        }
        if (holder != 0 && holder != player) return false;
        // Player ids are never 0, so a match means a real claim. While holding it, the player
        // cannot switch to another linked object.
        if (holder == player && request.linked != object->get<std::uint64_t, kLinked>()) return false;
        // Applies only to a change of state, so a claim can be taken or renewed at once. After a
        // change at 1000 ms, one at 1100 ms is refused and one at 1150 ms passes.
        if (request.to != current &&
            (now < object->last_change_ms || now - object->last_change_ms < kMinChangeIntervalMs)) {
            return false;
        }
    }
    // Stepped objects move to a neighbouring state or stay: 1 to 2 passes, 1 to 3 is refused.
    // Others may jump to any state below the count.
    const int step = static_cast<int>(request.to) - static_cast<int>(request.from);
    return placement.stepped == 0 || (step > -2 && step < 2);
}

// Steps 14 and 15.
void MechanismStore::Impl::accept(const Request& request, std::uint32_t player, bool door, std::uint64_t now,
                                  const MechanismStateSender& send) {
    const auto [found, created] = objects.try_emplace(request.object);
    ObjectState& object = found->second;
    const std::uint8_t previous = object.get<std::uint8_t, kState>();
    // A new entry counts as changed even if the requested state equals the one in its default
    // image, so its first acceptance is reported too.
    const bool changed = created || request.to != previous;
    const std::uint64_t revision = object.get<std::uint64_t, kRevision>() + 1;
    Net::MechanismStatePacket& image = object.image;
    image.write<std::uint64_t, kRevision>(revision);
    image.write<std::uint64_t, kObject>(request.object);
    image.write<std::uint64_t, kLinked>(request.linked);
    image.write<std::uint32_t, kRequester>(player);
    image.write<std::uint8_t, kState>(request.to);
    image.write<std::uint8_t, kStateCount>(request.states);
    image.write<std::uint8_t, kClaimFlag>(request.operation);
    image.write<std::uint8_t, kHeld>(1);
    // Only the two-state door classes record a transition. Later revisions that leave the state
    // alone, such as the end of a claim, keep the old record with its own revision.
    if (door && changed) {
        image.write<std::uint64_t, kTransitionRevision>(revision);
        image.write<std::uint64_t, kTransitionMs>(now);
        image.write<std::uint8_t, kTransitionFrom>(request.from);
        image.write<std::uint8_t, kTransitionMode>(request.mode);
    }
    // Operation 1 takes or renews the claim for this player; operation 0 clears it. This must come
    // before the broadcast so that the image sent names the right holder.
    set_claim(request.object, object, request.operation == 1 ? player : 0, request.operation == 1 ? now + kClaimMs : 0);
    if (changed) object.last_change_ms = now;
    broadcast(object, player, request.sequence, send);
    // Called last and with local values only, so nothing here touches the object after the
    // callback has run.
    if (changed && state_changed) state_changed(player, request.object, request.to, request.from, revision);
}

MechanismStore::MechanismStore() : impl_(std::make_unique<Impl>()) {}
MechanismStore::~MechanismStore() = default;

void MechanismStore::set_mechanism_placement_lookup(MechanismPlacementLookup lookup) {
    impl_->placement_lookup = std::move(lookup);
}

void MechanismStore::set_mechanism_access_check(std::function<bool(std::uint32_t, std::uint64_t)> check) {
    impl_->access_check = std::move(check);
}

void MechanismStore::set_mechanism_event_callbacks(
    std::function<void(std::uint32_t, std::uint64_t, std::uint8_t, std::uint8_t, std::uint64_t)> state_changed,
    std::function<void(std::uint32_t, std::uint64_t)> access_denied) {
    impl_->state_changed = std::move(state_changed);
    impl_->access_denied = std::move(access_denied);
}

// Tags come from a counter and are not reused by this store, so requests carrying the tag of an
// earlier registration are dropped. The queue is a snapshot of the ids known now; objects accepted
// later reach the player by broadcast.
std::uint64_t MechanismStore::register_player(std::uint32_t player_id) {
    Impl& s = *impl_;
    if (player_id == 0 || s.players.count(player_id) != 0 || s.players.size() >= kMaxMechanismPlayers ||
        s.counter == kMaxU64) {
        return 0;
    }
    PlayerEntry entry;
    entry.player_id = player_id;
    entry.tag = ++s.counter;
    entry.queue.reserve(s.objects.size());
    for (const auto& [id, object] : s.objects) entry.queue.push_back(id);
    std::sort(entry.queue.begin(), entry.queue.end());
    const std::uint64_t tag = entry.tag;
    if (!entry.queue.empty()) ++s.queued_players;
    s.players.emplace(player_id, std::move(entry));
    return tag;
}

// Claims are not released here; that takes release_player_claims with this id, or their expiry.
void MechanismStore::remove_player(std::uint32_t player_id) {
    Impl& s = *impl_;
    const auto found = s.players.find(player_id);
    if (found == s.players.end()) return;
    if (!found->second.queue.empty()) --s.queued_players;
    s.players.erase(found);
}

bool MechanismStore::has_queued_states() const { return impl_->queued_players != 0; }

std::size_t MechanismStore::player_count() const { return impl_->players.size(); }

void MechanismStore::release_player_claims(std::uint64_t now_ms, const MechanismStateSender& send,
                                           std::uint32_t player_id) {
    Impl& s = *impl_;
    s.now_ms = now_ms;
    if (s.claimed.empty()) return;
    // set_claim erases from s.claimed, so the loop walks a copy.
    const std::vector<std::uint64_t> claimed(s.claimed.begin(), s.claimed.end());
    for (const std::uint64_t id : claimed) {
        ObjectState& object = s.objects.at(id);
        const std::uint32_t holder = object.get<std::uint32_t, kClaimHolder>();
        const bool release = (player_id != 0 && holder == player_id) || now_ms >= object.claim_expiry_ms;
        const std::uint64_t revision = object.get<std::uint64_t, kRevision>();
        // A claim whose revision is already at the maximum is left alone, because the release has
        // to raise the revision. That step also makes requests still quoting the old revision
        // fail.
        if (!release || revision == kMaxU64) continue;
        object.image.write<std::uint64_t, kRevision>(revision + 1);
        object.image.write<std::uint8_t, kClaimFlag>(0);
        s.set_claim(id, object, 0, 0);
        s.broadcast(object, 0, 0, send);
    }
}

// Sends the state as it is now, not as it was at registration. Ids erased since then are skipped
// and do not count towards the limit. With 20 live objects three calls send 8, 8 and 4.
void MechanismStore::send_queued_states(std::uint32_t player_id, const MechanismStateSender& send) {
    Impl& s = *impl_;
    const auto found = s.players.find(player_id);
    if (found == s.players.end()) return;
    PlayerEntry& player = found->second;
    if (player.queue.empty()) return;
    std::size_t sent = 0;
    while (sent < kQueuedMechanismStatesPerCall && player.cursor < player.queue.size()) {
        const auto object = s.objects.find(player.queue[player.cursor++]);
        if (object == s.objects.end()) continue;
        s.send_held(player, object->second, send);
        ++sent;
    }
    // Emptying the queue makes the next call return early, so the player is taken off the count
    // only once.
    if (player.cursor >= player.queue.size()) {
        player.queue = {};
        player.cursor = 0;
        --s.queued_players;
    }
}

void MechanismStore::send_state(std::uint32_t player_id, std::uint64_t object_id, const MechanismStateSender& send) {
    const Impl& s = *impl_;
    const auto player = s.players.find(player_id);
    const auto object = s.objects.find(object_id);
    if (player != s.players.end() && object != s.objects.end()) s.send_held(player->second, object->second, send);
}

const Net::MechanismStatePacket* MechanismStore::find_state(std::uint64_t object_id) const {
    const auto found = impl_->objects.find(object_id);
    return found == impl_->objects.end() ? nullptr : &found->second.image;
}

// Revision 1 means the next request must quote 1, since 0 is valid only for an object without a
// state. Existing states and non-stepped placements are left as they are.
void MechanismStore::ensure_door_state(std::uint64_t object_id) {
    Impl& s = *impl_;
    const std::optional<Placement> placement = s.placement(object_id);
    if (!placement || placement->stepped == 0 || s.objects.count(object_id) != 0) return;
    Net::MechanismStatePacket& image = s.objects[object_id].image;
    image.write<std::uint64_t, kObject>(object_id);
    image.write<std::uint64_t, kRevision>(1);
    image.write<std::uint8_t, kStateCount>(2);
    image.write<std::uint8_t, kHeld>(1);
}

// Both maps must lose the id: release_player_claims looks claimed ids up with at(), which throws
// for a missing object. Ids left in player queues are skipped when their turn comes.
void MechanismStore::erase_state(std::uint64_t object_id) {
    impl_->objects.erase(object_id);
    impl_->claimed.erase(object_id);
}

bool MechanismStore::handle_request(const Net::MechanismRequestPacket& packet, std::uint64_t now_ms,
                                    const MechanismStateSender& send, const MechanismRequester& requester) {
    Impl& s = *impl_;
    const auto found = s.players.find(requester.player_id);
    if (found == s.players.end()) return false;
    PlayerEntry& player = found->second;
    const Request request(packet);
    if (!s.admitted(player, request, packet, now_ms)) return false;
    const std::optional<Placement> placement = s.placement(request.object);
    if (!placement) return false;
    // Drops expired claims so they cannot block this request, and sets the time for the broadcasts
    // below. An expiry on this object raises its revision, so a request quoting the older one is
    // then refused with the fresh state. The object is looked up only afterwards.
    release_player_claims(now_ms, send, 0);

    const auto stored = s.objects.find(request.object);
    const ObjectState* object = stored == s.objects.end() ? nullptr : &stored->second;
    const bool door = MechanismReplication::is_two_state_door_class(placement->class_path);
    if (request.mode > 2 || (request.mode != 0 && !door)) {
        s.refuse(player, request, object, now_ms, send);
        return false;
    }
    // Tested before reach, access and may_operate, so a holder who has walked away or may no
    // longer operate can still let go. The state and last_change_ms stay as they are.
    if (s.ends_claim(object, request, player.player_id)) {
        ObjectState& held = stored->second;
        held.image.write<std::uint64_t, kRevision>(request.revision + 1);
        held.image.write<std::uint8_t, kClaimFlag>(0);
        held.image.write<std::uint32_t, kRequester>(player.player_id);
        s.set_claim(request.object, held, 0, 0);
        s.broadcast(held, player.player_id, request.sequence, send);
        return true;
    }
    // The order matters: access is asked only for a well-formed request within reach, so
    // access_denied is not raised for others. It does come before the state check, so a denied
    // player is reported even with an outdated revision.
    if (!s.operable(request, *placement, door, requester, now_ms) || !s.in_range(request, *placement, requester) ||
        !s.access_allowed(player, request.object, now_ms) ||
        !s.state_allows(request, *placement, object, player.player_id, now_ms)) {
        s.refuse(player, request, object, now_ms, send);
        return false;
    }
    s.accept(request, player.player_id, door, now_ms, send);
    return true;
}

}  // namespace QELMP::Server
