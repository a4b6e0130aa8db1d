/*
 * Turns raw Lua arguments and option fields into checked C++ values for the world functions, and
 * formats ids and positions on the way back. Readers of arguments answer an empty optional when a
 * value is refused; readers of options answer false and take their default through the reference
 * that also receives the result. decimal_id rests on parse_decimal_u64, and dimension_option on
 * number_option, so a change to either base rule reaches both. Nothing here keeps state between
 * calls.
 */
#include "scripting/world/WorldLuaConventions.h"

#include <cmath>
#include <limits>

namespace QELMP::Server::WorldLua {

namespace {

// The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards the
// limit too.
constexpr std::size_t kMaxDecimalIdDigits = 20;

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty() || text.size() > kMaxDecimalIdDigits) return std::nullopt;
    std::size_t position = 0;
    while (position < text.size() && text[position] == '0') ++position;
    if (position == text.size()) return std::nullopt;  // zeros only
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161, a digit 5 gives the limit 1844674407370955161 and passes, while a
        // digit 6 gives 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> decimal_id(const LuaCall& call, int position) {
    return parse_decimal_u64(call.text(position));
}

std::string id_text(std::uint64_t id) { return std::to_string(id); }

std::optional<std::uint64_t> rounded_within(const LuaCall& call, int position, std::uint64_t maximum) {
    const auto value = call.rounded(position);
    if (!value || *value < 0 || static_cast<std::uint64_t>(*value) > maximum) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// The bounds are compared in 64 bits, before the cast could wrap an outside value into the range.
std::optional<std::uint32_t> npc_id(const LuaCall& call, int position) {
    constexpr std::int64_t kFirst = 2147483648LL;
    constexpr std::int64_t kLast = 4294967295LL;
    const auto value = call.rounded(position);
    if (!value || *value < kFirst || *value > kLast) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool number_option(const std::optional<LuaTable>& options, std::string_view key, double& value) {
    if (!options) return true;
    const int type = options->field_type(key);
    if (type == LUA_TNIL) return true;
    if (type != LUA_TNUMBER) return false;
    // Infinity and NaN are Lua numbers too, so the type test alone does not stop them.
    const double read = options->read(key, read_lua_number);
    if (!std::isfinite(read)) return false;
    value = read;
    return true;
}

bool dimension_option(const std::optional<LuaTable>& options, std::uint32_t& dimension) {
    constexpr double kMaxDimension = 2147483647.0;
    double value = dimension;
    if (!number_option(options, "dimension", value)) return false;
    const auto whole = integral_int64(value);
    if (!whole || *whole < 0 || static_cast<double>(*whole) > kMaxDimension) return false;
    dimension = static_cast<std::uint32_t>(*whole);
    return true;
}

bool collision_mode_option(const std::optional<LuaTable>& options, std::string& mode) {
    if (!options) return true;
    const int type = options->field_type("navigationCollisionMode");
    if (type == LUA_TNIL) return true;
    if (type != LUA_TSTRING) return false;
    // The text is stored before it is tested, so after a false answer mode holds the refused text
    // and must not be used.
    mode = options->read("navigationCollisionMode", read_lua_text);
    return mode == "builtin" || mode == "combined" || mode == "custom";
}

LuaTable position_table(lua_State* L, double x, double y, double z, double yaw) {
    const LuaTable table = LuaTable::create(L, 4, 4);
    const double values[] = {x, y, z, yaw};
    const char* keys[] = {"x", "y", "z", "yaw"};
    for (std::int64_t i = 0; i < 4; ++i) {
        table.set(keys[i], values[i]);
        table.set(i + 1, values[i]);
    }
    return table;
}

// 270 becomes -90. Both ends can occur: 180 stays 180 (0.5 rounds to 0), while 540 becomes -180
// (1.5 rounds to 2).
double reduce_yaw(double yaw) { return std::remainder(yaw, 360.0); }

}  // namespace QELMP::Server::WorldLua
