// passwordHash and passwordVerify: a resource hashes and verifies through a running password
// service, with the callbacks called on later ticks of its runtime; and the refusals.
#include "CoreApiTestSupport.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/passwords/PasswordService.h"

namespace QELMP::Server::Testing {
namespace {

// The cheapest settings the configuration accepts; one worker, so jobs finish in order.
SecurityConfig fast_config() {
    // Each setting here is also part of what the tests rely on: with one worker the jobs leave the
    // queue in the order of their requests, so the log order can be compared exactly.
    SecurityConfig config;
    config.passwordWorkerThreads = 1;
    config.passwordMemoryKiB = 8192;
    config.passwordIterations = 1;
    config.passwordParallelism = 1;
    return config;
}

// Joins level and text as "level message", so one comparison checks the severity, the wording, the
// order and that nothing else was logged.
std::vector<std::string> messages_of(const RecordingScriptHost& host) {
    std::vector<std::string> out;
    for (const RecordingScriptHost::LogEntry& entry : host.log) out.push_back(entry.level + " " + entry.message);
    return out;
}

constexpr const char* kAccountScript = R"(
passwordHash("correct horse", function(ok, hash, err)
    print("hashed", ok, type(hash), hash:sub(1, 10), err)
    passwordVerify("correct horse", hash, function(...) print("verified", ...) end)
    passwordVerify("wrong horse", hash, function(...) print("mismatch", ...) end)
end)
passwordVerify("x", "$argon2id$damaged", function(...) print("damaged", ...) end)
local failing = passwordHash("pw", function() error("callback failed") end)
passwordHash("pw", function() print("after the failure") end)
print("requested", failing)
)";

TEST(PasswordLuaTest, HashThenVerifyOnLaterTicks) {
    // Declared before the runtime, which is given its address, so it is destroyed after the
    // runtime.
    PasswordService service(fast_config());
    ASSERT_TRUE(service.start());
    ScratchFolder folder;
    folder.write("accounts.lua", kAccountScript);
    ResourceManifest manifest = test_manifest("accounts", folder.folder());
    manifest.scripts = {ResourceScript{"accounts.lua", ScriptKind::server, true}};
    RecordingScriptHost host;
    ScriptRuntime runtime(std::move(manifest), host, nullptr, &service, nullptr, test_limits());
    ASSERT_TRUE(runtime.start()) << (host.log.empty() ? "" : host.log.back().message);
    // Start has run the script's top level and none of the callbacks. The damaged hash counts as
    // an accepted request, so the failing one, third in the script, gets id 3.
    ASSERT_EQ(messages_of(host), std::vector<std::string>{"info requested\t3"});

    // Finished jobs wait in the service until a tick hands them over.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The count is still one after the wait, so the callbacks are not run from the worker thread.
    EXPECT_EQ(host.log.size(), 1u);
    // One line from the load and six from callbacks make seven. If some never come, the loop ends
    // at the deadline and the size check below fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host.log.size() < 7 && std::chrono::steady_clock::now() < deadline) {
        runtime.tick(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The inner verifies come last because they are requested only when the first callback runs,
    // behind the three jobs queued at load. The error raised in request 3 is logged and does not
    // keep the callback of request 4 from running.
    const std::vector<std::string> expected = {
        "info requested\t3",
        "info hashed\ttrue\tstring\t$argon2id$\tnil",
        "info damaged\tfalse\tfalse\tDecoding failed",
        "error password request 3: [string \"...\"]:8: callback failed",
        "info after the failure",
        "info verified\ttrue\ttrue\tnil",
        "info mismatch\ttrue\tfalse\tnil",
    };
    std::vector<std::string> got = messages_of(host);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The chunk name holds the scratch folder's path, which the table cannot spell out, so
        // entry 3 is checked by its start and its end part and its text in the table is not
        // compared.
        if (i == 3) {
            // The chunk name is the script's path.
            EXPECT_EQ(got[i].rfind("error password request 3: ", 0), 0u) << got[i];
            EXPECT_NE(got[i].find("accounts.lua:8: callback failed"), std::string::npos) << got[i];
        } else {
            EXPECT_EQ(got[i], expected[i]);
        }
    }

    // A stopped resource gets nothing more, and its owner is gone from the service.
    ASSERT_TRUE(runtime.start());
    runtime.stop();
    runtime.tick(0);
    std::string error;
    // A freshly started service numbers its owners from 1, so 1 was this runtime's id. The service
    // itself has not been stopped: the refusal comes from the missing owner.
    EXPECT_FALSE(service.hash(1, "pw", error));
    EXPECT_EQ(error, "password service is unavailable");
}

// Calls the two functions directly through eval. Until use_service runs, the runtime of the base
// fixture has no password service, which the first test below depends on.
class PasswordRefusalTest : public CoreApiTest {
protected:
    // The runtime gives its owner id back before the service goes.
    void TearDown() override { runtime.reset(); }

    // The order matters: register_owner returns 0 while the service is not running, and the owner
    // id is stored in the runtime that make_runtime has just created.
    void use_service() {
        ASSERT_TRUE(service.start());
        make_runtime(&service);
        runtime->password_owner = service.register_owner("coreres");
        ASSERT_NE(runtime->password_owner, 0u);
    }

    // A member of the derived class is destroyed before those of the base, the runtime among them.
    // That is why TearDown resets the runtime first.
    PasswordService service{fast_config()};
};

TEST_F(PasswordRefusalTest, WithoutServiceOrCallbackNothingIsRequested) {
    EXPECT_EQ(eval("passwordHash('pw', function() end)"), "false");
    EXPECT_EQ(eval("passwordVerify('pw', '$argon2id$v=19$xxxx', function() end)"), "false");
    use_service();
    EXPECT_EQ(eval("passwordHash('pw')"), "false");
    EXPECT_EQ(eval("passwordVerify('pw', '$argon2id$v=19$xxxx', nil)"), "false");
    // The log spans both halves: the first two lines come from calls without a service, the last
    // two from calls with a service but a missing or nil callback. Both causes share one message.
    EXPECT_EQ(messages_of(host), (std::vector<std::string>{
                                     "error passwordHash service or callback is unavailable",
                                     "error passwordVerify service or callback is unavailable",
                                     "error passwordHash service or callback is unavailable",
                                     "error passwordVerify service or callback is unavailable",
                                 }));
    EXPECT_TRUE(runtime->pending_password_callbacks.empty());
}

// A callback of a wrong type raises a Lua error, while a missing or nil one returns false and
// logs. pcall catches the error and select(2, ...) picks its message; nothing is logged or left
// pending.
TEST_F(PasswordRefusalTest, ACallbackOfAnotherTypeIsAnArgumentError) {
    use_service();
    EXPECT_EQ(eval("select(2, pcall(passwordHash, 'pw', 5))"),
              "bad argument #2 to '?' (function expected, got number)");
    EXPECT_EQ(eval("select(2, pcall(passwordVerify, 'pw', 'h', 'f'))"),
              "bad argument #3 to '?' (function expected, got string)");
    EXPECT_TRUE(host.log.empty());
    EXPECT_TRUE(runtime->pending_password_callbacks.empty());
}

TEST_F(PasswordRefusalTest, ServiceRefusalsAreLoggedAsWarnings) {
    use_service();
    EXPECT_EQ(eval("passwordHash('', function() end)"), "false");
    // One byte above the limit of 256.
    EXPECT_EQ(eval("passwordHash(string.rep('x', 257), function() end)"), "false");
    // Refused at once because the text names argon2i. "$argon2id$damaged" in the script above gets
    // past this check and fails later, in its job.
    EXPECT_EQ(eval("passwordVerify('pw', '$argon2i$v=19$m=8192,t=1,p=1$c2FsdA$dGFn', function() end)"), "false");
    EXPECT_EQ(messages_of(host), (std::vector<std::string>{
                                     "warning passwordHash rejected: password must contain 1-256 bytes",
                                     "warning passwordHash rejected: password must contain 1-256 bytes",
                                     "warning passwordVerify rejected: encoded password hash is invalid",
                                 }));
    // The service goes on running, but a request under a released owner id is refused with the
    // same words as one to a stopped service.
    service.release_owner(runtime->password_owner);
    EXPECT_EQ(eval("passwordHash('pw', function() end)"), "false");
    EXPECT_EQ(last_log().message, "passwordHash rejected: password service is unavailable");
    EXPECT_TRUE(runtime->pending_password_callbacks.empty());
}

TEST_F(PasswordRefusalTest, AcceptedRequestsWaitUnderTheirIds) {
    use_service();
    // The number 12345 is taken as a password, and a table with a __call metamethod is taken as a
    // callback.
    ASSERT_TRUE(run("first = passwordHash('pw', function() end) "
                    "second = passwordHash(12345, setmetatable({}, {__call = function() end}))"));
    lua_getglobal(L(), "first");
    lua_getglobal(L(), "second");
    ASSERT_EQ(lua_type(L(), -2), LUA_TNUMBER);
    ASSERT_EQ(lua_type(L(), -1), LUA_TNUMBER);
    // "first" was pushed before "second", so it lies at -2. The returned numbers are the keys of
    // the pending map.
    const auto first = static_cast<std::uint64_t>(lua_tonumber(L(), -2));
    const auto second = static_cast<std::uint64_t>(lua_tonumber(L(), -1));
    lua_pop(L(), 2);
    EXPECT_NE(first, second);
    // No tick has run, so both entries are still there even if the worker has already finished.
    // The second keeps the table itself as its callback.
    ASSERT_EQ(runtime->pending_password_callbacks.size(), 2u);
    EXPECT_EQ(runtime->pending_password_callbacks.at(first).kind, 0);
    EXPECT_EQ(runtime->pending_password_callbacks.at(second).callback.type(), LUA_TTABLE);
    EXPECT_TRUE(host.log.empty());
}

}  // namespace
}  // namespace QELMP::Server::Testing
