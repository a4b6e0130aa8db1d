#pragma once
// The server's side of the world doors that resources place: the host callbacks behind
// setWorldDoors and validateWorldDoors, the door key operations and the door state query; the
// door pump that brings each player's copy of a door's placement up to date before any state of
// that door reaches it; and the placement lookup and door names that the mechanism store's
// callbacks ask first. Door events go to the door's owner only, queued for the next manager
// tick. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "providers/doors/WorldDoorKeys.h"
#include "providers/world/MechanismCallbacks.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class DoorDeliveryTables;
class PlayerSessionMap;
class WorldDoorStore;

// Client feature levels below this one cannot show placed doors; from the second one on a client
// checks door keys itself and needs the admission block.
inline constexpr std::uint32_t kFirstWorldDoorClientLevel = 10;
inline constexpr std::uint32_t kFirstDoorAdmissionClientLevel = 12;
inline constexpr std::size_t kDoorPlacementsPerPlayerPass = 8;
inline constexpr std::uint64_t kMaxDoorAdmissionRevision = 9223372036854775807ull;

struct WorldDoorWiring {
    PlayerSessionMap& sessions;
    WorldDoorStore& store;
    DoorDeliveryTables& delivery;
    CustomKeys::Catalog& catalog;
    MechanismStore& mechanisms;
    // The sender of every mechanism state (MechanismCallbacks::mechanism_state).
    MechanismStateSender send_state;
    // The door-use rule (MechanismCallbacks::player_can_use_door).
    std::function<bool(std::uint32_t, std::uint64_t)> can_use_door;
    // ResourceManager::trigger_client_event (resource, player, event, arguments) -> sent.
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        trigger_client_event;
    // ResourceManager::queue_native_notification (resource, event, arguments).
    std::function<void(const std::string&, const std::string&, const ScriptValueList&)> queue_notification;
};

class WorldDoorCallbacks {
public:
    explicit WorldDoorCallbacks(WorldDoorWiring wiring);

    // set_world_doors_callback: the empty text on success, else the reason.
    std::string set_world_doors(const std::string& resource, const std::string& list, bool validate_only);
    // apply_world_door_key_operation_callback: "bind", "unbind", "lock" or "unlock".
    std::string apply_world_door_key_operation(const std::string& resource, const std::string& door_id,
                                               const std::string& operation, const std::string& key);
    // get_world_door_callback: every owned door's state for the empty id, else one state or null.
    nlohmann::json get_world_door(const std::string& resource, const std::string& door_id, std::uint32_t player) const;

    // Brings the player's copy of the door up to date (upsert, or remove for a door that is gone)
    // and takes the door off the player's queue; false when it could not.
    bool send_door_placement(std::uint32_t player, std::uint64_t runtime_id);
    // The main loop's door pump: per eligible player up to 8 queued doors, smallest first, each
    // followed by the door's state; a failure ends the player's turn.
    void pump_door_placements();

    std::optional<MechanismReplication::Placement> find_placement(std::uint64_t runtime_id) const;
    std::optional<PlacedDoorName> find_placed_door(std::uint64_t runtime_id) const;
    const SavedDoorKeyRules& saved_key_rules() const { return saved_; }

private:
    void queue_for_joined(const std::vector<std::uint64_t>& ids);
    void restore_saved_rules(const std::string& owner, const std::vector<std::uint64_t>& added);
    void erase_orphaned_saved_rules();
    std::string apply_rule_change(const std::string& resource, const std::string& door_id, std::uint64_t runtime_id,
                                  const std::string& operation, const std::string& key);
    nlohmann::json door_state(std::uint64_t runtime_id, std::uint32_t player) const;

    WorldDoorWiring w_;
    SavedDoorKeyRules saved_;
    std::uint64_t admission_revision_ = 0;
};

}  // namespace QELMP::Server
