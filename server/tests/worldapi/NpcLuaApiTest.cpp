// The NPC query, spawn and teleport functions in a real resource over recording host callbacks:
// how NPC ids, coordinates, yaws and spawn options are read (a refused argument makes no host
// call), and the tables the getters build from the host's record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "world/npcs/ScriptNpc.h"
#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

using Lines = std::vector<std::string>;

// Registers recording NPC callbacks, starts a probe resource built from a list of Lua expressions,
// and runs those expressions one by one. The order matters: a test gathers its expressions, passes
// them to install(), and then calls run() with the same text. The callbacks write into calls,
// which run() empties first and returns beside the printed line, so a case sees its own host
// traffic alone.
class NpcLua : public WorldApiTest {
protected:
    // Takes all expressions at once because the script is generated from the complete list before
    // the resource starts. An expression passed to run() later should therefore be one of these.
    void install(const std::vector<std::string>& codes) {
        Server::ScriptNpc npc;
        // 2147483648 is 2^31, the lowest id the functions accept as an NPC: 2147483647 is refused
        // in the cases without any host call.
        npc.id = 2147483648u;
        // Deliberately not the probe's own name. destroyNpc is still expected to reach the host
        // with resource "probe", so the ownership decision rests with the host callback.
        npc.ownerResource = "other";
        // Engine units, shown to scripts as 1.5. The yaw below is an angle and is shown unscaled
        // as -180.
        npc.x = 150;
        npc.yaw = -180;
        npc.routeCount = 3;
        npc.arrows = 12;
        // getNpcSpell is expected to answer "none" for this stored value, not the number and not
        // false; false is the answer for an invalid id.
        npc.spell = 28;
        npc.meleeSkillTier = 2;
        npc.identity = "default";
        // Members are named in the declaration order of the callback struct, as designated
        // initializers require. The id list callback writes nothing to calls, unlike the others.
        manager().set_npc_callbacks({
            .get_npcs_callback =
                [] {
                    return std::vector<std::uint32_t>{2147483648u, 2147483649u};
                },
            .get_npc_callback = [this, npc](std::uint32_t id) -> std::optional<Server::ScriptNpc> {
                // Recorded before the lookup, so an id in the valid range without an NPC
                // (2147483651) gives false plus a "get" entry, while an id out of range gives
                // false and no entry.
                calls.push_back("get " + std::to_string(id));
                if (id != 2147483648u && id != 2147483649u) return std::nullopt;
                // The captured record is const inside this lambda, so the id is changed on a copy.
                // Both known ids thus share every other field.
                Server::ScriptNpc copy = npc;
                copy.id = id;
                return copy;
            },
            .spawn_npc_callback = [this](const std::string& resource, const std::string& name, const std::string& skin,
                                         double x, double y, double z, double yaw, const std::string& mode,
                                         std::uint32_t dimension) -> std::optional<std::uint32_t> {
                // Shows the arguments after defaults and conversion. A spawn with yaw 540 and no
                // options logs yaw -180, mode "combined" and dimension 0: 540 less 360 is 180,
                // which is written as -180.
                calls.push_back("spawn " + resource + " " + name + " " + skin + " " + number(x) + " " + number(y) +
                                " " + number(z) + " " + number(yaw) + " " + mode + " " + std::to_string(dimension));
                // An id different from the two known NPCs, so the cases prove that spawnNpc
                // returns the host's answer.
                return 2147483650u;
            },
            .destroy_npc_callback =
                [this](const std::string& resource, std::uint32_t id) {
                    calls.push_back("destroy " + resource + " " + std::to_string(id));
                    return true;
                },
            .set_npc_position_callback =
                [this](const std::string&, std::uint32_t id, double x, double y, double z, double yaw) {
                    calls.push_back("teleport " + std::to_string(id) + " " + number(x) + " " + number(y) + " " +
                                    number(z) + " " + number(yaw));
                    return true;
                },
        });
        start("probe", probe_script(codes));
    }
    // Six significant digits at most, so the largest accepted coordinate, 1000000 in script units,
    // is logged as "1e+08".
    static std::string number(double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    // The expression's printed results and the host calls it made.
    std::pair<std::string, std::vector<std::string>> run(const std::string& code) {
        // Has to come before the command; the vector is copied into the result afterwards, so the
        // next run cannot alter it.
        calls.clear();
        const Lines lines = command("probe", "probe", {code});
        return {lines.empty() ? "<nothing> " + last_output : lines.front(), calls};
    }

    std::vector<std::string> calls;
};

// Ids are read leniently: 2147483648.4 and the string '2147483649' both work. Option values are
// strict: a dimension of 1.5 or '2' refuses the whole spawn. A table in the yaw position is not
// taken as options, so {dimension = 2} there still spawns in dimension 0 with yaw 0. A missing z
// in setNpcPosition counts as 0, but an infinite one is refused.
TEST_F(NpcLua, ArgumentsAreReadByTheFamilyRules) {
    using Calls = std::vector<std::string>;
    // The last column is the exact list of host calls; an empty list states that the argument was
    // refused before the host.
    const struct {
        std::string code;
        std::string result;
        Calls calls;
    } cases[] = {
        {"getNpcData(2147483647)", "false", {}},
        {"getNpcData(4294967296)", "false", {}},
        {"getNpcData(2147483648.4).id", "2147483648", {"get 2147483648"}},
        {"getNpcData('2147483649').id", "2147483649", {"get 2147483649"}},
        {"getNpcData(2147483651)", "false", {"get 2147483651"}},
        {"destroyNpc('x')", "false", {}},
        {"destroyNpc(2147483648)", "true", {"destroy probe 2147483648"}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 540)",
         "2147483650",
         {"spawn probe Guard default 100 200 300 -180 combined 0"}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, nil, {dimension = 2})",
         "2147483650",
         {"spawn probe Guard default 100 200 300 0 combined 2"}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, {dimension = 2})",
         "2147483650",
         {"spawn probe Guard default 100 200 300 0 combined 0"}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {dimension = -0, navigationCollisionMode = 'custom'})",
         "2147483650",
         {"spawn probe Guard default 100 200 300 0 custom 0"}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {navigationCollisionMode = nil})",
         "2147483650",
         {"spawn probe Guard default 100 200 300 0 combined 0"}},
        {"spawnNpc('Guard', 'default', 1000000, 0, 0)",
         "2147483650",
         {"spawn probe Guard default 1e+08 0 0 0 combined 0"}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {dimension = 1.5})", "false", {}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {dimension = -1})", "false", {}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {dimension = 2147483648})", "false", {}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {dimension = '2'})", "false", {}},
        {"spawnNpc('Guard', 'default', 1, 2, 3, 0, {navigationCollisionMode = 'Custom'})", "false", {}},
        {"spawnNpc('Guard', 'default', 1000000.5, 0, 0)", "false", {}},
        {"spawnNpc('Guard', 'default', 0, 0, 0, 0/0)", "false", {}},
        {"spawnNpc('', 'default', 0, 0, 0)", "false", {}},
        {"spawnNpc('Guard', '', 0, 0, 0)", "false", {}},
        {"setNpcPosition(2147483648, 1, 2, 3)", "true", {"teleport 2147483648 100 200 300 0"}},
        {"setNpcPosition(2147483648, 1, 2, 3, 540)", "true", {"teleport 2147483648 100 200 300 -180"}},
        {"setNpcPosition(2147483648, 1, 2)", "true", {"teleport 2147483648 100 200 0 0"}},
        {"setNpcPosition(2147483648, 1, 2, math.huge)", "false", {}},
        {"setNpcPosition(2147483647, 1, 2, 3)", "false", {}},
    };
    std::vector<std::string> codes;
    for (const auto& c : cases) codes.push_back(c.code);
    install(codes);
    for (const auto& c : cases) {
        const auto [result, made] = run(c.code);
        EXPECT_EQ(result, c.result) << c.code;
        EXPECT_EQ(made, c.calls) << c.code;
    }
}

// The count of 39 covers the whole getNpcData table, so adding or removing a field there means
// changing it. Expressions needing statements are wrapped in a function called on the spot. In
// "walk " the trailing space is significant: the second result, the combat phase, is an empty
// string, and the printed values are joined by a space.
TEST_F(NpcLua, GettersShowTheRecordInScriptUnits) {
    const struct {
        std::string code;
        std::string result;
    } cases[] = {
        {"(function() local n = 0 for _ in pairs(getNpcData(2147483648)) do n = n + 1 end return n end)()", "39"},
        {"getNpcData(2147483648).ownerResource, getNpcData(2147483648).x, getNpcData(2147483648).yaw",
         "other 1.5 -180"},
        {"getNpcData(2147483648).routeIndex, getNpcData(2147483648).routeCount", "1 3"},
        {"getNpcData(2147483648).identity, getNpcData(2147483648).identityExplicit", "default false"},
        {"(function() local t = getNpcPosition(2147483648) return t[1] == t.x and t[2] == t.y and t[3] == t.z "
         "and t[4] == t.yaw, t.x end)()",
         "true 1.5"},
        {"getNpcAmmo(2147483648, 'arrows'), getNpcAmmo(2147483648, 'Arrows')", "12 false"},
        {"getNpcSpell(2147483648), getNpcSpell(1)", "none false"},
        {"type(getNpcCombatConfig(2147483648).meleeSkillTier)", "number"},
        {"getNpcCombatMovement(2147483648).mode, getNpcCombatState(2147483648).phase", "walk "},
        {"#getNpcs(), getNpcs()[1]", "2 2147483648"},
    };
    std::vector<std::string> codes;
    for (const auto& c : cases) codes.push_back(c.code);
    install(codes);
    // Compares the printed text alone. Several expressions fetch the same record two or three
    // times, and how often they do so is not part of what is tested.
    for (const auto& c : cases) EXPECT_EQ(run(c.code).first, c.result) << c.code;
}

}  // namespace
}  // namespace QELMP::Test
