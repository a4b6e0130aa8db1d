/*
 * Runs ban, unban and banlist as text commands through the executor fixture and checks three
 * things: the answer, the entry in the ban list and the sessions that were told to leave. A ban
 * may name a joined player or a serial, and the words after it are read as minutes and reason. The
 * failure cases fix the order of the work: a ban is saved first, and only then are sessions
 * disconnected.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ExecutorFixture.h"
#include "core/foundation/Clock.h"

namespace QELMP::Server::Testing {
namespace {

// Covers both ways to name a target: a joined player in another letter case, and the upper-case
// serial of a device that has not joined.
TEST_F(ExecutorTest, BanStoresTheEntryAndBanlistShowsIt) {
    join(7, "Alice", serial_of(0xa11ce));
    const std::uint64_t before = unix_time_ms();
    ASSERT_TRUE(run("ban alice 10 griefing", "rcon:127.0.0.1").ok);
    ASSERT_TRUE(run("ban " + upper(serial_of(5)) + " 10m griefing").ok);
    const std::uint64_t after = unix_time_ms();

    // Looked up at the later of the two clock readings. The creation time comes from the real
    // clock, so it can only be pinned between them.
    const auto timed = bans_.find_active(serial_of(0xa11ce), after);
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ(timed->playerName, "Alice");
    EXPECT_EQ(timed->reason, "griefing");
    EXPECT_EQ(timed->issuer, "rcon:127.0.0.1");
    EXPECT_GE(timed->createdUnixMs, before);
    EXPECT_LE(timed->createdUnixMs, after);
    EXPECT_EQ(timed->expiresUnixMs, timed->createdUnixMs + 10 * 60000);

    // A second argument that is not all digits starts the reason; no minutes means permanent.
    const auto permanent = bans_.find_active(serial_of(5), after);
    ASSERT_TRUE(permanent.has_value());
    // Nobody with this serial has joined, so there is no name to store, and banlist prints
    // <unknown> instead.
    EXPECT_EQ(permanent->playerName, "");
    EXPECT_EQ(permanent->reason, "10m griefing");
    EXPECT_EQ(permanent->issuer, "console");
    EXPECT_EQ(permanent->expiresUnixMs, 0u);

    const AdminCommandResult list = run("banlist");
    EXPECT_TRUE(list.ok);
    EXPECT_EQ(list.output, "Active bans (2):\n  " + serial_of(0xa11ce) +
                               "  Alice  expires=" + std::to_string(timed->expiresUnixMs) + "  reason=griefing\n  " +
                               serial_of(5) + "  <unknown>  expires=never  reason=10m griefing");
    // The ban file holds the list too.
    BanList reloaded(bans_.file_path());
    // A second list reads the same file, which shows that the entries do not live in memory alone.
    std::string error;
    ASSERT_TRUE(reloaded.load_ban_file(error)) << error;
    EXPECT_EQ(reloaded.list_active(after).size(), 2u);
}

TEST_F(ExecutorTest, MinutesThatOverflowBecomePartOfThePermanentBansReason) {
    // The number is 2 to the power of 64, one more than 64 bits can hold. It is all digits but no
    // usable count of minutes, so the whole rest becomes the reason. The -5 below ends the same
    // way because of its sign.
    const AdminCommandResult result = run("ban " + serial_of(5) + " 18446744073709551616 +5");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "Serial " + serial_of(5) + " banned permanently.");
    EXPECT_EQ(bans_.find_active(serial_of(5), unix_time_ms())->reason, "18446744073709551616 +5");
    EXPECT_EQ(run("ban " + serial_of(6) + " -5").output, "Serial " + serial_of(6) + " banned permanently.");
    EXPECT_EQ(bans_.find_active(serial_of(6), unix_time_ms())->reason, "-5");
}

// A device that joined twice must leave with every session once its serial is banned.
TEST_F(ExecutorTest, BanDisconnectsEveryJoinedSessionOfTheSerial) {
    // Sessions 7 and 8 share the banned serial. Session 9 has it too but has not finished joining,
    // and session 10 belongs to another device, so neither is expected among the disconnections.
    join(7, "Alice", serial_of(0xa11ce));
    join(8, "AliceAgain", serial_of(0xa11ce));
    join(9, "Pending", serial_of(0xa11ce), false);
    join(10, "Bob", serial_of(0xb0b));
    ASSERT_TRUE(run("ban AliceAgain 5 alt account").ok);
    EXPECT_EQ(disconnections_,
              (std::vector<Disconnection>{{7, 3, "Banned: alt account"}, {8, 3, "Banned: alt account"}}));
    // The entry takes the name used in the command, not that of the first session with the serial.
    EXPECT_EQ(bans_.find_active(serial_of(0xa11ce), unix_time_ms())->playerName, "AliceAgain");
}

TEST_F(ExecutorTest, BanSavedButNotDisconnectedStillAnswersBanned) {
    join(7, "Alice", serial_of(0xa11ce));
    // The fixture now refuses disconnections. The ban is already stored by then, so the command
    // still reports success.
    disconnectAccepts_ = false;
    const AdminCommandResult result = run("ban Alice");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "Serial " + serial_of(0xa11ce) + " banned permanently.");
}

TEST_F(ExecutorTest, BanThatCannotBeSavedFailsAndDisconnectsNobody) {
    join(7, "Alice", serial_of(0xa11ce));
    // A directory at that path makes opening a file for writing there fail.
    std::filesystem::create_directory(bans_.file_path() + ".tmp");  // the temporary file cannot be opened
    const AdminCommandResult result = run("ban Alice");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.output, "Ban was not saved: cannot create temporary ban file");
    // A failed save must leave no trace: the sessions stay, and the ban is not active in memory
    // either.
    EXPECT_TRUE(disconnections_.empty());
    EXPECT_FALSE(bans_.find_active(serial_of(0xa11ce), unix_time_ms()).has_value());
}

TEST_F(ExecutorTest, UnbanTakesAnyLetterCaseAndRemovesTheBan) {
    ASSERT_TRUE(run("ban " + serial_of(0xabc)).ok);
    EXPECT_EQ(run("unban " + upper(serial_of(0xabc))).output, "Serial unbanned.");
    EXPECT_FALSE(bans_.find_active(serial_of(0xabc), unix_time_ms()).has_value());
    // An empty list still prints its heading, with no line break after it.
    EXPECT_EQ(run("banlist").output, "Active bans (0):");
}

}  // namespace
}  // namespace QELMP::Server::Testing
