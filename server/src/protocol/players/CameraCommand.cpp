/*
 * Reads, checks and writes the JSON document of a camera command. Reading goes from a size limit
 * through a depth-limited parse and a member-by-member read to the value checks. The field readers
 * throw, and parse_camera_command turns what they throw into one reason; the later checks name
 * their own. Writing runs the same value checks first, so a command built in code meets the same
 * limits as a parsed one.
 */
#include "protocol/players/CameraCommand.h"

#include <array>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

namespace QELMP::Server {

namespace {

using Json = nlohmann::json;

constexpr double kMaxWorldCoordinate = 1000000.0;
constexpr double kMaxAngle = 360000.0;
constexpr double kMinFov = 15.0;
constexpr double kMaxFov = 150.0;
constexpr double kMinOrbitRadius = 0.1;
constexpr double kMaxOrbitRadius = 50.0;
constexpr double kMaxOrbitHeight = 50.0;
constexpr double kMaxSweepAngle = 3600.0;
constexpr std::uint32_t kMinOrbitDurationMs = 100;
constexpr std::uint32_t kMaxResetDurationMs = 10000;
// The document nests four levels (command, points, point, pose); deeper input is refused before
// it costs more than the parse.
constexpr std::size_t kMaxDocumentDepth = 8;

// The position of a name is its code: it is cast to CameraOperation and used as an index when the
// document is written. The order must therefore match the enum.
constexpr std::array<std::string_view, 11> kOperationNames = {
    "position", "rotation", "look_at", "fov", "pose", "move", "path", "orbit", "stop", "reset", "query",
};
// Ordered like CameraEasing, for the same reason.
constexpr std::array<std::string_view, 4> kEasingNames = {"linear", "smooth", "in", "out"};

constexpr const char* kMalformed = "malformed-camera-command";

// A member that is missing, of the wrong type, or a number that breaks its rule. The key names
// the rule; the reader reports every one of them as a malformed command.
struct FieldError : std::exception {
    // Only the pointer is kept, so the key has to outlive the exception; the string literals used
    // here do.
    explicit FieldError(const char* key) : key(key) {}
    const char* what() const noexcept override { return key; }
    const char* key;
};

// Derives from std::exception so that the handler in parse_document catches it together with the
// library's parse errors.
struct TooDeep : std::exception {};

// The result refers into the document and is valid only as long as the document lives.
const Json& member(const Json& object, const char* name) {
    if (!object.is_object()) throw FieldError(kMalformed);
    const auto found = object.find(name);
    if (found == object.end()) throw FieldError(kMalformed);
    return *found;
}

double read_number(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_number()) throw FieldError("camera-number-required");
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw FieldError("camera-finite-number-required");
    return number;
}

std::uint32_t read_duration(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (value.is_number_unsigned()) {
        // Compared at 64 bits before narrowing; otherwise 4294967297 would turn into 1 and pass.
        const auto whole = value.get<std::uint64_t>();
        if (whole > kMaxCameraDurationMs) throw FieldError("camera-invalid-duration");
        return static_cast<std::uint32_t>(whole);
    }
    // Negative and floating-point numbers come this way. 2.0 is accepted as 2, while 2.5 and -1
    // are refused. The range test also has to precede the cast, which is undefined for a value
    // that does not fit.
    const double number = read_number(object, name);
    if (std::floor(number) != number || number < 0 || number > kMaxCameraDurationMs) {
        throw FieldError("camera-invalid-duration");
    }
    return static_cast<std::uint32_t>(number);
}

bool read_boolean(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_boolean()) throw FieldError(kMalformed);
    return value.get<bool>();
}

CameraPose read_pose(const Json& object) {
    const Json& pose = member(object, "pose");
    return CameraPose{read_number(pose, "x"),     read_number(pose, "y"),   read_number(pose, "z"),
                      read_number(pose, "pitch"), read_number(pose, "yaw"), read_number(pose, "roll"),
                      read_number(pose, "fov")};
}

template <std::size_t N>
std::optional<std::uint32_t> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

// Tells two failures apart: a missing or non-string member throws and ends as malformed, while an
// unknown name returns none and lets read_command give a more exact reason.
std::optional<std::uint32_t> read_name_code(const Json& object, const char* member_name,
                                            std::optional<std::uint32_t> (*lookup)(std::string_view)) {
    const Json& value = member(object, member_name);
    if (!value.is_string()) throw FieldError(kMalformed);
    return lookup(value.get_ref<const std::string&>());
}

std::optional<std::uint32_t> easing_code(std::string_view name) { return find_name(kEasingNames, name); }

// Strict JSON, no deeper than the document can be; none for a text that does not parse.
std::optional<Json> parse_document(std::string_view text) {
    const Json::parser_callback_t depth_guard = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The outermost object opens at depth 0, so eight nested levels pass and the ninth, at
        // depth 8, stops the parse. Throwing ends it at once; returning false would only discard
        // that value and read on.
        if (opens && static_cast<std::size_t>(depth) >= kMaxDocumentDepth) throw TooDeep();
        return true;
    };
    try {
        // The last two arguments make errors throw and make comments in the text an error.
        Json document = Json::parse(text.begin(), text.end(), depth_guard, true, false);
        return document;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Steps 3 to 6 of the reader; field errors leave as exceptions.
std::optional<CameraCommand> read_command(const Json& document, std::string& reason) {
    if (!document.is_object()) {
        reason = "unsupported-camera-version";
        return std::nullopt;
    }
    const Json& version = member(document, "version");
    // Both 1 and 1.0 pass. The version is tested before the other members, so a document of
    // another version gets this reason and not a complaint about its fields. A missing version is
    // malformed.
    if (!version.is_number() || version.get<double>() != 1.0) {
        reason = "unsupported-camera-version";
        return std::nullopt;
    }
    const auto op = read_name_code(document, "op", camera_operation_code);
    const auto easing = read_name_code(document, "easing", easing_code);
    if (!op || !easing) {
        reason = "invalid-operation-or-easing";
        return std::nullopt;
    }
    CameraCommand command;
    command.op = *op;
    command.easing = *easing;
    // From here on each member is required, whatever the operation: a "stop" without a radius or
    // points is malformed.
    command.pose = read_pose(document);
    const Json& focus = member(document, "focus");
    command.focus = CameraFocus{read_number(focus, "x"), read_number(focus, "y"), read_number(focus, "z")};
    command.durationMs = read_duration(document, "durationMs");
    command.loop = read_boolean(document, "loop");
    command.radius = read_number(document, "radius");
    command.height = read_number(document, "height");
    command.startAngle = read_number(document, "startAngle");
    command.sweepAngle = read_number(document, "sweepAngle");
    const Json& points = member(document, "points");
    if (!points.is_array()) throw FieldError(kMalformed);
    // Counted before any point is read, so an overlong list is refused without building its
    // points.
    if (points.size() > kMaxCameraPathPoints) {
        reason = "invalid-path-points";
        return std::nullopt;
    }
    for (const Json& point : points) {
        if (!point.is_object()) throw FieldError(kMalformed);
        command.points.push_back(
            CameraPathPoint{read_pose(point), read_duration(point, "durationMs"), read_duration(point, "holdMs")});
    }
    return command;
}

// The limit itself is allowed, with either sign. NaN and infinity fail.
bool within(double value, double limit) { return std::isfinite(value) && std::fabs(value) <= limit; }

// The finite tests matter for commands filled in by code, which have not passed through
// read_number. A field of view of exactly 15 or 150 is allowed.
bool validate_camera_pose(const CameraPose& pose) {
    return within(pose.x, kMaxWorldCoordinate) && within(pose.y, kMaxWorldCoordinate) &&
           within(pose.z, kMaxWorldCoordinate) && within(pose.pitch, kMaxAngle) && within(pose.yaw, kMaxAngle) &&
           within(pose.roll, kMaxAngle) && std::isfinite(pose.fov) && pose.fov >= kMinFov && pose.fov <= kMaxFov;
}

bool focus_in_world(const CameraFocus& focus) {
    return within(focus.x, kMaxWorldCoordinate) && within(focus.y, kMaxWorldCoordinate) &&
           within(focus.z, kMaxWorldCoordinate);
}

bool orbit_values_valid(const CameraCommand& c) {
    return std::isfinite(c.radius) && c.radius >= kMinOrbitRadius && c.radius <= kMaxOrbitRadius &&
           within(c.height, kMaxOrbitHeight) && within(c.startAngle, kMaxAngle) && within(c.sweepAngle, kMaxSweepAngle);
}

// The orbit circles the focus horizontally, `height` above it.
bool camera_orbit_within_world(const CameraFocus& focus, double radius, double height) {
    if (!focus_in_world(focus) || !std::isfinite(radius) || radius < 0 || !std::isfinite(height)) return false;
    // A focus inside the world is not enough: x = 999980 with a radius of 30 reaches 1000010 and
    // is refused. The four sums cover the extremes of the circle on both axes.
    return within(focus.x - radius, kMaxWorldCoordinate) && within(focus.x + radius, kMaxWorldCoordinate) &&
           within(focus.y - radius, kMaxWorldCoordinate) && within(focus.y + radius, kMaxWorldCoordinate) &&
           within(focus.z + height, kMaxWorldCoordinate);
}

// Step 6 and 7 of the validator: empty when the points pass.
const char* path_refusal(const std::vector<CameraPathPoint>& points) {
    // Summed at 64 bits so that long points can't wrap the total back under the limit.
    std::uint64_t total = 0;
    for (const CameraPathPoint& point : points) {
        // A point must last at least 1 ms, but its hold may be 0. Both are bounded one by one
        // here, and their sum over the whole path is bounded at the end.
        if (!validate_camera_pose(point.pose) || point.durationMs < 1 || point.durationMs > kMaxCameraDurationMs ||
            point.holdMs > kMaxCameraDurationMs) {
            return "invalid-path-point";
        }
        total += static_cast<std::uint64_t>(point.durationMs) + point.holdMs;
    }
    return total > kMaxCameraDurationMs ? "path-too-long" : "";
}

const char* operation_refusal(const CameraCommand& c) {
    // The cast relies on refusal having checked the range of op before this call.
    switch (static_cast<CameraOperation>(c.op)) {
        case CameraOperation::path: return c.points.empty() ? "empty-path" : "";
        case CameraOperation::orbit:
            // The limits here are per operation and come on top of the general one: an orbit of 99
            // ms is refused and one of 100 ms passes, while a reset may last from 0 to 10000 ms.
            if (c.durationMs < kMinOrbitDurationMs) return "orbit-too-fast";
            return camera_orbit_within_world(c.focus, c.radius, c.height) ? "" : "orbit-out-of-world-bounds";
        case CameraOperation::reset: return c.durationMs > kMaxResetDurationMs ? "reset-too-long" : "";
        default: return "";
    }
}

// Returns the first reason that applies, or an empty string. The order decides which reason is
// reported when several values are wrong.
const char* refusal(const CameraCommand& c) {
    if (c.op > static_cast<std::uint32_t>(CameraOperation::query) ||
        c.easing > static_cast<std::uint32_t>(CameraEasing::out)) {
        return "invalid-operation-or-easing";
    }
    if (!validate_camera_pose(c.pose) || !focus_in_world(c.focus)) return "invalid-pose";
    if (c.durationMs > kMaxCameraDurationMs) return "invalid-duration";
    // Checked for every operation, not only for an orbit, so a "fov" command also needs a radius
    // from 0.1 to 50.
    if (!orbit_values_valid(c)) return "invalid-orbit";
    if (c.points.size() > kMaxCameraPathPoints) return "too-many-points";
    // Points are checked even when the operation is not a path. The count was limited just above,
    // which bounds this loop.
    if (const char* path = path_refusal(c.points); *path != '\0') return path;
    return operation_refusal(c);
}

// std::map keeps the members in ascending byte order of their names.
Json pose_json(const CameraPose& p) {
    return Json{{"fov", p.fov}, {"pitch", p.pitch}, {"roll", p.roll}, {"x", p.x},
                {"y", p.y},     {"yaw", p.yaw},     {"z", p.z}};
}

}  // namespace

std::optional<std::uint32_t> camera_operation_code(std::string_view name) { return find_name(kOperationNames, name); }

bool validate_camera_command(const CameraCommand& command, std::string& reason) {
    // Assigned on success too, so a reason left from an earlier call is cleared.
    reason = refusal(command);
    return reason.empty();
}

std::optional<CameraCommand> parse_camera_command(std::string_view text, std::string& reason) {
    reason.clear();
    try {
        // The size is tested before the parse, which limits the work an oversized text can cause.
        if (text.empty() || text.size() > kMaxCameraCommandBytes) {
            reason = "invalid-command-size";
            return std::nullopt;
        }
        const std::optional<Json> document = parse_document(text);
        if (!document) {
            reason = kMalformed;
            return std::nullopt;
        }
        std::optional<CameraCommand> command = read_command(*document, reason);
        // The reason is already set here: read_command fills it before each empty return, and its
        // other failures arrive as exceptions.
        if (!command) return std::nullopt;
        if (!validate_camera_command(*command, reason)) return std::nullopt;
        return command;
    } catch (const std::exception&) {
        // Every field error, and any type error of the JSON library, is a malformed command.
        reason = kMalformed;
        return std::nullopt;
    }
}

std::string build_camera_command_document(const CameraCommand& command) {
    std::string reason;
    // Has to come first: it keeps op and easing within the name arrays indexed below, and it keeps
    // out NaN and infinity, which the library would write as null. The reason is dropped, so an
    // empty string is the only sign of failure.
    if (!validate_camera_command(command, reason)) return {};
    try {
        // Created as an array explicitly, so a command without points writes [] and not null,
        // which read_command would refuse.
        Json points = Json::array();
        for (const CameraPathPoint& point : command.points) {
            points.push_back(
                Json{{"durationMs", point.durationMs}, {"holdMs", point.holdMs}, {"pose", pose_json(point.pose)}});
        }
        const Json document{
            {"durationMs", command.durationMs},
            {"easing", std::string(kEasingNames[command.easing])},
            {"focus", Json{{"x", command.focus.x}, {"y", command.focus.y}, {"z", command.focus.z}}},
            {"height", command.height},
            {"loop", command.loop},
            {"op", std::string(kOperationNames[command.op])},
            {"points", std::move(points)},
            {"pose", pose_json(command.pose)},
            {"radius", command.radius},
            {"startAngle", command.startAngle},
            {"sweepAngle", command.sweepAngle},
            {"version", 1},
        };
        return document.dump();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace QELMP::Server
