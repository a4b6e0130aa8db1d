// Stats, skills, guilds and progression of a player, over the live snapshot (effective values),
// the stored snapshot (base values) and the one value change of the host.
#include <algorithm>
#include <cmath>
#include <string>

#include <lua.hpp>

#include "protocol/data/ItemTables.h"
#include "protocol/data/ProgressionTables.h"
#include "protocol/players/Progression.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerProgressionLua.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace PlayerLua {

namespace {

using Runtime = PlayerLua::Runtime;
using Snapshot = Net::ProgressionSnapshotPacket;

// Connects Lua stat, skill and guild calls to the host's progression data. Handlers collect the
// arguments and, for stats and skill writes, hand them to the shared functions in PlayerLua, which
// resolve the name in a table, check the player and read a snapshot or send one value change.
// Writes need a connected player, while reads need one who is in game. Names are lower-cased
// before the lookup, so the table entries must be lower case to be found.
const ProgressionStatRow* stat_row(std::string_view key) { return find_progression_stat(ascii_lower(key)); }

// The row's position in the name table serves as the skill's index, both in the value sent to the
// host and in the flag bits of a snapshot. Reordering the table would therefore change which skill
// a name refers to.
std::optional<std::uint16_t> skill_index(std::string_view name) {
    const std::string lower = ascii_lower(name);
    const auto skills = skill_name_table();
    const auto found =
        std::find_if(skills.begin(), skills.end(), [&](const SkillNameRow& row) { return row.name == lower; });
    if (found == skills.end()) return std::nullopt;
    return static_cast<std::uint16_t>(found - skills.begin());
}

bool skill_set(const Snapshot& snapshot, std::size_t index) {
    // Flags are packed 64 to a word: index 70 is bit 6 of word 1. The index is not checked here,
    // so callers must pass one taken from the skill table.
    return ((talent_flags(snapshot)[index / 64] >> (index % 64)) & 1u) != 0;
}

std::optional<Snapshot> snapshot_of(Runtime& runtime, std::uint32_t player, bool base) {
    return base ? runtime.host.get_player_base_progression(player) : runtime.host.get_player_progression(player);
}

// Takes the optional id directly so that a failed argument conversion and a disconnected player
// are refused by one test.
bool connected(Runtime& runtime, std::optional<std::uint32_t> player) {
    return player && runtime.host.is_player_connected(*player);
}

bool in_game(Runtime& runtime, std::optional<std::uint32_t> player) {
    return player && runtime.host.is_player_in_game(*player);
}

// Stat and skill writes leave through here with the resource's manifest name attached;
// set_player_guild makes the same host call itself.
bool set_value(Runtime& runtime, std::uint32_t player, Net::ProgressionValueKind kind, std::uint16_t index, float value,
               bool flag) {
    return runtime.host.set_player_progression_value(runtime.manifest.name, player, kind, index, value, flag);
}

}  // namespace

bool write_stat(Runtime& runtime, std::optional<std::uint32_t> player, std::string_view key,
                std::optional<double> value) {
    const ProgressionStatRow* row = stat_row(key);
    if (!player) return false;
    const bool is_connected = runtime.host.is_player_connected(*player);
    // Non-finite values are refused before the clamp, so an infinity is a failure and does not
    // become the stat's limit.
    if (!value || !std::isfinite(*value) || row == nullptr || !is_connected) return false;
    // Clamped before narrowing, so that a huge double cannot overflow the f32; the minimum wins.
    const double clamped = std::max(std::min(*value, static_cast<double>(row->max)), static_cast<double>(row->min));
    // For a stat with limits 0 and 100, a request for 250 is sent as 100 and the call can still
    // succeed. Scripts that need the stored number have to read it back.
    return set_value(runtime, *player, Net::ProgressionValueKind::stat, row->index, static_cast<float>(clamped), true);
}

std::optional<double> read_stat(Runtime& runtime, std::optional<std::uint32_t> player, std::string_view key,
                                bool base) {
    const ProgressionStatRow* row = stat_row(key);
    if (!in_game(runtime, player) || row == nullptr) return std::nullopt;
    const auto snapshot = snapshot_of(runtime, *player, base);
    // A missing snapshot and a stat that is absent from it both give no value, which keeps "no
    // value" distinct from a stored 0.
    if (!snapshot || !stat_present(*snapshot, row->index)) return std::nullopt;
    return stat_at(*snapshot, row->index);
}

// Builds on the stored value and not the effective one: with a base of 40 and an effective 55,
// adding 5 writes 45. The sum goes through write_stat, so the stat's limits hold here too, and a
// negative delta subtracts.
bool add_stat(Runtime& runtime, std::optional<std::uint32_t> player, std::string_view key,
              std::optional<double> delta) {
    if (!delta || !std::isfinite(*delta)) return false;
    const ProgressionStatRow* row = stat_row(key);
    if (!connected(runtime, player) || row == nullptr) return false;
    // A missing base snapshot does not stop the change; the current value then counts as 0 and the
    // delta alone is written.
    const auto snapshot = runtime.host.get_player_base_progression(*player);
    const double current =
        snapshot && stat_present(*snapshot, row->index) ? static_cast<double>(stat_at(*snapshot, row->index)) : 0.0;
    return write_stat(runtime, player, key, current + *delta);
}

bool write_skill(Runtime& runtime, std::optional<std::uint32_t> player, std::string_view name, bool enabled) {
    const auto index = skill_index(name);
    if (!connected(runtime, player) || !index) return false;
    // The new state is sent both as a number, 1 or 0, and as the flag, and the two must agree.
    return set_value(runtime, *player, Net::ProgressionValueKind::skill, *index, enabled ? 1.0f : 0.0f, enabled);
}

}  // namespace PlayerLua

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

std::optional<double> value_argument(const LuaCall& call, int position) { return optional_number(call, position); }

int set_player_stat(Runtime& runtime, LuaCall& call) {
    return call.results(write_stat(runtime, player_id(call, 1), call.text(2), value_argument(call, 3)));
}

int get_player_stat(Runtime& runtime, LuaCall& call) {
    return value_or_false(call, read_stat(runtime, player_id(call, 1), call.text(2), false));
}

int get_player_base_stat(Runtime& runtime, LuaCall& call) {
    return value_or_false(call, read_stat(runtime, player_id(call, 1), call.text(2), true));
}

int add_player_stat(Runtime& runtime, LuaCall& call) {
    return call.results(add_stat(runtime, player_id(call, 1), call.text(2), value_argument(call, 3)));
}

int set_player_skill(Runtime& runtime, LuaCall& call) {
    return call.results(write_skill(runtime, player_id(call, 1), call.text(2), call.truth(3)));
}

int get_player_skill(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    const auto index = skill_index(call.text(2));
    if (!player || !index) return fail(call);
    const auto snapshot = runtime.host.get_player_progression(*player);
    // An unknown player or skill name fails above, whereas a player without a snapshot simply
    // reads as not having the skill.
    return call.results(snapshot.has_value() && skill_set(*snapshot, *index));
}

int set_player_guild(Runtime& runtime, LuaCall& call) {
    const auto player = player_id(call, 1);
    const auto guild = find_guild(ascii_lower(call.text(2)));
    // The guild test asks whether the name was found, not whether its number is nonzero, so the
    // guild with number 0 can be set.
    if (!player || !guild || !runtime.host.is_player_connected(*player)) return fail(call);
    // The guild number is sent as index and again as value, and the flag is false only for number
    // 0.
    return call.results(runtime.host.set_player_progression_value(runtime.manifest.name, *player,
                                                                  Net::ProgressionValueKind::guild, *guild,
                                                                  static_cast<float>(*guild), *guild != 0));
}

// The bounds check protects the table lookup, since the number comes from a snapshot.
std::string_view guild_name(std::uint8_t guild) { return guild < kGuildCount ? guild_table()[guild] : "none"; }

int get_player_guild(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto snapshot = runtime.host.get_player_progression(*player);
    if (!snapshot) return fail(call);
    const std::uint8_t guild = snapshot->get(Net::ProgressionSnapshotPacket::guild);
    // A number outside the table fails here, while the progression table shows the same number in
    // guildId with "none" as its guild.
    if (guild >= kGuildCount) return fail(call);
    return call.results(std::string(guild_name(guild)));
}

// Expects the target table on top of the Lua stack. The pushed value moves that table to -2, and
// lua_setfield pops the value, so the table is on top again afterwards.
void set_number(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// {playerId, revision, stats (present stats by key), skills (every skill by name), guildId,
// guild}.
void push_progression(lua_State* L, const Net::ProgressionSnapshotPacket& snapshot) {
    // This outer table stays on the stack as the result; the inner tables are built above it and
    // popped when they are stored as fields.
    lua_createtable(L, 0, 6);
    set_number(L, "playerId", snapshot.get(Net::ProgressionSnapshotPacket::player_id));
    set_number(L, "revision", snapshot.get(Net::ProgressionSnapshotPacket::revision));
    lua_createtable(L, 0, 0);
    for (const ProgressionStatRow& row : progression_stat_table()) {
        // Stats without a value get no key, so a script reads nil for them and not 0.
        if (stat_present(snapshot, row.index))
            set_number(L, std::string(row.key).c_str(), stat_at(snapshot, row.index));
    }
    lua_setfield(L, -2, "stats");
    lua_createtable(L, 0, static_cast<int>(kProgressionSkillCount));
    std::size_t index = 0;
    for (const SkillNameRow& skill : skill_name_table()) {
        // The running index has to advance once per row, in table order, to stay in step with the
        // numbering used by skill_index. Unlearned skills are stored as false.
        lua_pushboolean(L, skill_set(snapshot, index++));
        lua_setfield(L, -2, std::string(skill.name).c_str());
    }
    lua_setfield(L, -2, "skills");
    const std::uint8_t guild = snapshot.get(Net::ProgressionSnapshotPacket::guild);
    set_number(L, "guildId", guild);
    const std::string name(guild_name(guild));
    lua_pushlstring(L, name.data(), name.size());
    lua_setfield(L, -2, "guild");
}

// Serves both the effective and the stored snapshot, chosen by base, so the two Lua functions
// return tables of the same shape.
int progression_table(Runtime& runtime, LuaCall& call, bool base) {
    const auto player = in_game_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto snapshot = base ? runtime.host.get_player_base_progression(*player)
                               : runtime.host.get_player_progression(*player);
    if (!snapshot) return fail(call);
    push_progression(call.state(), *snapshot);
    // Tells Lua that one value on the stack is the result, which relies on push_progression
    // leaving exactly its outer table there.
    return 1;
}

int get_player_progression(Runtime& runtime, LuaCall& call) { return progression_table(runtime, call, false); }
int get_player_base_progression(Runtime& runtime, LuaCall& call) { return progression_table(runtime, call, true); }

const FunctionRow kStatFunctions[] = {
    {"setPlayerStat", set_player_stat},
    {"getPlayerStat", get_player_stat},
    {"getPlayerBaseStat", get_player_base_stat},
};

const FunctionRow kSkillAndGuildFunctions[] = {
    {"addPlayerStat", add_player_stat},
    {"setPlayerSkill", set_player_skill},
    {"getPlayerSkill", get_player_skill},
    {"setPlayerGuild", set_player_guild},
    {"getPlayerGuild", get_player_guild},
    {"getPlayerProgression", get_player_progression},
    {"getPlayerBaseProgression", get_player_base_progression},
};

}  // namespace

// Each capitalised alias is made after the group that binds its original, because the original
// global has to exist by then.
void install_player_progression_api(LuaFamilyRuntime& runtime) {
    bind_functions(runtime, kStatFunctions);
    bind_alias(runtime.lua, "getPlayerBaseStat", "GetPlayerBaseStat");
    bind_functions(runtime, kSkillAndGuildFunctions);
    bind_alias(runtime.lua, "getPlayerBaseProgression", "GetPlayerBaseProgression");
}

}  // namespace QELMP::Server
