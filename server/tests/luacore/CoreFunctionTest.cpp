// The resource identity functions, getEventClient, getTickCount and the mount functions.
#include "CoreApiTestSupport.h"

#include <cmath>
#include <string>

#include "core/foundation/SteadyClock.h"

namespace QELMP::Server::Testing {
namespace {

class CoreFunctionTest : public CoreApiTest {};

// getThisResource gives back whatever the global resource holds at the time of the call, so a
// script that replaces the global changes the answer.
TEST_F(CoreFunctionTest, ResourceIdentity) {
    EXPECT_EQ(eval("getResourceName()"), "coreres");
    EXPECT_EQ(eval("getResourceName(123)"), "coreres");
    EXPECT_EQ(eval("getThisResource() == resource"), "true");
    EXPECT_EQ(eval("getThisResource().name"), "coreres");
    EXPECT_EQ(eval("getThisResource().type"), "resource");
    ASSERT_TRUE(run("resource = 5"));
    EXPECT_EQ(eval("getThisResource()"), "5");
    ASSERT_TRUE(run("resource = nil"));
    // Counting the results tells one nil value from no value at all; eval would render both as
    // "nil".
    EXPECT_EQ(eval("select('#', getThisResource())"), "1");
    EXPECT_EQ(eval("getThisResource()"), "nil");
}

TEST_F(CoreFunctionTest, EventClientIsNilOutsideAClientEvent) {
    EXPECT_EQ(eval("getEventClient()"), "nil");
    // The answer follows the host's current value on each call, and the largest 32-bit id comes
    // through in full.
    host.event_client = 42;
    EXPECT_EQ(eval("getEventClient()"), "42");
    host.event_client = 4294967295u;
    EXPECT_EQ(eval("getEventClient()"), "4294967295");
}

TEST_F(CoreFunctionTest, TickCountIsTheMonotonicClockInWholeMilliseconds) {
    // Reading the same clock before and after the script brackets both ticks, so before <= first
    // <= second <= after holds however slowly the test runs. Equal values are allowed, since both
    // calls can fall within one millisecond.
    const std::uint64_t before = steady_now_ms();
    ASSERT_TRUE(run("first = getTickCount() second = getTickCount()"));
    const std::uint64_t after = steady_now_ms();
    lua_getglobal(L(), "first");
    lua_getglobal(L(), "second");
    // The second global was pushed last, so it is at -1 and the first at -2.
    const double first = lua_tonumber(L(), -2);
    const double second = lua_tonumber(L(), -1);
    lua_pop(L(), 2);
    EXPECT_EQ(first, std::floor(first));
    EXPECT_GE(first, static_cast<double>(before));
    EXPECT_LE(second, static_cast<double>(after));
    EXPECT_LE(first, second);
}

// Both functions turn into one client event for the player, told apart by their single argument,
// "spawn" or "clear". The id may be a numeric string and is rounded, so '7' and 7.4 both name
// player 7.
TEST_F(CoreFunctionTest, MountRequestsGoToTheNamedPlayer) {
    EXPECT_EQ(eval("createPlayerMount('7')"), "true");
    EXPECT_EQ(eval("destroyPlayerMount(7.4)"), "true");
    EXPECT_EQ(eval("createPlayerMount(4294967295)"), "true");
    // The size is asserted before the entries are indexed, so a missing event ends the test here.
    ASSERT_EQ(host.client_events.size(), 3u);
    EXPECT_EQ(host.client_events[0].resource, "coreres");
    EXPECT_EQ(host.client_events[0].player, 7u);
    EXPECT_EQ(host.client_events[0].name, "qel:mountSpawnTrial:v2");
    ASSERT_EQ(host.client_events[0].arguments.size(), 1u);
    EXPECT_EQ(host.client_events[0].arguments[0].as_string(), "spawn");
    EXPECT_EQ(host.client_events[1].player, 7u);
    ASSERT_EQ(host.client_events[1].arguments.size(), 1u);
    EXPECT_EQ(host.client_events[1].arguments[0].as_string(), "clear");
    EXPECT_EQ(host.client_events[2].player, 4294967295u);

    // The operation's answer is the result.
    host.client_event_result = false;
    // The request still goes out, as the fourth event shows; false reports the host's refusal, not
    // a rejected argument.
    EXPECT_EQ(eval("destroyPlayerMount(3)"), "false");
    EXPECT_EQ(host.client_events.size(), 4u);
}

// 0.4 is refused because it rounds to 0, which is no player's id. The empty entry calls the
// functions with no argument at all.
TEST_F(CoreFunctionTest, MountRequestsWithoutAPlayerSendNothing) {
    // 2^32 + 1 is not player 1, and no non-finite value becomes an id.
    for (const char* argument : {"", "nil", "0", "0.4", "'x'", "{}", "true", "-3", "4294967296", "4294967297", "0/0",
                                 "1/0", "-1/0", "1e300"}) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(eval(std::string("createPlayerMount(") + argument + ")"), "false");
        EXPECT_EQ(eval(std::string("destroyPlayerMount(") + argument + ")"), "false");
    }
    // Checked once after the loop, so it covers both functions and every argument in the list.
    EXPECT_TRUE(host.client_events.empty());
}

}  // namespace
}  // namespace QELMP::Server::Testing
