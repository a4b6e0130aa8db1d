#pragma once
// Doors, gates, levers and winches that players operate: the one state of each object that the
// server accepted, the checks a player's request (type 65) must pass, the claims a player holds
// while an object moves, and the streaming of every state (type 66) to the registered players.
// The store knows nothing of resources, keys or placed doors: the placement lookup, the access
// check and the two notifications are installed by the entry point, and every packet leaves
// through the state sender it is handed. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/packets/records/WorldObjectRecords.h"

namespace QELMP::MechanismReplication {

struct Placement {
    std::uint64_t id = 0;
    std::u32string_view actor_path;
    std::u32string_view class_path;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::uint8_t stepped = 0;  // doors, gates and switches move one state at a time
};

// The built-in placements of the game's map, by object id.
std::optional<Placement> find_builtin_placement(std::uint64_t id);
// Whether the class path is one of the two-state door classes (exact comparison).
bool is_two_state_door_class(std::u32string_view class_path);

inline constexpr std::uint64_t kOldCampGate = 0x4a61dec9a00c9f9cull;
inline constexpr std::uint64_t kOldCampGateWinch = 0x5e258dbf95fb6cb6ull;

}  // namespace QELMP::MechanismReplication

namespace QELMP::Server {

// What a mechanism request's handler learns of its sender.
struct MechanismRequester {
    std::uint32_t player_id = 0;
    bool may_operate = false;  // a snapshot at most 2000 ms old, no position command, alive
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline constexpr std::size_t kMaxMechanismPlayers = 1024;
inline constexpr std::size_t kQueuedMechanismStatesPerCall = 8;

// Sends one state image to one player.
using MechanismStateSender = std::function<void(std::uint32_t player, const Net::MechanismStatePacket&)>;
using MechanismPlacementLookup = std::function<std::optional<MechanismReplication::Placement>(std::uint64_t object)>;

class MechanismStore {
public:
    MechanismStore();
    ~MechanismStore();
    MechanismStore(const MechanismStore&) = delete;
    MechanismStore& operator=(const MechanismStore&) = delete;

    // Unset: the built-in placements.
    void set_mechanism_placement_lookup(MechanismPlacementLookup lookup);
    // Unset: everyone may operate every object.
    void set_mechanism_access_check(std::function<bool(std::uint32_t player, std::uint64_t object)> check);
    void set_mechanism_event_callbacks(
        std::function<void(std::uint32_t player, std::uint64_t object, std::uint8_t state, std::uint8_t from,
                           std::uint64_t revision)>
            state_changed,
        std::function<void(std::uint32_t player, std::uint64_t object)> access_denied);

    // The player's mechanism tag, 0 when refused (player 0, already registered, 1024 players, or
    // no tag left). The player's queue is every known object, ascending.
    std::uint64_t register_player(std::uint32_t player_id);
    void remove_player(std::uint32_t player_id);
    std::size_t player_count() const;

    // Releases the claims held by `player_id` (0: none) and those whose time has run out.
    void release_player_claims(std::uint64_t now_ms, const MechanismStateSender& send, std::uint32_t player_id);
    // Up to 8 of the player's queued states.
    void send_queued_states(std::uint32_t player_id, const MechanismStateSender& send);
    // Some registered player still has queued states.
    bool has_queued_states() const;
    void send_state(std::uint32_t player_id, std::uint64_t object_id, const MechanismStateSender& send);

    // The object's state image; null while it has none.
    const Net::MechanismStatePacket* find_state(std::uint64_t object_id) const;
    // A door (a stepped placement) without a state gets its default one: closed, idle, unclaimed,
    // revision 1. Nothing is sent.
    void ensure_door_state(std::uint64_t object_id);
    void erase_state(std::uint64_t object_id);

    // True when accepted; a refusal answers the requester with the state, a silent drop sends nothing.
    bool handle_request(const Net::MechanismRequestPacket& request, std::uint64_t now_ms,
                        const MechanismStateSender& send, const MechanismRequester& requester);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline bool handle_mechanism_request(MechanismStore& store, const Net::MechanismRequestPacket& request,
                                     std::uint64_t now_ms, const MechanismStateSender& send,
                                     const MechanismRequester& requester) {
    return store.handle_request(request, now_ms, send, requester);
}

inline void ensure_door_mechanism_state(MechanismStore& store, std::uint64_t object_id) {
    store.ensure_door_state(object_id);
}

inline void erase_mechanism_state(MechanismStore& store, std::uint64_t object_id) { store.erase_state(object_id); }

}  // namespace QELMP::Server
