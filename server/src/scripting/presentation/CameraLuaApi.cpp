// The camera command functions: one body for all 24 names, which reads the arguments of its
// captured operation into a CameraCommand, writes the document and hands it to the
// "camera_command" player action. Coordinates go through in the script's units.
#include "scripting/presentation/CameraLuaApi.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/players/CameraCommand.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/presentation/PresentationLuaConventions.h"

namespace QELMP::Server {

namespace {

using PresentationLua::refuse;

// Used twice: as the starting value of a command and as the fallback for a pose table without
// "fov".
constexpr double kDefaultFov = 90;
constexpr std::uint32_t kDefaultPointDurationMs = 2000;
constexpr std::uint32_t kDefaultOrbitDurationMs = 10000;

struct CameraName {
    std::string_view name;
    CameraOperation op;
};

// Several spellings share one operation, so they behave alike. The array's size is part of its
// type and must change with the rows: with a size too large, the remaining entries would have
// empty names. The query operation has no name here.
constexpr std::array<CameraName, 24> kCameraNames = {{
    {"SetCameraPos", CameraOperation::position},      {"setCameraPos", CameraOperation::position},
    {"setCameraPosition", CameraOperation::position}, {"ResetCameraPos", CameraOperation::reset},
    {"resetCameraPos", CameraOperation::reset},       {"resetCameraPosition", CameraOperation::reset},
    {"SetCameraRot", CameraOperation::rotation},      {"setCameraRot", CameraOperation::rotation},
    {"setCameraRotation", CameraOperation::rotation}, {"SetCameraLookAt", CameraOperation::look_at},
    {"setCameraLookAt", CameraOperation::look_at},    {"SetCameraFOV", CameraOperation::fov},
    {"setCameraFOV", CameraOperation::fov},           {"setCameraFov", CameraOperation::fov},
    {"SetCameraPose", CameraOperation::pose},         {"setCameraPose", CameraOperation::pose},
    {"MoveCameraTo", CameraOperation::move},          {"moveCameraTo", CameraOperation::move},
    {"PlayCameraPath", CameraOperation::path},        {"playCameraPath", CameraOperation::path},
    {"OrbitCamera", CameraOperation::orbit},          {"orbitCamera", CameraOperation::orbit},
    {"StopCameraMovement", CameraOperation::stop},    {"stopCameraMovement", CameraOperation::stop},
}};

// Arguments counted with the player.
struct ArgumentCount {
    int least;
    int most;
};

// The player counts as one argument, so {4, 4} is the player and three coordinates. In {3, 4} the
// last argument, the roll or the easing, may be left out.
ArgumentCount argument_count(CameraOperation op) {
    switch (op) {
        case CameraOperation::position:
        case CameraOperation::look_at: return {4, 4};
        case CameraOperation::rotation:
        case CameraOperation::move: return {3, 4};
        case CameraOperation::fov:
        case CameraOperation::pose: return {2, 2};
        case CameraOperation::path: return {2, 3};
        case CameraOperation::orbit: return {3, 3};
        case CameraOperation::reset: return {1, 2};
        case CameraOperation::stop:
        case CameraOperation::query: return {1, 1};
    }
    return {1, 1};
}

// ---- Readers: a Lua number (never a numeric string) that is finite. ----

double checked_number(int type, double value) {
    // The type is tested before the value is used, so a string such as "90" is refused even though
    // Lua could convert it. The code after a refuse call relies on it not returning.
    if (type != LUA_TNUMBER) refuse("number-required");
    if (!std::isfinite(value)) refuse("finite-number-required");
    return value;
}

std::uint32_t checked_duration(double value) {
    // Whole milliseconds from 0 to the maximum, inclusive: 1500 passes and 1500.5 does not. The
    // range is checked before the cast, which is undefined for a double outside the target type.
    if (std::floor(value) != value || value < 0 || value > kMaxCameraDurationMs) refuse("invalid-duration");
    return static_cast<std::uint32_t>(value);
}

// Nil means smooth. Otherwise the word must match exactly, case included, and its position in the
// list is the result: "linear" gives 0 and "in" gives 2. The order of the list must therefore
// follow the codes of CameraEasing.
std::uint32_t checked_easing(int type, const std::string& name) {
    if (type == LUA_TNIL) return static_cast<std::uint32_t>(CameraEasing::smooth);
    if (type != LUA_TSTRING) refuse("easing-required");
    constexpr std::array<std::string_view, 4> kEasings = {"linear", "smooth", "in", "out"};
    for (std::size_t code = 0; code < kEasings.size(); ++code) {
        if (kEasings[code] == name) return static_cast<std::uint32_t>(code);
    }
    refuse("unknown-easing");
}

double argument_number(const LuaCall& call, int position) {
    return checked_number(call.type(position), call.number(position));
}

std::uint32_t argument_duration(const LuaCall& call, int position) {
    return checked_duration(argument_number(call, position));
}

std::uint32_t argument_easing(const LuaCall& call, int position) {
    return checked_easing(call.type(position), call.text(position));
}

// A missing field has the type nil, so a required field that is left out is refused as
// "number-required".
double field_number(const LuaTable& table, std::string_view key) {
    return checked_number(table.field_type(key), table.read(key, read_lua_number));
}

// Only nil takes the fallback. A field of the wrong type is refused, so a script's mistake does
// not silently turn into the default.
double field_number_or(const LuaTable& table, std::string_view key, double fallback) {
    return table.field_type(key) == LUA_TNIL ? fallback : field_number(table, key);
}

// A given 0 is kept as a duration and does not bring in the fallback. The fallback itself skips
// the checks.
std::uint32_t field_duration_or(const LuaTable& table, std::string_view key, std::uint32_t fallback) {
    return table.field_type(key) == LUA_TNIL ? fallback : checked_duration(field_number(table, key));
}

std::uint32_t field_easing(const LuaTable& table) {
    return checked_easing(table.field_type("easing"), table.read("easing", read_lua_text));
}

bool field_loop(const LuaTable& table) {
    const int type = table.field_type("loop");
    if (type == LUA_TNIL) return false;
    // Lua would treat 1 or "false" as true; here only a real boolean is accepted, so such values
    // are refused.
    if (type != LUA_TBOOLEAN) refuse("boolean-required");
    return table.read("loop", read_lua_truth);
}

// The position is required, the angles default to 0 and the field of view to 90. Extra keys are
// ignored, which lets path points keep their timing fields in the same table.
CameraPose pose_table(const LuaRef& value) {
    const auto table = LuaTable::from_ref(value);
    if (!table) refuse("pose-required");
    CameraPose pose;
    pose.x = field_number(*table, "x");
    pose.y = field_number(*table, "y");
    pose.z = field_number(*table, "z");
    pose.pitch = field_number_or(*table, "pitch", 0);
    pose.yaw = field_number_or(*table, "yaw", 0);
    pose.roll = field_number_or(*table, "roll", 0);
    pose.fov = field_number_or(*table, "fov", kDefaultFov);
    return pose;
}

CameraPathPoint path_point(const LuaRef& value) {
    CameraPathPoint point;
    point.pose = pose_table(value);
    // The dereference relies on pose_table, which has already refused a value that is not a table.
    const LuaTable table = *LuaTable::from_ref(value);
    point.durationMs = field_duration_or(table, "durationMs", kDefaultPointDurationMs);
    point.holdMs = field_duration_or(table, "holdMs", 0);
    return point;
}

// ---- One operation's arguments; false for the forms that are refused without a key. ----

bool read_path(const LuaCall& call, CameraCommand& command) {
    const auto points = call.table(2);
    if (!points) return false;
    const std::size_t length = points->length();
    // An empty path and a path that is too long return false without a reason, unlike a bad
    // element, which is refused with one.
    if (length < 1 || length > kMaxCameraPathPoints) return false;
    // Lua arrays start at 1. Points are added one at a time, and a bad one ends the call before a
    // document is built, so no partial path is sent.
    for (std::size_t index = 1; index <= length; ++index) {
        command.points.push_back(path_point(points->get(static_cast<std::int64_t>(index))));
    }
    // Without a third argument the command keeps the easing and loop it started with. A third
    // argument that is not a table fails the call.
    if (call.count() < 3) return true;
    const auto options = call.table(3);
    if (!options) return false;
    command.loop = field_loop(*options);
    command.easing = field_easing(*options);
    return true;
}

bool read_orbit(const LuaCall& call, CameraCommand& command) {
    const auto focus = call.table(2);
    const auto options = call.table(3);
    if (!focus || !options) return false;
    command.focus = {field_number(*focus, "x"), field_number(*focus, "y"), field_number(*focus, "z")};
    // The fallbacks for radius, height and the two angles are the values the command already
    // holds, so their defaults belong to CameraCommand. Only the duration has its default in this
    // file.
    command.radius = field_number_or(*options, "radius", command.radius);
    command.height = field_number_or(*options, "height", command.height);
    command.startAngle = field_number_or(*options, "startAngle", command.startAngle);
    command.sweepAngle = field_number_or(*options, "sweepAngle", command.sweepAngle);
    command.durationMs = field_duration_or(*options, "durationMs", kDefaultOrbitDurationMs);
    command.easing = field_easing(*options);
    command.loop = field_loop(*options);
    return true;
}

bool read_arguments(const LuaCall& call, CameraOperation op, CameraCommand& command) {
    const ArgumentCount count = argument_count(op);
    // The count is checked first, so the cases below can read their required positions directly
    // and a surplus argument is refused, not ignored.
    if (call.count() < count.least || call.count() > count.most) refuse("argument-count");
    switch (op) {
        case CameraOperation::position:
            command.pose.x = argument_number(call, 2);
            command.pose.y = argument_number(call, 3);
            command.pose.z = argument_number(call, 4);
            return true;
        case CameraOperation::rotation:
            command.pose.pitch = argument_number(call, 2);
            command.pose.yaw = argument_number(call, 3);
            command.pose.roll = call.is_nil_or_missing(4) ? 0 : argument_number(call, 4);
            return true;
        case CameraOperation::look_at:
            command.focus = {argument_number(call, 2), argument_number(call, 3), argument_number(call, 4)};
            return true;
        case CameraOperation::fov: command.pose.fov = argument_number(call, 2); return true;
        case CameraOperation::pose: command.pose = pose_table(call.value(2)); return true;
        case CameraOperation::move:
            command.pose = pose_table(call.value(2));
            command.durationMs = argument_duration(call, 3);
            command.easing = argument_easing(call, 4);
            return true;
        case CameraOperation::path: return read_path(call, command);
        case CameraOperation::orbit: return read_orbit(call, command);
        case CameraOperation::reset:
            // Without a second argument the reset has a duration of 0; a given one goes through
            // the same checks as other durations.
            command.durationMs = call.is_nil_or_missing(2) ? 0 : argument_duration(call, 2);
            return true;
        case CameraOperation::stop:
        case CameraOperation::query: return true;
    }
    return false;
}

// One copy lives in each bound function. It owns the resource name but only points at the host and
// the player set, so both must outlive the functions.
struct CameraCapture {
    PlayerScriptHost* host;
    std::string resource;
    std::set<std::uint32_t>* players;
    std::uint32_t op;

    bool run(const LuaCall& call) const {
        // A call without arguments returns false here, before the argument count check could
        // refuse it with a reason.
        if (call.count() == 0) return false;
        const auto player = PresentationLua::connected_player(*host, call, 1);
        if (!player) return false;
        CameraCommand command;
        command.op = op;
        // The defaults are set before the arguments are read, because operations such as position
        // set neither the field of view nor the easing.
        command.pose.fov = kDefaultFov;
        command.easing = static_cast<std::uint32_t>(CameraEasing::smooth);
        if (!read_arguments(call, static_cast<CameraOperation>(op), command)) return false;
        const std::string document = build_camera_command_document(command);
        // An empty document means the command could not be written, so no action is run.
        if (document.empty()) return false;
        if (!host->run_player_action(resource, *player, "camera_command",
                                     ScriptValueList{ScriptValue::from_string(document)})) {
            return false;
        }
        // The set changes only after the action was accepted. A reset removes the player and every
        // other operation adds them, stop included, so a player stays in the set until a reset
        // succeeds. Adding a player twice has no effect.
        if (static_cast<CameraOperation>(op) == CameraOperation::reset) {
            players->erase(*player);
        } else {
            players->insert(*player);
        }
        return true;
    }
};

}  // namespace

void install_camera_api(LuaFamilyRuntime& runtime, std::set<std::uint32_t>& players) {
    std::vector<LuaFamilyFunction<PlayerScriptHost>> rows;
    PlayerScriptHost* host = &family_host<PlayerScriptHost>(runtime.script_host);
    for (const CameraName& entry : kCameraNames) {
        const CameraCapture capture{host, runtime.manifest.name, &players, static_cast<std::uint32_t>(entry.op)};
        rows.push_back({entry.name, [capture](LuaFamily<PlayerScriptHost>&, LuaCall& call) {
                            // The body is passed as a callable, so that a refusal raised while
                            // arguments are read happens inside boolean_result.
                            return PresentationLua::boolean_result(call, [&] { return capture.run(call); });
                        }});
    }
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
