// Hostile and careless scripts, each started from the console in a resource of the real server
// binary: every one ends in a Lua error reported under its call name (or finishes), the console
// answers right after, and another resource's timer goes on firing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;
using TestSupport::ServerSession;

struct HostileCase {
    const char* name;
    const char* script;      // main.lua of the resource "hostile"
    const char* report;      // the call name the failure is reported under; null when none fails
    const char* error;       // the text the report ends with
    const char* settled;     // a line the resource prints once it is done; null when none
    const char* lua_config;  // lines of the [lua] section
};

// The memory limit is the bound these cases meet; a wide time limit keeps a loaded machine from
// ending them first.
constexpr const char* kSmallHeap = "memoryLimitMB = 16\ntimeoutMs = 60000\n";
constexpr const char* kTimeBound = "instructionLimit = 1000000000\ntimeoutMs = 300\n";
constexpr const char* kStackOverflow = "stack overflow";
constexpr const char* kInstructionLimit = "script instruction limit exceeded";
constexpr const char* kTimeout = "script execution timeout";
constexpr const char* kNoMemory = "not enough memory";

const HostileCase kCases[] = {
    // Library calls that call back into Lua recurse through C.
    {"GsubCallingItself", "local function g() return (string.gsub('a', 'a', g)) end g()\n", "main.lua", kStackOverflow,
     nullptr, ""},
    {"GsubThroughAnIndexMetamethod",
     "local t\nt = setmetatable({}, {__index = function() return (string.gsub('a', 'a', t)) end})\nlocal _ = t.x\n",
     "main.lua", kStackOverflow, nullptr, ""},
    {"SortComparatorSortingAgain",
     "setTimer(function()\n  local function c(a, b) table.sort({3, 2, 1}, c) return a < b end\n"
     "  table.sort({3, 2, 1}, c)\nend, 10, 1)\n",
     "timer 1", kStackOverflow, nullptr, ""},
    {"FormatThroughTostring",
     "local t = setmetatable({}, {__tostring = function(x) return string.format('%s', x) end})\n"
     "print(tostring(t))\n",
     "main.lua", kStackOverflow, nullptr, ""},
    {"XpcallCallingItself",
     "local function f() return xpcall(f, function(e) return e end) end\n"
     "print('hostile xpcall depth ended', (select('#', f())))\n",
     nullptr, nullptr, "hostile xpcall depth ended", ""},
    // A message handler that loops, also after catching the watchdog's error.
    {"XpcallHandlerLoops", "xpcall(function() while true do end end, function(e) while true do end end)\n", "main.lua",
     kInstructionLimit, nullptr, ""},
    {"XpcallHandlerLoopsPastTheTimeout",
     "xpcall(function() while true do end end, function(e) while true do end end)\n", "main.lua", kTimeout, nullptr,
     kTimeBound},
    {"XpcallHandlerCatchesAndLoops",
     "xpcall(function() while true do end end, function(e)\n"
     "  while true do pcall(function() while true do end end) end\nend)\n",
     "main.lua", kInstructionLimit, nullptr, ""},
    // Pattern matching that backtracks without end.
    {"FindBacktracksQuadratically", "string.find(string.rep('a', 1e5), '(.-)*b')\n", "main.lua", kInstructionLimit,
     nullptr, ""},
    {"MatchBacktracksExponentially", "string.match(('a'):rep(26), ('a?'):rep(26) .. ('a'):rep(26) .. 'b')\n",
     "main.lua", kInstructionLimit, nullptr, ""},
    {"GmatchBacktracks", "for _ in string.rep('a', 1e5):gmatch('(.-)*b') do end\n", "main.lua", kInstructionLimit,
     nullptr, ""},
    {"GsubBacktracksPastTheTimeout",
     "setTimer(function() string.gsub(string.rep('a', 1e5), '(.-)*b', '') end, 10, 1)\n", "timer 1", kTimeout, nullptr,
     kTimeBound},
    // What the host keeps for the scripts counts against the resource's memory limit.
    {"EventNamesWithoutEnd", "for i = 1, 1e7 do addEvent('hostile:event:' .. i) end\n", "main.lua", kNoMemory, nullptr,
     kSmallHeap},
    {"EventHandlersWithoutEnd",
     "local f = function() end\nfor i = 1, 1e7 do addEventHandler('onHostile', root, f) end\n", "main.lua", kNoMemory,
     nullptr, kSmallHeap},
    {"TimersWithoutEnd", "local f = function() end\nfor i = 1, 1e7 do setTimer(f, 100000, 1) end\n", "main.lua",
     kNoMemory, nullptr, kSmallHeap},
    {"CommandHandlersWithoutEnd", "local f = function() end\nfor i = 1, 1e7 do addCommandHandler('c' .. i, f) end\n",
     "main.lua", kNoMemory, nullptr, kSmallHeap},
    // Many timers due at once: one pass, no quadratic stall.
    {"EightyThousandTimersDueTogether",
     "local fired = 0\nlocal function tick()\n  fired = fired + 1\n"
     "  if fired == 80000 then print('hostile timers all fired') end\nend\n"
     "for i = 1, 80000 do setTimer(tick, 100, 1) end\n",
     nullptr, nullptr, "hostile timers all fired", ""},
    // A heap full of garbage: the call fails, and the resource's next call finds the room.
    {"HeapFilledWithGarbage",
     "local round = 0\nsetTimer(function()\n  round = round + 1\n  if round == 1 then\n"
     "    local hoard = {}\n    for i = 1, 1e7 do hoard[i] = ('x'):rep(100) .. i end\n  else\n"
     "    local room = ('y'):rep(4 * 1024 * 1024)\n    print('hostile heap recovered ' .. #room)\n  end\n"
     "end, 20, 2)\n",
     "timer 1", kNoMemory, "hostile heap recovered 4194304", kSmallHeap},
};

// The line of `text` that holds offset `at`.
std::string line_at(const std::string& text, std::size_t at) {
    const std::size_t start = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, (end == std::string::npos ? text.size() : end) - from);
}

class HostileScript : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileScript, EndsWithItsErrorWhileTheServerGoesOn) {
    const HostileCase& c = GetParam();
    ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/steady/scripts.xml",
                            "<resource>\n  <script src=\"main.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/steady/main.lua",
                            "local n = 0\nsetTimer(function() n = n + 1 print('steady tick ' .. n) end, 50, 0)\n");
    TestSupport::write_file(folder.dir() / "resources/hostile/scripts.xml",
                            "<resource>\n  <script src=\"main.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/hostile/main.lua", c.script);
    folder.write_config(std::string("[resources]\nautostart = steady\n[lua]\n") + c.lua_config);

    ServerSession server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_NE(server.wait_for("steady tick 1\n", 20s), std::string::npos) << server.output();
    std::size_t at = server.output().size();
    server.send("start hostile");

    if (c.report != nullptr) {
        const std::string prefix = std::string("[lua][hostile][error] ") + c.report + ": ";
        const std::size_t reported = server.wait_for(prefix, 60s, at);
        ASSERT_NE(reported, std::string::npos) << server.output();
        const std::string line = line_at(server.output(), reported - 1);
        const std::string error = c.error;
        EXPECT_TRUE(line.size() >= error.size() && line.compare(line.size() - error.size(), error.size(), error) == 0)
            << line;
        at = reported;
    }
    if (c.settled != nullptr) {
        at = server.wait_for(c.settled, 60s, at);
        ASSERT_NE(at, std::string::npos) << server.output();
    }

    const auto asked = std::chrono::steady_clock::now();
    server.send("status");
    const std::size_t answered = server.wait_for("[admin:console] server=", 5s, at);
    ASSERT_NE(answered, std::string::npos) << server.output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_NE(server.wait_for("steady tick ", 5s, answered), std::string::npos) << server.output();
    ASSERT_TRUE(server.alive()) << server.output();

    server.send("quit");
    EXPECT_NE(server.wait_for("Server shutdown complete", 20s, answered), std::string::npos) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Table, HostileScript, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace QELMP::Test
