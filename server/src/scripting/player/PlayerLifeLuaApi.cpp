// Life functions: damage, death, downed and revive, each one player action, and the reads of a
// player's life state. Every function first needs a connected player; the actions check their
// values again.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/players/LifeLimits.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

constexpr std::size_t kMaxCauseBytes = 32;
// kill_player sends this without passing it through cause_argument, so it must itself keep the
// cause rule: 1 to 32 allowed bytes, in lower case.
constexpr const char* kDefaultCause = "script";
constexpr double kDefaultHealth = 10.0;
// The amount that killPlayer sends through the ordinary damage action.
constexpr double kKillAmount = 100000.0;
// These two must match the state numbers in the life state packet, since the tests below compare
// them directly.
constexpr std::uint8_t kStateDowned = 1;
constexpr std::uint8_t kStateDead = 2;

bool is_cause_byte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == ':' || byte == '_';
}

// The cause at the position, "script" when absent; none when it breaks the rule.
std::optional<std::string> cause_argument(const LuaCall& call, int position) {
    // A cause of another type counts as absent and becomes "script", but an empty string is a
    // given value and fails the next test.
    const std::string text = optional_string(call, position).value_or(kDefaultCause);
    if (text.empty() || text.size() > kMaxCauseBytes) return std::nullopt;
    for (unsigned char byte : text) {
        if (!is_cause_byte(byte)) return std::nullopt;
    }
    // Folding the case lets listeners compare causes directly: "Fall.Damage" arrives as
    // "fall.damage".
    return ascii_lower(text);
}

// 0 when absent or rounding to 0; none for any other id that is not a connected player.
std::optional<std::uint32_t> attacker_argument(Runtime& runtime, const LuaCall& call, int position) {
    const auto number = optional_number(call, position);
    // Both an absent attacker and an explicit 0 mean that no player is the source, so only a real
    // id has to be connected.
    if (!number) return 0u;
    const auto whole = rounded_int64(*number);
    if (!whole) return std::nullopt;
    // Tested after rounding, so 0.4 also means no attacker.
    if (*whole == 0) return 0u;
    // The range test must come before the cast: 4294967296 would wrap to 0 and silently turn a bad
    // id into no attacker.
    if (*whole < 1 || *whole > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto attacker = static_cast<std::uint32_t>(*whole);
    if (!runtime.host.is_player_connected(attacker)) return std::nullopt;
    return attacker;
}

// The last step of each action here: the host's result becomes the script's boolean, and the
// manifest name tells the host which resource asked.
int run_action(Runtime& runtime, LuaCall& call, std::uint32_t player, const char* action,
               const ScriptValueList& arguments) {
    return call.results(runtime.host.run_player_action(runtime.manifest.name, player, action, arguments));
}

// The "damage" action reads its values by position, so damage_player and kill_player build them
// here in one order: amount, attacker, cause.
ScriptValueList damage_arguments(double amount, std::uint32_t attacker, const std::string& cause) {
    return {ScriptValue::from_double(amount), ScriptValue::from_integer(attacker), ScriptValue::from_string(cause)};
}

int damage_player(Runtime& runtime, LuaCall& call) {
    // The cause is read first but judged last, together with the attacker. Each failure gives the
    // same false, so a script cannot tell which argument was wrong.
    const auto cause = cause_argument(call, 4);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto amount = optional_number(call, 2);
    // The amount has no default, unlike the health of the downed and revive calls: leaving it out
    // fails.
    if (!amount || !valid_life_amount(*amount)) return fail(call);
    const auto attacker = attacker_argument(runtime, call, 3);
    if (!attacker || !cause) return fail(call);
    return run_action(runtime, call, *player, "damage", damage_arguments(*amount, *attacker, *cause));
}

// An ordinary maximal hit: it needs the player alive and raises the damage events.
int kill_player(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto attacker = attacker_argument(runtime, call, 2);
    if (!attacker) return fail(call);
    // The cause is fixed, so a third argument to killPlayer has no effect.
    return run_action(runtime, call, *player, "damage", damage_arguments(kKillAmount, *attacker, kDefaultCause));
}

int set_player_downed(Runtime& runtime, LuaCall& call) {
    // An absent duration becomes 0 and still has to pass valid_downed_duration, like a given one.
    const std::int64_t duration = call.optional_integer(2).value_or(0);
    // Only an absent health or one of the wrong type becomes 10; a number outside the valid range
    // fails below and is not replaced.
    const double health = optional_number(call, 3).value_or(kDefaultHealth);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player || !valid_downed_duration(duration) || !valid_life_amount(health)) return fail(call);
    return run_action(runtime, call, *player, "set_downed",
                      {ScriptValue::from_integer(duration), ScriptValue::from_double(health)});
}

// Health is the second argument here but the third of setPlayerDowned, where the duration comes
// before it.
int revive_player(Runtime& runtime, LuaCall& call) {
    const double health = optional_number(call, 2).value_or(kDefaultHealth);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player || !valid_life_amount(health)) return fail(call);
    return run_action(runtime, call, *player, "revive", {ScriptValue::from_double(health)});
}

int set_player_dead(Runtime& runtime, LuaCall& call) {
    // Attacker and cause sit at positions 2 and 3, one earlier than in damagePlayer, because there
    // is no amount.
    const auto cause = cause_argument(call, 3);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto attacker = attacker_argument(runtime, call, 2);
    if (!attacker || !cause) return fail(call);
    return run_action(runtime, call, *player, "set_dead",
                      {ScriptValue::from_integer(*attacker), ScriptValue::from_string(*cause)});
}

// None covers both a player who is not connected and a host that has no record, so callers need
// one test.
std::optional<Net::PlayerLifeStatePacket> connected_life_state(Runtime& runtime, const LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return std::nullopt;
    return runtime.host.get_player_life_state(*player);
}

int get_player_life_state(Runtime& runtime, LuaCall& call) {
    const auto record = connected_life_state(runtime, call);
    if (!record) return fail(call);
    // The packet field named cause is used as a set of bits here: 1 is movementLocked and 2 is
    // autoRevive, so a value of 3 sets both.
    const std::uint8_t flags = record->get(Net::PlayerLifeStatePacket::cause);
    const LuaTable table = LuaTable::create(call.state(), 0, 9);
    table.set("state", std::string(life_state_name(record->get(Net::PlayerLifeStatePacket::state))));
    // Lua numbers are written as doubles, so the revision and the times stay exact up to 2^53.
    table.set("revision", static_cast<double>(record->get(Net::PlayerLifeStatePacket::revision)));
    table.set("serverTime", static_cast<double>(record->get(Net::PlayerLifeStatePacket::server_time_ms)));
    table.set("reviveAt", static_cast<double>(record->get(Net::PlayerLifeStatePacket::revive_deadline_ms)));
    table.set("health", static_cast<double>(record->get(Net::PlayerLifeStatePacket::health)));
    table.set("reviveHealth", static_cast<double>(record->get(Net::PlayerLifeStatePacket::revive_health)));
    table.set("sourcePlayer", static_cast<double>(record->get(Net::PlayerLifeStatePacket::source_id)));
    table.set("movementLocked", (flags & 1) != 0);
    table.set("autoRevive", (flags & 2) != 0);
    return call.results(table);
}

int is_player_downed(Runtime& runtime, LuaCall& call) {
    const auto record = connected_life_state(runtime, call);
    // The record is tested first, which keeps the read from touching an empty optional. False
    // therefore also covers an unknown player, not only one in another state.
    return call.results(record && record->get(Net::PlayerLifeStatePacket::state) == kStateDowned);
}

int is_player_dead(Runtime& runtime, LuaCall& call) {
    const auto record = connected_life_state(runtime, call);
    return call.results(record && record->get(Net::PlayerLifeStatePacket::state) == kStateDead);
}

const FunctionRow kFunctions[] = {
    {"damagePlayer", damage_player},
    {"killPlayer", kill_player},
    {"getPlayerLifeState", get_player_life_state},
    {"isPlayerDowned", is_player_downed},
    {"isPlayerDead", is_player_dead},
    {"setPlayerDowned", set_player_downed},
    {"revivePlayer", revive_player},
    {"setPlayerDead", set_player_dead},
};

}  // namespace

void install_player_life_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
