// The session functions over a host that records what reaches it: the player id rule, the
// positional optional arguments of kick and ban, the refusals made before any host call, and the
// list results.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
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

// Keeps connected and in-game players in separate sets and writes down each player operation that
// reaches it. The tests use that log in two ways: the recorded kicks and bans show the values
// after defaults were applied, and an empty player_calls shows that a bad argument was turned away
// before the host was asked anything.
class SessionHost : public RecordingScriptHost {
public:
    // Serves both lists; a kick has no duration and leaves minutes at 0.
    struct Disconnect {
        std::uint32_t player = 0;
        std::uint64_t minutes = 0;
        std::string reason;
    };

    std::vector<std::string> player_calls;  // the player operations reached, in order
    std::set<std::uint32_t> connected;
    // Separate from connected because a player whose quit event is running is still in the game
    // but no longer connected.
    std::set<std::uint32_t> in_game;
    std::map<std::uint32_t, std::string> names;
    std::vector<Disconnect> kicks;
    std::vector<Disconnect> bans;

    std::vector<std::uint32_t> get_players() override {
        player_calls.emplace_back("get_players");
        return {connected.begin(), connected.end()};
    }
    bool is_player_connected(std::uint32_t player) override {
        player_calls.emplace_back("is_player_connected");
        return connected.count(player) != 0;
    }
    bool is_player_in_game(std::uint32_t player) override {
        player_calls.emplace_back("is_player_in_game");
        return in_game.count(player) != 0;
    }
    // Looks only at names, not at the connection, so the name of a leaving player can still be
    // found.
    std::optional<std::string> get_player_name(std::uint32_t player) override {
        player_calls.emplace_back("get_player_name");
        const auto found = names.find(player);
        return found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::string> get_player_serial(std::uint32_t player) override {
        player_calls.emplace_back("get_player_serial");
        // The count test comes first because operator[] would otherwise add an empty name for an
        // unknown player. For player 1 the result is "serial-Alpha".
        return names.count(player) ? std::optional<std::string>("serial-" + names[player]) : std::nullopt;
    }
    std::optional<std::uint32_t> get_player_ping(std::uint32_t player) override {
        player_calls.emplace_back("get_player_ping");
        return connected.count(player) ? std::optional<std::uint32_t>(42) : std::nullopt;
    }
    // The player stays in connected after a kick, and likewise after a ban, so a loop of cases can
    // go on using player 1.
    bool kick_player(const std::string&, std::uint32_t player, const std::string& reason) override {
        player_calls.emplace_back("kick_player");
        kicks.push_back({player, 0, reason});
        return true;
    }
    bool ban_player(const std::string&, std::uint32_t player, std::uint64_t minutes,
                    const std::string& reason) override {
        player_calls.emplace_back("ban_player");
        bans.push_back({player, minutes, reason});
        return true;
    }
};

class PlayerSessionFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("session"), host, nullptr, nullptr, nullptr,
                                                        test_limits(), nullptr);
        ASSERT_TRUE(runtime->create_lua_state());
        // Player 1 plays; player 3 is quitting: in game, no longer connected.
        host.connected = {1, 4294967295u};
        host.in_game = {1, 3, 4294967295u};
        // Id 4294967295 is the largest that fits in 32 bits and marks the upper edge of the valid
        // ids.
        host.names = {{1, "Alpha"}, {3, "Leaving"}, {4294967295u, "Last"}};
    }

    // `return <expression>` as text: strings and numbers as Lua shows them, booleans, "nil", or
    // the type name of anything else.
    std::string eval(const std::string& expression) {
        // Cleared before each run, so player_calls describes the latest expression only; read it
        // before the next eval.
        host.player_calls.clear();
        if (!run_lua(*runtime, "__result = " + expression, "session test")) return "error";
        return lua_global_text(runtime->lua, "__result");
    }

    SessionHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

TEST_F(PlayerSessionFunctions, PlayerIdsRoundHalvesAwayFromZeroAndInvalidIdsNeverReachTheHost) {
    struct Case {
        const char* id;
        const char* name;
    };
    // Halves round away from zero: 0.5 gives 1 and 2.5 gives 3, not 2. Rounding comes before the
    // range check, so 4294967295.4 is still valid while -0.4 becomes 0 and is refused. The value
    // 4294967297 would turn into 1 if it were cut to 32 bits, and would then wrongly answer
    // "Alpha".
    const Case cases[] = {
        {"1", "Alpha"},     {"0.5", "Alpha"},        {"1.49", "Alpha"},        {"'1'", "Alpha"},  {"' 1 '", "Alpha"},
        {"2.5", "Leaving"}, {"4294967295", "Last"},  {"4294967295.4", "Last"}, {"0", "false"},    {"-0.4", "false"},
        {"-1", "false"},    {"4294967296", "false"}, {"4294967297", "false"},  {"0/0", "false"},  {"1/0", "false"},
        {"-1/0", "false"},  {"{}", "false"},         {"nil", "false"},         {"true", "false"}, {"'x'", "false"},
        {"print", "false"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eval(std::string("getPlayerName(") + c.id + ")"), c.name) << c.id;
        // The host has no name for id 0 either, so the text "false" proves little by itself; the
        // empty log shows that the id was rejected first.
        if (std::string(c.name) == "false") {
            EXPECT_TRUE(host.player_calls.empty()) << c.id;
        }
    }
}

TEST_F(PlayerSessionFunctions, EachFunctionAsksItsOwnPlayerTest) {
    // Player 3's quit event is running: in game, not connected.
    struct Case {
        const char* expression;
        const char* result;
    };
    // Name and serial are answered for the leaving player, while ping, renaming, kick, ban and the
    // binding serial are not.
    const Case cases[] = {
        {"getPlayerName(3)", "Leaving"},
        {"getPlayerSerial(3)", "serial-Leaving"},
        {"getPlayerPing(3)", "false"},
        {"isPlayerConnected(3)", "false"},
        {"getPlayerPing(1)", "42"},
        {"setPlayerName(3, 'Other')", "false"},
        {"kickPlayer(3)", "false"},
        {"banPlayer(3)", "false"},
        {"getPlayerAccountBindingSerial(3, 'shop')", "false"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.expression), c.result) << c.expression;
    // The fake accepts any kick or ban, so these lists would have an entry if one of the calls had
    // got through.
    EXPECT_TRUE(host.kicks.empty());
    EXPECT_TRUE(host.bans.empty());
}

TEST_F(PlayerSessionFunctions, BanReadsItsMinutesAndReasonFromTheirOwnPositions) {
    struct Case {
        const char* arguments;
        const char* result;
        std::uint64_t minutes;  // of the host call, when there is one
        const char* reason;
    };
    // Must outlive cases, which keeps only the pointer from c_str().
    const std::string longest(160, 'r');
    // Arguments are never shifted: a lone 'cheat' sits in the minutes position, is ignored there,
    // and the default reason is used. Minutes that are not a whole number, such as 1.5 or the text
    // '60', count as 0, but a number below 0 or above 5256000 refuses the ban. A reason has 1 to
    // 160 characters and no control characters, 127 included; one that is not a string gives the
    // default.
    const Case cases[] = {
        {"60, 'cheat'", "true", 60, "cheat"},
        {"'cheat'", "true", 0, "Banned by a server resource"},
        {"nil, 'cheat'", "true", 0, "cheat"},
        {"1.5, 'cheat'", "true", 0, "cheat"},
        {"'60', 'cheat'", "true", 0, "cheat"},
        {"", "true", 0, "Banned by a server resource"},
        {"60, 7", "true", 60, "Banned by a server resource"},
        {"5256000, 'cheat'", "true", 5256000, "cheat"},
        {"0, string.rep('r', 160)", "true", 0, longest.c_str()},
        {"5256001, 'cheat'", "false", 0, nullptr},
        {"-1, 'cheat'", "false", 0, nullptr},
        {"1e300, 'cheat'", "false", 0, nullptr},
        {"60, ''", "false", 0, nullptr},
        {"60, string.rep('r', 161)", "false", 0, nullptr},
        {"60, 'line\\nbreak'", "false", 0, nullptr},
        {"60, 'del\\127'", "false", 0, nullptr},
    };
    for (const Case& c : cases) {
        host.bans.clear();
        // Without arguments the comma must go as well, since "banPlayer(1, )" is not valid Lua and
        // would only yield "error".
        const std::string comma = std::string(c.arguments).empty() ? "" : ", ";
        EXPECT_EQ(eval("banPlayer(1" + comma + c.arguments + ")"), c.result) << c.arguments;
        // Bad minutes or a bad reason stop the call before even the connection of player 1 is
        // looked up.
        if (c.reason == nullptr) {
            EXPECT_TRUE(host.player_calls.empty()) << c.arguments;
            continue;
        }
        ASSERT_EQ(host.bans.size(), 1u) << c.arguments;
        EXPECT_EQ(host.bans[0].minutes, c.minutes) << c.arguments;
        EXPECT_EQ(host.bans[0].reason, c.reason) << c.arguments;
    }
}

TEST_F(PlayerSessionFunctions, KickTakesOnlyAStringReason) {
    struct Case {
        const char* arguments;
        const char* reason;  // null: refused before the host
    };
    // The number 5 is not turned into the reason "5" but replaced by the default. Bytes from 128
    // up are let through unchanged, whereas an empty text, a tab or 161 characters refuse the
    // kick.
    const Case cases[] = {
        {"", "Kicked by the server"},
        {", 5", "Kicked by the server"},
        {", nil", "Kicked by the server"},
        {", 'spam'", "spam"},
        {", '\\128\\255 high bytes'", "\x80\xff high bytes"},
        {", ''", nullptr},
        {", 'tab\\t'", nullptr},
        {", string.rep('k', 161)", nullptr},
    };
    for (const Case& c : cases) {
        host.kicks.clear();
        EXPECT_EQ(eval(std::string("kickPlayer(1") + c.arguments + ")"), c.reason ? "true" : "false") << c.arguments;
        if (c.reason == nullptr) {
            EXPECT_TRUE(host.player_calls.empty()) << c.arguments;
            continue;
        }
        // Guards the access to the first entry and also catches a call that kicks twice.
        ASSERT_EQ(host.kicks.size(), 1u) << c.arguments;
        EXPECT_EQ(host.kicks[0].reason, c.reason) << c.arguments;
    }
}

TEST_F(PlayerSessionFunctions, ListsAreFreshArraysOfTheHostsPlayers) {
    EXPECT_EQ(eval("table.concat(getPlayers(), ',')"), "1,4294967295");
    EXPECT_EQ(eval("getPlayerCount()"), "2");
    // Lua compares tables by identity, so this holds only if each call builds a new one.
    EXPECT_EQ(eval("getPlayers() ~= getPlayers()"), "true");
    // A script that overwrites its own list must not change what the next call returns.
    EXPECT_EQ(eval("(function() local t = getPlayers(); t[1] = 9; return getPlayers()[1] end)()"), "1");
    // The type name is matched without regard to case, and a type without elements gives an empty
    // table, so a script can take its length without checking for false.
    EXPECT_EQ(eval("#getElementsByType('PLAYER')"), "2");
    EXPECT_EQ(eval("#getElementsByType('Player')"), "2");
    EXPECT_EQ(eval("type(getElementsByType('npc'))"), "table");
    EXPECT_EQ(eval("#getElementsByType('npc')"), "0");
    // With nobody connected the result is still a table and not false or nil.
    host.connected.clear();
    EXPECT_EQ(eval("type(getPlayers())"), "table");
    EXPECT_EQ(eval("#getPlayers()"), "0");
}

TEST_F(PlayerSessionFunctions, AccountBindingScopesFollowTheirRule) {
    struct Case {
        const char* scope;
        const char* result;
    };
    // A scope has 3 to 24 characters, starts with a letter and continues with letters, digits or
    // underscores. The pairs 'abc' and 'ab', and 24 and 25 characters, mark the two length limits.
    const Case cases[] = {
        {"'shop'", "serial-Alpha"},
        {"'My_Scope_9'", "serial-Alpha"},
        {"'abc'", "serial-Alpha"},
        {"string.rep('a', 24)", "serial-Alpha"},
        {"'ab'", "false"},
        {"'1abc'", "false"},
        {"'_abc'", "false"},
        {"'ab-c'", "false"},
        {"string.rep('a', 25)", "false"},
        {"nil", "false"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eval(std::string("getPlayerAccountBindingSerial(1, ") + c.scope + ")"), c.result) << c.scope;
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
