// The position family over a host that records what reaches it: the /100 position table, the
// interaction table, the position actions' checks, the view cone and both range queries.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/RuntimeTestSupport.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {
namespace {

// Stands in for the server with plain containers that the tests fill before each query, so every
// answer can be traced to one entry. A player missing from positions or dimensions is reported as
// unknown, which is a separate case from a player missing from connected. Actions are only logged
// in sent; they never move anybody, so a position set by a script does not show up in a later
// read.
class PositionHost : public RecordingScriptHost {
public:
    struct Action {
        std::uint32_t player;
        std::string name;
        ScriptValueList arguments;
    };

    std::set<std::uint32_t> connected;
    // Coordinates here are hundredths of a script unit while yaw is in plain degrees: a stored
    // {1000, 2000, 0, 45} reads as 10, 20, 0 and 45 in Lua.
    std::map<std::uint32_t, ScriptPlayerPosition> positions;
    std::map<std::uint32_t, std::uint32_t> dimensions;
    std::map<std::uint32_t, ScriptPlayerInteraction> interactions;
    std::vector<Action> sent;

    std::vector<std::uint32_t> get_players() override { return {connected.begin(), connected.end()}; }
    bool is_player_connected(std::uint32_t player) override { return connected.count(player) != 0; }
    bool is_player_in_game(std::uint32_t player) override { return connected.count(player) != 0; }
    std::optional<ScriptPlayerPosition> get_player_position(std::uint32_t player) override {
        const auto found = positions.find(player);
        return found == positions.end() ? std::nullopt : std::optional(found->second);
    }
    // Gives three distinct answers: nothing for a player who is not connected, a default record
    // for a connected player without an entry, and otherwise the stored record. The first becomes
    // false in Lua, the second a table of kind "none".
    std::optional<ScriptPlayerInteraction> get_player_interaction(std::uint32_t player) override {
        if (!connected.count(player)) return std::nullopt;
        const auto found = interactions.find(player);
        return found == interactions.end() ? ScriptPlayerInteraction{} : found->second;
    }
    // The kind is ignored and the id is cut to 32 bits, which is enough because the tests only
    // store player ids here.
    std::optional<std::uint32_t> get_entity_dimension(Dimensions::Kind, std::uint64_t id) override {
        const auto found = dimensions.find(static_cast<std::uint32_t>(id));
        return found == dimensions.end() ? std::nullopt : std::optional(found->second);
    }
    // Always succeeds, so a false seen by a script comes from a check made before this call and
    // not from the host.
    bool run_player_action(const std::string&, std::uint32_t player, const std::string& action,
                           const ScriptValueList& arguments) override {
        sent.push_back({player, action, arguments});
        return true;
    }
};

class PositionFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("positions"), host, nullptr, nullptr, nullptr,
                                                        test_limits(), nullptr);
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // runtime without a Lua state.
        ASSERT_TRUE(runtime->create_lua_state());
        host.connected = {1, 2, 3, 4};
        // Player 1 at (10, 20, 0) script units facing +x; 2 five units ahead; 3 five units behind
        // in dimension 7; 4 connected without a position.
        host.positions = {{1, {1000, 2000, 0, 0}}, {2, {1500, 2000, 0, 0}}, {3, {500, 2000, 0, 0}}};
        host.dimensions = {{1, 0}, {2, 0}, {3, 7}};
    }

    // The expression's value through tostring; arrays as their elements joined by ",".
    std::string eval(const std::string& expression) {
        // The line break after the expression separates it from the code that follows. An empty
        // table becomes "{}" so that it differs from false and nil, while a table with only named
        // keys falls through to tostring and is not useful to compare. A script that fails to run
        // yields "error", which matches none of the expected texts.
        const std::string code = "local v = " + expression +
                                 "\nif type(v) == 'table' and #v > 0 then local p = {} for i, x in ipairs(v) do "
                                 "p[i] = tostring(x) end __result = table.concat(p, ',') "
                                 "elseif type(v) == 'table' and next(v) == nil then __result = '{}' "
                                 "else __result = tostring(v) end";
        if (!run_lua(*runtime, code, "position test")) return "error";
        return lua_global_text(runtime->lua, "__result");
    }

    // Declared before runtime so that it is destroyed after it; the runtime keeps working on this
    // same object, which is why tests can change it between two eval calls.
    PositionHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

TEST_F(PositionFunctions, PositionTableInScriptUnits) {
    // A yaw of 45 shows that the angle is not divided by 100 as the coordinates are. The
    // expression mixes named and numbered fields because the table offers both.
    host.positions[1].yaw = 45;
    EXPECT_EQ(eval("(function() local p = getPlayerPosition(1) return p.x .. ' ' .. p[2] .. ' ' .. p.z .. ' ' .. "
                   "p.yaw .. ' ' .. p[4] end)()"),
              "10 20 0 45 45");
    EXPECT_EQ(eval("getPlayerPosition(4)"), "false");
    EXPECT_EQ(eval("getPlayerPosition(9)"), "false");
}

TEST_F(PositionFunctions, InteractionTable) {
    EXPECT_EQ(eval("(function() local i = getPlayerInteraction(1) return i.kind .. ' ' .. tostring(i.active) .. ' ' "
                   ".. tostring(i.crafting) .. ' ' .. tostring(i.craftingStation) end)()"),
              "none false false nil");
    // Crafting is expected to be true next to the kind "mining", so the flag does not follow from
    // the kind. The default record above has no station, and there crafting is false and
    // craftingStation nil.
    host.interactions[2] = ScriptPlayerInteraction{2, true, 17, 900, "anvil"};
    EXPECT_EQ(eval("(function() local i = getPlayerInteraction(2) return i.kind .. ' ' .. i.actionId .. ' ' .. "
                   "i.startedAtMs .. ' ' .. tostring(i.crafting) .. ' ' .. i.craftingStation end)()"),
              "mining 17 900 true anvil");
    EXPECT_EQ(eval("tostring(isPlayerMining(2)) .. tostring(isPlayerSitting(2)) .. tostring(isPlayerInteracting(2))"),
              "truefalsetrue");
    // An active record whose kind number is 12 is still shown as "none".
    host.interactions[3] = ScriptPlayerInteraction{12, true, 1, 1, ""};
    EXPECT_EQ(eval("getPlayerInteraction(3).kind"), "none");
    EXPECT_EQ(eval("getPlayerInteraction(9)"), "false");
}

TEST_F(PositionFunctions, PositionActionsCheckThenPassTheNumbersUnscaled) {
    struct Case {
        const char* call;
        const char* result;
    };
    // The coordinate limit is 1000000 in both directions and inclusive, so 1000000.5 is refused.
    // Numeric text passes as a coordinate, and an infinite yaw is refused although a text yaw is
    // merely dropped.
    const Case cases[] = {
        {"setPlayerPosition(1, 1, 2, 3)", "true"},
        {"teleportPlayer(1, 1, 2, 3, 'north')", "true"},
        {"spawnPlayer(1, '1000000', -1000000, 0, 190)", "true"},
        {"setPlayerPosition(1, 1000000.5, 0, 0)", "false"},
        {"setPlayerPosition(1, 0, 0, 0, 1/0)", "false"},
        {"setPlayerPosition(1, 0/0, 0, 0)", "false"},
        {"setPlayerPosition(9, 0, 0, 0)", "false"},
        {"freezePlayer(2)", "true"},
        {"unfreezePlayer(2)", "true"},
        {"freezePlayer(0)", "false"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.call), c.result) << c.call;
    // Five of the ten cases return true, and only those may be logged. The indices below follow
    // the order of the accepted cases, so the count has to hold before they are read.
    ASSERT_EQ(host.sent.size(), 5u);
    const auto n = [](double v) { return ScriptValue::from_double(v); };
    EXPECT_EQ(host.sent[0].name, "set_position");
    EXPECT_EQ(host.sent[0].arguments, (ScriptValueList{n(1), n(2), n(3), n(0)}));
    EXPECT_EQ(host.sent[1].arguments, (ScriptValueList{n(1), n(2), n(3), n(0)})) << "a text yaw counts as absent";
    EXPECT_EQ(host.sent[2].name, "spawn");
    // The yaw of 190 arrives as given, without being wrapped into another range, and the numeric
    // text arrives as a number.
    EXPECT_EQ(host.sent[2].arguments, (ScriptValueList{n(1000000), n(-1000000), n(0), n(190)}));
    EXPECT_EQ(host.sent[3].arguments, (ScriptValueList{ScriptValue::from_bool(true)}));
    EXPECT_EQ(host.sent[4].arguments, (ScriptValueList{ScriptValue::from_bool(false)}));
    // The spellings must be one and the same function object, so testing one name covers its
    // aliases.
    EXPECT_EQ(eval("rawequal(setPlayerPosition, teleportPlayer) and rawequal(isPlayerInTarget, ifPlayerisInTarget) "
                   "and rawequal(isPlayerInTarget, ifPlayerIsInTarget)"),
              "true");
}

TEST_F(PositionFunctions, ViewConeDistanceAndRanges) {
    // Player 2 now faces back along -x towards player 1, without which the (2, 1) case would have
    // its target behind the viewer.
    host.positions[2].yaw = 180;
    host.positions[4] = {1000, 2000, 300, 0};  // three units above player 1, no dimension known
    struct Case {
        const char* call;
        const char* result;
    };
    // Player 3 is exactly 180 degrees off player 1's facing, and even an angle of 180 does not
    // include it. The range around a player compares dimensions: within 10 units it leaves out
    // player 3 in dimension 7 and player 4 whose dimension is unknown. The range around a point
    // does not: a radius of 6 takes all four, at distances 0, 5, 5 and 3. A radius of 0 is valid
    // and still matches an exact position.
    const Case cases[] = {
        {"isPlayerInTarget(1, 2)", "true"},
        {"isPlayerInTarget(1, 3)", "false"},
        {"isPlayerInTarget(2, 1)", "true"},
        {"isPlayerInTarget(1, 1)", "false"},
        {"isPlayerInTarget(1, 2, 4)", "false"},
        {"isPlayerInTarget(1, 2, 0.05)", "false"},
        {"isPlayerInTarget(1, 2, 25, 200)", "false"},
        {"isPlayerInTarget(1, 2, nil, 1)", "true"},
        {"isPlayerInTarget(1, 3, 25, 180)", "false"},
        {"ifPlayerIsInTarget(3, 4)", "true"},  // dimensions are not compared
        {"ifPlayerisInTarget(1, 4)", "true"},
        {"isPlayerInTarget(1, 9)", "false"},
        {"getDistanceBetweenPlayers(1, 2)", "5"},
        {"getDistanceBetweenPlayers(1, 1)", "0"},
        {"getDistanceBetweenPlayers(1, 9)", "false"},
        {"getPlayersInRange(1, 0)", "1"},
        {"getPlayersInRange(1, 10)", "1,2"},
        {"getPlayersInRange(1, 10, false)", "2"},
        {"getPlayersInRange(1, -1)", "{}"},
        {"getPlayersInRange(1, 1/0)", "{}"},
        {"getPlayersInRange(9, 10)", "{}"},
        {"getPlayersWithinRange(10, 20, 0, 6)", "1,2,3,4"},
        {"getPlayersWithinRange(10, 20, 0, 100001)", "{}"},
        {"getPlayersWithinRange(10, 20, 0, 0)", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.call), c.result) << c.call;
    // Player 4 stays connected and loses only its position, so the list can hold nobody but the
    // player itself, and passing false removes that entry too.
    host.positions.erase(4);
    EXPECT_EQ(eval("getPlayersInRange(4, 10)"), "4") << "an unknown position still holds the player itself";
    EXPECT_EQ(eval("getPlayersInRange(4, 10, false)"), "{}");
}

}  // namespace
}  // namespace QELMP::Server::Testing
