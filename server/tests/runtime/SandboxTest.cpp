// The sandboxed Lua state: which globals a fresh state has, the time-only `os`, the resource
// globals, and the counting allocator with its hard limit.
#include "RuntimeTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace QELMP::Server::Testing {
namespace {

// Tests the Lua sandbox from two sides. The SandboxTest cases run short scripts with call(), let
// them leave their results in Lua globals and read these back as text with global(), or compare
// last_error() when the script must fail. The SandboxAllocatorTest cases need no Lua state: they
// pass a MemoryAccount of their own to sandbox_allocate and check the returned block and the
// account together. The last case joins both, building its own runtime with limits too small for a
// state and checking that release() leaves no memory counted.
class SandboxTest : public RuntimeStateTest {};

struct GlobalCase {
    // Pasted into type(...), so a field path or a bracketed expression works too. The table before
    // a dot must exist, as indexing nil raises an error instead of giving "nil".
    const char* expression;
    const char* type;  // Lua type name; "nil" for absent
};

TEST_F(SandboxTest, FreshStateHasOnlyTheSandboxGlobals) {
    const GlobalCase cases[] = {
        // Removed: loading code, files, processes, coroutines, the collector, the JIT, debug.
        {"dofile", "nil"},
        {"load", "nil"},
        {"loadfile", "nil"},
        {"loadstring", "nil"},
        {"getfenv", "nil"},
        {"setfenv", "nil"},
        {"collectgarbage", "nil"},
        {"newproxy", "nil"},
        {"coroutine", "nil"},
        {"io", "nil"},
        {"package", "nil"},
        {"require", "nil"},
        {"module", "nil"},
        {"debug", "nil"},
        {"jit", "nil"},
        {"ffi", "nil"},
        {"string.dump", "nil"},
        {"(\"\").dump", "nil"},
        // Kept: the rest of base, table, string and math.
        {"print", "function"},
        {"pcall", "function"},
        {"xpcall", "function"},
        {"error", "function"},
        {"pairs", "function"},
        {"ipairs", "function"},
        {"next", "function"},
        {"select", "function"},
        {"tostring", "function"},
        {"tonumber", "function"},
        {"type", "function"},
        {"unpack", "function"},
        {"setmetatable", "function"},
        {"getmetatable", "function"},
        {"rawget", "function"},
        {"rawset", "function"},
        {"rawequal", "function"},
        {"assert", "function"},
        {"_G", "table"},
        {"string.rep", "function"},
        {"string.format", "function"},
        {"table.concat", "function"},
        {"table.sort", "function"},
        {"math.floor", "function"},
        {"math.random", "function"},
        // The time-only os and the resource globals.
        {"os", "table"},
        {"os.time", "function"},
        {"os.clock", "nil"},
        {"os.date", "nil"},
        {"os.execute", "nil"},
        {"os.getenv", "nil"},
        {"os.exit", "nil"},
        {"os.remove", "nil"},
        {"root", "table"},
        {"resource", "table"},
        {"resourceRoot", "table"},
        {"source", "table"},
        {"sourceResource", "table"},
        {"client", "nil"},
        {"eventOrigin", "nil"},
    };
    for (const GlobalCase& c : cases) {
        // A failed call would leave the previous case's type in probe, so the test ends here
        // rather than compare a stale value.
        ASSERT_TRUE(call(std::string("probe = type(") + c.expression + ")")) << c.expression << ": " << last_error();
        EXPECT_EQ(global("probe"), c.type) << c.expression;
    }
    // os has no field but time.
    ASSERT_TRUE(call("local n = 0 for k in pairs(os) do n = n + 1 probe = k end count = n"));
    // The loop leaves only the last key it saw in probe, so the name proves something only
    // together with a count of 1.
    EXPECT_EQ(global("count"), "1");
    EXPECT_EQ(global("probe"), "time");
}

TEST_F(SandboxTest, JitCannotBeSwitchedBackOn) {
    // No jit table is reachable, and the engine runs interpreted: a hot loop is still counted.
    EXPECT_FALSE(call("jit.on()"));
    // LuaJIT's compiled loops do not run count hooks by default, so a compiled version could count
    // to 1e9 unstopped. The error text is checked as well, since false alone would also fit some
    // other failure.
    EXPECT_FALSE(call("for i = 1, 1e9 do end"));
    EXPECT_NE(last_error().find("script instruction limit exceeded"), std::string::npos) << last_error();
}

TEST_F(SandboxTest, ResourceGlobalsShareTheirTables) {
    // rawequal compares identity without metamethods, so two separate tables with equal fields
    // would give false. The joined names need all four fields: joining a nil raises an error and
    // fails this call.
    ASSERT_TRUE(call("same_root = rawequal(source, resourceRoot) same_resource = rawequal(sourceResource, resource) "
                     "root_id = root.id root_type = root.type "
                     "names = resource.type .. '|' .. resource.name .. '|' .. resourceRoot.type .. '|' .. "
                     "resourceRoot.name"));
    EXPECT_EQ(global("same_root"), "true");
    EXPECT_EQ(global("same_resource"), "true");
    EXPECT_EQ(global("root_id"), "0");
    EXPECT_EQ(global("root_type"), "root");
    EXPECT_EQ(global("names"), "resource|testres|resource-root|testres");
}

TEST_F(SandboxTest, OsTimeTellsWholeUnixSecondsAndTakesNoArguments) {
    ASSERT_TRUE(call("t = os.time() whole = (t == math.floor(t))"));
    EXPECT_EQ(global("whole"), "true");
    const double now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two clocks are read at different moments, so the second may have changed in between; 5
    // seconds also covers a slow machine.
    EXPECT_NEAR(std::stod(global("t")), now, 5.0);

    // An explicit nil counts as an argument, so the refusal must go by the number of arguments and
    // not by their values.
    for (const char* code : {"os.time(nil)", "os.time({year = 2000})", "os.time(0)"}) {
        EXPECT_FALSE(call(code)) << code;
        // The whole text is compared, so the message must follow the call name directly, with no
        // script position between them.
        EXPECT_EQ(last_error(), "event test: os.time() accepts no arguments in the multiplayer sandbox") << code;
    }
}

TEST_F(SandboxTest, RemovedFunctionsFailAsCallsOfNil) {
    EXPECT_FALSE(call("loadstring('return 1')"));
    EXPECT_NE(last_error().find("attempt to call global 'loadstring' (a nil value)"), std::string::npos)
        << last_error();
    // print is a C function, which a working string.dump would refuse as well. Only the error text
    // shows that the field itself is absent.
    EXPECT_FALSE(call("string.dump(print)"));
    EXPECT_NE(last_error().find("attempt to call field 'dump' (a nil value)"), std::string::npos) << last_error();
}

TEST(SandboxAllocatorTest, KeepsTheAccountWithinItsLimit) {
    struct Step {
        const char* what;
        // Set directly in a fresh account for each step, so steps do not build on each other and
        // the value need not match the size of the block passed.
        std::uint64_t in_use_before;
        bool block;  // an existing block is passed
        std::size_t old_size;
        std::size_t new_size;
        bool granted;
        std::uint64_t in_use_after;
    };
    constexpr std::uint64_t kLimit = 1000;
    // Growth is charged as in use - old + new: shrinking 800 to 100 with 1000 in use leaves 300.
    // For the huge size, a plain 64-bit sum of 10 and the maximum would wrap to 9 and seem to fit,
    // so the check must not add first.
    const Step steps[] = {
        {"new block within the limit", 0, false, 0, 600, true, 600},
        {"new block up to the limit exactly", 600, false, 0, 400, true, 1000},
        {"new block past the limit", 600, false, 0, 401, false, 600},
        {"new size alone past the limit, nothing in use", 0, false, 0, 1001, false, 0},
        {"huge size does not wrap the check", 10, false, 0, std::numeric_limits<std::size_t>::max(), false, 10},
        {"growing a block counts only the growth", 600, true, 600, 1000, true, 1000},
        {"growing past the limit", 600, true, 600, 1001, false, 600},
        {"shrinking always succeeds", 1000, true, 800, 100, true, 300},
        {"an old size beyond the account is a new block", 100, true, 500, 200, true, 300},
        {"freeing a block", 700, true, 300, 0, true, 400},
        {"freeing more than is in use leaves 0", 100, true, 300, 0, true, 0},
    };
    for (const Step& step : steps) {
        MemoryAccount account{.in_use = step.in_use_before, .limit = kLimit, .small_blocks = {}};
        // The block comes from malloc and the result goes to free below, so this test relies on
        // sandbox_allocate taking and returning blocks of that heap. malloc(0) may return null,
        // hence at least 1 byte.
        void* block = step.block ? std::malloc(step.old_size == 0 ? 1 : step.old_size) : nullptr;
        void* result = sandbox_allocate(&account, block, step.old_size, step.new_size);
        // A new size of 0 frees the block and returns null even on success, so null says nothing
        // about a refusal here and only the account is compared.
        if (step.new_size == 0) {
            EXPECT_EQ(result, nullptr) << step.what;
        } else {
            EXPECT_EQ(result != nullptr, step.granted) << step.what;
            // A refused request leaves the block valid and the caller still owns it.
            std::free(result != nullptr ? result : block);
        }
        EXPECT_EQ(account.in_use, step.in_use_after) << step.what;
    }
}

TEST(SandboxAllocatorTest, ResizedBlocksKeepTheirBytesAcrossSizeClasses) {
    struct Resize {
        const char* what;
        std::size_t old_size;
        std::size_t new_size;
    };
    // Sizes up to 256 are small and 257 is the first large one, so the rows cover moves within a
    // class, between classes and across that border in both directions.
    const Resize resizes[] = {
        {"within one small class", 17, 32},
        {"to a larger small class", 24, 200},
        {"to a smaller small class", 200, 24},
        {"small to large", 100, 5000},
        {"large to small", 5000, 100},
        {"large to large", 300, 4000},
        {"the largest small size to the next", 256, 257},
    };
    for (const Resize& resize : resizes) {
        MemoryAccount account{.in_use = 0, .limit = 1u << 20, .small_blocks = {}};
        auto* block = static_cast<unsigned char*>(sandbox_allocate(&account, nullptr, 0, resize.old_size));
        ASSERT_NE(block, nullptr) << resize.what;
        // Neighbouring bytes differ, so a copy that is shifted or cut short shows up in the
        // comparison below.
        for (std::size_t i = 0; i < resize.old_size; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
        auto* resized =
            static_cast<unsigned char*>(sandbox_allocate(&account, block, resize.old_size, resize.new_size));
        ASSERT_NE(resized, nullptr) << resize.what;
        // The whole new size is writable.
        std::memset(resized + std::min(resize.old_size, resize.new_size), 0xab,
                    resize.new_size - std::min(resize.old_size, resize.new_size));
        // Runs after the tail has been filled with 0xab, so a fill that reached into the kept
        // bytes would be seen. When shrinking, the tail is empty and only the first new_size bytes
        // must survive.
        for (std::size_t i = 0; i < std::min(resize.old_size, resize.new_size); ++i) {
            ASSERT_EQ(resized[i], static_cast<unsigned char>(i * 7 + 1)) << resize.what << " byte " << i;
        }
        // Old and new block must not both stay counted: going from 256 to 257 leaves 257 in use,
        // not 513.
        EXPECT_EQ(account.in_use, resize.new_size) << resize.what;
        // The allocator learns a block's size from its caller, so the free must name the current
        // size, not the one first asked for.
        sandbox_allocate(&account, resized, resize.new_size, 0);
        EXPECT_EQ(account.in_use, 0u) << resize.what;
    }
}

TEST(SandboxAllocatorTest, FreedSmallBlocksServeTheirClassWithinABound) {
    MemoryAccount account{.in_use = 0, .limit = 64u << 20, .small_blocks = {}};
    void* first = sandbox_allocate(&account, nullptr, 0, 40);
    sandbox_allocate(&account, first, 40, 0);
    // Another size of the same class gets the freed block; the account counts only what is handed out.
    void* again = sandbox_allocate(&account, nullptr, 0, 48);
    EXPECT_EQ(again, first);
    // The charge is the 48 bytes asked for now, not the 40 of the block's first use.
    EXPECT_EQ(account.in_use, 48u);
    sandbox_allocate(&account, again, 48, 0);

    // Far more freed small blocks than the cache may keep: it keeps no more than its bound.
    std::vector<void*> blocks;
    // Together these blocks hold four times the cache bound. They must all be held before the
    // first is freed, because freeing each at once would let the next request reuse it and the
    // cache would never fill.
    for (std::size_t i = 0; i < 4 * kSmallBlockCacheBytes / 64; ++i)
        blocks.push_back(sandbox_allocate(&account, nullptr, 0, 64));
    for (void* block : blocks) sandbox_allocate(&account, block, 64, 0);
    EXPECT_EQ(account.in_use, 0u);
    EXPECT_LE(account.small_blocks.kept_bytes(), kSmallBlockCacheBytes);
    // With in_use at 0, this shows that cached blocks are kept outside the account until release()
    // gives them up.
    EXPECT_GT(account.small_blocks.kept_bytes(), 0u);
    account.small_blocks.release();
    EXPECT_EQ(account.small_blocks.kept_bytes(), 0u);
}

TEST_F(SandboxTest, StateTooBigForTheLimitIsReportedAndNotMade) {
    // 8 KiB: no state at all; 16 KiB: a state, but not the libraries.
    for (std::uint64_t limit : {8u * 1024, 16u * 1024}) {
        ScriptRuntimeLimits limits = test_limits();
        limits.memory_limit_bytes = limit;
        // Each limit must add exactly one log entry, so the entry of the previous round has to go
        // first.
        host.log.clear();
        ScriptRuntime::Impl small(test_manifest("tiny"), host, nullptr, nullptr, nullptr, limits, nullptr);
        EXPECT_FALSE(small.create_lua_state()) << limit;
        // Ends the test on an empty log, as the next lines read its first entry.
        ASSERT_EQ(host.log.size(), 1u) << limit;
        EXPECT_EQ(host.log[0].message, "cannot create Lua state within memory limit");
        EXPECT_EQ(host.log[0].resource, "tiny");
        // Has to work after a failed creation as well, whether or not a state was begun; the zero
        // account below shows that nothing from the attempt stays counted.
        small.release();
        EXPECT_EQ(small.lua, nullptr);
        EXPECT_EQ(small.memory.in_use, 0u) << limit;
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
