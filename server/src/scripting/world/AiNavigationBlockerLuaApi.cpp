// The scripts' AI navigation blockers: no-go prisms that monsters and NPCs plan around and that
// may block their sight. A script describes one by a shape table (a polygon, a rotated box or a
// vertical cylinder); this layer turns the shape into a counter-clockwise polygon in script
// units with a Z range, and the host scales, checks and keeps it under the calling resource.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/world/WorldLuaConventions.h"
#include "scripting/world/WorldScriptHost.h"

namespace QELMP::Server {

namespace {

using WorldFamily = LuaFamily<WorldScriptHost>;

using WorldLua::fail;

// Applies to both signs, and to the computed Z range of a box or cylinder as well as to the fields
// a script gives.
constexpr double kMaxShapeCoordinate = 100000.0;
constexpr double kMinShapeSize = 0.01;
constexpr double kMaxShapeSize = 10000.0;
constexpr std::size_t kMinPolygonPoints = 3;
constexpr std::size_t kMaxPolygonPoints = 16;
// Also the largest number of points a polygon may have, so a cylinder stays within the bounds set
// for polygons.
constexpr int kCylinderSides = 16;
// cos(pi / 16): the cylinder's polygon is widened by its inverse so that it encloses the circle.
constexpr double kCylinderWidening = 0.9807852804032304;

// What the three parsers fill in: a counter-clockwise polygon and a Z range with min_z no greater
// than max_z. `enabled` stays empty when the script did not give it, which lets an update tell
// "not given" from false.
struct ParsedBlockerShape {
    std::vector<ScriptAiNavigationPoint> points;
    double min_z = 0.0;
    double max_z = 0.0;
    std::optional<bool> enabled;
};

// Only a finite value of Lua type number.
std::optional<double> finite_field(const LuaTable& table, std::string_view key) {
    const std::optional<double> value = table.read(key, read_lua_optional_number);
    // NaN has to be caught here: it compares false with everything, so the range tests of the two
    // readers below would let it through.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<double> coordinate_field(const LuaTable& table, std::string_view key) {
    const std::optional<double> value = finite_field(table, key);
    if (!value || std::fabs(*value) > kMaxShapeCoordinate) return std::nullopt;
    return value;
}

std::optional<double> size_field(const LuaTable& table, std::string_view key) {
    const std::optional<double> value = finite_field(table, key);
    // The lower bound also refuses zero and negative sizes, so a box or cylinder cannot collapse
    // or turn its corner order around.
    if (!value || *value < kMinShapeSize || *value > kMaxShapeSize) return std::nullopt;
    return value;
}

bool parse_polygon(const LuaTable& shape, ParsedBlockerShape& parsed) {
    const std::optional<LuaTable> points = LuaTable::from_ref(shape.get("points"));
    const std::optional<double> min_z = coordinate_field(shape, "minZ");
    const std::optional<double> max_z = coordinate_field(shape, "maxZ");
    // Equal minZ and maxZ are accepted; only a reversed range is refused.
    if (!points || !min_z || !max_z || *min_z > *max_z) return false;
    const std::size_t n = points->length();
    // The count is checked before the loop, so a huge list is refused without reading its points.
    if (n < kMinPolygonPoints || n > kMaxPolygonPoints) return false;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::optional<LuaTable> point = LuaTable::from_ref(points->get(static_cast<std::int64_t>(i)));
        if (!point) return false;
        const std::optional<double> x = coordinate_field(*point, "x");
        const std::optional<double> y = coordinate_field(*point, "y");
        if (!x || !y) return false;
        parsed.points.push_back({*x, *y});
    }
    // The shoelace sum, twice the signed area and positive for counter-clockwise order. The points
    // (0,0), (0,2), (2,2), (2,0) give 0 - 4 - 4 + 0 = -8: a clockwise square of area 4, which is
    // then reversed.
    double area = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const ScriptAiNavigationPoint& a = parsed.points[i];
        const ScriptAiNavigationPoint& b = parsed.points[(i + 1) % n];
        area += a.x * b.y - a.y * b.x;
    }
    // Points on one line, such as (0,0), (1,1), (2,2), sum to zero and enclose nothing. Only an
    // exact zero is refused, so a very thin polygon still passes.
    if (area == 0.0 || !std::isfinite(area)) return false;
    if (area < 0.0) std::reverse(parsed.points.begin(), parsed.points.end());
    parsed.min_z = *min_z;
    parsed.max_z = *max_z;
    return true;
}

// The centre and Z range of a box or cylinder.
struct Upright {
    // Just the centre is returned in this form; parse_upright writes the Z range straight into the
    // parsed shape.
    double x, y;
};

std::optional<Upright> parse_upright(const LuaTable& shape, ParsedBlockerShape& parsed) {
    const std::optional<double> x = coordinate_field(shape, "x");
    const std::optional<double> y = coordinate_field(shape, "y");
    const std::optional<double> z = coordinate_field(shape, "z");
    const std::optional<double> height = size_field(shape, "height");
    if (!x || !y || !z || !height) return std::nullopt;
    // z is the middle of the height, not the base: z = 100 with height 40 spans 80 to 120.
    parsed.min_z = *z - *height / 2.0;
    parsed.max_z = *z + *height / 2.0;
    // A valid z and height can still reach past the limit together: z = 99999 with height 10 ends
    // at 100004 and is refused.
    for (const double v : {parsed.min_z, parsed.max_z}) {
        if (!std::isfinite(v) || std::fabs(v) > kMaxShapeCoordinate) return std::nullopt;
    }
    return Upright{*x, *y};
}

// Width along the yaw direction, depth across it; with yaw 0 the rectangle runs
// counter-clockwise from its lower left corner.
bool parse_box(const LuaTable& shape, ParsedBlockerShape& parsed) {
    const std::optional<Upright> centre = parse_upright(shape, parsed);
    const std::optional<double> width = size_field(shape, "width");
    const std::optional<double> depth = size_field(shape, "depth");
    if (!centre || !width || !depth) return false;
    double yaw = 0.0;
    // A missing yaw means 0, but one that is present and not a finite number refuses the whole
    // shape and is not ignored.
    if (shape.field_type("yaw") != LUA_TNIL) {
        const std::optional<double> given = finite_field(shape, "yaw");
        if (!given) return false;
        yaw = *given;
    }
    const double a = WorldLua::reduce_yaw(yaw) * std::numbers::pi / 180.0;
    const double c = std::cos(a), s = std::sin(a), hw = *width / 2.0, hd = *depth / 2.0;
    const double x = centre->x, y = centre->y;
    // The corners (-hw,-hd), (hw,-hd), (hw,hd), (-hw,hd) are turned by the angle and moved to the
    // centre. Turning keeps their order, so no area test is needed. Width 4 and depth 2 around
    // (0,0) at an angle of 90 degrees give (1,-2), (1,2), (-1,2), (-1,-2).
    parsed.points = {{x - hw * c + hd * s, y - hw * s - hd * c},
                     {x + hw * c + hd * s, y + hw * s - hd * c},
                     {x + hw * c - hd * s, y + hw * s + hd * c},
                     {x - hw * c - hd * s, y - hw * s + hd * c}};
    return true;
}

bool parse_cylinder(const LuaTable& shape, ParsedBlockerShape& parsed) {
    const std::optional<Upright> centre = parse_upright(shape, parsed);
    const std::optional<double> radius = size_field(shape, "radius");
    if (!centre || !radius) return false;
    // A polygon with its corners on the circle would cut inside it between them. For radius 100
    // the corners move out to about 101.96, which puts the middle of each side at 101.96 *
    // 0.98079, or about 100.
    const double widened = *radius / kCylinderWidening;
    for (int j = 0; j < kCylinderSides; ++j) {
        // The angle grows by 22.5 degrees a step from the positive x direction, which makes the
        // order counter-clockwise without a check.
        const double theta = j * 2.0 * std::numbers::pi / kCylinderSides;
        parsed.points.push_back({centre->x + widened * std::cos(theta), centre->y + widened * std::sin(theta)});
    }
    return true;
}

struct ShapeKind {
    std::string_view name;
    // Returns true only when `parsed` is complete. After false it may be half filled, and the
    // caller must drop it.
    bool (*parse)(const LuaTable& shape, ParsedBlockerShape& parsed);
};
// A new shape needs a parser and a row here. The parser has to deliver counter-clockwise points
// itself, as nothing after it puts them in order.
constexpr std::array<ShapeKind, 3> kShapeKinds{{
    {"polygon", parse_polygon},
    {"box", parse_box},
    {"cylinder", parse_cylinder},
}};

std::optional<ParsedBlockerShape> parse_ai_navigation_blocker_shape(const LuaCall& call, int position) {
    const std::optional<LuaTable> shape = call.table(position);
    // The field must really be a string, so a number is refused before it could be read as text.
    if (!shape || shape->field_type("shape") != LUA_TSTRING) return std::nullopt;
    const std::string name = shape->read("shape", read_lua_text);
    ParsedBlockerShape parsed;
    const int enabled_type = shape->field_type("enabled");
    // Three cases: missing leaves the option empty, a boolean is stored, and anything else refuses
    // the shape, so that 0 or "false" is not taken for a truth value.
    if (enabled_type != LUA_TNIL) {
        if (enabled_type != LUA_TBOOLEAN) return std::nullopt;
        parsed.enabled = shape->read("enabled", read_lua_optional_boolean);
    }
    for (const ShapeKind& kind : kShapeKinds) {
        // Names match exactly, with case. A parser's failure ends the search and discards what it
        // had filled in.
        if (kind.name == name) return kind.parse(*shape, parsed) ? std::optional(std::move(parsed)) : std::nullopt;
    }
    return std::nullopt;
}

// The record as scripts read it, keys in a fixed order; the list leaves blocksSight out.
LuaTable blocker_table(lua_State* L, const ScriptAiNavigationBlocker& blocker, bool with_blocks_sight) {
    // Eight is the number of keys set with blocksSight included; the list's records use seven. It
    // only sizes the table.
    const LuaTable table = LuaTable::create(L, 0, 8);
    table.set("id", WorldLua::id_text(blocker.id));
    table.set("ownerResource", blocker.owner);
    if (with_blocks_sight) table.set("blocksSight", blocker.blocks_sight);
    table.set("enabled", blocker.enabled);
    // Fixed, because the blocker is kept as points: one made as a box reads back as a polygon with
    // 4 points, a cylinder as one with 16.
    table.set("shape", "polygon");
    table.set("minZ", blocker.min_z);
    table.set("maxZ", blocker.max_z);
    const LuaTable points = LuaTable::create(L, static_cast<int>(blocker.polygon.size()), 0);
    for (std::size_t i = 0; i < blocker.polygon.size(); ++i) {
        const LuaTable point = LuaTable::create(L, 0, 2);
        point.set("x", blocker.polygon[i].x);
        point.set("y", blocker.polygon[i].y);
        // Lua lists start at 1, so point 0 of the vector becomes entry 1.
        points.set(static_cast<std::int64_t>(i + 1), point);
    }
    table.set("points", points);
    return table;
}

int create_blocker(WorldFamily& runtime, LuaCall& call) {
    const std::optional<ParsedBlockerShape> shape = parse_ai_navigation_blocker_shape(call, 1);
    if (!shape) return fail(call);
    // A blocker is enabled unless the shape says otherwise. The new id goes back as text, since a
    // Lua number of type double cannot hold every 64-bit id exactly.
    const auto id = runtime.host.create_ai_navigation_blocker(runtime.manifest.name, shape->points, shape->min_z,
                                                              shape->max_z, shape->enabled.value_or(true));
    return id ? call.results(WorldLua::id_text(*id)) : fail(call);
}

int update_blocker(WorldFamily& runtime, LuaCall& call) {
    const auto id = WorldLua::decimal_id(call, 1);
    const std::optional<ParsedBlockerShape> shape = parse_ai_navigation_blocker_shape(call, 2);
    if (!id || !shape) return fail(call);
    // `enabled` is passed on as an option, without the default that create_blocker applies, so the
    // host can see that the script left it out. The shape itself must be given in full.
    return call.results(runtime.host.update_ai_navigation_blocker(runtime.manifest.name, *id, shape->points,
                                                                  shape->min_z, shape->max_z, shape->enabled));
}

int get_blocker(WorldFamily& runtime, LuaCall& call) {
    const auto id = WorldLua::decimal_id(call, 1);
    if (!id) return fail(call);
    const auto blocker = runtime.host.get_ai_navigation_blocker(runtime.manifest.name, *id);
    return blocker ? call.results(blocker_table(runtime.lua, *blocker, true)) : fail(call);
}

int get_blockers(WorldFamily& runtime, LuaCall& call) {
    const std::vector<ScriptAiNavigationBlocker> blockers =
        runtime.host.get_ai_navigation_blockers(runtime.manifest.name);
    // With no blockers the script gets an empty table, not a failure, so it can loop over the
    // result without a test.
    const LuaTable list = LuaTable::create(runtime.lua, static_cast<int>(blockers.size()), 0);
    for (std::size_t i = 0; i < blockers.size(); ++i)
        list.set(static_cast<std::int64_t>(i + 1), blocker_table(runtime.lua, blockers[i], false));
    return call.results(list);
}

}  // namespace

void install_ai_navigation_blocker_api(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<WorldScriptHost>> rows;
    rows.push_back(
        {"createAiNavigationBlocker", [](WorldFamily& family, LuaCall& call) { return create_blocker(family, call); }});
    rows.push_back(
        {"updateAiNavigationBlocker", [](WorldFamily& family, LuaCall& call) { return update_blocker(family, call); }});
    // The functions bound through id_change receive the id already read, so their bodies go
    // straight to the host with the calling resource's name.
    rows.push_back(WorldLua::id_change<WorldScriptHost>(
        "setAiNavigationBlockerEnabled", [](WorldFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(r.host.set_ai_navigation_blocker_enabled(r.manifest.name, id, call.truth(2)));
        }));
    // The shape parser reads no blocksSight key, so sight is set through this function and not by
    // creating or updating a blocker.
    rows.push_back(WorldLua::id_change<WorldScriptHost>(
        "setAiNavigationBlockerBlocksSight", [](WorldFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(r.host.set_ai_navigation_blocker_blocks_sight(r.manifest.name, id, call.truth(2)));
        }));
    rows.push_back(WorldLua::id_change<WorldScriptHost>("destroyAiNavigationBlocker", [](WorldFamily& r, LuaCall& call,
                                                                                         std::uint64_t id) {
        return call.results(r.host.destroy_ai_navigation_blocker(r.manifest.name, id));
    }));
    rows.push_back(
        {"getAiNavigationBlockerData", [](WorldFamily& family, LuaCall& call) { return get_blocker(family, call); }});
    rows.push_back(
        {"getAiNavigationBlockers", [](WorldFamily& family, LuaCall& call) { return get_blockers(family, call); }});
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
