/*
 * Checks the path of a command line from raw arguments to usable values: finding an option,
 * reading its number, collecting the overrides and reporting what would be ignored. Text and
 * parsed number travel together, so a bad number is still known as it was typed. The last cases
 * cover the name matching behind the "did you mean" hints and the limits put on the sync distance.
 */
#include "core/config/CommandLine.h"
#include "core/config/NearestName.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace QELMP::Server;

// Lets a case be written as a plain list. Unlike a real argv the vector has no closing null
// pointer, so the count passed on is the bound of the search.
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

// A number is taken as written or not at all: nothing is read past a typo, and nothing is
// narrowed before its range is checked.
TEST(CommandLine, NumbersAreTakenAsWritten) {
    // The pairs sit on the edges of the rule. 9223372036854775807 is the largest 64-bit value and
    // is taken; one more gives no value instead of the nearest one that fits. "0064" is decimal
    // 64, not octal 52, and leading spaces are refused although strtoll would skip them.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42", 42},
        {"+7", 7},
        {"-3", -3},
        {"0064", 64},
        {"4294967297", 4294967297LL},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"12abc", std::nullopt},
        {"7000x", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"  42", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_command_line_integer(text), value) << text;
}

TEST(CommandLine, OverridesKeepTheTextAsGivenAndTheWholeValue) {
    std::vector<const char*> argv = {"server", "--port",        "70000", "--http-port",     "4294967297", "--run-ms",
                                     "-1",     "--max-players", "abc",   "--sync-distance", "5000000000"};
    const CommandLineOverrides o = read_command_line_overrides(static_cast<int>(argv.size()), argv.data());
    // Above the 65535 a port can hold, yet kept whole: cut to 16 bits it would become 4464 and
    // pass for a valid port. Reading only records the number, so its range has to be checked
    // afterwards.
    EXPECT_EQ(o.gamePort->value, 70000);
    EXPECT_EQ(o.httpPort->value, 4294967297LL);  // not narrowed to 1
    EXPECT_EQ(o.runMs->value, -1);
    EXPECT_EQ(o.maxPlayers->text, "abc");
    // There are two levels of absence: maxPlayers is set because the option was given, while its
    // value is empty because "abc" is no number.
    EXPECT_EQ(o.maxPlayers->value, std::nullopt);
    EXPECT_EQ(o.syncDistance->value, 5000000000LL);
    // With a count of 1 only the program name is seen, though the array still holds the options,
    // so no override is set.
    const CommandLineOverrides none = read_command_line_overrides(1, argv.data());
    EXPECT_FALSE(none.gamePort || none.httpPort || none.maxPlayers || none.syncDistance || none.runMs);
}

// What start-up passes over in silence, named with what was probably meant.
TEST(CommandLine, UnknownArgumentsAreNamedWithTheOptionMeant) {
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> lines;
    };
    // --check-config takes no value, so the --port after it is still an option. A misspelt option
    // does not claim the argument behind it, which is why "--max-player 8" gives two lines, the
    // second for the 8.
    const std::vector<Case> cases = {
        {{"server", "--config", "a.cfg", "--check-config", "--port", "7000"}, {}},
        // A value is never taken for an argument of its own, whatever it looks like.
        {{"server", "--config", "-h", "--check-config"}, {}},
        {{"server", "--port=7000"},
         {"command line: unknown argument \"--port=7000\" is ignored; did you mean --port 7000?"}},
        {{"server", "-h"}, {"command line: unknown argument \"-h\" is ignored; did you mean --help?"}},
        {{"server", "--max-player", "8"},
         {"command line: unknown argument \"--max-player\" is ignored; did you mean --max-players?",
          "command line: unknown argument \"8\" is ignored"}},
        {{"server", "start"}, {"command line: unknown argument \"start\" is ignored"}},
        {{"server", "--check-config", "--port"},
         {"command line: --port is the last argument and has no value; it is ignored"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unknown_command_line_arguments(static_cast<int>(c.argv.size()), c.argv.data()), c.lines)
            << c.argv.back();
    }
    // Here --check-config is the value of --config, a file name, and so asks for no check.
    std::vector<const char*> asValue = {"server", "--config", "--check-config"};
    EXPECT_FALSE(wants_config_check(static_cast<int>(asValue.size()), asValue.data()));
    std::vector<const char*> asOption = {"server", "--check-config", "--config", "a.cfg"};
    EXPECT_TRUE(wants_config_check(static_cast<int>(asOption.size()), asOption.data()));
}

TEST(CommandLine, TheNearestNameIsOfferedOnlyWhenItIsNear) {
    // Letter case does not count towards the distance: SERVER.MAXPLAYRES is one swap away from
    // server.maxPlayers. A name too far from all of these gets no offer, as listing.tags shows.
    const std::vector<std::string> names = {"server.maxPlayers", "server.port", "http.port", "world.weather"};
    EXPECT_EQ(nearest_name("server.maxPlayer", names), "server.maxPlayers");
    EXPECT_EQ(nearest_name("SERVER.MAXPLAYRES", names), "server.maxPlayers");  // a swap is one edit
    EXPECT_EQ(nearest_name("sever.port", names), "server.port");
    EXPECT_EQ(nearest_name("world.wether", names), "world.weather");
    EXPECT_EQ(nearest_name("listing.tags", names), std::nullopt);
    EXPECT_EQ(nearest_name("server.port", names), std::nullopt);  // known: nothing to offer
    // Swapping neighbours costs 1, where plain insert, delete and replace steps would need 2.
    EXPECT_EQ(name_distance("abc", "acb"), 1u);
    EXPECT_EQ(name_distance("", "abc"), 3u);
}

TEST(CommandLine, SyncDistanceIsClampedWithASignedComparison) {
    EXPECT_EQ(clamp_sync_distance(100), 500.0);
    // The range is 500 to 200000. Compared as unsigned, -1 would be a huge number and end at
    // 200000 instead of 500.
    EXPECT_EQ(clamp_sync_distance(-1), 500.0);
    EXPECT_EQ(clamp_sync_distance(500), 500.0);
    EXPECT_EQ(clamp_sync_distance(15000), 15000.0);
    EXPECT_EQ(clamp_sync_distance(200000), 200000.0);
    EXPECT_EQ(clamp_sync_distance(999999), 200000.0);
}

}  // namespace
