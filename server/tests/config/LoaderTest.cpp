// Loading serverconf.cfg: each table pairs a file text with a field of the loaded record, or
// with the exact message that loading fails with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/ConfigFiles.h"
#include "core/config/ServerConfigLoader.h"

using namespace QELMP::Server;
using QELMP::Server::Testing::load_text;
using QELMP::Server::Testing::TempFolder;

namespace {

using Field = std::function<std::string(const ServerConfig&)>;

// A null field means the text must fail with `expected`; otherwise the field must read `expected`.
struct Case {
    // Written to a file as it stands, so line ends, stray bytes and a missing final newline all
    // reach the loader.
    std::string text;
    std::string expected;
    // Null by default, so a row with only two values is a failure case.
    Field field = nullptr;
};

// Loads each text in a temporary folder of its own, so no row sees another's files. The checks are
// not fatal: a wrong row is reported with its text and the remaining rows still run.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto result = load_text(c.text);
        if (!c.field) {
            EXPECT_EQ(result.error, c.expected) << "file:\n" << c.text;
            // An expected failure must also leave no record behind.
            EXPECT_FALSE(result.config.has_value()) << "file:\n" << c.text;
        } else if (!result.config) {
            // Reports the loader's message and skips the field, because there is no record to read
            // it from.
            ADD_FAILURE() << "unexpected failure '" << result.error << "' for file:\n" << c.text;
        } else {
            EXPECT_EQ(c.field(*result.config), c.expected) << "file:\n" << c.text;
        }
    }
}

// Settings of every type are turned into text, so that one table can hold them side by side.
// Expected floats must go through `flt` too, since it prints six decimals.
std::string num(std::uint64_t value) { return std::to_string(value); }
std::string flt(float value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "1" : "0"; }
// The bar shows where items end, so "one|two words" is clearly two items and not three.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : "|") + item;
    return out;
}

const Field kMaxPlayers = [](const ServerConfig& c) { return num(c.maxPlayers); };
const Field kName = [](const ServerConfig& c) { return c.name; };
// Shows the password and the listing's flag together, because the flag is derived from the
// password and the two must agree.
const Field kPassword = [](const ServerConfig& c) { return c.password + "/" + flag(c.listing.passworded); };

}  // namespace

// Checks the record before any file is read. A changed default has to be changed here as well as
// in the repository's configuration file, which is compared further down.
TEST(ConfigDefaults, DefaultBuiltRecord) {
    const ServerConfig c;
    // 1024 MiB in bytes.
    EXPECT_EQ(c.lua.memoryLimitBytes, 1073741824u);
    EXPECT_EQ(c.voice.whisperRange, 500.0f);
    EXPECT_EQ(c.voice.defaultRange, 1800.0f);
    EXPECT_EQ(c.voice.shoutRange, 3500.0f);
    EXPECT_EQ(c.voice.maxRange, 10000.0f);
    // The number that the file spells `preferred`.
    EXPECT_EQ(c.database.defaultTlsMode, 1u);
    EXPECT_EQ(c.world.weather, "sunny");
    EXPECT_TRUE(c.configPath.empty());
    EXPECT_TRUE(c.listing.isPublic);
    EXPECT_EQ(c.listing.heartbeatSeconds, 20u);
    EXPECT_EQ(c.listing.masterUrl, builtin_master_url());
    EXPECT_EQ(c.autostart, (std::vector<std::string>{"chat", "velmar_rp", "player_list"}));

    // Adding to a copy must leave the original's list alone.
    ServerConfig copy = c;
    copy.autostart.push_back("extra");
    EXPECT_EQ(c.autostart.size(), 3u);
}

// A file without entries must load and not count as an error. The loaded record differs from a
// default-built one in its paths, which are filled in from the folder of the file.
TEST(ConfigDefaults, EmptyOrCommentOnlyFileGivesDefaults) {
    for (const std::string text : {"", "# comment\n; another\n\n   \t\n"}) {
        const TempFolder folder;
        // The folder is passed in, so that it still exists and its path is known for the checks
        // below.
        const auto result = load_text(text, folder);
        ASSERT_TRUE(result.config) << result.error;
        const ServerConfig& c = *result.config;
        const ServerConfig d;
        EXPECT_EQ(c.maxPlayers, d.maxPlayers);
        EXPECT_EQ(c.name, d.name);
        EXPECT_EQ(c.autostart, d.autostart);
        EXPECT_EQ(c.world.weather, "sunny");
        EXPECT_FALSE(c.listing.passworded);
        EXPECT_TRUE(c.listing.isPublic);
        EXPECT_EQ(c.listing.masterUrl, builtin_master_url());
        EXPECT_TRUE(c.security.requireDeviceIdentity);
        EXPECT_EQ(c.configPath, (folder.path() / "serverconf.cfg").string());
        EXPECT_EQ(c.directory, (folder.path() / "resources").string());
    }
}

// Keeps the configuration file in the repository in step with the built-in defaults: editing one
// of these values in only one of the two places fails here. The file must also carry no password.
TEST(ConfigDefaults, RepositoryFileLoadsWithDefaults) {
    const auto path = std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / "serverconf.cfg";
    const ServerConfig c = load_server_config(path);
    const ServerConfig d;
    EXPECT_EQ(c.name, d.name);
    EXPECT_EQ(c.port, d.port);
    EXPECT_EQ(c.maxPlayers, d.maxPlayers);
    EXPECT_EQ(c.http.port, d.http.port);
    EXPECT_EQ(c.voice.port, d.voice.port);
    EXPECT_EQ(c.rcon.bind, d.rcon.bind);
    EXPECT_EQ(c.autostart, d.autostart);
    EXPECT_EQ(c.lua.memoryLimitBytes, d.lua.memoryLimitBytes);
    EXPECT_EQ(c.database.defaultTlsMode, d.database.defaultTlsMode);
    EXPECT_EQ(c.database.sqliteMaxBytes, d.database.sqliteMaxBytes);
    EXPECT_EQ(c.database.sqliteSynchronous, d.database.sqliteSynchronous);
    EXPECT_TRUE(c.password.empty());
}

TEST(ConfigSyntax, LinesSectionsAndEntries) {
    // Reads three listing settings that the file cannot change, so the row that tries to must
    // still show the built-in address, public and 20 seconds.
    const Field unknownKeys = [](const ServerConfig& c) {
        return c.listing.masterUrl + " " + flag(c.listing.isPublic) + " " + num(c.listing.heartbeatSeconds);
    };
    run_cases({
        {"[Server]\nMaxPlayers = 64\n", "64", kMaxPlayers},
        {"[  SERVER ]\nmaxplayers=65", "65", kMaxPlayers},
        {"[server]\r\nmaxPlayers = 66\r\n", "66", kMaxPlayers},
        {"[server]\nmaxPlayers = 10\n[world]\nhour = 1\n[server]\nmaxPlayers = 20\n", "20", kMaxPlayers},
        {"[server]\nname = a=b # not a comment ;\n", "a=b # not a comment ;", kName},
        {"[server]\nname =   Inner   Space  \n", "Inner   Space", kName},
        {"[listing]\nmasterUrl = https://elsewhere.example/\nisPublic = false\nheartbeatSeconds = 5\n"
         "[nosuch]\nkey = value\n",
         std::string(builtin_master_url()) + " 1 20", unknownKeys},
        {"maxPlayers = 1\n", "Invalid config entry at line 1"},
        {"# comment\n\n[server]\n = 5\n", "Invalid config entry at line 4"},
        {"[server]\n[ ]\n", "Empty section at line 2"},
        {"[]\n", "Empty section at line 1"},
        {"[server\n", "Expected key=value at line 1"},
        {"[server]\n\n# c\nport 7777\n", "Expected key=value at line 4"},
        {"\xEF\xBB\xBF# comment\n", "Expected key=value at line 1"},
        {"\xEF\xBB\xBF[server]\n", "Expected key=value at line 1"},
        {"[server]\nname = ok\nname # value\n", "Expected key=value at line 3"},
    });
}

TEST(ConfigValues, UnsignedNumbers) {
    const Field port = [](const ServerConfig& c) { return num(c.port); };
    const Field luaBytes = [](const ServerConfig& c) { return num(c.lua.memoryLimitBytes); };
    const Field arrows = [](const ServerConfig& c) { return num(c.ranged.developmentArrowCount); };
    const Field maxRange = [](const ServerConfig& c) { return flt(c.voice.maxRange); };
    const Field clock = [](const ServerConfig& c) { return num(c.world.minuteDurationMs); };
    // The message uses the setting's own spelling, whatever the file wrote: READTIMEOUTMS under
    // HTTP is reported as http.readTimeoutMs.
    const std::string badPort = "Invalid numeric value for server.port";
    // Only decimal digits are accepted, with no sign, separator, hex prefix or trailing comment.
    // 18446744073709551617 is 2^64 + 1 and would wrap round to port 1, so overflow has to be
    // caught before the range check. Leading zeros do not mean octal: 0064 is 64. Player counts
    // meet two limits: 5001 fails the setting's own range, while 1025 passes that and fails the
    // server's capacity. Memory is given in MiB, and 4096 of them make 2^32 bytes, which no longer
    // fits in 32 bits.
    run_cases({
        {"[server]\nport = 7777 # game port\n", badPort},
        {"[server]\nport = +7777\n", badPort},
        {"[server]\nport = 7,777\n", badPort},
        {"[server]\nport = 0x1E61\n", badPort},
        {"[server]\nport = 7 777\n", badPort},
        {"[server]\nport =\n", badPort},
        {"[server]\nport = 0\n", badPort},
        {"[server]\nport = 65536\n", badPort},
        {"[server]\nport = 18446744073709551617\n", badPort},
        {"[server]\nport = 65535\n", "65535", port},
        {"[server]\nmaxPlayers = 0064\n", "64", kMaxPlayers},
        // What the server can admit bounds the capacity, below what the setting's syntax allows.
        {"[server]\nmaxPlayers = 1024\n", "1024", kMaxPlayers},
        {"[server]\nmaxPlayers = 1025\n", "server.maxPlayers 1025 is above the 1024 players this server can admit"},
        {"[server]\nmaxPlayers = 5001\n", "Invalid numeric value for server.maxPlayers"},
        {"[HTTP]\nREADTIMEOUTMS = 1\n", "Invalid numeric value for http.readTimeoutMs"},
        {"[lua]\nmemoryLimitMB = 4\n", "4194304", luaBytes},
        {"[lua]\nmemoryLimitMB = 4096\n", "4294967296", luaBytes},
        {"[lua]\nmemoryLimitMB = 4097\n", "Invalid numeric value for lua.memoryLimitMB"},
        {"[lua]\nmemoryLimitMB = 3\n", "Invalid numeric value for lua.memoryLimitMB"},
        {"[ranged]\ndevelopmentArrowCount = 0\n", "0", arrows},
        {"[ranged]\ndevelopmentArrowCount = 65535\n", "65535", arrows},
        {"[ranged]\ndevelopmentArrowCount = 65536\n", "Invalid numeric value for ranged.developmentArrowCount"},
        {"[voice]\nmaxRange = 200000\n", flt(200000.0f), maxRange},
        {"[voice]\nmaxRange = 200001\n", "Invalid numeric value for voice.maxRange"},
        {"[world]\nminuteDurationMs = 0\n", "0", clock},
    });
}

// "auto" (the built-in choice from the core count) or a count of game socket sender threads, and the
// CPUs they are pinned to.
TEST(ConfigValues, SendThreads) {
    // Joins the count and the pinned CPUs, so "8 3 11" is eight threads on CPUs 3 and 11. The
    // automatic choice is stored as -1, which keeps it apart from an explicit 0.
    const Field threads = [](const ServerConfig& c) {
        std::string cpus;
        for (const int cpu : c.sendThreadCpus) cpus += " " + std::to_string(cpu);
        return std::to_string(c.sendThreads) + cpus;
    };
    const std::string badCount = "Invalid numeric value for server.sendThreads";
    const std::string badCpu = "Invalid numeric value for server.sendThreadCpus";
    // Counts from 0 to 8 are accepted and `auto` ignores case. One bad entry in the CPU list fails
    // the whole list.
    run_cases({
        {"", "-1", threads},
        {"[server]\nsendThreads = AUTO\n", "-1", threads},
        {"[server]\nsendThreads = 0\n", "0", threads},
        {"[server]\nsendThreads = 8\nsendThreadCpus = 3, 11\n", "8 3 11", threads},
        {"[server]\nsendThreads = 9\n", badCount},
        {"[server]\nsendThreads = two\n", badCount},
        {"[server]\nsendThreads =\n", badCount},
        {"[server]\nsendThreadCpus = 1, x\n", badCpu},
        {"[server]\nsendThreadCpus = 1024\n", badCpu},
    });
}

// Calls the parser directly with the full 64-bit range, so that no setting's limit hides an
// overflow. Thirty characters of zeros and a one must still give 1, so the length of the text
// cannot serve as the overflow test. 2^64 has as many digits as the largest valid value and must
// still be refused.
TEST(ConfigValues, UnsignedParserLimits) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parse_config_uint("18446744073709551615", 0, kMax, "k"), kMax);
    EXPECT_EQ(parse_config_uint("000000000000000000000000000001", 0, kMax, "k"), 1u);
    EXPECT_THROW(parse_config_uint("18446744073709551616", 0, kMax, "k"), std::runtime_error);
    EXPECT_THROW(parse_config_uint("99999999999999999999", 0, kMax, "k"), std::runtime_error);
}

// Accepts a fixed set of words in any case. Abbreviations, other numbers and an empty value are
// errors, not false, so a typing mistake cannot silently switch a setting off.
TEST(ConfigValues, Booleans) {
    const Field magic = [](const ServerConfig& c) { return flag(c.magic.enabled); };
    const std::string bad = "Invalid boolean value for magic.enabled";
    run_cases({
        {"[magic]\nenabled = Yes\n", "1", magic},
        {"[magic]\nenabled = ON\n", "1", magic},
        {"[magic]\nenabled =   true  \n", "1", magic},
        {"[magic]\nenabled = 1\n", "1", magic},
        {"[magic]\nenabled = True\n[magic]\nenabled = FALSE\n", "0", magic},
        {"[magic]\nenabled = off\n", "0", magic},
        {"[magic]\nenabled = enabled\n", bad},
        {"[magic]\nenabled = y\n", bad},
        {"[magic]\nenabled = 2\n", bad},
        {"[magic]\nenabled =\n", bad},
        {"[listing]\npassworded = maybe\n", "Invalid boolean value for listing.passworded"},
    });
}

TEST(ConfigValues, TlsModesAndLists) {
    // Modes are stored as 0 to 3 in order of strictness, and both spellings of the strictest give
    // 3.
    const Field tls = [](const ServerConfig& c) { return num(c.database.defaultTlsMode); };
    // Stored in lower case, whatever the file wrote.
    const Field sync = [](const ServerConfig& c) { return c.database.sqliteSynchronous; };
    const Field cap = [](const ServerConfig& c) { return num(c.database.sqliteMaxBytes); };
    // An autostart list needs at least one name after empty items are removed, so ", ," fails just
    // like an empty value. Names may contain spaces inside.
    const Field autostart = [](const ServerConfig& c) { return joined(c.autostart); };
    // Tags are stricter than autostart names: no spaces, at most 16 bytes each and at most eight
    // of them. Empty items between commas are skipped in both lists.
    const Field tags = [](const ServerConfig& c) { return joined(c.listing.tags); };
    run_cases({
        {"[database]\ndefaultTlsMode = disabled\n", "0", tls},
        {"[database]\ndefaultTlsMode = Preferred\n", "1", tls},
        {"[database]\ndefaultTlsMode = REQUIRE\n", "2", tls},
        {"[database]\ndefaultTlsMode = verify-full\n", "3", tls},
        {"[database]\ndefaultTlsMode = verify_identity\n", "3", tls},
        {"[database]\ndefaultTlsMode = ssl\n", "Invalid TLS mode for database.defaultTlsMode"},
        {"[database]\ndefaultTlsMode =\n", "Invalid TLS mode for database.defaultTlsMode"},
        {"[database]\nsqliteSynchronous = NORMAL\n", "normal", sync},
        {"[database]\nsqliteSynchronous = extra\n", "extra", sync},
        {"[database]\nsqliteSynchronous = off\n", "database.sqliteSynchronous must be normal, full or extra"},
        {"[database]\nsqliteMaxBytes = 65536\n", "65536", cap},
        {"[database]\nsqliteMaxBytes = 65535\n", "Invalid numeric value for database.sqliteMaxBytes"},
        {"[resources]\nautostart = a,,b\n", "a|b", autostart},
        {"[resources]\nautostart =  one , two words ,\n", "one|two words", autostart},
        {"[resources]\nautostart = , ,\n", "resources.autostart must list at least one resource"},
        {"[resources]\nautostart =\n", "resources.autostart must list at least one resource"},
        {"[listing]\ntags = a,,b\n", "a|b", tags},
        {"[listing]\ntags = 1,2,3,4,5,6,7,8\n", "1|2|3|4|5|6|7|8", tags},
        {"[listing]\ntags = 1,2,3,4,5,6,7,8,9\n", "listing.tags accepts at most 8 tags"},
        {"[listing]\ntags = rp, two words\n", "Invalid value for listing.tags"},
        {"[listing]\ntags = " + std::string(16, 't') + "\n", std::string(16, 't'), tags},
        {"[listing]\ntags = " + std::string(17, 't') + "\n", "Invalid value for listing.tags"},
    });
}

// A password is either taken literally or read from the environment variable named after `env:`.
// The variables set up first cover a value with outer spaces, an empty one, one with a control
// character and one that is certainly not set, whatever the shell passed on.
TEST(ConfigPassword, LiteralAndEnvironmentForms) {
    ::setenv("QELMP_TEST_PASSWORD", "  from env ", 1);
    ::setenv("QELMP_TEST_EMPTY", "", 1);
    ::setenv("QELMP_TEST_CONTROL", "a\x01", 1);
    ::unsetenv("QELMP_TEST_UNSET");
    // Covers the form of the name only. A well-formed name without a variable behind it gets a
    // message of its own.
    const std::string badRef = "Invalid environment variable reference for server.password";
    const std::string badLength = "Resolved server.password must contain between 1 and 128 bytes";
    const std::string control = "Resolved server.password contains a forbidden control character";
    // The listing's flag follows the password: it is 1 for hunter2 although the file says false,
    // and 0 without a password although the file says true. The prefix is case-sensitive, so ENV:
    // starts a literal password. Values from the environment keep their outer spaces. An empty
    // literal means no password, but an empty variable is an error, so a badly set environment
    // does not open the server. Variable names may have 128 characters: an underscore and 127
    // letters pass the name check and fail only because nothing is set.
    run_cases({
        {"", "/0", kPassword},
        {"[server]\npassword =\n", "/0", kPassword},
        {"[server]\npassword = hunter2\n[listing]\npassworded = false\n", "hunter2/1", kPassword},
        {"[server]\n[listing]\npassworded = true\n", "/0", kPassword},
        {"[server]\npassword = env:QELMP_TEST_PASSWORD\n", "  from env /1", kPassword},
        {"[server]\npassword = ENV:QELMP_TEST_PASSWORD\n", "ENV:QELMP_TEST_PASSWORD/1", kPassword},
        {"[server]\npassword = p\xC3\xA4ss\n", "p\xC3\xA4ss/1", kPassword},
        {"[server]\npassword = " + std::string(128, 'p') + "\n", std::string(128, 'p') + "/1", kPassword},
        {"[server]\npassword = " + std::string(129, 'p') + "\n", badLength},
        {"[server]\npassword = env:QELMP_TEST_UNSET\n",
         "Environment variable referenced by server.password is not set"},
        {"[server]\npassword = env:QELMP_TEST_EMPTY\n", badLength},
        {"[server]\npassword = env:QELMP_TEST_CONTROL\n", control},
        {"[server]\npassword = env:\n", badRef},
        {"[server]\npassword = env:1ABC\n", badRef},
        {"[server]\npassword = env:A-B\n", badRef},
        {"[server]\npassword = env:" + std::string(129, 'A') + "\n", badRef},
        {"[server]\npassword = env:_" + std::string(127, 'A') + "\n",
         "Environment variable referenced by server.password is not set"},
        {"[server]\npassword = tab\there\n", control},
        {"[server]\npassword = del\x7f\n", control},
    });
}

// Relative paths are resolved against the folder of the configuration file, not the working
// folder, and settings left out get their default file names there too.
TEST(ConfigPaths, RelativePathsHangOffTheConfigFolder) {
    const TempFolder folder;
    const auto game = folder.path() / "game";
    // The entries use dots on purpose, to show which settings are normalised and which are only
    // joined to the folder.
    const auto file = folder.write("game/serverconf.cfg",
                                   "[security]\nbanfile = ../shared/bans.json\n"
                                   "[tts]\ndatadirectory = ./tts\ntokenfile = ../tok/../worker.token\n"
                                   "[rcon]\nkeyfile = /abs/keys/../rcon.key\n"
                                   "[listing]\nkeyfile =\n");
    // Opened through a detour, while the stored configuration path is the short, normal one.
    const ServerConfig c = load_server_config(folder.path() / "game" / ".." / "game" / "serverconf.cfg");
    EXPECT_EQ(c.configPath, file.string());
    EXPECT_EQ(c.directory, (game / "resources").string());
    EXPECT_EQ(c.security.banFile, (folder.path() / "shared" / "bans.json").string());
    EXPECT_EQ(c.security.globalPlayerBanCacheFile, (game / "global-player-bans.cache.json").string());
    // The speech paths are joined to the folder without being normalised, so the dots remain.
    // Compared as text, because the exact string is what counts here.
    EXPECT_EQ(c.tts.dataDirectory, game.string() + "/./tts");
    EXPECT_EQ(c.tts.tokenFile, game.string() + "/../tok/../worker.token");
    // An absolute path does not move to the configuration folder, but it is still normalised:
    // keys/.. drops out.
    EXPECT_EQ(c.rcon.keyFile, "/abs/rcon.key");
    EXPECT_EQ(c.listing.keyFile, game.string() + "/");
    EXPECT_EQ(c.navigation.mainMapFile, (game / "navigation" / "MainMap.monster-nav.json").string());
}

TEST(ConfigPaths, OpeningAndEmptyNavigationFile) {
    EXPECT_EQ(load_text("[navigation]\nmainMapFile =\n").error, "navigation.mainMapFile cannot be empty");
    try {
        // The loader repeats the path as it was given. Making it absolute is the work of
        // `find_server_config`, which this call does not go through.
        load_server_config("no/such/../serverconf.cfg");
        ADD_FAILURE() << "missing file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open server config: no/such/../serverconf.cfg");
    }
    const TempFolder folder;
    // The path exists, so a check for existence alone would let it through. Only the kind of
    // exception is fixed here, not its message.
    EXPECT_THROW(load_server_config(folder.path()), std::runtime_error);  // a folder is no file
}

// Two keys lead to the same setting. requireDeviceIdentity wins when both are given, so an `off`
// under the other key does no harm beside it. Alone, either key can trigger the refusal, and the
// messages name requireDeviceIdentity in both cases.
TEST(ConfigChecks, DeviceIdentity) {
    const Field identity = [](const ServerConfig& c) { return flag(c.security.requireDeviceIdentity); };
    const std::string off = "security.requireDeviceIdentity must remain enabled for protocol 31";
    run_cases({
        {"[security]\nrequireDeviceIdentity = no\n", off},
        {"[security]\nrequireclientserial = off\n", off},
        {"[security]\nrequireclientserial = on\n", "1", identity},
        {"[security]\nrequireDeviceIdentity = yes\nrequireclientserial = off\n", "1", identity},
        {"[security]\nrequireclientserial = maybe\n", "Invalid boolean value for security.requireDeviceIdentity"},
    });
}

// Each text has two faults, and the message shows which setting is checked first. The order is the
// loader's, not the file's: database comes first in the first text, yet tts is reported. Within
// the server section port comes before password, and password before tickrate. The check of the
// server's name comes after the numbers and lists. Moving a check in the loader can change which
// message an operator sees.
TEST(ConfigChecks, FirstFailureInReadingOrderWins) {
    run_cases({
        {"[database]\nworkerThreads = 0\n[tts]\ncacheMiB = 1\n", "Invalid numeric value for tts.cacheMiB"},
        {"[security]\npasswordIterations = 0\n[database]\nworkerThreads = 0\n",
         "Invalid numeric value for database.workerThreads"},
        {"[security]\npasswordIterations = 0\nmaxPacketBytes = 1\n",
         "Invalid numeric value for security.maxPacketBytes"},
        {"[server]\nname =\n[world]\nhour = 24\n", "Invalid numeric value for world.hour"},
        {"[server]\nname =\n[resources]\nautostart =\n", "resources.autostart must list at least one resource"},
        {"[server]\ntickrate = 0\npassword = env:\n", "Invalid environment variable reference for server.password"},
        {"[server]\npassword = env:\nport = 0\n", "Invalid numeric value for server.port"},
    });
}

TEST(ConfigChecks, PortsRangesAndTimeouts) {
    // These rows only ask whether the text loads, so the value is a constant.
    const Field ok = [](const ServerConfig&) { return std::string("ok"); };
    // The defaults in play are 7777 for the game, 7780 for HTTP and 7781 for the remote console. A
    // service that is switched off frees its port, and with voice off its port and ranges are not
    // compared. For HTTP the word is `off`; `Disabled` leaves the port taken.
    const std::string clash = "voice.port must differ from gameplay, HTTP and RCON ports";
    // Equal neighbours are allowed: 1800 four times passes, while a whisper range of 1801 exceeds
    // the default of 1800 by one.
    const std::string ranges = "voice ranges must satisfy whisper <= default <= shout <= max";
    // The boundary is exact: 1001 doubled is 2002, so 2001 is too short, while 2000 against 1000
    // passes.
    const std::string idle = "voice.idleTimeoutMs must be at least twice voice.heartbeatIntervalMs";
    run_cases({
        {"[server]\npeerTimeoutMinimumMs = 30000\npeerTimeoutMaximumMs = 29999\n",
         "server.peerTimeoutMaximumMs must be at least server.peerTimeoutMinimumMs"},
        {"[server]\npeerTimeoutMinimumMs = 30000\npeerTimeoutMaximumMs = 30000\n", "ok", ok},
        {"[voice]\nport = 7777\n", clash},
        {"[voice]\nport = 7780\n[http]\nmode = Disabled\n", clash},
        {"[voice]\nport = 7780\n[http]\nmode = OFF\n", "ok", ok},
        {"[voice]\nport = 7780\nenabled = false\n", "ok", ok},
        {"[voice]\nport = 7781\n", clash},
        {"[voice]\nport = 7781\n[rcon]\nenabled = false\n", "ok", ok},
        {"[voice]\nwhisperRange = 1801\n", ranges},
        {"[voice]\nshoutRange = 10001\n", ranges},
        {"[voice]\nwhisperRange = 1800\nshoutRange = 1800\nmaxRange = 1800\n", "ok", ok},
        {"[voice]\nwhisperRange = 1801\nenabled = no\n", "ok", ok},
        {"[voice]\nidleTimeoutMs = 2001\nheartbeatIntervalMs = 1001\n", idle},
        {"[voice]\nidleTimeoutMs = 2000\nheartbeatIntervalMs = 1000\n", "ok", ok},
    });
}

TEST(ConfigChecks, HostsAndRemoteConsoleBind) {
    // The public host is stored in lower case, may have up to 253 characters, and may neither
    // begin nor end with a dot. Bind addresses keep the case they were written in.
    const Field publicHost = [](const ServerConfig& c) { return c.listing.publicHost; };
    const Field rconBind = [](const ServerConfig& c) { return c.rcon.bind; };
    // Binding off loopback needs explicit permission, unless the console is disabled. LOCALHOST
    // and ::1 count as loopback; an empty address does not, so it is treated as remote.
    const std::string remote = "Remote RCON bind requires rcon.allowRemote=true";
    run_cases({
        {"[listing]\npublicHost = Game.Example.COM\n", "game.example.com", publicHost},
        {"[listing]\npublicHost = " + std::string(253, 'h') + "\n", std::string(253, 'h'), publicHost},
        {"[listing]\npublicHost = " + std::string(254, 'h') + "\n", "Invalid listing.publicHost"},
        {"[listing]\npublicHost = .example.com\n", "Invalid listing.publicHost"},
        {"[listing]\npublicHost = example.com.\n", "Invalid listing.publicHost"},
        {"[listing]\npublicHost = game example\n", "Invalid listing.publicHost"},
        {"[rcon]\nbind = local_host\n", "Invalid rcon.bind"},
        {"[voice]\nbind = 10.0.0.1/24\n", "Invalid voice.bind"},
        {"[rcon]\nbind = 0.0.0.0\n", remote},
        {"[rcon]\nbind = 0.0.0.0\nallowRemote = true\n", "0.0.0.0", rconBind},
        {"[rcon]\nbind = 0.0.0.0\nenabled = false\n", "0.0.0.0", rconBind},
        {"[rcon]\nbind = LOCALHOST\n", "LOCALHOST", rconBind},
        {"[rcon]\nbind = ::1\n", "::1", rconBind},
        {"[rcon]\nbind =\n", remote},
    });
}

// Off loopback the figures need a token; the endpoint's port is its own.
TEST(ConfigChecks, MetricsBindTokenAndPort) {
    const Field token = [](const ServerConfig& c) { return c.metrics.tokenFile; };
    const Field bind = [](const ServerConfig& c) { return c.metrics.bind; };
    // A token file of nothing but spaces is trimmed to an empty value and counts as missing. With
    // the endpoint disabled the bind address is accepted without one.
    const std::string remote = "Remote metrics bind requires metrics.tokenFile";
    // 7780 and 7781 are the defaults of HTTP and the remote console. Each becomes available once
    // its service is switched off.
    const std::string clash = "metrics.port must differ from HTTP and RCON ports";
    run_cases({
        {"", "", token},
        {"[metrics]\nbind = 0.0.0.0\n", remote},
        {"[metrics]\nbind = 0.0.0.0\ntokenFile =  \n", remote},
        {"[metrics]\nbind = 0.0.0.0\nenabled = false\n", "0.0.0.0", bind},
        {"[metrics]\nbind = ::1\n", "::1", bind},
        {"[metrics]\nbind = bad host\n", "Invalid metrics.bind"},
        {"[metrics]\nport = 7780\n", clash},
        {"[metrics]\nport = 7780\n[http]\nmode = off\n", "", token},
        {"[metrics]\nport = 7781\n", clash},
        {"[metrics]\nport = 7781\n[rcon]\nenabled = false\n", "", token},
    });
}

TEST(ConfigChecks, WeatherAndListingTokens) {
    // Names are stored in lower case, and some are aliases: Clouds becomes cloudy and Rain becomes
    // rain2. Code that reads the record sees only the resulting name.
    const Field weather = [](const ServerConfig& c) { return c.world.weather; };
    // Game modes may contain spaces, regions may not. The rows with 25 and 13 characters are too
    // long for their settings.
    const Field gameMode = [](const ServerConfig& c) { return c.listing.gameMode; };
    // Used for a well-formed name that is not in the list. A space, an empty value or 49
    // characters fail earlier with the general message.
    const std::string unknown = "Unknown world.weather; see getWeatherTypes() / docs/operators.md";
    run_cases({
        {"[world]\nweather = Clouds\n", "cloudy", weather},
        {"[world]\nweather = Rain\n", "rain2", weather},
        {"[world]\nweather = TUNDRA_SNOW3\n", "tundra_snow3", weather},
        {"[world]\nweather = heavy rain\n", "Invalid value for world.weather"},
        {"[world]\nweather =\n", "Invalid value for world.weather"},
        {"[world]\nweather = " + std::string(49, 'a') + "\n", "Invalid value for world.weather"},
        {"[world]\nweather = acid_rain\n", unknown},
        {"[listing]\ngameMode = Team Deathmatch\n", "team deathmatch", gameMode},
        {"[listing]\ngameMode = " + std::string(25, 'g') + "\n", "Invalid value for listing.gameMode"},
        {"[listing]\ngameMode = role/play\n", "Invalid value for listing.gameMode"},
        {"[listing]\nregion = EU West\n", "Invalid value for listing.region"},
        {"[listing]\nregion = " + std::string(13, 'r') + "\n", "Invalid value for listing.region"},
        {"[listing]\nregion =\n", "Invalid value for listing.region"},
        {"[listing]\nversion = 1.0+beta\n", "Invalid value for listing.version"},
    });
}

TEST(ConfigChecks, TextLengthEncodingAndSafety) {
    const Field description = [](const ServerConfig& c) { return c.listing.description; };
    // Counts bytes, where "Too many characters" counts code points. 97 plain letters fail the byte
    // limit, while 49 pass it and fail the limit of 48 characters.
    const std::string length = "Invalid text length for server.name";
    // Besides cut-off sequences and stray continuation bytes, the rows cover forms that a simple
    // decoder would accept: overlong encodings such as C0 AF, the surrogate ED A0 80 (U+D800), F4
    // 90 80 80 (U+110000, beyond the last code point) and a five-byte lead.
    const std::string utf8 = "Invalid UTF-8 in server.name";
    // Refuses markup characters and control characters, and also invisible ones that can disguise
    // a name: the zero-width space, direction controls and the byte order mark.
    const std::string unsafe = "Unsafe character in server.name";
    const auto named = [](const std::string& name) { return "[server]\nname = " + name + "\n"; };
    // 48 characters of two bytes each make 96 bytes, which is exactly at both limits. One more
    // gives 98 bytes, and the byte limit is reported before the character count.
    std::string twoByte48;
    for (int i = 0; i < 48; ++i) twoByte48 += "\xC3\xA9";
    // The text is checked from left to right: in the row with `<` and a cut-off sequence, the
    // unsafe character comes first and decides the message. A description may be empty and may
    // have 160 characters.
    run_cases({
        {named(""), length},
        {named(std::string(97, 'n')), length},
        {named(std::string(49, 'n')), "Too many characters in server.name"},
        {named(std::string(48, 'n')), std::string(48, 'n'), kName},
        {named(twoByte48), twoByte48, kName},
        {named(twoByte48 + "\xC3\xA9"), length},
        {named("Smile \xF0\x9F\x98\x80"), "Smile \xF0\x9F\x98\x80", kName},
        {named("cut \xC3"), utf8},
        {named("\x80"), utf8},
        {named("bad \xC3("), utf8},
        {named("\xC0\xAF"), utf8},
        {named("\xE0\x80\xAF"), utf8},
        {named("\xF0\x8F\xBF\xBF"), utf8},
        {named("\xED\xA0\x80"), utf8},
        {named("\xF4\x90\x80\x80"), utf8},
        {named("\xF8\x88\x80\x80\x80"), utf8},
        {named("Tom & Jerry"), unsafe},
        {named("a<b"), unsafe},
        {named("tab\tinside"), unsafe},
        {named("del\x7f"), unsafe},
        {named("zero\xE2\x80\x8Bwidth"), unsafe},
        {named("flip\xE2\x80\xAE"), unsafe},
        {named("isolate\xE2\x81\xA6"), unsafe},
        {named("mark\xEF\xBB\xBF"), unsafe},
        {named("<\xC3"), unsafe},
        {"[listing]\ndescription =\n", "", description},
        {"[listing]\ndescription = " + std::string(160, 'd') + "\n", std::string(160, 'd'), description},
        {"[listing]\ndescription = " + std::string(161, 'd') + "\n", "Too many characters in listing.description"},
        {"[listing]\ndescription = a > b\n", "Unsafe character in listing.description"},
    });
}

TEST(ConfigChecks, MasterListEndpoint) {
    // Returns the message, or an empty string when the address is accepted, so that both lists
    // below can use it.
    const auto failure = [](const std::string& url) -> std::string {
        try {
            check_config_master_url(url);
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    EXPECT_EQ(failure(""), "listing.masterUrl is required for a public server");
    // Plain http is accepted for the local machine only: localhost in any case, an address in
    // 127.x.x.x or [::1]. Other hosts need https.
    for (const std::string good :
         {"https://master.velmar-list.invalid/lista/", "http://127.0.0.1:9/lista/", "http://localhost/lista/",
          "http://LOCALHOST:8080", "http://[::1]:8080/lista/", "http://127.1.2.3/lista/?a=b"})
        EXPECT_EQ(failure(good), "") << good;
    const std::string bad[] = {
        "ftp://master.example/",
        "HTTPS://master.example/",
        "https://master example/",
        "https://master\\example/",
        "https://" + std::string(2041, 'm'),
        "http://master.example/lista/",
        "http://127.0.0.1.example/",
        "http://127.0.0.1@example.net/",
        "http://example.net#@127.0.0.1/",
        "http://128.0.0.1/",
        "http://127.0.0.1:99999/",
        "http://[::2]/",
        "http://127.0.0/",
        "http:///lista/",
    };
    for (const std::string& url : bad) EXPECT_EQ(failure(url), "Invalid listing.masterUrl") << url;
    // The limit is 2048 bytes with the scheme included: 8 + 2040 just fits, and the row above with
    // 2041 is one too long.
    EXPECT_EQ(failure("https://" + std::string(2040, 'm')), "");
}
