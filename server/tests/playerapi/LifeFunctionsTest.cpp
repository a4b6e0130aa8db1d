// The life family over a host that records the player actions it is given: the argument rules
// (amounts, causes, attackers, durations, defaults) and the life-state table.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/RuntimeTestSupport.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {
namespace {

// Replaces the server with a fixed set of players, one optional life record and a log of actions.
// Lua calls run through the real runtime, and what the argument checks let through ends up in
// sent, already converted and with defaults filled in.
class LifeHost : public RecordingScriptHost {
public:
    struct Action {
        std::uint32_t player;
        std::string name;
        ScriptValueList arguments;
    };

    // Player 3 is deliberately absent: the cases use it as the target or attacker that must be
    // refused.
    std::set<std::uint32_t> connected = {1, 2};
    // Shared by all players, as the getter ignores its argument. When getPlayerLifeState(3) is
    // false while a record is set, the connection check must be the cause.
    std::optional<Net::PlayerLifeStatePacket> record;
    std::vector<Action> sent;

    bool is_player_connected(std::uint32_t player) override { return connected.count(player) != 0; }
    std::optional<Net::PlayerLifeStatePacket> get_player_life_state(std::uint32_t) override { return record; }
    bool run_player_action(const std::string&, std::uint32_t player, const std::string& action,
                           const ScriptValueList& arguments) override {
        // The action is stored exactly as received and reported as done, so refusals can only come
        // from the checks in front of it.
        sent.push_back({player, action, arguments});
        return true;
    }
};

// These three keep the expected lists short and spell out the kind of each argument: amounts of
// health are doubles, player ids and durations integers, causes strings.
ScriptValue d(double v) { return ScriptValue::from_double(v); }
ScriptValue i(std::int64_t v) { return ScriptValue::from_integer(v); }
ScriptValue t(const char* v) { return ScriptValue::from_string(v); }

class LifeFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("life"), host, nullptr, nullptr, nullptr,
                                                        test_limits(), nullptr);
        ASSERT_TRUE(runtime->create_lua_state());
    }

    std::string eval(const std::string& expression) {
        // The tostring wrapper turns booleans into the text the cases compare, and a script error
        // gives "error", which can pass for neither "true" nor "false".
        if (!run_lua(*runtime, "__result = tostring(" + expression + ")", "life test")) return "error";
        return lua_global_text(runtime->lua, "__result");
    }

    LifeHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

TEST_F(LifeFunctions, ChangingFunctionsCheckTheirArgumentsAndFillTheDefaults) {
    struct Case {
        const char* call;
        const char* action;  // null: refused before the host
        ScriptValueList arguments;
    };
    // Amounts must be real numbers above 0 and at most 100000. An attacker is rounded, so 2.4
    // becomes 2; text there counts as absent and gives 0, but an id that is not connected refuses
    // the call. Causes are lowercased, 1 to 32 characters long and without spaces. A downed
    // duration is either 0 or from 250 to 3600000. Where no usable value is given, the cause is
    // "script" and the revive health 10.
    const std::vector<Case> cases = {
        {"damagePlayer(1, 0)", nullptr, {}},
        {"damagePlayer(1, -1)", nullptr, {}},
        {"damagePlayer(1, 0/0)", nullptr, {}},
        {"damagePlayer(1, 100000.5)", nullptr, {}},
        {"damagePlayer(1, '5')", nullptr, {}},
        {"damagePlayer(3, 5)", nullptr, {}},
        {"damagePlayer(1, 100000)", "damage", {d(100000), i(0), t("script")}},
        {"damagePlayer(1, 5, 0, 'FALL')", "damage", {d(5), i(0), t("fall")}},
        {"damagePlayer(1, 5, nil, 'a:b.c-d_9')", "damage", {d(5), i(0), t("a:b.c-d_9")}},
        {"damagePlayer(1, 5, 2.4)", "damage", {d(5), i(2), t("script")}},
        {"damagePlayer(1, 5, 'x', 12)", "damage", {d(5), i(0), t("script")}},
        {"damagePlayer(1, 5, 3)", nullptr, {}},
        {"damagePlayer(1, 5, -1)", nullptr, {}},
        {"damagePlayer(1, 5, 0, string.rep('a', 33))", nullptr, {}},
        {"damagePlayer(1, 5, 0, string.rep('A', 32))",
         "damage",
         {d(5), i(0), ScriptValue::from_string(std::string(32, 'a'))}},
        {"damagePlayer(1, 5, 0, 'two words')", nullptr, {}},
        {"damagePlayer(1, 5, 0, '')", nullptr, {}},
        {"killPlayer(1)", "damage", {d(100000), i(0), t("script")}},
        {"killPlayer(1, 2)", "damage", {d(100000), i(2), t("script")}},
        {"killPlayer(1, 3)", nullptr, {}},
        {"setPlayerDowned(1)", "set_downed", {i(0), d(10)}},
        {"setPlayerDowned(1, 250, 'lots')", "set_downed", {i(250), d(10)}},
        {"setPlayerDowned(1, 3600000, 55.5)", "set_downed", {i(3600000), d(55.5)}},
        {"setPlayerDowned(1, 1)", nullptr, {}},
        {"setPlayerDowned(1, 249)", nullptr, {}},
        {"setPlayerDowned(1, 3600001)", nullptr, {}},
        {"setPlayerDowned(1, 0, 0)", nullptr, {}},
        {"revivePlayer(1)", "revive", {d(10)}},
        {"revivePlayer(1, 0)", nullptr, {}},
        {"revivePlayer(1, -5)", nullptr, {}},
        {"setPlayerDead(1)", "set_dead", {i(0), t("script")}},
        {"setPlayerDead(1, 2, 'Boom')", "set_dead", {i(2), t("boom")}},
        {"setPlayerDead(1, 0, 'no way')", nullptr, {}},
        {"setPlayerDead(0)", nullptr, {}},
    };
    for (const Case& c : cases) {
        // Emptied for each case so that the size check below counts the actions of this call
        // alone.
        host.sent.clear();
        EXPECT_EQ(eval(c.call), c.action ? "true" : "false") << c.call;
        // A refused call must leave no trace in the log, as a false result alone would not show
        // where the call stopped.
        if (c.action == nullptr) {
            EXPECT_TRUE(host.sent.empty()) << c.call;
            continue;
        }
        ASSERT_EQ(host.sent.size(), 1u) << c.call;
        EXPECT_EQ(host.sent[0].player, 1u);
        EXPECT_EQ(host.sent[0].name, c.action) << c.call;
        EXPECT_EQ(host.sent[0].arguments, c.arguments) << c.call;
    }
}

TEST_F(LifeFunctions, LifeStateTableAndTests) {
    EXPECT_EQ(eval("getPlayerLifeState(1)"), "false") << "no record";
    // A missing record makes the test answer false and not raise an error, although there is no
    // table to look into.
    EXPECT_EQ(eval("isPlayerDowned(1)"), "false");
    Net::PlayerLifeStatePacket record;
    // Each field gets its own value, so a mix-up between two of them would show in the joined
    // text.
    record.set(Net::PlayerLifeStatePacket::revision, 7);
    record.set(Net::PlayerLifeStatePacket::server_time_ms, 123456);
    record.set(Net::PlayerLifeStatePacket::revive_deadline_ms, 130000);
    record.set(Net::PlayerLifeStatePacket::health, 0.0f);
    record.set(Net::PlayerLifeStatePacket::revive_health, 30.0f);
    record.set(Net::PlayerLifeStatePacket::state, 1);
    record.set(Net::PlayerLifeStatePacket::cause, 7);
    record.set(Net::PlayerLifeStatePacket::source_id, 2);
    // The host holds a copy, so the later changes to record have no effect until it is assigned
    // again.
    host.record = record;
    EXPECT_EQ(eval("(function() local s = getPlayerLifeState(1) return table.concat({s.state, s.revision, "
                   "s.serverTime, s.reviveAt, s.health, s.reviveHealth, s.sourcePlayer, tostring(s.movementLocked), "
                   "tostring(s.autoRevive)}, ' ') end)()"),
              "downed 7 123456 130000 0 30 2 true true");
    EXPECT_EQ(eval("tostring(isPlayerDowned(1)) .. tostring(isPlayerDead(1))"), "truefalse");
    EXPECT_EQ(eval("getPlayerLifeState(3)"), "false") << "not connected";
    // State 9 is no known state and must read as "alive" with movement unlocked, where state 1
    // above read as "downed" with movement locked.
    record.set(Net::PlayerLifeStatePacket::state, 9);
    record.set(Net::PlayerLifeStatePacket::cause, 4);
    host.record = record;
    EXPECT_EQ(eval("getPlayerLifeState(1).state .. tostring(getPlayerLifeState(1).movementLocked)"), "alivefalse");
}

}  // namespace
}  // namespace QELMP::Server::Testing
