// The scripts' world clock, weather and world objects: reading the shared clock, changing time,
// minute duration and weather, reading one player's acknowledged view of it and setting the state
// of a world object. Each function reads its arguments, asks the host and converts the answer;
// the host broadcasts accepted changes and raises their events. install_world_api binds them with
// the 3D text functions.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Weather.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/world/WorldLuaConventions.h"
#include "scripting/world/WorldScriptHost.h"

namespace QELMP::Server {

// Declared by hand to match the definition in Text3DLuaApi.cpp. If the signature changes there
// alone, this declaration names a different overload and the link fails.
void install_text_3d_api(LuaFamilyRuntime& runtime);

namespace {

using WorldFamily = LuaFamily<WorldScriptHost>;

using WorldLua::fail;

constexpr std::int64_t kMaxHour = 23;
constexpr std::int64_t kMaxMinute = 59;
constexpr std::uint64_t kMaxDay = 1000000;
// One hour of real time per game minute: 3600000 ms / 1000 / 60 = 60 minutes.
constexpr std::uint32_t kMaxMinuteDurationMs = 3600000;
// Used when a script gives no transition, or a value there that does not read as an integer.
constexpr std::uint32_t kDefaultTransitionMs = 3000;
constexpr const char* kFallbackWeather = "sunny";

// Pairs the name a script writes with the type the host expects; world_object_kind is the lookup
// between them.
struct WorldObjectKind {
    std::string_view name;
    Net::WorldObjectType type;
};
// Names must be lower case, because the script's text is lowered before the comparison. Keep the
// array size equal to the number of rows: a larger size would add an entry with an empty name,
// which an empty text would then match.
constexpr std::array<WorldObjectKind, 4> kWorldObjectKinds{{
    {"campfire", Net::WorldObjectType::campfire},
    {"torch", Net::WorldObjectType::torch},
    {"bed", Net::WorldObjectType::bed},
    {"usable", Net::WorldObjectType::usable},
}};

// Takes the text by value so that it can lower its own copy. Only ASCII letters are folded, so
// "TORCH" finds the torch, while a name with a space around it finds nothing.
std::optional<Net::WorldObjectType> world_object_kind(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const WorldObjectKind& kind : kWorldObjectKinds) {
        if (kind.name == text) return kind.type;
    }
    return std::nullopt;
}

// Hour and minute are required and rounded; the day is optional. Everything is checked before the
// host is called, so a bad minute never leaves a half-applied time.
int set_time(WorldFamily& runtime, LuaCall& call) {
    const auto hour = call.rounded(1);
    const auto minute = call.rounded(2);
    const auto given_day = call.optional_integer(3);
    // The snapshot is read first: an absent day keeps the current one.
    const auto snapshot = runtime.host.get_world_environment();
    // A given day wins, then the snapshot's day, then 0 when the host has no snapshot. With the
    // clock on day 12, a call with only 8 and 30 sets 08:30 on day 12.
    const std::int64_t day = given_day ? *given_day : snapshot ? std::int64_t{snapshot->day} : 0;
    // An absent value fails just like one out of range. The sign is tested before the cast, since
    // a negative number would turn into a huge unsigned one. The day is a plain integer and
    // converts to a filled optional.
    const auto in = [](const std::optional<std::int64_t>& value, std::uint64_t maximum) {
        return value && *value >= 0 && static_cast<std::uint64_t>(*value) <= maximum;
    };
    // This test also makes the narrowing casts below lossless: 1000000 fits in 32 bits, and 23 and
    // 59 fit in 16. An hour that rounds to 24 is refused, not carried into the next day.
    if (!in(hour, kMaxHour) || !in(minute, kMaxMinute) || !in(day, kMaxDay)) return fail(call);
    return call.results(runtime.host.set_time(runtime.manifest.name, static_cast<std::uint32_t>(day),
                                              static_cast<std::uint16_t>(*hour), static_cast<std::uint16_t>(*minute)));
}

// Only the upper limit is enforced here; 0 passes the test and is left for the host to accept or
// refuse.
int set_minute_duration(WorldFamily& runtime, LuaCall& call) {
    const auto value = call.rounded(1);
    if (!value) return fail(call);
    // Only the low 32 bits count, so -1 is 4294967295 and refused.
    const std::uint32_t ms = low_u32(*value);
    if (ms > kMaxMinuteDurationMs) return fail(call);
    return call.results(runtime.host.set_minute_duration(runtime.manifest.name, ms));
}

// The name is not compared with WeatherTable here, so an unknown weather is for the host to judge,
// and its answer goes straight back to the script.
int set_weather(WorldFamily& runtime, LuaCall& call) {
    const std::string name = call.text(1);
    const auto transition = call.optional_integer(2);
    const std::uint32_t transition_ms = transition ? low_u32(*transition) : kDefaultTransitionMs;
    return call.results(runtime.host.set_weather(runtime.manifest.name, name, transition_ms));
}

// Answers six values on both paths, so a script can unpack them without checking first. A refused
// player id and a player for whom the host has no view look the same: "not-connected" with -1 for
// the age and for the minute of the day.
int get_player_weather_sync(WorldFamily& runtime, LuaCall& call) {
    const auto player = PlayerLua::player_id(call, 1);
    const auto sync = player ? runtime.host.get_player_weather_sync(*player) : std::nullopt;
    if (!sync) return call.results("not-connected", "", 0, -1, 0, -1);
    return call.results(sync->status, sync->weather, sync->revision, sync->age_ms, sync->flags, sync->minute_of_day);
}

// Reads all five arguments before judging them. The id, the kind and a time that is not negative
// decide whether the host is asked.
int set_world_object_state(WorldFamily& runtime, LuaCall& call) {
    const auto object = WorldLua::decimal_id(call, 1);
    const auto kind = world_object_kind(call.text(2));
    const bool first_flag = call.truth(3);
    const bool second_flag = call.truth(4);
    const std::int64_t time = call.optional_integer(5).value_or(0);
    // The sign must be tested before the cast below, where -1 would become 18446744073709551615.
    // An absent time is 0 and passes.
    if (!object || !kind || time < 0) return fail(call);
    return call.results(runtime.host.set_world_object_state(runtime.manifest.name, *object, *kind, first_flag,
                                                            second_flag, static_cast<std::uint64_t>(time)));
}

// Needs no host, as the names come from WeatherTable; that is why it takes only the call.
int weather_types(LuaCall& call) {
    LuaTable names = LuaTable::create(call.state(), static_cast<int>(WeatherTable.size()));
    std::int64_t index = 0;
    // The index is raised before use, so the first name lands at 1 and the table works with Lua's
    // length operator and ipairs.
    for (std::string_view name : WeatherTable) names.set(++index, name);
    return call.results(names);
}

}  // namespace

// Collects one row per script function and binds them together. The getters are short enough to
// stay inline; each asks for a new snapshot on every call and keeps a fallback of the usual result
// type for when there is none.
void install_world_api(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<WorldScriptHost>> rows;
    rows.push_back({"getTime", [](WorldFamily& family, LuaCall& call) {
                        const auto now = family.host.get_world_environment();
                        // Three zeros keep the number of results the same as on the normal path,
                        // in the order hour, minute, day that setTime takes.
                        if (!now) return call.results(0, 0, 0);
                        return call.results(now->hour, now->minute, now->day);
                    }});
    rows.push_back({"setTime", [](WorldFamily& family, LuaCall& call) { return set_time(family, call); }});
    rows.push_back({"getWeather", [](WorldFamily& family, LuaCall& call) {
                        const auto now = family.host.get_world_environment();
                        return now ? call.results(now->weather) : call.results(kFallbackWeather);
                    }});
    rows.push_back({"getWeatherTypes", [](WorldFamily&, LuaCall& call) { return weather_types(call); }});
    rows.push_back({"getWeatherRevision", [](WorldFamily& family, LuaCall& call) {
                        const auto now = family.host.get_world_environment();
                        // A script cannot tell a missing snapshot from a revision that is really
                        // 0.
                        return call.results(now ? now->revision : 0u);
                    }});
    rows.push_back({"getWeatherTransitionDuration", [](WorldFamily& family, LuaCall& call) {
                        const auto now = family.host.get_world_environment();
                        return call.results(now ? now->transition_ms : 0u);
                    }});
    rows.push_back({"getMinuteDuration", [](WorldFamily& family, LuaCall& call) {
                        const auto now = family.host.get_world_environment();
                        return call.results(now ? now->minute_duration_ms : 0u);
                    }});
    rows.push_back({"getPlayerWeatherSync",
                    [](WorldFamily& family, LuaCall& call) { return get_player_weather_sync(family, call); }});
    rows.push_back({"setWeather", [](WorldFamily& family, LuaCall& call) { return set_weather(family, call); }});
    rows.push_back(
        {"setMinuteDuration", [](WorldFamily& family, LuaCall& call) { return set_minute_duration(family, call); }});
    rows.push_back({"setWorldObjectState",
                    [](WorldFamily& family, LuaCall& call) { return set_world_object_state(family, call); }});
    bind_family_functions(runtime, rows);
    install_text_3d_api(runtime);
}

}  // namespace QELMP::Server
