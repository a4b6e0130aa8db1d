/*
 * Looks up a script's action by name in a fixed table, checks what that action needs of the
 * player's session, and runs the function of its row. Screen text, camera and freeze actions check
 * their arguments here and then go to the client as a control event, while animation, position,
 * life-state and item actions are handed to their own functions with the same request. The answer
 * of the row's function is the answer to the script. An unknown name or an unmet need ends in
 * false before a row runs.
 */
#include "providers/players/PlayerActions.h"

#include <array>
#include <limits>
#include <string_view>

#include "protocol/players/CameraCommand.h"
#include "protocol/players/PositionControl.h"
#include "protocol/players/ScreenTextArgs.h"
#include "providers/players/AnimationActions.h"
#include "providers/players/LifeStateActions.h"
#include "providers/players/PlayerActionArguments.h"
#include "providers/players/PositionCommandAction.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kWorldItemArguments = 6;

// Holds only references to the arguments of dispatch_player_action, so it is valid for that one
// call. Whatever must last longer has to be copied out of it.
struct ActionRequest {
    const PlayerActionServices& services;
    const std::string& resource;
    std::uint32_t player;
    const std::string& action;
    const ScriptValueList& arguments;
};

// The action name, then the arguments as they came, to the player on the control channel.
bool forward(const ActionRequest& request) {
    // The name goes first so that one event can carry different actions: "camera_target" with
    // argument 7 is sent as {"camera_target", 7}, and "camera_reset" without arguments as a list
    // of one entry.
    ScriptValueList payload;
    payload.reserve(request.arguments.size() + 1);
    payload.push_back(ScriptValue::from_string(request.action));
    payload.insert(payload.end(), request.arguments.begin(), request.arguments.end());
    return request.services.send_client_event(request.resource, request.player, kPlayerControlEvent, payload);
}

// Takes exactly one string. The parse only decides whether the command is accepted; the client
// gets the original text, and the reason for a refusal is dropped.
bool camera_command(const ActionRequest& request) {
    const ScriptValueList& arguments = request.arguments;
    if (arguments.size() != 1 || !arguments[0].is_string()) return false;
    std::string reason;
    if (!parse_camera_command(arguments[0].as_string(), reason)) return false;
    return forward(request);
}

// Pending sessions count as a target: the client places its camera by id.
bool camera_target(const ActionRequest& request) {
    // The range is tested before the cast to 32 bits, because 4294967296 would otherwise narrow to
    // 0 and a larger value could hit another player's id. A whole double such as 7.0 passes as 7,
    // but the client receives the argument in the form the script gave it.
    const auto target = read_integer_argument(request.arguments, 0);
    if (!target || *target < 1 || *target > std::numeric_limits<std::uint32_t>::max()) return false;
    if (request.services.sessions.find_by_player_id(static_cast<std::uint32_t>(*target)) == nullptr) return false;
    return forward(request);
}

// Serves "area_show" and "chapter_show", which share one argument shape: two strings and a
// duration. The duration may be a whole double, so 5.0 is read as 5 while 2.5 is refused before
// the validation runs.
bool screen_text_show(const ActionRequest& request) {
    const ScriptValueList& arguments = request.arguments;
    if (arguments.size() != 3 || !arguments[0].is_string() || !arguments[1].is_string()) return false;
    const auto duration = read_integer_argument(arguments, 2);
    if (!duration || !validate_screen_text_args(arguments[0].as_string(), arguments[1].as_string(),
                                                static_cast<double>(*duration))) {
        return false;
    }
    return forward(request);
}

// Extra arguments are refused, not ignored: the hide actions take an empty list.
bool screen_text_hide(const ActionRequest& request) { return request.arguments.empty() && forward(request); }

// The flag is kept only once the client has been told.
bool freeze(const ActionRequest& request) {
    const auto enabled = read_boolean_argument(request.arguments, 0);
    if (!enabled) return false;
    // Built from the flag that was read, not from the argument list, so further arguments do not
    // reach the client, unlike in forward.
    const ScriptValueList payload{ScriptValue::from_string(request.action), ScriptValue::from_bool(*enabled)};
    if (!request.services.send_client_event(request.resource, request.player, kPlayerControlEvent, payload)) {
        return false;
    }
    // The session is fetched only now, so no pointer is held across the send. If the player is
    // gone by this point, the answer is still true, because the event was delivered.
    if (PlayerSession* session = request.services.sessions.find_by_player_id(request.player)) {
        session->frozen = *enabled;
    }
    return true;
}

// The animation actions log their own refusals, the unknown player among them.
bool start_animation(const ActionRequest& request) {
    return start_animation_action(request.services, request.resource, request.player, request.arguments);
}
bool stop_animation(const ActionRequest& request) {
    return stop_animation_action(request.services, request.resource, request.player, request.arguments);
}

// Serves both "spawn" and "set_position"; the action name is passed on so that the queue function
// can tell them apart.
bool position_command(const ActionRequest& request) {
    return queue_position_command(request.services, request.resource, request.player, request.action,
                                  request.arguments);
}

bool damage(const ActionRequest& request) {
    return damage_action(request.services, request.resource, request.player, request.arguments);
}
bool set_downed(const ActionRequest& request) {
    return set_downed_action(request.services, request.resource, request.player, request.arguments);
}
bool revive(const ActionRequest& request) {
    return revive_action(request.services, request.resource, request.player, request.arguments);
}
bool set_dead(const ActionRequest& request) {
    return set_dead_action(request.services, request.resource, request.player, request.arguments);
}

// Three action names share this function, so the name goes along with the arguments. The test
// comes first because calling an empty std::function throws.
bool item_action(const ActionRequest& request) {
    return request.services.item_action &&
           request.services.item_action(request.resource, request.player, request.action, request.arguments);
}

// What an action needs before its row runs.
enum class Needs : std::uint8_t {
    nothing,          // handled before the player is looked up, or the row looks it up itself
    player,           // a found session
    player_snapshot,  // a found session with a movement snapshot
};

// One action: the name scripts use, the session state player_ready must find, and the function to
// run. Plain function pointers and literal names keep the table constexpr.
struct ActionRow {
    std::string_view name;
    Needs needs;
    bool (*run)(const ActionRequest&);
};

// In the order the names are compared; "complete_world_item_drop", the nineteenth, is judged
// before any player lookup.
constexpr std::array<ActionRow, 18> kActions = {{
    {"spawn_test_item", Needs::player_snapshot, item_action},
    {"spawn_item", Needs::player_snapshot, item_action},
    {"spawn", Needs::player, position_command},
    {"set_position", Needs::player, position_command},
    {"freeze", Needs::player, freeze},
    {"damage", Needs::player, damage},
    {"set_downed", Needs::player, set_downed},
    {"revive", Needs::player, revive},
    {"set_dead", Needs::player, set_dead},
    {"start_animation", Needs::nothing, start_animation},
    {"stop_animation", Needs::nothing, stop_animation},
    {"area_show", Needs::player, screen_text_show},
    {"area_hide", Needs::player, screen_text_hide},
    {"chapter_show", Needs::player, screen_text_show},
    {"chapter_hide", Needs::player, screen_text_hide},
    {"camera_command", Needs::player, camera_command},
    {"camera_target", Needs::player, camera_target},
    {"camera_reset", Needs::player, forward},
}};

constexpr ActionRow kCompleteWorldItemDrop = {"complete_world_item_drop", Needs::nothing, item_action};

// Names must match exactly, including case. The result points into static tables, so it stays
// valid; null means no such action.
const ActionRow* find_action(std::string_view name) {
    if (name == kCompleteWorldItemDrop.name) return &kCompleteWorldItemDrop;
    for (const ActionRow& row : kActions) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// "spawn_item" with six arguments places an item in the world: no player, no snapshot.
bool is_world_item(const ActionRequest& request) {
    return request.action == "spawn_item" && request.arguments.size() == kWorldItemArguments;
}

// A "spawn_item" with six arguments passes even for an unknown player. With any other count it
// needs a session that has a snapshot, like "spawn_test_item".
bool player_ready(const ActionRequest& request, const ActionRow& row) {
    if (row.needs == Needs::nothing || is_world_item(request)) return true;
    const PlayerSession* session = request.services.sessions.find_by_player_id(request.player);
    if (session == nullptr) return false;
    // For Needs::player the first half is already true, so a session without a snapshot is enough.
    return row.needs != Needs::player_snapshot || session->has_snapshot;
}

}  // namespace

// The name is judged before the player. Rows marked Needs::player may rely on a session having
// been found, but they receive no pointer to it and look it up again by id when they need it.
bool dispatch_player_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                            const std::string& action, const ScriptValueList& arguments) {
    const ActionRequest request{services, resource, player, action, arguments};
    const ActionRow* row = find_action(action);
    if (row == nullptr || !player_ready(request, *row)) return false;
    return row->run(request);
}

}  // namespace QELMP::Server
