#pragma once
// The scripts' equipment operations: the item in an equipment slot, armor and upgrade changes
// (applied at once), weapon requests (sent to the client, which confirms them later), the weapon
// mode and the weapon control view. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/WeaponControl.h"
#include "protocol/players/Appearance.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class EquipmentControl;

class EquipmentCallbacks {
public:
    // trigger_client_event(resource, player, event, arguments): the one client event path.
    using SendClientEvent =
        std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>;

    EquipmentCallbacks(ArmorChangeServices armor, EquipmentControl& control, SendClientEvent send);

    std::optional<std::string> get_player_equipped_item(std::uint32_t player, const std::string& key) const;
    bool set_player_equipment(const std::string& resource, std::uint32_t player, const std::string& key,
                              const std::string& item);
    std::optional<std::string> get_player_weapon_mode(std::uint32_t player) const;
    std::optional<WeaponControl::State> get_player_weapon_state(std::uint32_t player) const;

private:
    bool request_weapon(const std::string& resource, PlayerSession& session, const std::string& item);

    ArmorChangeServices armor_;
    EquipmentControl& control_;
    SendClientEvent send_;
};

}  // namespace QELMP::Server
