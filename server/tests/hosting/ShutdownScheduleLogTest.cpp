// The lines the schedule printed, kept for the web admin's page: in order, the oldest dropped
// once there are more than it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/schedule/ShutdownSchedule.h"

namespace QELMP::Server {
namespace {

TEST(ShutdownScheduleLog, KeepsTheLastLinesItPrintedInOrder) {
    ShutdownSchedule schedule(ShutdownScheduleSettings{}, ShutdownScheduleHooks{}, 0);
    EXPECT_TRUE(schedule.recent_lines().empty());
    schedule.schedule(true, 5, "first", 0);
    ASSERT_TRUE(schedule.cancel(0).has_value());
    EXPECT_EQ(schedule.recent_lines(),
              (std::vector<std::string>{"[schedule] restart in 300 s: first", "[schedule] restart cancelled"}));

    for (std::uint64_t minutes = 1; minutes <= kScheduleLogLines + 5; ++minutes) {
        schedule.schedule(false, minutes, "", 0);
    }
    const std::vector<std::string> lines = schedule.recent_lines();
    ASSERT_EQ(lines.size(), kScheduleLogLines);
    EXPECT_EQ(lines.front(), "[schedule] shutdown in " + std::to_string(6 * 60) + " s");
    EXPECT_EQ(lines.back(), "[schedule] shutdown in " + std::to_string((kScheduleLogLines + 5) * 60) + " s");
}

}  // namespace
}  // namespace QELMP::Server
