// The password service on its own: Argon2id hashes and checks on the worker threads, the
// refusals in their order, owners and their results, and stop and restart.
#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/passwords/PasswordService.h"

namespace QELMP::Server::Testing {
namespace {

// The cheapest settings the configuration accepts, so each hash takes milliseconds.
SecurityConfig fast_config() {
    SecurityConfig config;
    config.passwordWorkerThreads = 2;
    config.passwordMemoryKiB = 8192;
    config.passwordIterations = 1;
    config.passwordParallelism = 1;
    return config;
}

// Waits (bounded) until the owner has `count` results and returns them.
std::vector<PasswordResult> wait_for_results(PasswordService& service, std::uint64_t owner, std::size_t count) {
    std::vector<PasswordResult> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (results.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (PasswordResult& result : service.take_results(owner)) results.push_back(std::move(result));
        if (results.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return results;
}

class PasswordServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        owner = service.register_owner("accounts");
        ASSERT_NE(owner, 0u);
    }

    std::optional<std::uint64_t> hash(std::string password) {
        error.clear();
        return service.hash(owner, std::move(password), error);
    }
    std::optional<std::uint64_t> verify(std::string password, std::string encoded) {
        error.clear();
        return service.verify(owner, std::move(password), std::move(encoded), error);
    }
    // The encoded hash of the password, through a finished job.
    std::string hashed(const std::string& password) {
        const auto id = hash(password);
        EXPECT_TRUE(id) << error;
        const auto results = wait_for_results(service, owner, 1);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? std::string() : results[0].value;
    }

    PasswordService service{fast_config()};
    std::uint64_t owner = 0;
    std::string error;
};

TEST_F(PasswordServiceTest, HashesVerifyAndCarryTheirSettings) {
    const std::string password(256, 'p');
    const std::string first = hashed(password);
    const std::string second = hashed(password);
    EXPECT_EQ(first.rfind("$argon2id$v=19$m=8192,t=1,p=1$", 0), 0u) << first;
    EXPECT_NE(first, second);  // a fresh salt each time

    const auto right = verify(password, first);
    const auto also_right = verify(password, second);
    const auto wrong = verify(std::string(255, 'p'), first);
    ASSERT_TRUE(right && also_right && wrong) << error;
    EXPECT_LT(*right, *also_right);
    auto results = wait_for_results(service, owner, 3);
    ASSERT_EQ(results.size(), 3u);
    std::sort(results.begin(), results.end(),
              [](const PasswordResult& a, const PasswordResult& b) { return a.requestId < b.requestId; });
    EXPECT_EQ(results[0].requestId, *right);
    EXPECT_TRUE(results[0].success && results[0].match);
    EXPECT_TRUE(results[1].success && results[1].match);
    EXPECT_TRUE(results[2].success);
    EXPECT_FALSE(results[2].match);
    EXPECT_EQ(results[2].error, "");
    for (const PasswordResult& result : results) EXPECT_EQ(result.value, "");
}

TEST_F(PasswordServiceTest, ADamagedHashFailsWithTheLibraryMessage) {
    std::string encoded = hashed("secret");
    // Cut the tag down to nothing useful: the prefix stays right.
    encoded.resize(encoded.rfind('$') + 1);
    encoded += "!!!!";
    ASSERT_TRUE(verify("secret", encoded)) << error;
    const auto results = wait_for_results(service, owner, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success);
    EXPECT_FALSE(results[0].match);
    EXPECT_EQ(results[0].error, argon2_error_message(ARGON2_OUTPUT_TOO_SHORT));
}

TEST_F(PasswordServiceTest, MalformedRequestsAreRefusedAndTheirPasswordsWiped) {
    struct Case {
        std::string password;
        std::optional<std::string> encoded;  // none: a hash request
        const char* error;
    };
    const std::string valid = "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHQ$dGFn";
    const std::vector<Case> cases = {
        {"", std::nullopt, "password must contain 1-256 bytes"},
        {std::string(257, 'x'), std::nullopt, "password must contain 1-256 bytes"},
        {"", valid, "password must contain 1-256 bytes"},
        {"pw", "$argon2i$v=19$m=8192,t=1,p=1$c2FsdHNhbHQ$dGFnZ3Rh", "encoded password hash is invalid"},
        {"pw", "$argon2d$v=19$m=8192,t=1,p=1$c2FsdHNhbHQ$dGFnZ3Rh", "encoded password hash is invalid"},
        {"pw", "$argon2id", "encoded password hash is invalid"},
        {"pw", "$argon2id$" + std::string(503, 'x'), "encoded password hash is invalid"},
        {"pw", "", "encoded password hash is invalid"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.error);
        std::string password = entry.password;
        std::string refused;
        const auto id = entry.encoded ? service.verify(owner, std::move(password), std::string(*entry.encoded), refused)
                                      : service.hash(owner, std::move(password), refused);
        EXPECT_FALSE(id);
        EXPECT_EQ(refused, entry.error);
        EXPECT_TRUE(password.empty());
    }
    // Bounds that pass: 10 and 512 bytes of encoded hash reach a worker.
    EXPECT_TRUE(verify("pw", "$argon2id$"));
    EXPECT_TRUE(verify("pw", "$argon2id$" + std::string(502, 'x')));
    EXPECT_EQ(wait_for_results(service, owner, 2).size(), 2u);
}

TEST(PasswordWipeTest, EveryByteOfTheBufferIsZeroed) {
    // Short texts live inside the string object, longer ones on the heap; both keep what an
    // earlier, longer content left beyond the end.
    for (std::size_t length : {5u, 15u, 16u, 300u}) {
        std::string text(length <= 15 ? 15 : 400, 's');
        text.resize(length);
        const char* data = text.data();
        const std::size_t capacity = text.capacity();
        wipe_password_text(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.data(), data);
        EXPECT_TRUE(std::all_of(data, data + capacity, [](char c) { return c == '\0'; })) << length;
    }
}

TEST(PasswordServiceLimitsTest, QueueCapacityIsCheckedBeforeTheOwnersLimit) {
    SecurityConfig config = fast_config();
    config.passwordWorkerThreads = 1;
    config.passwordQueueCapacity = 8;
    config.passwordPendingPerResource = 4;
    // Slow jobs, so the queue is still full when the next requests come.
    config.passwordMemoryKiB = 65536;
    config.passwordIterations = 4;
    PasswordService service(config);
    ASSERT_TRUE(service.start());
    const std::uint64_t first = service.register_owner("first");
    const std::uint64_t second = service.register_owner("second");
    const std::uint64_t third = service.register_owner("third");
    std::string error;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(service.hash(first, "pw", error)) << error;
    EXPECT_FALSE(service.hash(first, "pw", error));
    EXPECT_EQ(error, "resource password request limit reached");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(service.hash(second, "pw", error)) << error;
    // Full: running jobs count as well as waiting ones, and the capacity speaks first.
    EXPECT_FALSE(service.hash(third, "pw", error));
    EXPECT_EQ(error, "password service queue is full");
    EXPECT_FALSE(service.hash(first, "pw", error));
    EXPECT_EQ(error, "password service queue is full");
    // Stopping drops the queued jobs; only the running one is waited for.
    const auto started = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(service.hash(first, "pw", error));
    EXPECT_EQ(error, "password service is unavailable");
}

TEST(PasswordServiceOwnersTest, OwnersAndTheirResults) {
    PasswordService service(fast_config());
    std::string error;
    // Not running: no owners, no jobs.
    EXPECT_EQ(service.register_owner("early"), 0u);
    EXPECT_FALSE(service.hash(0, "pw", error));
    EXPECT_EQ(error, "password service is unavailable");
    service.stop();  // a stop before any start does nothing

    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.start());
    const std::uint64_t kept = service.register_owner("kept");
    const std::uint64_t released = service.register_owner("released");
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(released, 2u);
    EXPECT_FALSE(service.hash(99, "pw", error));
    EXPECT_EQ(error, "password service is unavailable");

    const auto first = service.hash(kept, "pw", error);
    const auto dropped = service.hash(released, "pw", error);
    ASSERT_TRUE(first && dropped);
    EXPECT_EQ(*dropped, *first + 1);  // one counter for all owners
    service.release_owner(released);
    EXPECT_FALSE(service.hash(released, "pw", error));
    EXPECT_EQ(error, "password service is unavailable");
    const auto results = wait_for_results(service, kept, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].requestId, *first);
    EXPECT_TRUE(results[0].success);
    EXPECT_TRUE(service.take_results(released).empty());
    EXPECT_TRUE(service.take_results(kept).empty());  // taken once only

    // A restart works; ids go on counting, old owners are gone.
    service.stop();
    EXPECT_EQ(service.register_owner("late"), 0u);
    ASSERT_TRUE(service.start());
    EXPECT_FALSE(service.hash(kept, "pw", error));
    const std::uint64_t again = service.register_owner("again");
    EXPECT_EQ(again, 3u);
    const auto next = service.hash(again, "pw", error);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *dropped + 1);
}

}  // namespace
}  // namespace QELMP::Server::Testing
