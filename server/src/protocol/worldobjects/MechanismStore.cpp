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

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRateWindowMs = 1000;
constexpr std::uint32_t kRequestsPerWindow = 24;
constexpr std::uint64_t kClaimMs = 40000;
constexpr std::uint64_t kMinChangeIntervalMs = 150;
constexpr std::uint64_t kAccessDeniedIntervalMs = 1000;
constexpr double kLinkedReach = 500.0;
constexpr double kLinkedSpan = 2500.0;
constexpr double kSteppedReach = 600.0;
constexpr double kOtherReach = 500.0;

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

struct ObjectState {
    Net::MechanismStatePacket image;
    std::uint64_t claim_expiry_ms = 0;
    std::uint64_t last_change_ms = 0;

    template <class Field>
    auto get(Field field) const {
        return image.get(field);
    }
};

// The fields of a request (type 65).
struct Request {
    std::uint64_t tag, sequence, object, revision, linked;
    std::uint8_t from, to, states, operation, mode;

    explicit Request(const Net::MechanismRequestPacket& p)
        : tag(p.get(Net::MechanismRequestPacket::mechanism_tag)),
          sequence(p.get(Net::MechanismRequestPacket::sequence)),
          object(p.get(Net::MechanismRequestPacket::object_id)),
          revision(p.get(Net::MechanismRequestPacket::seen_revision)),
          linked(p.get(Net::MechanismRequestPacket::linked_object_id)),
          from(p.get(Net::MechanismRequestPacket::from_state)),
          to(p.get(Net::MechanismRequestPacket::to_state)),
          states(p.get(Net::MechanismRequestPacket::state_count)),
          operation(p.get(Net::MechanismRequestPacket::operation)),
          mode(p.get(Net::MechanismRequestPacket::mode)) {}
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
    std::uint64_t now_ms = 0;
    std::unordered_map<std::uint32_t, PlayerEntry> players;
    std::unordered_map<std::uint64_t, ObjectState> objects;
    std::set<std::uint64_t> claimed;  // objects with a claim holder, so the per-pass release is cheap
    std::size_t queued_players = 0;   // players with queued states, so an idle pass asks no player
    std::uint64_t counter = 0;

    std::optional<Placement> placement(std::uint64_t id) const {
        return placement_lookup ? placement_lookup(id) : MechanismReplication::find_builtin_placement(id);
    }

    void send_image(const PlayerEntry& player, Net::MechanismStatePacket image, std::uint64_t sequence,
                    bool after_change, const MechanismStateSender& send) const {
        image.set(Net::MechanismStatePacket::mechanism_tag, player.tag);
        image.set(Net::MechanismStatePacket::request_sequence, sequence);
        image.set(Net::MechanismStatePacket::server_time_ms, now_ms);
        image.set(Net::MechanismStatePacket::transition_recorded,
                  after_change && image.get(Net::MechanismStatePacket::transition_revision) != 0 ? 1 : 0);
        if (send) send(player.player_id, image);
    }

    void broadcast(const ObjectState& object, std::uint32_t requester, std::uint64_t sequence,
                   const MechanismStateSender& send) const {
        for (const auto& [id, player] : players) {
            send_image(player, object.image, id == requester ? sequence : 0, true, send);
        }
    }

    void send_held(const PlayerEntry& player, const ObjectState& object, const MechanismStateSender& send) const {
        Net::MechanismStatePacket image = object.image;
        image.set(Net::MechanismStatePacket::held, 1);
        send_image(player, image, 0, false, send);
    }

    void refuse(const PlayerEntry& player, const Request& request, const ObjectState* object, std::uint64_t now,
                const MechanismStateSender& send) const {
        Net::MechanismStatePacket image = object != nullptr ? object->image : Net::MechanismStatePacket{};
        image.set(Net::MechanismStatePacket::mechanism_tag, player.tag);
        image.set(Net::MechanismStatePacket::request_sequence, request.sequence);
        image.set(Net::MechanismStatePacket::object_id, request.object);
        image.set(Net::MechanismStatePacket::held, 0);
        image.set(Net::MechanismStatePacket::server_time_ms, now);
        image.set(Net::MechanismStatePacket::transition_recorded, 0);
        if (send) send(player.player_id, image);
    }

    void set_claim(std::uint64_t object_id, ObjectState& object, std::uint32_t holder, std::uint64_t expiry) {
        object.image.set(Net::MechanismStatePacket::claimer_id, holder);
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
    if (now < player.window_start_ms || now - player.window_start_ms >= kRateWindowMs) {
        player.window_start_ms = now;
        player.window_requests = 1;
    } else if (player.window_requests++ >= kRequestsPerWindow) {
        return false;
    }
    if (request.tag != player.tag || request.sequence == 0 || request.sequence <= player.last_sequence) return false;
    player.last_sequence = request.sequence;
    return true;
}

bool MechanismStore::Impl::ends_claim(const ObjectState* object, const Request& request, std::uint32_t player) const {
    if (object == nullptr || request.operation != 0) return false;
    const std::uint8_t current = object->get(Net::MechanismStatePacket::state);
    return object->get(Net::MechanismStatePacket::claimer_id) == player &&
           request.revision == object->get(Net::MechanismStatePacket::revision) &&
           request.states == object->get(Net::MechanismStatePacket::state_count) &&
           request.linked == object->get(Net::MechanismStatePacket::linked_object_id) && request.from == current &&
           request.to == current && request.revision != kMaxU64;
}

bool MechanismStore::Impl::operable(const Request& request, const Placement& placement, bool door,
                                    const MechanismRequester& who, std::uint64_t now) const {
    if (!who.may_operate || request.operation > 1 || request.states < 2 || request.states > 32) return false;
    if (request.from >= request.states || request.to >= request.states || now >= kMaxU64 - kClaimMs) return false;
    if (door && request.states != 2) return false;
    if (placement.id == MechanismReplication::kOldCampGate &&
        (request.states != 5 || request.linked != MechanismReplication::kOldCampGateWinch)) {
        return false;
    }
    return true;
}

bool MechanismStore::Impl::in_range(const Request& request, const Placement& placement,
                                    const MechanismRequester& who) const {
    if (!std::isfinite(who.x) || !std::isfinite(who.y) || !std::isfinite(who.z)) return false;
    if (request.linked != 0) {
        const std::optional<Placement> linked = this->placement(request.linked);
        return linked && placement.stepped != 0 && linked->stepped == 0 &&
               within(distance(who.x, who.y, who.z, linked->x, linked->y, linked->z), kLinkedReach) &&
               within(distance(placement.x, placement.y, placement.z, linked->x, linked->y, linked->z), kLinkedSpan);
    }
    return within(distance(who.x, who.y, who.z, placement.x, placement.y, placement.z),
                  placement.stepped != 0 ? kSteppedReach : kOtherReach);
}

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
    if (object == nullptr) {
        if (request.revision != 0 || (placement.stepped != 0 && request.from == request.to)) return false;
    } else {
        const std::uint64_t revision = object->get(Net::MechanismStatePacket::revision);
        const std::uint8_t current = object->get(Net::MechanismStatePacket::state);
        const std::uint32_t holder = object->get(Net::MechanismStatePacket::claimer_id);
        if (request.revision != revision || revision == kMaxU64 ||
            request.states != object->get(Net::MechanismStatePacket::state_count) || request.from != current) {
            return false;
        }
        if (holder != 0 && holder != player) return false;
        if (holder == player && request.linked != object->get(Net::MechanismStatePacket::linked_object_id))
            return false;
        if (request.to != current &&
            (now < object->last_change_ms || now - object->last_change_ms < kMinChangeIntervalMs)) {
            return false;
        }
    }
    const int step = static_cast<int>(request.to) - static_cast<int>(request.from);
    return placement.stepped == 0 || (step > -2 && step < 2);
}

// Steps 14 and 15.
void MechanismStore::Impl::accept(const Request& request, std::uint32_t player, bool door, std::uint64_t now,
                                  const MechanismStateSender& send) {
    const auto [found, created] = objects.try_emplace(request.object);
    ObjectState& object = found->second;
    const std::uint8_t previous = object.get(Net::MechanismStatePacket::state);
    const bool changed = created || request.to != previous;
    const std::uint64_t revision = object.get(Net::MechanismStatePacket::revision) + 1;
    Net::MechanismStatePacket& image = object.image;
    image.set(Net::MechanismStatePacket::revision, revision);
    image.set(Net::MechanismStatePacket::object_id, request.object);
    image.set(Net::MechanismStatePacket::linked_object_id, request.linked);
    image.set(Net::MechanismStatePacket::requester_id, player);
    image.set(Net::MechanismStatePacket::state, request.to);
    image.set(Net::MechanismStatePacket::state_count, request.states);
    image.set(Net::MechanismStatePacket::claim_in_progress, request.operation);
    image.set(Net::MechanismStatePacket::held, 1);
    if (door && changed) {
        image.set(Net::MechanismStatePacket::transition_revision, revision);
        image.set(Net::MechanismStatePacket::transition_start_ms, now);
        image.set(Net::MechanismStatePacket::transition_from_state, request.from);
        image.set(Net::MechanismStatePacket::transition_mode, request.mode);
    }
    set_claim(request.object, object, request.operation == 1 ? player : 0, request.operation == 1 ? now + kClaimMs : 0);
    if (changed) object.last_change_ms = now;
    broadcast(object, player, request.sequence, send);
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
    const std::vector<std::uint64_t> claimed(s.claimed.begin(), s.claimed.end());
    for (const std::uint64_t id : claimed) {
        ObjectState& object = s.objects.at(id);
        const std::uint32_t holder = object.get(Net::MechanismStatePacket::claimer_id);
        const bool release = (player_id != 0 && holder == player_id) || now_ms >= object.claim_expiry_ms;
        const std::uint64_t revision = object.get(Net::MechanismStatePacket::revision);
        if (!release || revision == kMaxU64) continue;
        object.image.set(Net::MechanismStatePacket::revision, revision + 1);
        object.image.set(Net::MechanismStatePacket::claim_in_progress, 0);
        s.set_claim(id, object, 0, 0);
        s.broadcast(object, 0, 0, send);
    }
}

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

void MechanismStore::ensure_door_state(std::uint64_t object_id) {
    Impl& s = *impl_;
    const std::optional<Placement> placement = s.placement(object_id);
    if (!placement || placement->stepped == 0 || s.objects.count(object_id) != 0) return;
    Net::MechanismStatePacket& image = s.objects[object_id].image;
    image.set(Net::MechanismStatePacket::object_id, object_id);
    image.set(Net::MechanismStatePacket::revision, 1);
    image.set(Net::MechanismStatePacket::state_count, 2);
    image.set(Net::MechanismStatePacket::held, 1);
}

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
    release_player_claims(now_ms, send, 0);

    const auto stored = s.objects.find(request.object);
    const ObjectState* object = stored == s.objects.end() ? nullptr : &stored->second;
    const bool door = MechanismReplication::is_two_state_door_class(placement->class_path);
    if (request.mode > 2 || (request.mode != 0 && !door)) {
        s.refuse(player, request, object, now_ms, send);
        return false;
    }
    if (s.ends_claim(object, request, player.player_id)) {
        ObjectState& held = stored->second;
        held.image.set(Net::MechanismStatePacket::revision, request.revision + 1);
        held.image.set(Net::MechanismStatePacket::claim_in_progress, 0);
        held.image.set(Net::MechanismStatePacket::requester_id, player.player_id);
        s.set_claim(request.object, held, 0, 0);
        s.broadcast(held, player.player_id, request.sequence, send);
        return true;
    }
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
