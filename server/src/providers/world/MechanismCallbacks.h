#pragma once
// The mechanism store's side of the entry point: the placement lookup, the door-use check over the
// custom key catalog's door key rules and its item counter, the two door notifications for the
// resource that placed a door, and the state sender through which every mechanism state reaches a
// player. It also carries the main loop's claim release and state streaming, the admission and
// quit of players, and the receive path's types 65 and 34. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <enet/enet.h>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/WorldObjectRecords.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/worldobjects/WorldObjectRequests.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class PlayerSessionMap;
class PacketHandlerTable;
struct WorldObjectStates;

// A door that a resource placed: its script-level id text and its owner resource.
struct PlacedDoorName {
    std::string id_text;
    std::string owner;
};

struct MechanismWiring {
    PlayerSessionMap& sessions;
    // The ENet peer of every joined player, by player id.
    std::unordered_map<std::uint32_t, ENetPeer*>& peers;
    MechanismStore& store;
    const CustomKeys::Catalog& catalog;
    WorldObjectStates& world_objects;
    // ResourceManager::queue_native_notification (resource, event, arguments).
    std::function<void(const std::string&, const std::string&, const ScriptValueList&)> queue_notification;
    // Raises a server event in every running resource.
    std::function<void(const std::string&, const ScriptValueList&)> trigger_server_event;
    // The door a resource placed under this id, its placement, and the door pump that brings a
    // player's copy of its placement up to date; none or false for every other id. Unset: no
    // resource places doors, so only the built-in placements count and the door notifications
    // raise nothing.
    std::function<std::optional<PlacedDoorName>(std::uint64_t)> find_placed_door = {};
    std::function<std::optional<MechanismReplication::Placement>(std::uint64_t)> find_placed_placement = {};
    std::function<bool(std::uint32_t player, std::uint64_t door)> send_door_placement = {};
};

class MechanismCallbacks {
public:
    explicit MechanismCallbacks(MechanismWiring wiring);

    std::optional<MechanismReplication::Placement> find_mechanism_placement(std::uint64_t id) const;
    // The door-use rule: a door without a locked key rule is open to all; a locked one needs an
    // active key of which the player holds at least one.
    bool player_can_use_door(std::uint32_t player, std::uint64_t id) const;
    // The player's count of the item while its session is joined and not leaving, else 0.
    std::int64_t count_player_item(std::uint32_t player, const std::string& item) const;
    void door_state_changed(std::uint32_t player, std::uint64_t id, std::uint8_t open, std::uint8_t previous,
                            std::uint64_t revision) const;
    void door_access_denied(std::uint32_t player, std::uint64_t id) const;
    // Sends the packet to the player's joined, connected peer, reliably on channel 1; the state of
    // a placed door only once the player was told where the door is.
    void mechanism_state(std::uint32_t player, const Net::MechanismStatePacket& packet) const;
    const MechanismStateSender& sender() const { return sender_; }

    // Installs the store's callbacks and the handlers of types 65 and 34.
    void install(PacketHandlerTable& receive_path);

    // Quit, before the player leaves the store: its claims are released to the others and its
    // world object requests forgotten.
    void release_player(std::uint32_t player, std::uint64_t now_ms);

    // The main loop's world object upkeep: expired claims, then every joined player's queued states.
    void release_expired_claims(std::uint64_t now_ms);
    void send_queued_states();

private:
    MechanismWiring w_;
    MechanismStateSender sender_;
    WorldObjectRequests world_object_requests_;
};

}  // namespace QELMP::Server
