// The ScriptHost side of the resource manager. Most operations forward to the host callback
// that the entry point installed for them, after the checks the manager makes itself; while a
// callback is missing they give their unserved answers. The manager's own operations answer
// from its state.
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/data/ConsumableTable.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "resources/DisconnectReason.h"
#include "resources/ResourceManager.h"
#include "resources/ScriptLog.h"

namespace QELMP::Server {

namespace {

// The limit counts bytes of the string, not characters, and is inclusive: 2048 bytes pass and 2049
// are refused. Text in UTF-8 with two-byte letters therefore reaches it at 1024 letters.
constexpr std::size_t kMaxChatBytes = 2048;
// The pseudo-resource that chat lines come from.
constexpr const char* kChatResource = "chat";

}  // namespace

// Logs under the calling resource's name and then gives false, so a setter can refuse and explain
// itself in one return statement. The level is "warning", so these refusals do not enter the error
// watch that log_script_message keeps.
bool ResourceManager::unserved(const std::string& resource, const char* warning) {
    log_script_message(resource, "warning", warning);
    return false;
}

// The pointer is handed out as it is held, without a check or a copy, so the caller sees null
// whenever none is set.
const CustomKeys::Catalog* ResourceManager::custom_key_catalog() { return customKeyCatalog_; }

// Answered by the router's own state and not by a host callback, so the value does not depend on
// what the entry point installed.
std::uint32_t ResourceManager::get_event_client() { return router_.get_event_client(); }

// The event goes to the router that the manager owns, whereas trigger_client_event goes out
// through the network callback. The bool is the router's own answer.
bool ResourceManager::trigger_event(const std::string& resource, const std::string& event_name,
                                    const ScriptValueList& arguments) {
    return router_.trigger_event(resource, event_name, arguments);
}

// The player id is passed on untested, 0 included, so a command without a player is the router's
// matter and is not refused here.
bool ResourceManager::execute_command_handler(const std::string& resource, std::uint32_t player,
                                              const std::string& command, const std::vector<std::string>& arguments) {
    return router_.execute_command_handler(resource, player, command, arguments);
}

// A chat line is sent as a client event with a fixed name. The three refusals made before the send
// are silent, while a missing network callback is logged by trigger_client_event, whose result
// becomes the result of this call.
bool ResourceManager::output_chat_box(const std::string& resource, std::uint32_t player, const std::string& message,
                                      std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colour_coded) {
    // Both ends are tested before anything is built: an empty line and one above the byte limit
    // give false without a log entry.
    if (message.empty() || message.size() > kMaxChatBytes) return false;
    // Player 0 skips the connection test and travels on as 0 to the network callback. Another id
    // must be confirmed as connected, and while the connection callback is missing no such id can
    // be, so only lines for player 0 get past this point.
    if (player != 0 && !connected_by_callback(player)) return false;
    // The values carry no names, so whoever reads the event depends on this order: text, red,
    // green, blue, colour switch, resource. The calling resource has to travel as the last value
    // because the event itself is sent under the chat name.
    const ScriptValueList values{
        ScriptValue::from_string(message), ScriptValue::from_integer(red),       ScriptValue::from_integer(green),
        ScriptValue::from_integer(blue),   ScriptValue::from_bool(colour_coded), ScriptValue::from_string(resource),
    };
    // Since the sender is the pseudo-resource, a warning about a missing network callback appears
    // under "chat" in the log and not under the resource that wrote the line.
    return trigger_client_event(kChatResource, player, "qel:chatOutput", values);
}

// Gives a reference to the manager's own member, so whatever the caller changes through it takes
// effect on the held state at once.
DiscordPresenceState& ResourceManager::discord_presence() { return presence_; }

void ResourceManager::log_script_message(const std::string& resource, const std::string& level,
                                         const std::string& message) {
    // The watch is optional and keeps the first error of each resource, because try_emplace leaves
    // an existing entry alone. If a resource logs "a" and then "b" as errors, the watch holds "a".
    // Replacing this with an assignment would keep the last error instead, which is often only a
    // result of the first.
    if (errorWatch_ != nullptr && level == "error") errorWatch_->try_emplace(resource, message);
    // Writing happens for each level and whether or not a watch is set, so the watch adds to the
    // log and does not replace it.
    write_script_log(config_.configPath, resource, level, message);
}

namespace {

// The upper bound for one call of grant_player_consumable, inclusive. It does not limit
// give_player_item, which takes larger and negative counts.
constexpr std::int32_t kMaxConsumableGrant = 100;
// The exact argument count at which run_player_action accepts player 0 for "spawn_item". If the
// argument list of that action changes length, this number has to change with it.
constexpr std::size_t kSpawnItemArguments = 6;

// Calls the callback when it is installed, else gives the empty result of its type.
template <class Callback, class... Args>
auto forward(const Callback& callback, Args&&... args) -> typename Callback::result_type {
    using Result = typename Callback::result_type;
    // Calling an empty std::function would throw, so the missing case is answered first. Result()
    // is false for bool, no value for an optional and an empty list for a vector. Nothing is
    // logged, and the caller cannot tell this answer from a callback that gave the same one.
    if (!callback) return Result();
    // Arguments keep their value category on the way through, so references reach the callback
    // without an extra copy made here.
    return callback(std::forward<Args>(args)...);
}

}  // namespace

// The strict form of the connection test, shared by chat, kick, ban and consumable grants. A
// missing callback counts as not connected, so these operations refuse when the connection cannot
// be confirmed.
bool ResourceManager::connected_by_callback(std::uint32_t player) const {
    const auto& connected = callbacks_.player.is_player_connected_callback;
    // The order matters: the callback is tested for presence before it is called, and id 0 does
    // not reach it at all.
    return player != 0 && connected && connected(player);
}

// Custom keys and world doors.

bool ResourceManager::register_key_definition(const std::string& resource, const std::string& key_name,
                                              const nlohmann::json& definition, std::string& out_id,
                                              std::string& out_error) {
    // Failure is reported through out_error as a fixed code and not through the log. In this case
    // out_id is left as the caller passed it, so it should be read only after a true result.
    if (!callbacks_.custom_key.register_key_definition_callback) {
        out_error = "custom-key-service-unavailable";
        return false;
    }
    // Both output references go straight to the callback, which fills them itself. Nothing is
    // changed or checked afterwards.
    return callbacks_.custom_key.register_key_definition_callback(resource, key_name, definition, out_id, out_error);
}

// Player 0 is not filtered here, unlike in the player getters below. False can mean that the key
// is not ready or that there is no callback to ask.
bool ResourceManager::is_player_key_definition_ready(std::uint32_t player, std::string_view key_id) {
    return forward(callbacks_.custom_key.is_player_key_definition_ready_callback, player, key_id);
}

// The answer is a text and not a bool. With a callback installed its text comes back unchanged, so
// its meaning is set there.
std::string ResourceManager::apply_world_door_key_operation(const std::string& resource, const std::string& door_id,
                                                            const std::string& operation, const std::string& key) {
    // This cannot go through forward: that would give an empty string for a missing callback, and
    // the caller could not recognise the missing service by its code.
    if (!callbacks_.custom_key.apply_world_door_key_operation_callback) return "custom-key-door-service-unavailable";
    return callbacks_.custom_key.apply_world_door_key_operation_callback(resource, door_id, operation, key);
}

// The validate_only switch is handed on and not acted on here, so keeping a trial run free of
// changes is the callback's duty.
std::string ResourceManager::set_world_doors(const std::string& resource, const std::string& door_list,
                                             bool validate_only) {
    // A fixed code again in place of the empty string that forward would give.
    if (!callbacks_.set_world_doors_callback) return "world-door-service-unavailable";
    return callbacks_.set_world_doors_callback(resource, door_list, validate_only);
}

nlohmann::json ResourceManager::get_world_door(const std::string& resource, const std::string& door_id,
                                               std::uint32_t player) {
    // A default-made json value is null, not an empty object, so callers can recognise this answer
    // with is_null().
    if (!callbacks_.get_world_door_callback) return nlohmann::json();
    return callbacks_.get_world_door_callback(resource, door_id, player);
}

// Item type stats.

const ItemTypeRegistry& ResourceManager::item_stats_registry() { return registry_; }

// Runs in a fixed order: ask whether anything blocks the change, apply it to the registry, then
// announce it. A refusal in the first step leaves the registry untouched.
ItemStats::Result ResourceManager::apply_item_stats(const std::string& resource,
                                                    std::span<const ItemStatChange> changes,
                                                    std::optional<std::uint64_t> expected_revision) {
    // Without the readiness check nobody can tell whether clients could receive the change.
    if (!callbacks_.item_stats_blocker_callback) {
        // A refusal still carries the current revision and an empty list of changes, so the caller
        // can see which state is in force without a second call.
        return ItemStats::Result{false, "item-stats-service-not-ready", registry_.revision(), {}};
    }
    // An empty text means that nothing blocks the change. Any other text is the reason and becomes
    // the error of the result.
    std::string blocker = callbacks_.item_stats_blocker_callback();
    if (!blocker.empty()) return ItemStats::Result{false, std::move(blocker), registry_.revision(), {}};
    // The expected revision is not compared here but handed to the registry together with the
    // changes, so the check and the change stay in one place.
    ItemStats::Result result = registry_.apply_change(resource, changes, expected_revision);
    // The notice goes out only after the registry holds the new values, so code that reads the
    // registry because of it does not find the old ones. A call that succeeds but alters nothing,
    // such as one whose list of changed entries comes back empty, sends no notice.
    if (result.ok && !result.changed.empty()) notify_item_stats_changed(result);
    return result;
}

// Dimensions.

std::optional<std::uint32_t> ResourceManager::get_entity_dimension(Dimensions::Kind kind, std::uint64_t id) {
    return forward(callbacks_.dimension.get_entity_dimension_callback, kind, id);
}
// Kind, id and dimension are passed on unexamined, so the callback decides which entities and
// dimensions it accepts.
bool ResourceManager::set_entity_dimension(const std::string& resource, Dimensions::Kind kind, std::uint64_t id,
                                           std::uint32_t dimension) {
    return forward(callbacks_.dimension.set_entity_dimension_callback, resource, kind, id, dimension);
}

// Events.

bool ResourceManager::trigger_client_event(const std::string& resource, std::uint32_t player,
                                           const std::string& event_name, const ScriptValueList& arguments) {
    if (!callbacks_.trigger_client_event_callback) {
        return unserved(resource, "triggerClientEvent ignored because the network sink is unavailable");
    }
    // The callback takes the player before the resource, the reverse of this method's own
    // parameters.
    return callbacks_.trigger_client_event_callback(player, resource, event_name, arguments);
}

// Players: identity, kick and ban.

std::vector<std::uint32_t> ResourceManager::get_players() { return forward(callbacks_.player.get_players_callback); }

// Gives the same answers as connected_by_callback: false for player 0, for a missing callback and
// for a player whom the callback does not know as connected.
bool ResourceManager::is_player_connected(std::uint32_t player) {
    if (player == 0) return false;
    return forward(callbacks_.player.is_player_connected_callback, player);
}

bool ResourceManager::player_holds_right(std::uint32_t player, const std::string& right) {
    const auto& holds = callbacks_.permission.player_holds_right_callback;
    // Without a callback the base class decides. The qualified name is needed: a plain call would
    // be dispatched back to this override and recurse without end.
    return holds ? holds(player, right) : ScriptHost::player_holds_right(player, right);
}

bool ResourceManager::resource_holds_right(const std::string& resource, const std::string& right) {
    const auto& holds = callbacks_.permission.resource_holds_right_callback;
    // The same fallback as for players, with the base class named explicitly for the same reason.
    return holds ? holds(resource, right) : ScriptHost::resource_holds_right(resource, right);
}

// A missing queue gives false without a warning, so the caller has to report the failure itself if
// a script should learn of it. True is whatever the callback returns for the line.
bool ResourceManager::queue_admin_command(const std::string& resource, std::uint32_t player, const std::string& line) {
    const auto& queue = callbacks_.permission.queue_admin_command_callback;
    return queue && queue(resource, player, line);
}

bool ResourceManager::is_player_in_game(std::uint32_t player) {
    if (player == 0) return false;
    // Once this callback is installed its answer is final, also when it is false. Connection is
    // the substitute only while it is missing, and it is the weaker test, since a connected player
    // may not be in the game yet.
    if (callbacks_.is_player_in_game_callback) return callbacks_.is_player_in_game_callback(player);
    return forward(callbacks_.player.is_player_connected_callback, player);
}

// No value covers three cases alike: player 0, no callback, and a callback that has no name to
// give. Most player getters below follow this pattern of filtering 0 and then forwarding.
std::optional<std::string> ResourceManager::get_player_name(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player.get_player_name_callback, player);
}
// A missing answer stays distinct from a ping of 0, so callers should test for a value before they
// use the number.
std::optional<std::uint32_t> ResourceManager::get_player_ping(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player.get_player_ping_callback, player);
}
std::optional<std::string> ResourceManager::get_player_serial(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player.get_player_serial_callback, player);
}
// Only player 0 is refused here. The name itself is not examined, an empty one included, and is
// left to the callback.
bool ResourceManager::set_player_name(const std::string& resource, std::uint32_t player, const std::string& name) {
    if (player == 0) return false;
    return forward(callbacks_.player.set_player_name_callback, resource, player, name);
}

// Each refusal is a silent false: not connected, a reason that fails the shared check, or no
// callback. The reason is tested before the callback is called, so the callback receives only
// reasons that passed.
bool ResourceManager::kick_player(const std::string& resource, std::uint32_t player, const std::string& reason) {
    if (!connected_by_callback(player)) return false;
    if (!is_valid_disconnect_reason(reason) || !callbacks_.player.kick_player_callback) return false;
    return callbacks_.player.kick_player_callback(resource, player, reason);
}

bool ResourceManager::ban_player(const std::string& resource, std::uint32_t player, std::uint64_t duration_minutes,
                                 const std::string& reason) {
    // The limit is inclusive: exactly kMaxBanMinutes passes and one minute more is refused. A
    // duration of 0 also passes and goes to the callback as 0.
    if (!connected_by_callback(player) || duration_minutes > kMaxBanMinutes) return false;
    // The same reason check as for a kick, so a text that is refused for one is refused for the
    // other.
    if (!is_valid_disconnect_reason(reason) || !callbacks_.player.ban_player_callback) return false;
    return callbacks_.player.ban_player_callback(resource, player, duration_minutes, reason);
}

// Players: state, progression, magic.

std::optional<ScriptPlayerPosition> ResourceManager::get_player_position(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player.get_player_position_callback, player);
}
std::optional<ScriptPlayerInteraction> ResourceManager::get_player_interaction(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.get_player_interaction_callback, player);
}
// Reads the live progression. get_player_base_progression falls back to this same callback, so
// changing it changes both answers.
std::optional<Net::ProgressionSnapshotPacket> ResourceManager::get_player_progression(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player.get_player_progression_callback, player);
}
std::optional<Net::PlayerCustomizationStatePacket> ResourceManager::get_player_customization(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player_customization.get_player_customization_callback, player);
}
// The whole state is passed on as one packet. Unlike many setters below, a refusal here is not
// logged.
bool ResourceManager::set_player_customization(const std::string& resource, std::uint32_t player,
                                               const Net::PlayerCustomizationStatePacket& state) {
    if (player == 0) return false;
    return forward(callbacks_.player_customization.set_player_customization_callback, resource, player, state);
}
std::optional<Net::ProgressionSnapshotPacket> ResourceManager::get_player_base_progression(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    // A stored-snapshot provider answers alone, also with nothing; the live values stand in
    // only while no such provider is installed.
    if (callbacks_.get_player_base_progression_callback) return callbacks_.get_player_base_progression_callback(player);
    return forward(callbacks_.player.get_player_progression_callback, player);
}
std::optional<Net::MagicStateSyncPacket> ResourceManager::get_player_magic_state(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player_magic.get_player_magic_state_callback, player);
}
std::optional<Net::PlayerLifeStatePacket> ResourceManager::get_player_life_state(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.get_player_life_state_callback, player);
}
// An empty optional means that nothing is known about the circle, so it must not be read as circle
// 0.
std::optional<std::uint8_t> ResourceManager::get_player_magic_circle(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player_magic.get_player_magic_circle_callback, player);
}
// False stands both for a spell that is not granted and for a missing callback.
bool ResourceManager::is_player_spell_granted(std::uint32_t player, Magic::SpellId spell) {
    if (player == 0) return false;
    return forward(callbacks_.player_magic.is_player_spell_granted_callback, player, spell);
}

// Players: commands and chat.

bool ResourceManager::set_player_progression_value(const std::string& resource, std::uint32_t player,
                                                   Net::ProgressionValueKind kind, std::uint16_t index, float value,
                                                   bool flag) {
    // Both causes share one warning, so the log entry alone does not tell whether the id was 0 or
    // the callback was missing.
    if (player == 0 || !callbacks_.player.set_player_progression_value_callback) {
        return unserved(resource, "player progression service is unavailable");
    }
    // Kind, index, value and flag go along together without a check of how they fit, so the
    // callback has to reject an index that its kind does not have.
    return callbacks_.player.set_player_progression_value_callback(resource, player, kind, index, value, flag);
}
bool ResourceManager::set_player_spell_granted(const std::string& resource, std::uint32_t player, Magic::SpellId spell,
                                               bool granted) {
    // Spell ids are not tested here. A refusal by the callback comes back as false without a
    // further warning.
    if (player == 0 || !callbacks_.player_magic.set_player_spell_granted_callback) {
        return unserved(resource, "player magic service is unavailable");
    }
    return callbacks_.player_magic.set_player_spell_granted_callback(resource, player, spell, granted);
}

// Players: consumables.

bool ResourceManager::grant_player_consumable(const std::string& resource, std::uint32_t player,
                                              Consumables::ItemId item, std::int32_t count) {
    // Gives null for an item that is not in the table, which is why the row is tested first in the
    // condition below.
    const Consumables::ConsumableRow* row = Consumables::find_consumable(item);
    // The order of these tests is needed: the row must be known to exist before its grantable
    // field is read. The count must lie from 1 to 100, so 0, -1 and 101 are refused. The
    // connection callback is asked only when the table and the count already allow the grant.
    const bool valid = row != nullptr && player != 0 && count >= 1 && count <= kMaxConsumableGrant &&
                       row->grantable == 1 && connected_by_callback(player) &&
                       callbacks_.player_inventory.give_player_item_callback;
    if (!valid) return unserved(resource, "player consumable service is unavailable or request is invalid");
    // The table supplies the item code, so the caller names an item only by its id. Going through
    // give_player_item keeps one path to the inventory callback, and its own checks apply again.
    return give_player_item(resource, player, std::string(row->item_code), count);
}
bool ResourceManager::complete_player_consumable_use(const std::string& resource, std::uint32_t player,
                                                     std::uint32_t request, const std::string& item_code,
                                                     bool accepted) {
    // Request number 0 and an empty item code count as missing data. The accepted flag is not
    // tested, so a rejected use is forwarded too and the callback learns of both outcomes.
    if (player == 0 || request == 0 || item_code.empty() || !callbacks_.complete_player_consumable_use_callback) {
        return unserved(resource, "player consumable commit service is unavailable or request is invalid");
    }
    return callbacks_.complete_player_consumable_use_callback(resource, player, request, item_code, accepted);
}
bool ResourceManager::complete_player_consumable_finalize(const std::string& resource, std::uint32_t player,
                                                          std::uint32_t request, std::uint32_t finalize_request,
                                                          const std::string& item_code, bool accepted) {
    // Two numbers are needed here: the request of the use itself and the separate one of its final
    // step. Both have the same type, so swapping them would compile without a complaint.
    if (player == 0 || request == 0 || finalize_request == 0 || item_code.empty() ||
        !callbacks_.complete_player_consumable_finalize_callback) {
        return unserved(resource, "player consumable finalize service is unavailable or request is invalid");
    }
    return callbacks_.complete_player_consumable_finalize_callback(resource, player, request, finalize_request,
                                                                   item_code, accepted);
}

// Players: inventory and equipment.

std::optional<std::int64_t> ResourceManager::get_player_item_count(std::uint32_t player, const std::string& item_code) {
    if (player == 0 || item_code.empty()) return std::nullopt;
    return forward(callbacks_.player_inventory.get_player_item_count_callback, player, item_code);
}
// Wider than grant_player_consumable: there is no table lookup, no upper limit and no connection
// test. A count of 250 or -3 goes to the callback as it is, and only 0 is refused because it would
// change nothing.
bool ResourceManager::give_player_item(const std::string& resource, std::uint32_t player, const std::string& item_code,
                                       std::int32_t count) {
    // Negative counts take items away and pass.
    if (player == 0 || count == 0 || item_code.empty() || !callbacks_.player_inventory.give_player_item_callback) {
        return unserved(resource, "player inventory service is unavailable or request is invalid");
    }
    return callbacks_.player_inventory.give_player_item_callback(resource, player, item_code, count);
}
std::optional<std::string> ResourceManager::get_player_equipped_item(std::uint32_t player,
                                                                     const std::string& slot_key) {
    // An empty slot key gives no value, the same answer as for a slot about which the callback has
    // nothing to say.
    if (player == 0 || slot_key.empty()) return std::nullopt;
    return forward(callbacks_.player_inventory.get_player_equipped_item_callback, player, slot_key);
}
// Player 0 is not filtered here, nor in get_player_weapon_mode, so both callbacks must be able to
// answer for it.
std::optional<WeaponControl::State> ResourceManager::get_player_weapon_state(std::uint32_t player) {
    return forward(callbacks_.get_player_weapon_state_callback, player);
}
std::optional<std::string> ResourceManager::get_player_weapon_mode(std::uint32_t player) {
    return forward(callbacks_.get_player_weapon_mode_callback, player);
}
bool ResourceManager::set_player_equipment(const std::string& resource, std::uint32_t player,
                                           const std::string& slot_key, const std::string& value) {
    // The slot key must be filled but the value may be empty. An empty value passes these checks
    // and is forwarded.
    if (player == 0 || slot_key.empty() || !callbacks_.player_inventory.set_player_equipment_callback) {
        return unserved(resource, "player equipment service is unavailable or request is invalid");
    }
    return callbacks_.player_inventory.set_player_equipment_callback(resource, player, slot_key, value);
}

// Players: appearance.

std::optional<std::string> ResourceManager::get_player_skin(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player_skin.get_player_skin_callback, player);
}
// Requires a skin text as well as a player, so an empty text cannot be used to clear the skin
// through this method.
bool ResourceManager::set_player_skin(const std::string& resource, std::uint32_t player, const std::string& skin) {
    if (player == 0 || skin.empty() || !callbacks_.player_skin.set_player_skin_callback) {
        return unserved(resource, "player skin service is unavailable or request is invalid");
    }
    return callbacks_.player_skin.set_player_skin_callback(resource, player, skin);
}
// There is no separate callback for the body. One callback gives body and head as a pair, and this
// method keeps the first half.
std::optional<std::string> ResourceManager::get_player_body(std::uint32_t player) {
    if (player == 0 || !callbacks_.player_appearance.get_player_body_and_head_callback) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> current =
        callbacks_.player_appearance.get_player_body_and_head_callback(player);
    if (!current) return std::nullopt;
    // The pair is a local copy that ends with this call, so its text can be moved out. The
    // explicit move is needed because a member of a local object is not moved by itself on return.
    return std::move(current->first);
}
// The counterpart of get_player_body that keeps the second half of the pair.
std::optional<std::string> ResourceManager::get_player_head(std::uint32_t player) {
    if (player == 0 || !callbacks_.player_appearance.get_player_body_and_head_callback) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> current =
        callbacks_.player_appearance.get_player_body_and_head_callback(player);
    if (!current) return std::nullopt;
    return std::move(current->second);
}
// Changing one half of the appearance needs both directions: reading the pair to learn the other
// half and writing the pair back. With only one of the two callbacks set_player_body and
// set_player_head refuse.
bool ResourceManager::appearance_served() const {
    return callbacks_.player_appearance.get_player_body_and_head_callback &&
           callbacks_.player_appearance.set_player_appearance_callback;
}
// A read, change and write back of the pair. If the player has body "A" and head "B", setting body
// "C" writes "C" and "B".
bool ResourceManager::set_player_body(const std::string& resource, std::uint32_t player, const std::string& body) {
    if (player == 0 || body.empty() || !appearance_served()) {
        return unserved(resource, "player body service is unavailable or request is invalid");
    }
    // Read fresh for each call, because the writing callback takes both halves and an outdated
    // head would overwrite a newer one.
    const auto current = callbacks_.player_appearance.get_player_body_and_head_callback(player);
    if (!current) return false;  // no appearance data: no warning
    return callbacks_.player_appearance.set_player_appearance_callback(resource, player, body, current->second);
}
// Mirrors set_player_body: with body "A" and head "B", setting head "D" writes "A" and "D". The
// order of the last two arguments, body before head, must be kept, since both are plain strings.
bool ResourceManager::set_player_head(const std::string& resource, std::uint32_t player, const std::string& head) {
    if (player == 0 || head.empty() || !appearance_served()) {
        return unserved(resource, "player head service is unavailable or request is invalid");
    }
    const auto current = callbacks_.player_appearance.get_player_body_and_head_callback(player);
    if (!current) return false;  // no appearance data: no warning
    return callbacks_.player_appearance.set_player_appearance_callback(resource, player, current->first, head);
}
bool ResourceManager::set_player_identity(const std::string& resource, std::uint32_t player,
                                          const std::string& identity) {
    // Only the writing callback is required. Both halves are replaced, so there is nothing to read
    // first, and the call also works for a player without appearance data.
    if (player == 0 || identity.empty() || !callbacks_.player_appearance.set_player_appearance_callback) {
        return unserved(resource, "player identity service is unavailable or request is invalid");
    }
    // An identity is one text that stands for both the body and the head.
    return callbacks_.player_appearance.set_player_appearance_callback(resource, player, identity, identity);
}

// Players: voice and nameplates.

std::optional<ScriptPlayerVoiceState> ResourceManager::get_player_voice_state(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player_voice_and_nameplate.get_player_voice_state_callback, player);
}
// The state is passed on whole, so a caller who wants to change one field should start from the
// result of get_player_voice_state.
bool ResourceManager::set_player_voice_state(const std::string& resource, std::uint32_t player,
                                             const ScriptPlayerVoiceState& state) {
    if (player == 0 || !callbacks_.player_voice_and_nameplate.set_player_voice_state_callback) {
        return unserved(resource, "player voice service is unavailable or request is invalid");
    }
    return callbacks_.player_voice_and_nameplate.set_player_voice_state_callback(resource, player, state);
}
std::optional<ScriptPlayerNameplateState> ResourceManager::get_player_nameplate_state(std::uint32_t player) {
    if (player == 0) return std::nullopt;
    return forward(callbacks_.player_voice_and_nameplate.get_player_nameplate_state_callback, player);
}
// Takes the complete nameplate state, while set_player_nameplate_override takes a patch for one
// observer.
bool ResourceManager::set_player_nameplate_state(const std::string& resource, std::uint32_t player,
                                                 const ScriptPlayerNameplateState& state) {
    if (player == 0 || !callbacks_.player_voice_and_nameplate.set_player_nameplate_state_callback) {
        return unserved(resource, "player nameplate service is unavailable or request is invalid");
    }
    return callbacks_.player_voice_and_nameplate.set_player_nameplate_state_callback(resource, player, state);
}
// The player comes first and the observer second. Both are plain numbers of the same type, so a
// swapped call compiles and asks about the wrong pair.
std::optional<ScriptPlayerNameplateView> ResourceManager::get_player_nameplate_view(std::uint32_t player,
                                                                                    std::uint32_t observer) {
    if (player == 0 || observer == 0) return std::nullopt;
    return forward(callbacks_.nameplate_view.get_player_nameplate_view_callback, player, observer);
}
bool ResourceManager::set_player_nameplate_override(const std::string& resource, std::uint32_t player,
                                                    std::uint32_t observer, const ScriptNameplateOverridePatch& patch) {
    // The only method here that also insists on a resource name. When that name is what is
    // missing, the warning is logged under the empty name.
    if (resource.empty() || player == 0 || observer == 0 ||
        !callbacks_.nameplate_view.set_player_nameplate_override_callback) {
        return unserved(resource, "observer nameplate service is unavailable or request is invalid");
    }
    return callbacks_.nameplate_view.set_player_nameplate_override_callback(resource, player, observer, patch);
}

// Players: actions.

bool ResourceManager::run_player_action(const std::string& resource, std::uint32_t player,
                                        const std::string& action_name, const ScriptValueList& arguments) {
    // Player 0 stands only for an item placed in the world without a player.
    const bool playerOk = player != 0 || (action_name == "spawn_item" && arguments.size() == kSpawnItemArguments);
    // A non-empty action name is not compared with a list of known ones, so an unknown action
    // reaches the callback and is answered there.
    if (action_name.empty() || !playerOk || !callbacks_.player_inventory.run_player_action_callback) {
        return unserved(resource, "player runtime action service is unavailable or request is invalid");
    }
    return callbacks_.player_inventory.run_player_action_callback(resource, player, action_name, arguments);
}

// World environment and world objects.

std::optional<ScriptWorldEnvironment> ResourceManager::get_world_environment() {
    // No value means that no environment is available, so the caller should not take it for
    // default weather or time.
    return forward(callbacks_.world_environment.get_world_environment_callback);
}
// Player 0 is not filtered, in contrast to most of the player getters above.
std::optional<ScriptWorldEnvironmentSync> ResourceManager::get_player_weather_sync(std::uint32_t player) {
    return forward(callbacks_.world_environment.get_player_weather_sync_callback, player);
}
// No range is tested, so an hour such as 30 arrives at the callback unchanged and its bool tells
// whether it was taken.
bool ResourceManager::set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour,
                               std::uint16_t minute) {
    return forward(callbacks_.world_environment.set_time_callback, resource, day, hour, minute);
}
bool ResourceManager::set_minute_duration(const std::string& resource, std::uint32_t duration_ms) {
    return forward(callbacks_.world_environment.set_minute_duration_callback, resource, duration_ms);
}
// The weather name and the transition time are passed on as given, a time of 0 included.
bool ResourceManager::set_weather(const std::string& resource, const std::string& weather,
                                  std::uint32_t transition_ms) {
    return forward(callbacks_.world_environment.set_weather_callback, resource, weather, transition_ms);
}
bool ResourceManager::set_world_object_state(const std::string& resource, std::uint64_t object,
                                             Net::WorldObjectType type, bool first_flag, bool second_flag,
                                             std::uint64_t state) {
    // The two flags stand side by side with the same type, so their order has to match the
    // callback's; the compiler would not notice a swap.
    return forward(callbacks_.world_environment.set_world_object_state_callback, resource, object, type, first_flag,
                   second_flag, state);
}

// Monsters.

std::vector<std::uint64_t> ResourceManager::get_monsters() { return forward(callbacks_.monster.get_monsters_callback); }
// Monster ids have 64 bits, while NPC ids have 32, so the two must not share a variable of the
// smaller type.
std::optional<ScriptMonster> ResourceManager::get_monster(std::uint64_t monster) {
    return forward(callbacks_.monster.get_monster_callback, monster);
}
std::optional<std::uint64_t> ResourceManager::spawn_monster(const std::string& resource,
                                                            const std::string& monster_type, double x, double y,
                                                            double z, double yaw, bool aggressive,
                                                            const std::string& navigation_collision_mode,
                                                            std::uint32_t dimension) {
    // Position and yaw are four doubles in a row, so their order is kept by hand. The result is
    // the new id, or no value when nothing was spawned, also for a missing callback.
    return forward(callbacks_.monster.spawn_monster_callback, resource, monster_type, x, y, z, yaw, aggressive,
                   navigation_collision_mode, dimension);
}
bool ResourceManager::destroy_monster(const std::string& resource, std::uint64_t monster) {
    return forward(callbacks_.monster.destroy_monster_callback, resource, monster);
}
bool ResourceManager::set_monster_position(const std::string& resource, std::uint64_t monster, double x, double y,
                                           double z, double yaw) {
    // Position and yaw are set in one call, so a caller who wants to move a monster without
    // turning it has to pass its present yaw.
    return forward(callbacks_.monster.set_monster_position_callback, resource, monster, x, y, z, yaw);
}
bool ResourceManager::set_monster_name(const std::string& resource, std::uint64_t monster, const std::string& name) {
    return forward(callbacks_.monster.set_monster_name_callback, resource, monster, name);
}
bool ResourceManager::set_monster_id_visible(const std::string& resource, std::uint64_t monster, bool visible) {
    return forward(callbacks_.monster.set_monster_id_visible_callback, resource, monster, visible);
}
// The number is not clamped or compared with the maximum here; health and maximum are two separate
// callbacks.
bool ResourceManager::set_monster_health(const std::string& resource, std::uint64_t monster, double health) {
    return forward(callbacks_.monster.set_monster_health_callback, resource, monster, health);
}
bool ResourceManager::set_monster_max_health(const std::string& resource, std::uint64_t monster, double maximum) {
    return forward(callbacks_.monster.set_monster_max_health_callback, resource, monster, maximum);
}
bool ResourceManager::set_monster_attack_damage(const std::string& resource, std::uint64_t monster, double damage) {
    return forward(callbacks_.monster.set_monster_attack_damage_callback, resource, monster, damage);
}
bool ResourceManager::walk_monster_to(const std::string& resource, std::uint64_t monster, double x, double y,
                                      double z) {
    return forward(callbacks_.monster.walk_monster_to_callback, resource, monster, x, y, z);
}
bool ResourceManager::set_monster_navigation_mode(const std::string& resource, std::uint64_t monster,
                                                  const std::string& mode) {
    return forward(callbacks_.monster.set_monster_navigation_mode_callback, resource, monster, mode);
}
bool ResourceManager::set_monster_navigation_collision_mode(const std::string& resource, std::uint64_t monster,
                                                            const std::string& mode) {
    // A different setting from the navigation mode above, although both take a plain text called
    // mode. Mixing up the two callbacks would compile.
    return forward(callbacks_.monster.set_monster_navigation_collision_mode_callback, resource, monster, mode);
}
bool ResourceManager::set_monster_move_goal(const std::string& resource, std::uint64_t monster, double x, double y,
                                            double z, double speed_scale, double arrival_radius) {
    // Five doubles follow the id: three coordinates, then the speed scale and the arrival radius.
    // For monsters the speed is a scale, while set_npc_move_goal takes a parameter named speed.
    return forward(callbacks_.monster.set_monster_move_goal_callback, resource, monster, x, y, z, speed_scale,
                   arrival_radius);
}
bool ResourceManager::stop_monster_movement(const std::string& resource, std::uint64_t monster) {
    return forward(callbacks_.monster.stop_monster_movement_callback, resource, monster);
}
// No value means that no test was made, which differs from a test that reports a blocked move
// inside its result.
std::optional<ScriptMovementTest> ResourceManager::test_monster_move(const std::string& resource, std::uint64_t monster,
                                                                     double x, double y, double z) {
    return forward(callbacks_.monster.test_monster_move_callback, resource, monster, x, y, z);
}
bool ResourceManager::damage_monster(const std::string& resource, std::uint64_t monster, double amount,
                                     std::uint32_t attacker_player) {
    // The attacker is not checked, so 0 is passed on and damage without a player behind it is not
    // refused here.
    return forward(callbacks_.monster.damage_monster_callback, resource, monster, amount, attacker_player);
}
bool ResourceManager::set_monster_target(const std::string& resource, std::uint64_t monster, std::uint32_t player) {
    // Player 0 reaches the callback as it is and is not rejected as in the player setters.
    return forward(callbacks_.monster.set_monster_target_callback, resource, monster, player);
}
bool ResourceManager::set_monster_aggressive(const std::string& resource, std::uint64_t monster, bool aggressive) {
    return forward(callbacks_.monster.set_monster_aggressive_callback, resource, monster, aggressive);
}

// NPCs.

std::vector<std::uint32_t> ResourceManager::get_npcs() { return forward(callbacks_.npc.get_npcs_callback); }
bool ResourceManager::control_npc(const std::string& resource, std::uint32_t npc, const NpcControlRequest& request) {
    // This callback is a member of the callback set itself and not of the npc group, so filling
    // that group does not serve this operation.
    return forward(callbacks_.control_npc_callback, resource, npc, request);
}
bool ResourceManager::is_npc_seeing_player(std::uint32_t npc, std::uint32_t player, double range, double angle) {
    // Takes the NPC before the player, both as 32-bit numbers. False means not seen, or that no
    // callback could tell.
    return forward(callbacks_.navigation_helper.is_npc_seeing_player_callback, npc, player, range, angle);
}
bool ResourceManager::set_ai_navigation_blocker_blocks_sight(const std::string& resource, std::uint64_t blocker,
                                                             bool blocks_sight) {
    // Lives in the navigation helper group, apart from the other blocker callbacks below, so
    // blockers can be created while this switch is still unserved.
    return forward(callbacks_.navigation_helper.set_ai_navigation_blocker_blocks_sight_callback, resource, blocker,
                   blocks_sight);
}
std::optional<ScriptNpc> ResourceManager::get_npc(std::uint32_t npc) {
    return forward(callbacks_.npc.get_npc_callback, npc);
}
std::optional<std::uint32_t> ResourceManager::spawn_npc(const std::string& resource, const std::string& name,
                                                        const std::string& skin, double x, double y, double z,
                                                        double yaw, const std::string& navigation_collision_mode,
                                                        std::uint32_t dimension) {
    // Name and skin are neighbouring strings and the four doubles follow them, so an error in the
    // order compiles. Success gives the new id, and no value means that no NPC was made.
    return forward(callbacks_.npc.spawn_npc_callback, resource, name, skin, x, y, z, yaw, navigation_collision_mode,
                   dimension);
}
bool ResourceManager::destroy_npc(const std::string& resource, std::uint32_t npc) {
    return forward(callbacks_.npc.destroy_npc_callback, resource, npc);
}
bool ResourceManager::set_npc_position(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                                       double yaw) {
    return forward(callbacks_.npc.set_npc_position_callback, resource, npc, x, y, z, yaw);
}
bool ResourceManager::set_npc_name(const std::string& resource, std::uint32_t npc, const std::string& name) {
    return forward(callbacks_.npc.set_npc_name_callback, resource, npc, name);
}
bool ResourceManager::set_npc_id_visible(const std::string& resource, std::uint32_t npc, bool visible) {
    return forward(callbacks_.npc.set_npc_id_visible_callback, resource, npc, visible);
}
bool ResourceManager::set_npc_skin(const std::string& resource, std::uint32_t npc, const std::string& skin) {
    return forward(callbacks_.npc.set_npc_skin_callback, resource, npc, skin);
}
// Armor and weapon are passed on as plain texts without a test for empty ones, whereas
// set_player_equipment needs a slot key and logs its refusals.
bool ResourceManager::set_npc_armor(const std::string& resource, std::uint32_t npc, const std::string& armor) {
    return forward(callbacks_.npc.set_npc_armor_callback, resource, npc, armor);
}
bool ResourceManager::set_npc_weapon(const std::string& resource, std::uint32_t npc, const std::string& weapon) {
    return forward(callbacks_.npc.set_npc_weapon_callback, resource, npc, weapon);
}
bool ResourceManager::set_npc_route(const std::string& resource, std::uint32_t npc,
                                    const std::vector<ScriptNpcRoutePoint>& points, bool loop, double speed,
                                    const std::string& obstacle_behavior) {
    // The list of points is not examined, so an empty route reaches the callback too. Speed and
    // obstacle behaviour belong to the route as a whole and not to its points.
    return forward(callbacks_.npc.set_npc_route_callback, resource, npc, points, loop, speed, obstacle_behavior);
}
bool ResourceManager::set_npc_obstacle_behavior(const std::string& resource, std::uint32_t npc,
                                                const std::string& behavior) {
    return forward(callbacks_.npc.set_npc_obstacle_behavior_callback, resource, npc, behavior);
}
bool ResourceManager::set_npc_navigation_mode(const std::string& resource, std::uint32_t npc, const std::string& mode) {
    return forward(callbacks_.npc.set_npc_navigation_mode_callback, resource, npc, mode);
}
bool ResourceManager::set_npc_navigation_collision_mode(const std::string& resource, std::uint32_t npc,
                                                        const std::string& mode) {
    return forward(callbacks_.npc.set_npc_navigation_collision_mode_callback, resource, npc, mode);
}
bool ResourceManager::set_npc_move_goal(const std::string& resource, std::uint32_t npc, double x, double y, double z,
                                        double speed, double arrival_radius) {
    // The order is position, speed, arrival radius, all doubles.
    return forward(callbacks_.npc.set_npc_move_goal_callback, resource, npc, x, y, z, speed, arrival_radius);
}
bool ResourceManager::stop_npc_movement(const std::string& resource, std::uint32_t npc) {
    // Stopping, clearing the route and pausing each have their own callback, and none of them
    // calls another here. A caller that needs two of these effects has to make two calls unless
    // the callback combines them.
    return forward(callbacks_.npc.stop_npc_movement_callback, resource, npc);
}
std::optional<ScriptMovementTest> ResourceManager::test_npc_move(const std::string& resource, std::uint32_t npc,
                                                                 double x, double y, double z) {
    // Reports on a move through its result, with no value when no callback could run the test.
    return forward(callbacks_.npc.test_npc_move_callback, resource, npc, x, y, z);
}
bool ResourceManager::clear_npc_route(const std::string& resource, std::uint32_t npc) {
    return forward(callbacks_.npc.clear_npc_route_callback, resource, npc);
}
bool ResourceManager::set_npc_paused(const std::string& resource, std::uint32_t npc, bool paused) {
    return forward(callbacks_.npc.set_npc_paused_callback, resource, npc, paused);
}

// AI navigation blockers.

std::optional<std::uint64_t> ResourceManager::create_ai_navigation_blocker(
    const std::string& resource, const std::vector<ScriptAiNavigationPoint>& polygon, double minimum_z,
    double maximum_z, bool enabled) {
    // The returned number is the handle that the update, enable, sight, destroy and query
    // operations take. No value means that there is no blocker to refer to.
    return forward(callbacks_.ai_navigation_blocker.create_ai_navigation_blocker_callback, resource, polygon, minimum_z,
                   maximum_z, enabled);
}
bool ResourceManager::update_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker,
                                                   const std::vector<ScriptAiNavigationPoint>& polygon,
                                                   double minimum_z, double maximum_z, std::optional<bool> enabled) {
    // The enabled setting is optional and travels on as such, so an omitted value stays distinct
    // from false. The polygon and both heights are required, so a caller who changes only one of
    // them has to pass the others again.
    return forward(callbacks_.ai_navigation_blocker.update_ai_navigation_blocker_callback, resource, blocker, polygon,
                   minimum_z, maximum_z, enabled);
}
bool ResourceManager::set_ai_navigation_blocker_enabled(const std::string& resource, std::uint64_t blocker,
                                                        bool enabled) {
    // Switches the blocker without its shape, which spares the caller the polygon that an update
    // needs.
    return forward(callbacks_.ai_navigation_blocker.set_ai_navigation_blocker_enabled_callback, resource, blocker,
                   enabled);
}
bool ResourceManager::destroy_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker) {
    return forward(callbacks_.ai_navigation_blocker.destroy_ai_navigation_blocker_callback, resource, blocker);
}
std::optional<ScriptAiNavigationBlocker> ResourceManager::get_ai_navigation_blocker(const std::string& resource,
                                                                                    std::uint64_t blocker) {
    // The resource is passed with the query, unlike in get_monster and get_npc, so the callback
    // can tell who is asking.
    return forward(callbacks_.ai_navigation_blocker.get_ai_navigation_blocker_callback, resource, blocker);
}
std::vector<ScriptAiNavigationBlocker> ResourceManager::get_ai_navigation_blockers(const std::string& resource) {
    // Also asks on behalf of one resource. With no callback the list is empty.
    return forward(callbacks_.ai_navigation_blocker.get_ai_navigation_blockers_callback, resource);
}

}  // namespace QELMP::Server
