// "--help" and "--version" answer and exit 0 before anything starts; an option's value is never
// taken for them, and other unknown arguments stay ignored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "servercore/ServerTestFiles.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using QELMP::TestSupport::ServerFolder;

// The configuration is valid and names its ports, so a server that failed to stop at --help would
// really start. The missing "listening" text and key file show that it did not.
TEST(InformationOptions, HelpListsEveryOptionAndStartsNothing) {
    ServerFolder folder;
    folder.write_config();
    const auto run = folder.run({"--config", folder.config_path(), "--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the usage line.
    EXPECT_EQ(run.out.rfind("Usage: qelmp-server ", 0), 0u) << run.out;
    for (const char* option : {"--config FILE", "--port N", "--http-port N", "--max-players N", "--sync-distance N",
                               "--run-ms MS", "--help", "--version", "SIGTERM", "Exit codes: 0 orderly shutdown"})
        EXPECT_THAT(run.out, HasSubstr(option));
    EXPECT_THAT(run.out, Not(HasSubstr("listening")));
    EXPECT_FALSE(std::filesystem::exists(folder.dir() / "server-listing.key"));
    // Every start-up step of code 8 is named, the metrics endpoint among them.
    EXPECT_THAT(run.out, HasSubstr("8 remote console, metrics endpoint or\nresource start events; 9 a scheduled "
                                   "restart (start the server again).\n"));
}

TEST(InformationOptions, VersionNamesTheServerAndProtocolVersions) {
    ServerFolder folder;
    // --help is not the only option that wins over others: --port is given here too, and the exact
    // output shows that nothing besides the version line is printed.
    const auto run = folder.run({"--port", "7000", "--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "qelmp-server 0.1.9 (game protocol 42)\n");
}

TEST(InformationOptions, AnOptionsValueIsNotAHelpRequestAndUnknownArgumentsAreIgnored) {
    ServerFolder folder;
    folder.write_config();
    // The word after --config is its value, so the server tries to open a file called --help and
    // ends with code 1 instead of printing the usage text.
    const auto asValue = folder.run({"--config", "--help"});
    EXPECT_EQ(asValue.exitCode, 1);
    EXPECT_THAT(asValue.err, HasSubstr("Server configuration failed: Cannot open server config: "));

    // Neither --verbose nor -h is a known option. The server therefore starts in full, and the
    // quit line passed to the run brings it to an orderly end with code 0.
    const auto unknown = folder.run({"--verbose", "--config", folder.config_path(), "-h"}, 60s, "quit\n");
    EXPECT_EQ(unknown.exitCode, 0) << unknown.err;
    EXPECT_THAT(unknown.out, HasSubstr("Server shutdown complete"));
}

}  // namespace
