// The scripts' 3D texts: create, change and destroy labels that clients draw in the world. This
// layer reads the arguments, checks the create options and the colour, and leaves every other
// rule to the resource manager's store. Positions pass unscaled.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/world/WorldLuaConventions.h"
#include "scripting/world/WorldScriptHost.h"

namespace QELMP::Server {

namespace {

using WorldFamily = LuaFamily<WorldScriptHost>;

using WorldLua::fail;

// The two defaults seed the local variables that number_option receives, so they reach the host
// unchanged when the options table or the field is missing.
constexpr double kDefaultDrawDistance = 30.0;
constexpr double kDefaultScale = 1.0;
constexpr std::uint8_t kOpaqueWhite = 255;
constexpr std::uint64_t kMaxChannel = 255;

// A colour option: a missing or nil field keeps the default; otherwise a whole number 0..255.
bool colour_option(const std::optional<LuaTable>& options, std::string_view key, std::uint8_t& value) {
    // The current channel value serves as the default and takes the same path as a given one: with
    // no field, 255 stays in read and passes the range test. A given 256 or -1 is refused.
    double read = value;
    if (!WorldLua::number_option(options, key, read)) return false;
    const auto whole = integral_int64(read);
    if (!whole || *whole < 0 || static_cast<std::uint64_t>(*whole) > kMaxChannel) return false;
    // Written only after every test has passed, so a refused option leaves the caller's channel as
    // it was.
    value = static_cast<std::uint8_t>(*whole);
    return true;
}

// Reads text, position and options into locals first and calls the host once, with a complete set
// of values. A script that gives only text and position gets a label with draw distance 30, scale
// 1 and opaque white.
int create_3d_text(WorldFamily& runtime, LuaCall& call) {
    const std::string text = call.text(1);
    const double x = call.number(2);
    const double y = call.number(3);
    const double z = call.number(4);
    const std::optional<LuaTable> options = call.table(5);
    double draw_distance = kDefaultDrawDistance;
    double scale = kDefaultScale;
    std::uint8_t r = kOpaqueWhite, g = kOpaqueWhite, b = kOpaqueWhite, a = kOpaqueWhite;
    // The chain stops at the first refused option. Channels already read may have changed by then,
    // which does no harm because the locals are dropped and the host is never called.
    const bool read = WorldLua::number_option(options, "drawDistance", draw_distance) &&
                      WorldLua::number_option(options, "scale", scale) && colour_option(options, "r", r) &&
                      colour_option(options, "g", g) && colour_option(options, "b", b) &&
                      colour_option(options, "a", a);
    if (!read) return fail(call);
    // The id goes back as text because a double holds whole numbers exactly only up to 2^53, while
    // ids use 64 bits. The script hands the same text to the functions that change or destroy the
    // label.
    const auto id = runtime.host.create_3d_text(runtime.manifest.name, text, x, y, z, draw_distance, scale, r, g, b, a);
    return id ? call.results(WorldLua::id_text(*id)) : fail(call);
}

// Has the IdChange signature, so id_change can call it directly with the id parsed from argument
// 1; the channels therefore start at argument 2. Red, green and blue are required and rounded
// here, unlike the create options, which must already be whole.
int set_3d_text_color(WorldFamily& runtime, LuaCall& call, std::uint64_t id) {
    const auto r = WorldLua::rounded_within(call, 2, kMaxChannel);
    const auto g = WorldLua::rounded_within(call, 3, kMaxChannel);
    const auto b = WorldLua::rounded_within(call, 4, kMaxChannel);
    // An alpha that is not a whole number counts as absent.
    const std::int64_t a = call.optional_integer(5).value_or(kOpaqueWhite);
    // Alpha is range-checked as a signed 64-bit value before it is narrowed. Without that, 256
    // would wrap to 0 and turn an opaque label transparent.
    if (!r || !g || !b || a < 0 || a > static_cast<std::int64_t>(kMaxChannel)) return fail(call);
    return call.results(runtime.host.set_3d_text_color(runtime.manifest.name, id, static_cast<std::uint8_t>(*r),
                                                       static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*b),
                                                       static_cast<std::uint8_t>(a)));
}

}  // namespace

// Creation has a plain row because its first argument is the text. The other rows go through
// id_change, so their bodies run only with a parsed, non-zero id.
void install_text_3d_api(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<WorldScriptHost>> rows;
    rows.push_back({"create3DText", [](WorldFamily& family, LuaCall& call) { return create_3d_text(family, call); }});
    rows.push_back(
        WorldLua::id_change<WorldScriptHost>("set3DTextText", [](WorldFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(r.host.set_3d_text_text(r.manifest.name, id, call.text(2)));
        }));
    rows.push_back(
        WorldLua::id_change<WorldScriptHost>("set3DTextPosition", [](WorldFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(
                r.host.set_3d_text_position(r.manifest.name, id, call.number(2), call.number(3), call.number(4)));
        }));
    rows.push_back(WorldLua::id_change<WorldScriptHost>("set3DTextColor", set_3d_text_color));
    rows.push_back(WorldLua::id_change<WorldScriptHost>("set3DTextDrawDistance", [](WorldFamily& r, LuaCall& call,
                                                                                    std::uint64_t id) {
        return call.results(r.host.set_3d_text_draw_distance(r.manifest.name, id, call.number(2)));
    }));
    rows.push_back(
        WorldLua::id_change<WorldScriptHost>("set3DTextScale", [](WorldFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(r.host.set_3d_text_scale(r.manifest.name, id, call.number(2)));
        }));
    rows.push_back(
        WorldLua::id_change<WorldScriptHost>("destroy3DText", [](WorldFamily& r, LuaCall& call, std::uint64_t id) {
            return call.results(r.host.destroy_3d_text(r.manifest.name, id));
        }));
    // Binds the finished list in one call, so a new function needs its row added above this line.
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
