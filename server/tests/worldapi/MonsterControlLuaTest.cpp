// The scripts' monster control functions in a real resource over recording host callbacks: what
// each check refuses before any host call, and what the host receives (engine units, trimmed
// names, defaults of the move goal options, the attacker and target rules).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

// Runs scripted monster calls and compares both the Lua results and the calls that reached the
// host. The script keeps one closure per case in a table, and its probe handler looks one up by
// code, calls it and prints the results joined by spaces. On the C++ side, install() registers
// recording callbacks, probe() sends a code and returns the printed line, and the test checks that
// line together with host_calls. The handler counts results with select("#", ...), so a nil among
// them is still printed. A code missing from the table would call nil and raise a Lua error.
constexpr const char* kScript = R"lua(
local calls = {
    position = function() return setMonsterPosition("42", 1, 2, 3, 370) end,
    position_far = function() return setMonsterPosition("42", 1000000.5, 0, 0) end,
    position_yaw_nan = function() return setMonsterPosition("42", 1, 2, 3, 0/0) end,
    bad_id = function() return setMonsterPosition("0", 1, 2, 3) end,
    name = function() return setMonsterName("42", "  Bob  ") end,
    name_double_space = function() return setMonsterName("42", "Big  Bob") end,
    name_dashes = function() return setMonsterName("42", "---") end,
    name_stop = function() return setMonsterName("42", "Bob.") end,
    visible = function() return setMonsterNameplateIdVisible("42", false) end,
    health_zero = function() return setMonsterHealth("42", 0) end,
    health_negative = function() return setMonsterHealth("42", -1) end,
    max_zero = function() return setMonsterMaxHealth("42", 0) end,
    max_over = function() return setMonsterMaxHealth("42", 1000001) end,
    attack_max = function() return setMonsterAttackDamage("42", 100000) end,
    attack_over = function() return setMonsterAttackDamage("42", 100000.5) end,
    walk = function() return walkMonsterTo("42", 1.5, -2, 0) end,
    mode_caps = function() return setMonsterNavigationMode("42", "Scripted") end,
    mode_combined = function() return setMonsterNavigationMode("42", "combined") end,
    collision_combined = function() return setMonsterNavigationCollisionMode("42", "combined") end,
    goal_default = function() return setMonsterMoveGoal("42", 1, 2, 3) end,
    goal_options = function() return setMonsterMoveGoal("42", 1, 2, 3, {speedScale = 0.5, arrivalRadius = 5}) end,
    goal_fast = function() return setMonsterMoveGoal("42", 1, 2, 3, {speedScale = 2}) end,
    goal_tiny = function() return setMonsterMoveGoal("42", 1, 2, 3, {arrivalRadius = 0.005}) end,
    goal_text = function() return setMonsterMoveGoal("42", 1, 2, 3, {speedScale = "0.5"}) end,
    stop = function() return stopMonsterMovement("42") end,
    damage_zero = function() return damageMonster("42", 0) end,
    damage_fraction = function() return damageMonster("42", 5, 2.5) end,
    damage_by = function() return damageMonster("42", 5, 3) end,
    target_clear = function() return setMonsterTarget("42", 0) end,
    target_negative = function() return setMonsterTarget("42", -1) end,
    target_offline = function() return setMonsterTarget("42", 9) end,
    target_online = function() return setMonsterTarget("42", 7.4) end,
    aggressive = function() return setMonsterAggressive("42", true) end,
    test_clear = function()
        local t = testMonsterMove("42", 1, 2, 3)
        return t.allowed, t.reason, t.blockerType, "[" .. t.blockerId .. "]"
    end,
    test_other = function() return testMonsterMove("43", 1, 2, 3) end,
}
addCommandHandler("probe", function(_, _, code)
    local function pack(...) return select("#", ...), { ... } end
    local count, results = pack(calls[code]())
    for i = 1, count do results[i] = tostring(results[i]) end
    outputDebugString(table.concat(results, " "))
end)
)lua";

// %g drops trailing zeros, so 100.0 prints as "100" and the expected strings stay short. It keeps
// six significant digits, so 100000.25 would also print as "100000"; choose case values whose
// difference survives that.
std::string fmt(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

class MonsterControlLua : public WorldApiTest {
protected:
    // Must run before the first probe. The callbacks hold this fixture's pointer and append to
    // host_calls, so the fixture has to live as long as the manager can call them.
    void install() {
        using Text = std::string;
        // Returns true so that the host accepts whatever is recorded. A "false" seen by the script
        // in the cases below therefore comes from a check made before the host, except for the
        // movement test, which can answer with no value.
        auto note = [this](std::string call) {
            host_calls.push_back(std::move(call));
            return true;
        };
        // Designated initializers have to follow the declaration order of the struct's members, so
        // a new callback goes at the place its member has there, not simply at the end.
        manager().set_monster_callbacks({
            .set_monster_position_callback =
                [=](const Text&, std::uint64_t id, double x, double y, double z, double yaw) {
                    // The one recorded setter that includes the monster id. Values are logged as
                    // received: the script's (1, 2, 3) with yaw 370 shows as "100 200 300 10",
                    // coordinates times 100 and the yaw less one full turn.
                    return note("position " + std::to_string(id) + " " + fmt(x) + " " + fmt(y) + " " + fmt(z) + " " +
                                fmt(yaw));
                },
            .set_monster_name_callback = [=](const Text&, std::uint64_t,
                                             const Text& name) { return note("name [" + name + "]"); },
            .set_monster_id_visible_callback = [=](const Text&, std::uint64_t,
                                                   bool visible) { return note(visible ? "visible" : "hidden"); },
            .set_monster_health_callback = [=](const Text&, std::uint64_t,
                                               double v) { return note("health " + fmt(v)); },
            .set_monster_max_health_callback = [=](const Text&, std::uint64_t,
                                                   double v) { return note("max " + fmt(v)); },
            .set_monster_attack_damage_callback = [=](const Text&, std::uint64_t,
                                                      double v) { return note("attack " + fmt(v)); },
            .walk_monster_to_callback = [=](const Text&, std::uint64_t, double x, double y,
                                            double z) { return note("walk " + fmt(x) + " " + fmt(y) + " " + fmt(z)); },
            .damage_monster_callback =
                [=](const Text&, std::uint64_t, double amount, std::uint32_t attacker) {
                    // The attacker is a plain number, with 0 standing for none: an omitted id is
                    // not probed, but the fractional 2.5 is expected to arrive as 0 while the
                    // damage of 5 still goes through.
                    return note("damage " + fmt(amount) + " by " + std::to_string(attacker));
                },
            .set_monster_target_callback =
                [=](const Text&, std::uint64_t, std::uint32_t player) {
                    // Player 0 is a valid value here and clears the target, so it must not be
                    // confused with a refused call, which leaves no entry at all.
                    return note("target " + std::to_string(player));
                },
            .set_monster_aggressive_callback = [=](const Text&, std::uint64_t,
                                                   bool on) { return note(on ? "aggressive" : "calm"); },
            .set_monster_navigation_mode_callback = [=](const Text&, std::uint64_t,
                                                        const Text& mode) { return note("mode " + mode); },
            .set_monster_navigation_collision_mode_callback =
                [=](const Text&, std::uint64_t, const Text& mode) { return note("collision " + mode); },
            .set_monster_move_goal_callback =
                [=](const Text&, std::uint64_t, double x, double y, double z, double scale, double radius) {
                    // Scale and radius differ in units. The scale is passed through (0.5 stays
                    // 0.5), while the radius is a length and grows by 100 (5 becomes 500). Without
                    // options the host gets scale 1 and radius 20.
                    return note("goal " + fmt(x) + " " + fmt(y) + " " + fmt(z) + " " + fmt(scale) + " " + fmt(radius));
                },
            .stop_monster_movement_callback = [=](const Text&, std::uint64_t) { return note("stop"); },
            .test_monster_move_callback = [this](const Text&, std::uint64_t id, double, double,
                                                 double) -> std::optional<Server::ScriptMovementTest> {
                // Logged before the id is judged, so a test the host cannot answer still counts as
                // a host call.
                host_calls.push_back("test " + std::to_string(id));
                // No value makes testMonsterMove return false. The case for monster 43 depends on
                // this, and differs from a refused argument by its "test 43" entry.
                if (id != 42) return std::nullopt;
                // The blocker id 0 means no blocker and reaches the script as an empty string. The
                // test_clear closure wraps it in brackets, so the expected "[]" makes the
                // emptiness visible.
                return Server::ScriptMovementTest{true, "clear", "none", 0};
            },
        });
    }
    // Returns the first line the command printed. If nothing was printed, the text starts with
    // "<nothing>" and carries last_output, so a failed comparison shows what the command left
    // behind instead of an empty string.
    std::string probe(const std::string& code) {
        const std::vector<std::string> lines = command("probe", "probe", {code});
        return lines.empty() ? "<nothing> " + last_output : lines.front();
    }
    // Filled by the callbacks in call order. The test empties it before each probe; otherwise
    // entries of an earlier case would fail the later ones.
    std::vector<std::string> host_calls;
};

// The table pairs values on either side of a limit: attack damage 100000 passes and 100000.5 does
// not, health 0 passes and maximum health 0 does not. The word "combined" is accepted as a
// collision mode but refused as a navigation mode, so the two settings have separate word lists.
TEST_F(MonsterControlLua, ChecksRefuseBeforeTheHostAndAcceptedCallsReachItInEngineUnits) {
    // Needed by target_online, whose 7.4 is read as player 7. Player 9 is not added, which is why
    // target_offline is refused before the host.
    connected.insert(7);
    manager();
    install();
    start("probe", kScript);
    // Each code must match a key in the script's table. A result with several values is written as
    // the handler prints it, separated by single spaces.
    const struct {
        const char* code;
        const char* result;
        const char* host;  // empty: the host is not called
    } cases[] = {
        {"position", "true", "position 42 100 200 300 10"},
        {"position_far", "false", ""},
        {"position_yaw_nan", "false", ""},
        {"bad_id", "false", ""},
        {"name", "true", "name [Bob]"},
        {"name_double_space", "false", ""},
        {"name_dashes", "false", ""},
        {"name_stop", "false", ""},
        {"visible", "true", "hidden"},
        {"health_zero", "true", "health 0"},
        {"health_negative", "false", ""},
        {"max_zero", "false", ""},
        {"max_over", "false", ""},
        {"attack_max", "true", "attack 100000"},
        {"attack_over", "false", ""},
        {"walk", "true", "walk 150 -200 0"},
        {"mode_caps", "false", ""},
        {"mode_combined", "false", ""},
        {"collision_combined", "true", "collision combined"},
        {"goal_default", "true", "goal 100 200 300 1 20"},
        {"goal_options", "true", "goal 100 200 300 0.5 500"},
        {"goal_fast", "false", ""},
        {"goal_tiny", "false", ""},
        {"goal_text", "false", ""},
        {"stop", "true", "stop"},
        {"damage_zero", "false", ""},
        {"damage_fraction", "true", "damage 5 by 0"},
        {"damage_by", "true", "damage 5 by 3"},
        {"target_clear", "true", "target 0"},
        {"target_negative", "false", ""},
        {"target_offline", "false", ""},
        {"target_online", "true", "target 7"},
        {"aggressive", "true", "aggressive"},
        {"test_clear", "true clear none []", "test 42"},
        {"test_other", "false", "test 43"},
    };
    for (const auto& c : cases) {
        host_calls.clear();
        EXPECT_EQ(probe(c.code), c.result) << c.code;
        // An empty host string has to become an empty vector, since a vector holding one empty
        // string would not compare equal to no calls. Comparing whole vectors also catches a
        // second, unexpected host call.
        const std::vector<std::string> expected = std::string(c.host).empty() ? std::vector<std::string>{}
                                                                              : std::vector<std::string>{c.host};
        EXPECT_EQ(host_calls, expected) << c.code;
    }
}

}  // namespace
}  // namespace QELMP::Test
