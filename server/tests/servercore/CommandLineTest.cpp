#include "core/config/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace QELMP::Server;

std::optional<std::string> find(std::vector<const char*> argv, const char* name) {
    return find_option(static_cast<int>(argv.size()), argv.data(), name);
}

TEST(CommandLine, OptionIsNameThenValueAndTheLastArgumentIsNeverAName) {
    EXPECT_EQ(find({"server", "--config", "a.cfg"}, "--config"), "a.cfg");
    EXPECT_EQ(find({"server", "--config"}, "--config"), std::nullopt);
    EXPECT_EQ(find({"server", "--config", "a.cfg", "--config", "b.cfg"}, "--config"), "a.cfg");  // first wins
    EXPECT_EQ(find({"server", "--Config", "a.cfg"}, "--config"), std::nullopt);                  // case-sensitive
    EXPECT_EQ(find({"server", "--config=a.cfg"}, "--config"), std::nullopt);                     // no joined form
    // Values are not skipped: a value equal to an option's name is found as that option too.
    EXPECT_EQ(find({"server", "--port", "--run-ms", "5"}, "--port"), "--run-ms");
    EXPECT_EQ(find({"server", "--port", "--run-ms", "5"}, "--run-ms"), "5");
}

TEST(CommandLine, NumbersReadLikeStrtol) {
    const std::vector<std::pair<std::string, long long>> cases = {
        {"42", 42}, {"  42", 42}, {"+7", 7}, {"-3", -3}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"0x10", 0}};
    for (const auto& [text, value] : cases) EXPECT_EQ(read_decimal(text), value) << text;
}

TEST(CommandLine, OverridesKeepTheirWidths) {
    std::vector<const char*> argv = {"server",   "--port",     "70000", "--http-port", "4294967297",
                                     "--run-ms", "-1",         "--max-players", "-2", "--sync-distance", "5000000000"};
    const CommandLineOverrides o = read_command_line_overrides(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(o.gamePort, 70000);  // printed as given; binds its low 16 bits
    EXPECT_EQ(o.httpPort, 1);      // low 32 bits
    EXPECT_EQ(o.runMs, -1);
    EXPECT_EQ(o.maxPlayers, -2);
    EXPECT_EQ(o.syncDistance, 5000000000LL);
    const CommandLineOverrides none = read_command_line_overrides(1, argv.data());
    EXPECT_FALSE(none.gamePort || none.httpPort || none.maxPlayers || none.syncDistance);
    EXPECT_EQ(none.runMs, 0);
}

TEST(CommandLine, SyncDistanceIsClampedWithASignedComparison) {
    EXPECT_EQ(clamp_sync_distance(100), 500.0);
    EXPECT_EQ(clamp_sync_distance(-1), 500.0);
    EXPECT_EQ(clamp_sync_distance(500), 500.0);
    EXPECT_EQ(clamp_sync_distance(15000), 15000.0);
    EXPECT_EQ(clamp_sync_distance(200000), 200000.0);
    EXPECT_EQ(clamp_sync_distance(999999), 200000.0);
}

}  // namespace
