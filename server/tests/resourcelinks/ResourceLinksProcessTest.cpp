// Resources that work together, in the running server: an accounts resource exports functions
// that a shop resource calls through `call` and `exports`, tables pass between them as copies in
// calls and events, every failed call is one catchable error that leaves both running, the
// shop's dependency starts first and stops last, and resources share data kept on a joined
// player that only its owner writes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// The tests compare this list, in the order written here, with what getResourceExports returns, so
// moving or adding an export changes the line expected from t_copy. undefinedOne has no function
// in the script, and the script's notExported is absent here: each gives its own error.
constexpr const char* kAccountsManifest = R"(<resource>
  <script src="server.lua"/>
  <export function="nested"/>
  <export function="check"/>
  <export function="add"/>
  <export function="count"/>
  <export function="loop"/>
  <export function="fails"/>
  <export function="giveFunction"/>
  <export function="huge"/>
  <export function="ping"/>
  <export function="undefinedOne"/>
</resource>
)";

// store is what nested() hands out, and check() reads the same table afterwards, so a change that
// leaked back from a caller would show there. count() keeps its number in a local of the script,
// which lives as long as the resource's Lua state. giveFunction() returns the function second, so
// the error has to name result 2, and huge() returns 2097152 bytes, twice the 1048576 allowed for
// strings in one copy. ping() passes n - 1 to the shop's pong(), which calls back here, until n
// reaches 0 or a call is refused.
constexpr const char* kAccountsScript = R"(
local store = {inner = {list = {1, 2, {deep = "kept"}}}, flag = true, [7] = "seven"}
function nested() return store end
function check() return store.inner.list[3].deep end
function add(a, b) return a + b, "sum" end
local calls = 0
function count() calls = calls + 1 return calls end
function loop() while true do end end
function fails() error("accounts broke", 0) end
function giveFunction() return 1, print end
function huge() return string.rep("x", 2 * 1024 * 1024) end
function notExported() return 1 end
-- One step of a call cycle with the shop: the step past the limit reports its error as a result.
function ping(n)
    if n <= 0 then return "bottom" end
    local ok, result = pcall(call, "shop", "pong", n - 1)
    return ok and result or "failed: " .. result
end
addEventHandler("onResourceStop", root, function() triggerEvent("accounts:stopping", root) end)
addEventHandler("shop:bought", root, function(order)
    print("event got " .. order.item .. " " .. order.tags[2])
    order.item = "changed"
end)
)";

// Only the shop names a dependency; accounts names none, although it calls back into the shop.
// pong is exported because ping() in the accounts script needs it for the call cycle.
constexpr const char* kShopManifest = R"(<resource>
  <script src="server.lua"/>
  <depends resource="accounts"/>
  <export function="pong"/>
</resource>
)";

// The command handlers print lines that the tests look for word for word. try() turns a call into
// one line of label, success flag and message, and since pcall catches the error the handler
// carries on with the next case. t_fail makes nine such calls and then a good one, so its "after
// 2" appears only when all of them have returned. The step count of t_depth goes through tonumber
// before ping() does arithmetic with it.
constexpr const char* kShopScript = R"(
function pong(n)
    if n <= 0 then return "bottom" end
    local ok, result = pcall(call, "accounts", "ping", n - 1)
    return ok and result or "failed: " .. result
end
local function try(label, ...)
    local ok, message = pcall(call, ...)
    print(label .. " " .. tostring(ok) .. " " .. tostring(message))
end
addCommandHandler("t_copy", function()
    local copy = exports.accounts.nested()
    copy.inner.list[3].deep = "changed"
    print("copy " .. copy.inner.list[3].deep .. " " .. call("accounts", "check") .. " " .. tostring(copy.flag) ..
          " " .. #copy.inner.list .. " " .. copy[7])
    local sum, word = exports.accounts:add(2, 3)
    print("add " .. sum .. " " .. word .. " " .. table.concat(getResourceExports("accounts"), ",") .. " " ..
          tostring(getResourceExports("nosuch")))
end)
addCommandHandler("t_fail", function()
    local cyclic = {}
    cyclic.self = cyclic
    try("missing", "nosuch", "f")
    try("notexported", "accounts", "notExported")
    try("undefined", "accounts", "undefinedOne")
    try("error", "accounts", "fails")
    try("result", "accounts", "giveFunction")
    try("argument", "accounts", "add", 1, print)
    try("cyclic", "accounts", "add", cyclic)
    try("huge", "accounts", "huge")
    try("loop", "accounts", "loop")
    print("after " .. exports.accounts.add(1, 1))
end)
addCommandHandler("t_depth", function(_, _, steps)
    print("depth " .. steps .. " " .. call("accounts", "ping", tonumber(steps)))
end)
addCommandHandler("t_count", function() print("count " .. exports.accounts.count()) end)
addCommandHandler("t_event", function()
    local order = {item = "sword", tags = {"a", "b"}}
    print("event sent " .. tostring(triggerEvent("shop:bought", root, order)) .. " " .. order.item)
    print("client table " .. tostring(triggerClientEvent(root, "shop:x", root, {})))
end)
)";

class ResourceLinksProcess : public ::testing::Test {
protected:
    void add_resource(const std::string& name, const std::string& manifest, const std::string& script) {
        TestSupport::write_file(folder.dir() / ("resources/" + name + "/scripts.xml"), manifest);
        TestSupport::write_file(folder.dir() / ("resources/" + name + "/server.lua"), script);
    }

    // extra is appended as it stands after the [resources] section, so other settings need a
    // section header of their own, such as [lua] in the memory test. Waiting for the console's
    // ready line keeps a test from sending commands too early.
    void start(const std::string& autostart, const std::string& extra = "") {
        folder.write_config("[resources]\nautostart = " + autostart + "\n" + extra);
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    }

    // Each test that started a server also checks that it ends with 0 within 15 seconds of quit; a
    // test that never started one has nothing to stop.
    void TearDown() override {
        if (!child) return;
        child->console("quit");
        EXPECT_EQ(child->wait(15s), 0) << child->output();
    }

    // Sends a console line and waits for `expected` in the output.
    ::testing::AssertionResult command(const std::string& line, const std::string& expected) {
        child->console(line);
        if (child->wait_for_output(expected, 10s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << line << ": no \"" << expected << "\"\n" << child->output();
    }

    void start_pair() {
        add_resource("accounts", kAccountsManifest, kAccountsScript);
        add_resource("shop", kShopManifest, kShopScript);
        // accounts is left out of autostart: it comes up only because the shop depends on it.
        start("shop");
    }

    // Declared before child, so it is destroyed after it and the folder outlives the server object
    // that uses it.
    ServerFolder folder;
    std::unique_ptr<ServerChild> child;
};

TEST_F(ResourceLinksProcess, CallsReturnNestedTablesAsTheCallersOwnCopy) {
    start_pair();
    // Reads in order: the caller's changed copy, the value check() still finds in accounts, the
    // flag, the list's length of 3 and the entry under the key 7.
    EXPECT_TRUE(command("t_copy", "[shop][info] copy changed kept true 3 seven\n"));
    EXPECT_TRUE(command("t_copy", "[shop][info] add 5 sum nested,check,add,count,loop,fails,giveFunction,huge,"
                                  "ping,undefinedOne false\n"));
    // Tables in events between resources arrive as copies; client events still refuse them.
    EXPECT_TRUE(command("t_event", "[shop][info] event sent true sword\n"));
    // The handler runs inside triggerEvent, before the shop prints its own line, so this can be
    // looked up without another wait. It sets item to "changed", yet the shop's line above still
    // says sword.
    EXPECT_NE(child->output().find("[accounts][info] event got sword b\n"), std::string::npos) << child->output();
    EXPECT_TRUE(command("t_event", "[shop][info] client table false\n"));
    EXPECT_NE(child->output().find("triggerClientEvent only supports nil, boolean, number and string values"),
              std::string::npos);
    // A name exported but never defined is one warning at start, not a failed start.
    EXPECT_NE(child->output().find("[lua][accounts][warning] exported function undefinedOne is not defined\n"),
              std::string::npos)
        << child->output();
}

TEST_F(ResourceLinksProcess, EveryFailedCallIsOneErrorAndBothResourcesKeepRunning) {
    start_pair();
    const struct {
        const char* label;
        std::string expected;
    } cases[] = {
        {"missing", "false call to nosuch.f failed: resource is not running"},
        {"notexported", "false call to accounts.notExported failed: function is not exported"},
        {"undefined", "false call to accounts.undefinedOne failed: exported function is not defined"},
        {"error", "false call to accounts.fails failed: accounts broke"},
        {"result", "false call to accounts.giveFunction failed: result 2: cannot copy a function"},
        {"argument", "false call to accounts.add failed: argument 2: cannot copy a function"},
        {"cyclic", "false call to accounts.add failed: argument 1: cannot copy a table that contains itself"},
        // The callee cannot make the caller allocate a result past the copy limits.
        {"huge", "false call to accounts.huge failed: result 1: more than 1048576 bytes of strings cannot be copied"},
        // The callee's own watchdog stops it; the caller gets the error and goes on.
        {"loop", "false call to accounts.loop failed: "},
    };
    // The last line of t_fail: once it is there, a single snapshot of the output holds every case.
    EXPECT_TRUE(command("t_fail", "[shop][info] after 2\n"));
    const std::string output = child->output();
    for (const auto& c : cases) {
        // Matches without the line's end, which lets the loop case leave its reason open; the
        // instruction limit is looked for on its own below.
        EXPECT_NE(output.find("[shop][info] " + std::string(c.label) + " " + c.expected), std::string::npos)
            << c.label << "\n"
            << output;
    }
    EXPECT_NE(output.find("script instruction limit exceeded"), std::string::npos) << output;
    // The callee's failures are in its own log too.
    EXPECT_NE(output.find("[lua][accounts][error] export fails: accounts broke\n"), std::string::npos) << output;
    EXPECT_TRUE(command("resources", "  [running] accounts\n  [stopped] demo\n  [running] shop\n"));
}

// A caller whose heap is full cannot be made to grow past its own limit by a result that the
// copy limits let through: the call fails in the caller, and succeeds again once it has room.
TEST_F(ResourceLinksProcess, AResultTheCallerHasNoRoomForIsRefused) {
    // 1000000 bytes stay under the copy limit of 1048576, so only the caller's own memory limit
    // can refuse this result.
    add_resource("big", "<resource>\n  <script src=\"server.lua\"/>\n  <export function=\"bigString\"/>\n</resource>\n",
                 "function bigString() return string.rep('b', 1000000) end\n");
    // t_tight fills the heap with strings of about 65000 bytes until pcall reports a failure.
    // Appending #hold makes each string different, since Lua keeps equal strings only once and the
    // heap would otherwise not fill. Dropping the last three frees about 195000 bytes, enough to
    // build and print the error but far less than the 1000000 of the result. hold is local to the
    // handler, so its strings can be collected before t_roomy makes the same call.
    add_resource("tight", "<resource>\n  <script src=\"server.lua\"/>\n</resource>\n", R"(
addCommandHandler("t_tight", function()
    local hold, ok = {}, true
    while ok do ok = pcall(function() hold[#hold + 1] = string.rep("h", 65000) .. #hold end) end
    for _ = 1, 3 do hold[#hold] = nil end
    local called, err = pcall(call, "big", "bigString")
    print("tight " .. tostring(called) .. " " .. tostring(err))
end)
addCommandHandler("t_roomy", function()
    local called, value = pcall(call, "big", "bigString")
    print("roomy " .. tostring(called) .. " " .. (called and #value or value))
end)
)");
    // A limit of 4 MB is full after at most 64 of those strings. The long timeout keeps the
    // filling from being cut short by time instead of memory. big is named in autostart since
    // tight declares no dependency on it.
    start("big,tight", "[lua]\nmemoryLimitMB = 4\ntimeoutMs = 60000\n");
    EXPECT_TRUE(command("t_tight",
                        "[tight][info] tight false call to big.bigString failed: the results do not fit in the "
                        "caller's memory\n"));
    EXPECT_TRUE(command("t_roomy", "[tight][info] roomy true 1000000\n"));
    EXPECT_TRUE(command("resources", "  [running] big\n  [stopped] demo\n  [running] tight\n"));
}

TEST_F(ResourceLinksProcess, ACallCycleNestsToThirtyTwoAndFailsCleanlyPastIt) {
    start_pair();
    // Steps + 1 calls are nested: 31 steps make 32.
    EXPECT_TRUE(command("t_depth 31", "[shop][info] depth 31 bottom\n"));
    // ping(32) down to ping(0) would be 33 calls. The last is refused inside pong(1), which
    // returns the message as an ordinary string, so the steps above it see a success and the
    // "failed: " of the scripts is added just once.
    EXPECT_TRUE(command("t_depth 32",
                        "[shop][info] depth 32 failed: call to accounts.ping failed: call nesting limit exceeded\n"));
    // Works only if the failed run above gave back the nesting levels it had counted.
    EXPECT_TRUE(command("t_depth 2", "[shop][info] depth 2 bottom\n"));
}

TEST_F(ResourceLinksProcess, DependenciesStartFirstAndStopLast) {
    // None of the resources added before start_pair() is in autostart, so each stays stopped until
    // a console line starts it. Their scripts print a line that must not show up, except broken,
    // which raises an error instead.
    add_resource("orphan",
                 "<resource>\n  <script src=\"server.lua\"/>\n  <depends resource=\"nosuch\"/>\n</resource>\n",
                 "print('orphan ran')\n");
    add_resource("broken", "<resource>\n  <script src=\"server.lua\"/>\n</resource>\n",
                 "error('broken at start', 0)\n");
    add_resource("needsbroken",
                 "<resource>\n  <script src=\"server.lua\"/>\n  <depends resource=\"broken\"/>\n</resource>\n",
                 "print('needsbroken ran')\n");
    for (const auto& [name, needed] : {std::pair{"cyca", "cycb"}, std::pair{"cycb", "cyca"}}) {
        add_resource(name,
                     std::string("<resource>\n  <script src=\"server.lua\"/>\n  <depends resource=\"") + needed +
                         "\"/>\n</resource>\n",
                     "print('cycle ran')\n");
    }
    start_pair();
    std::string output = child->output();
    const std::size_t first = output.find("[resources] starting accounts first: shop depends on it\n");
    const std::size_t accounts = output.find("[resources] START name=accounts");
    const std::size_t shop = output.find("[resources] START name=shop");
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_LT(first, accounts);
    EXPECT_LT(accounts, shop);

    EXPECT_TRUE(command("t_count", "[shop][info] count 1\n"));
    EXPECT_TRUE(command("t_count", "[shop][info] count 2\n"));
    // A restart stops the dependent first and starts it again afterwards; the call finds the
    // fresh accounts.
    EXPECT_TRUE(command("restart accounts", "Resource accounts restarted.\n"));
    // Back to 1, since the restarted accounts runs its script anew with calls at 0.
    EXPECT_TRUE(command("t_count", "[shop][info] count 1\n"));

    // A dependency that is absent, part of a cycle or failing at start refuses the resource before
    // its own script runs, which the three searches for "ran" below confirm.
    EXPECT_TRUE(command("start orphan", "Resource error: dependency nosuch was not found\n"));
    EXPECT_TRUE(command("start cyca",
                        "Resource error: dependency cycb cannot start: dependency cycle: cyca -> cycb -> cyca\n"));
    EXPECT_TRUE(command("start needsbroken",
                        "Resource error: dependency broken failed to start: server.lua: broken at start\n"));
    output = child->output();
    EXPECT_EQ(output.find("orphan ran"), std::string::npos);
    EXPECT_EQ(output.find("needsbroken ran"), std::string::npos);
    EXPECT_EQ(output.find("cycle ran"), std::string::npos);

    // A resource that needs nothing hears accounts stop and calls it meanwhile.
    add_resource("watcher", "<resource>\n  <script src=\"server.lua\"/>\n</resource>\n", R"(
addEventHandler("accounts:stopping", root, function()
    print("watcher " .. select(2, pcall(call, "accounts", "add", 1, 2)))
end)
)");
    EXPECT_TRUE(command("start watcher", "Resource watcher started.\n"));
    // The restart above already stopped both resources once, so the searches below begin at this
    // point to see only the new stop.
    const std::size_t from = child->output().size();
    EXPECT_TRUE(command("stop accounts", "Resource accounts stopped.\n"));
    // accounts triggers the event from its own stop handler, when its script can still run but
    // calls from others are already refused, with a reason different from the one for a resource
    // that is not running.
    EXPECT_NE(child->output().find("[watcher][info] watcher call to accounts.add failed: resource is stopping\n", from),
              std::string::npos)
        << child->output();
    output = child->output().substr(from);
    const std::size_t said = output.find("[resources] stopping shop first: it depends on accounts\n");
    const std::size_t stopShop = output.find("[resources] STOP name=shop\n");
    const std::size_t stopAccounts = output.find("[resources] STOP name=accounts\n");
    ASSERT_NE(said, std::string::npos) << output;
    EXPECT_LT(said, stopShop);
    EXPECT_LT(stopShop, stopAccounts);
    EXPECT_TRUE(command("resources", "[admin:console] Resources ("));
}

// Shared player data with a real joined player: the owner writes, the others read and hear of
// each change, nobody writes another's keys, and the data goes with its owner and its player.
constexpr const char* kBankScript = R"(
addEventHandler("onPlayerJoin", root, function(player)
    print("bank set " .. tostring(setPlayerData(player, "balance", {coins = 100, history = {5, 7}})))
end)
addCommandHandler("t_bank", function(_, _, id)
    local player = tonumber(id)
    local refused = 0
    local reason
    for i = 1, 70 do
        local ok, why = setPlayerData(player, "k" .. i, i)
        if not ok then refused = refused + 1 reason = why end
    end
    print("bank limit " .. refused .. " " .. tostring(reason))
end)
)";

// joined keeps the player's id for later commands, even after the quit. Writes name a bare key and
// reads the full one, so what setPlayerData stores as "balance" is read back as "reader.balance".
// t_read alters its copy of the bank's table first and reads the coins again afterwards. It prints
// the id last, so seeing the id means its other lines are out. The change handler skips keys other
// than bank.balance, as the bank also writes a run of numbered keys.
constexpr const char* kReaderScript = R"(
local joined
addEventHandler("onPlayerJoin", root, function(player) joined = player end)
addEventHandler("onPlayerDataChange", root, function(player, key, old, new)
    if key ~= "bank.balance" then return end
    print("change " .. key .. " " .. tostring(old and old.coins) .. " " .. tostring(new and new.coins) ..
          " by " .. tostring(sourceResource and sourceResource.name))
end)
addEventHandler("onPlayerQuit", root, function(player)
    print("quit sees " .. tostring(getPlayerData(player, "reader.balance")))
end)
addCommandHandler("t_gone", function() print("gone " .. tostring(getPlayerData(joined, "reader.balance"))) end)
addCommandHandler("t_read", function()
    local value = getPlayerData(joined, "bank.balance")
    print("read " .. tostring(value and value.coins) .. " " .. tostring(value and value.history[2]))
    if value then value.coins = 1 end
    local ok, why = setPlayerData(joined, "bank.balance", 5)
    print("foreign " .. tostring(ok) .. " " .. tostring(why))
    print("own " .. tostring(setPlayerData(joined, "balance", 5)) .. " " ..
          tostring(getPlayerData(joined, "reader.balance")) .. " " .. tostring(getPlayerData(joined, "bank.balance").coins))
    print("fake " .. tostring(triggerEvent("onPlayerDataChange", root, joined, "bank.balance", nil, nil)))
    print("id " .. joined)
end)
)";

class PlayerDataProcess : public ResourceLinksProcess {
protected:
    // Services the clients while it waits, because this loop is what drives their side of the
    // connection; a plain wait would leave them idle. It searches the whole output from the start,
    // so text printed earlier matches at once and an awaited line has to be one that was not there
    // before.
    bool pump_until_output(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (child->output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (auto& client : clients) client->service(1);
        }
        return true;
    }
    std::vector<std::unique_ptr<TestClient>> clients;
};

TEST_F(PlayerDataProcess, OnlyTheOwnerWritesAndTheDataGoesWithOwnerAndPlayer) {
    add_resource("bank", "<resource>\n  <script src=\"server.lua\"/>\n</resource>\n", kBankScript);
    add_resource("reader", "<resource>\n  <script src=\"server.lua\"/>\n</resource>\n", kReaderScript);
    std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
    seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
    start("reader,bank");
    clients.push_back(std::make_unique<TestClient>(folder.gamePort, "Saver"));
    clients.back()->run_handshake({}, {}, 5000);
    ASSERT_TRUE(pump_until_output("[bank][info] bank set true\n")) << child->output();
    ASSERT_TRUE(pump_until_output("[reader][info] change bank.balance nil 100 by bank\n")) << child->output();

    child->console("t_read");
    ASSERT_TRUE(pump_until_output("[reader][info] id ")) << child->output();
    std::string output = child->output();
    EXPECT_NE(output.find("[reader][info] read 100 7\n"), std::string::npos) << output;
    // bank.balance contains a dot and so is not a valid key, which means a write cannot name
    // another resource's entry.
    EXPECT_NE(output.find("[reader][info] foreign false key must be 1 to 64 bytes without a dot\n"), std::string::npos)
        << output;
    // The reader's change of its copy changed nothing that the bank keeps.
    EXPECT_NE(output.find("[reader][info] own true 5 100\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[reader][info] fake false\n"), std::string::npos) << output;
    // Takes the text between the prefix and the end of the line, so "id 1" would give "1". t_bank
    // needs it as an argument because the bank's script does not keep the player.
    const std::size_t idAt = output.find("[reader][info] id ") + std::string("[reader][info] id ").size();
    const std::string id = output.substr(idAt, output.find('\n', idAt) - idAt);

    child->console("t_bank " + id);
    // balance already takes one of the 64 keys allowed, so k1 to k63 fit and the last seven of the
    // 70 are refused.
    ASSERT_TRUE(pump_until_output("[bank][info] bank limit 7 too many keys on this player\n")) << child->output();

    // The bank stops: its keys go, and the reader hears of it.
    child->console("stop bank");
    // The old value still carries the 100 coins and the new one is nil, and the removal is
    // reported under the bank's name although the bank is the one stopping.
    ASSERT_TRUE(pump_until_output("[reader][info] change bank.balance 100 nil by bank\n")) << child->output();
    child->console("t_read");
    ASSERT_TRUE(pump_until_output("[reader][info] read nil nil\n")) << child->output();

    // The reader's own key goes with the player, after the quit handlers could still read it.
    clients.front()->disconnect();
    ASSERT_TRUE(pump_until_output("[reader][info] quit sees 5\n")) << child->output();
    child->console("t_gone");
    ASSERT_TRUE(pump_until_output("[reader][info] gone nil\n")) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
