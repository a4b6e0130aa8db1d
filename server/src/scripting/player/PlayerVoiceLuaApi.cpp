// Voice functions: a player's voice switch, mode, range, volume, channel, server mute,
// push-to-talk and talking state. A setter checks its value before any host call, then reads the
// whole voice record, changes one field and writes the record back.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;
using Voice = ScriptPlayerVoiceState;

// The limit is inclusive: 2.0 is accepted and 2.01 is refused.
constexpr double kMaxVolume = 2.0;
// The largest value of a 32-bit unsigned field, kept as a 64-bit constant so that the comparison
// in set_channel happens before any narrowing.
constexpr std::int64_t kMaxChannel = 4294967295LL;

// Compares argument 2 in lower case and returns that lower-case form, so the record gets the
// spelling of the list whatever case the script used. The array type fixes the list at four words,
// so a word list of another length does not compile here.
std::optional<std::string> word_argument(const LuaCall& call, const std::array<std::string_view, 4>& words) {
    std::string word = ascii_lower(call.text(2));
    for (std::string_view known : words) {
        if (word == known) return word;
    }
    return std::nullopt;
}

// Finite and not negative; a negative zero is refused too.
std::optional<double> non_negative_argument(const LuaCall& call) {
    const auto value = call.optional_number(2);
    // The sign bit is tested because -0.0 < 0 is false, so a plain comparison would let it
    // through. The finite test refuses NaN and the infinities, which no later comparison handles
    // reliably.
    if (!value || !std::isfinite(*value) || std::signbit(*value)) return std::nullopt;
    return value;
}

// Gives none both for a player that is not accepted and for a player without a voice record;
// get_field answers the two cases alike.
std::optional<Voice> read_voice(Runtime& runtime, const LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return std::nullopt;
    return runtime.host.get_player_voice_state(*player);
}

// The getters differ only in the lambda they pass, which copies one field out of the record. The
// type of that field decides which kind of Lua value is returned.
template <class Field>
int get_field(Runtime& runtime, LuaCall& call, Field field) {
    const auto voice = read_voice(runtime, call);
    return voice ? call.results(field(*voice)) : fail(call);
}

// Steps after the value check: the player, the read, the one change, the player again, the write.
template <class Change>
int set_field(Runtime& runtime, LuaCall& call, Change change) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    auto voice = runtime.host.get_player_voice_state(*player);
    if (!voice) return fail(call);
    // The change works on a local copy, so a failure before the last line leaves the host's record
    // as it was.
    change(*voice);
    // Connection is checked again just before the write, so a player who is gone by then gives a
    // failure and not a write.
    if (!runtime.host.is_player_connected(*player)) return fail(call);
    return call.results(runtime.host.set_player_voice_state(runtime.manifest.name, *player, *voice));
}

int get_enabled(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.enabled; });
}
int get_mode(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.mode; });
}
int get_preset(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.rangePreset; });
}
int get_range(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.range; });
}
int get_volume(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.volume; });
}
int get_channel(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.channel; });
}
int get_muted(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.serverMuted; });
}
int get_push(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.pushToTalk; });
}
int is_talking(Runtime& r, LuaCall& c) {
    return get_field(r, c, [](const Voice& v) { return v.talking; });
}

int set_enabled(Runtime& r, LuaCall& c) {
    // A switch has no refused value: the argument is reduced to true or false, and the call can
    // then fail only on the player, the record or the write.
    const bool on = c.truth(2);
    return set_field(r, c, [on](Voice& v) { v.enabled = on; });
}

int set_muted(Runtime& r, LuaCall& c) {
    const bool on = c.truth(2);
    return set_field(r, c, [on](Voice& v) { v.serverMuted = on; });
}

int set_push(Runtime& r, LuaCall& c) {
    const bool on = c.truth(2);
    return set_field(r, c, [on](Voice& v) { v.pushToTalk = on; });
}

int set_mode(Runtime& r, LuaCall& c) {
    auto mode = word_argument(c, kVoiceModeNames);
    if (!mode) return fail(c);
    // The word is captured by reference and moved out. That works because set_field runs the
    // change at most once and before it returns.
    return set_field(r, c, [&mode](Voice& v) { v.mode = std::move(*mode); });
}

int set_preset(Runtime& r, LuaCall& c) {
    auto preset = word_argument(c, kVoicePresetNames);
    if (!preset) return fail(c);
    return set_field(r, c, [&preset](Voice& v) { v.rangePreset = std::move(*preset); });
}

// A range of its own makes the preset "custom". The host refuses 0.
int set_range(Runtime& r, LuaCall& c) {
    const auto range = non_negative_argument(c);
    if (!range) return fail(c);
    // No upper limit is applied here. Both fields change in the same write, so the preset cannot
    // keep a name that belongs to another range.
    return set_field(r, c, [range](Voice& v) {
        v.range = *range;
        v.rangePreset = "custom";
    });
}

int set_volume(Runtime& r, LuaCall& c) {
    const auto volume = non_negative_argument(c);
    // The missing value is tested first because the comparison dereferences it. Zero passes and
    // gives a silent but valid volume.
    if (!volume || *volume > kMaxVolume) return fail(c);
    return set_field(r, c, [volume](Voice& v) { v.volume = *volume; });
}

int set_channel(Runtime& r, LuaCall& c) {
    const auto channel = c.rounded(2);
    // The bounds are checked on the 64-bit number before the cast: 4294967296 would otherwise wrap
    // to channel 0, and -1 to 4294967295.
    if (!channel || *channel < 0 || *channel > kMaxChannel) return fail(c);
    return set_field(r, c, [channel](Voice& v) { v.channel = static_cast<std::uint32_t>(*channel); });
}

// The talking state has a getter and no setter row, so scripts can read it through this table but
// not change it.
const FunctionRow kFunctions[] = {
    {"getPlayerVoiceEnabled", get_enabled},    {"setPlayerVoiceEnabled", set_enabled},
    {"getPlayerVoiceMode", get_mode},          {"setPlayerVoiceMode", set_mode},
    {"getPlayerVoiceRangePreset", get_preset}, {"setPlayerVoiceRangePreset", set_preset},
    {"getPlayerVoiceRange", get_range},        {"setPlayerVoiceRange", set_range},
    {"getPlayerVoiceVolume", get_volume},      {"setPlayerVoiceVolume", set_volume},
    {"getPlayerVoiceChannel", get_channel},    {"setPlayerVoiceChannel", set_channel},
    {"getPlayerVoiceServerMuted", get_muted},  {"setPlayerVoiceServerMuted", set_muted},
    {"getPlayerVoicePushToTalk", get_push},    {"setPlayerVoicePushToTalk", set_push},
    {"isPlayerTalking", is_talking},
};

}  // namespace

void install_player_voice_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
