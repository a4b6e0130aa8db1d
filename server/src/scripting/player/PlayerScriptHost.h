/*
 * Declares the abstract boundary between the Lua player functions and the server that carries them
 * out. A Lua function checks its arguments, calls a method here with a plain player id, and turns
 * the answer into Lua results. Reads return an optional where there may be no value. Changes take
 * the name of the calling resource first and return a bool, which the Lua functions pass back to
 * the script. No state is held here.
 */
#pragma once
// The player functions' part of the script host. ScriptHost is the union of the families'
// parts; its conventions (ScriptHost.h) hold here too.
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/WeaponControl.h"
#include "protocol/packets/Packets.h"
#include "protocol/players/ProgressionValueKind.h"
#include "protocol/players/ScriptNameplates.h"
#include "protocol/players/ScriptPlayerPosition.h"
#include "protocol/voice/ScriptPlayerVoiceState.h"
#include "world/items/ConsumableItemId.h"
#include "world/magic/SpellId.h"

namespace QELMP::Server {

// Everything but the destructor is pure virtual, so a concrete host has to implement each method
// before it can be created, and a method added here breaks every implementation until it follows.
class PlayerScriptHost {
public:
    // Virtual so that deleting a host through a pointer to this part runs the derived destructor.
    virtual ~PlayerScriptHost() = default;

    // Players: identity, kick and ban.
    virtual std::vector<std::uint32_t> get_players() = 0;
    // The Lua kick, ban and consumable functions ask this before they hand the player id to a
    // changing method.
    virtual bool is_player_connected(std::uint32_t player) = 0;
    // Kept apart from the connected test because the two can differ: the name and serial readers
    // go by this one, the ping reader by the connected one.
    virtual bool is_player_in_game(std::uint32_t player) = 0;
    virtual std::optional<std::string> get_player_name(std::uint32_t player) = 0;
    virtual std::optional<std::uint32_t> get_player_ping(std::uint32_t player) = 0;
    virtual std::optional<std::string> get_player_serial(std::uint32_t player) = 0;
    // setPlayerName hands over the script's text without checking it, so an implementation has to
    // refuse a bad name itself, by returning false.
    virtual bool set_player_name(const std::string& resource, std::uint32_t player, const std::string& name) = 0;
    // kickPlayer tests the permission, the reason and the connection before this call. A caller
    // that comes here directly has to make those tests itself.
    virtual bool kick_player(const std::string& resource, std::uint32_t player, const std::string& reason) = 0;
    // duration_minutes 0 bans without end.
    virtual bool ban_player(const std::string& resource, std::uint32_t player, std::uint64_t duration_minutes,
                            const std::string& reason) = 0;

    // Players: state, progression, magic.
    virtual std::optional<ScriptPlayerPosition> get_player_position(std::uint32_t player) = 0;
    virtual std::optional<ScriptPlayerInteraction> get_player_interaction(std::uint32_t player) = 0;
    // The live values.
    virtual std::optional<Net::ProgressionSnapshotPacket> get_player_progression(std::uint32_t player) = 0;
    virtual std::optional<Net::PlayerCustomizationStatePacket> get_player_customization(std::uint32_t player) = 0;
    // Takes the same packet type the getter returns, so a caller can read the state, change some
    // fields and write it back.
    virtual bool set_player_customization(const std::string& resource, std::uint32_t player,
                                          const Net::PlayerCustomizationStatePacket& state) = 0;
    // The stored base values.
    virtual std::optional<Net::ProgressionSnapshotPacket> get_player_base_progression(std::uint32_t player) = 0;
    virtual std::optional<Net::MagicStateSyncPacket> get_player_magic_state(std::uint32_t player) = 0;
    virtual std::optional<Net::PlayerLifeStatePacket> get_player_life_state(std::uint32_t player) = 0;
    // Read apart from the magic state. getPlayerMagicState needs both and fails if either is
    // empty, so circle 0 has to come back as a value and not as an empty optional.
    virtual std::optional<std::uint8_t> get_player_magic_circle(std::uint32_t player) = 0;
    // A plain bool cannot tell a spell that is not granted from an unknown player, so the Lua
    // functions establish the player first. getPlayerMagicState calls this once for each catalogue
    // row.
    virtual bool is_player_spell_granted(std::uint32_t player, Magic::SpellId spell) = 0;

    // Players: progression and magic changes.
    virtual bool set_player_progression_value(const std::string& resource, std::uint32_t player,
                                              Net::ProgressionValueKind kind, std::uint16_t index, float value,
                                              bool flag) = 0;
    // One method for both directions: granted true gives the spell, false takes it away.
    virtual bool set_player_spell_granted(const std::string& resource, std::uint32_t player, Magic::SpellId spell,
                                          bool granted) = 0;

    // Players: consumables.
    virtual bool grant_player_consumable(const std::string& resource, std::uint32_t player, Consumables::ItemId item,
                                         std::int32_t count) = 0;
    // accepted is the script's answer to the request. The returned bool is separate and goes back
    // to the script as the result of the call.
    virtual bool complete_player_consumable_use(const std::string& resource, std::uint32_t player,
                                                std::uint32_t request, const std::string& item_code, bool accepted) = 0;
    // Needs two ids of the same type, request before finalize_request, so swapped arguments would
    // still compile.
    virtual bool complete_player_consumable_finalize(const std::string& resource, std::uint32_t player,
                                                     std::uint32_t request, std::uint32_t finalize_request,
                                                     const std::string& item_code, bool accepted) = 0;

    // Players: inventory and equipment.
    virtual std::optional<std::int64_t> get_player_item_count(std::uint32_t player, const std::string& item_code) = 0;
    // A negative count takes items away.
    virtual bool give_player_item(const std::string& resource, std::uint32_t player, const std::string& item_code,
                                  std::int32_t count) = 0;
    // slot_key: "armor", "weapon" or "armor_upgrades".
    virtual std::optional<std::string> get_player_equipped_item(std::uint32_t player, const std::string& slot_key) = 0;
    virtual std::optional<WeaponControl::State> get_player_weapon_state(std::uint32_t player) = 0;
    virtual std::optional<std::string> get_player_weapon_mode(std::uint32_t player) = 0;
    // Three of the four parameters are strings, so the compiler cannot catch slot_key and value in
    // the wrong order.
    virtual bool set_player_equipment(const std::string& resource, std::uint32_t player, const std::string& slot_key,
                                      const std::string& value) = 0;

    // Players: appearance.
    virtual std::optional<std::string> get_player_skin(std::uint32_t player) = 0;
    virtual bool set_player_skin(const std::string& resource, std::uint32_t player, const std::string& skin) = 0;
    virtual std::optional<std::string> get_player_body(std::uint32_t player) = 0;
    virtual bool set_player_body(const std::string& resource, std::uint32_t player, const std::string& body) = 0;
    virtual std::optional<std::string> get_player_head(std::uint32_t player) = 0;
    virtual bool set_player_head(const std::string& resource, std::uint32_t player, const std::string& head) = 0;
    // No getter in this interface matches this one, so a caller that needs the identity later has
    // to keep it.
    virtual bool set_player_identity(const std::string& resource, std::uint32_t player,
                                     const std::string& identity) = 0;

    // Players: voice and nameplates.
    virtual std::optional<ScriptPlayerVoiceState> get_player_voice_state(std::uint32_t player) = 0;
    virtual bool set_player_voice_state(const std::string& resource, std::uint32_t player,
                                        const ScriptPlayerVoiceState& state) = 0;
    virtual std::optional<ScriptPlayerNameplateState> get_player_nameplate_state(std::uint32_t player) = 0;
    // Takes a whole state, where the override below takes a patch for one observer.
    virtual bool set_player_nameplate_state(const std::string& resource, std::uint32_t player,
                                            const ScriptPlayerNameplateState& state) = 0;
    // Depends on a pair of players: first the one who wears the nameplate, then the one who looks
    // at it. Both ids have the same type, so the order matters.
    virtual std::optional<ScriptPlayerNameplateView> get_player_nameplate_view(std::uint32_t player,
                                                                               std::uint32_t observer) = 0;
    virtual bool set_player_nameplate_override(const std::string& resource, std::uint32_t player,
                                               std::uint32_t observer, const ScriptNameplateOverridePatch& patch) = 0;

    // Players: actions (every client-visible effect on a player).
    virtual bool run_player_action(const std::string& resource, std::uint32_t player, const std::string& action_name,
                                   const ScriptValueList& arguments) = 0;
};

}  // namespace QELMP::Server
