// Junk in the configuration file must end in a clean failure or a record that keeps the
// loader's invariants: never a crash, a hang or an exception of another kind.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/ConfigFiles.h"
#include "core/config/ServerConfigLoader.h"
#include "core/foundation/Weather.h"

using namespace QELMP::Server;
using QELMP::Server::Testing::load_text;
using QELMP::Server::Testing::TempFolder;

namespace {

// Pieces that steer random files into the parser's deeper branches.
const char* const kFragments[] = {
    "[server]\n",
    "[voice]\n",
    "[listing]\n",
    "[world]\n",
    "[security]\n",
    "[ ]\n",
    "[",
    "]",
    "=",
    "\n",
    "\r\n",
    "#",
    ";",
    "name=",
    "port=",
    "password=env:",
    "password=",
    "weather=",
    "tags=",
    "autostart=",
    "enabled=",
    "description=",
    "publicHost=",
    "bind=",
    "mainMapFile=",
    "0",
    "65535",
    "99999999999999999999999",
    "yes",
    "\xC3",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\xEF\xBB\xBF",
    "\xE2\x80\xAE",
    "&",
    ",",
    " ",
    "\t",
};

// Joins 0 to 60 pieces, about half of them fragments from the table and half runs of 1 to 16 raw
// bytes. Zero pieces give an empty file, and a raw byte may have any value, NUL and newline
// included.
std::string random_file(std::mt19937& rng) {
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < pieces; ++i) {
        if (rng() % 2 == 0) {
            text += kFragments[rng() % std::size(kFragments)];
        } else {
            const int bytes = std::uniform_int_distribution<int>(1, 16)(rng);
            for (int b = 0; b < bytes; ++b) text += static_cast<char>(rng() & 0xFF);
        }
    }
    return text;
}

// Checks what must hold for a loaded record whatever the text said. EXPECT rather than ASSERT lets
// one bad record report all its broken rules at once.
void expect_invariants(const ServerConfig& c) {
    EXPECT_TRUE(c.security.requireDeviceIdentity);
    EXPECT_TRUE(c.listing.isPublic);
    EXPECT_FALSE(c.autostart.empty());
    // The listing flag has to follow the password: set with a non-empty one, clear with an empty
    // one.
    EXPECT_EQ(c.listing.passworded, !c.password.empty());
    EXPECT_GE(c.peerTimeoutMaximumMs, c.peerTimeoutMinimumMs);
    EXPECT_TRUE(canonical_weather_name(c.world.weather).has_value());
    EXPECT_LE(c.listing.tags.size(), 8u);
}

}  // namespace

TEST(ConfigFuzz, RandomFilesFailCleanlyOrKeepInvariants) {
    const TempFolder folder;
    // The fixed seed repeats the same 400 files with the same standard library, so a failing round
    // can be reproduced.
    std::mt19937 rng(20240611);
    int loaded = 0;
    for (int round = 0; round < 400; ++round) {
        const std::string text = random_file(rng);
        const auto result = load_text(text, folder);  // any other exception type fails the test
        if (result.config) {
            ++loaded;
            expect_invariants(*result.config);
        } else {
            EXPECT_FALSE(result.error.empty());
        }
    }
    EXPECT_GT(loaded, 0);  // the generator reaches the record, not only the line parser
}

TEST(ConfigFuzz, HugeLinesAndInvalidUtf8) {
    const std::string huge(4 * 1024 * 1024, 'x');
    // A line past 8192 bytes is refused where it stands, whatever it holds.
    EXPECT_EQ(load_text("[server]\n" + huge + "\n").error, "Line longer than 8192 bytes at line 2");
    // No newline ends this line, so the limit must hold for the last line of a file too.
    EXPECT_EQ(load_text("[server]\nname = " + huge).error, "Line longer than 8192 bytes at line 2");
    // The long line sits in a section that loads without complaint below, so its length alone
    // causes the refusal.
    EXPECT_EQ(load_text("[extra]\nkey = " + huge + "\n[server]\nmaxPlayers = 7\n").error,
              "Line longer than 8192 bytes at line 2");
    // "key = " is 6 bytes, and 6 + 8186 = 8192, so the line is exactly at the limit and passes.
    // Reading maxPlayers as 7 shows that parsing went on after it.
    const auto longest = load_text("[extra]\nkey = " + std::string(8186, 'x') + "\n[server]\nmaxPlayers = 7\n");
    ASSERT_TRUE(longest.config) << longest.error;
    EXPECT_EQ(longest.config->maxPlayers, 7u);
    // Here 7 + 8185 = 8192 bytes pass the line limit, and the field's own length check refuses the
    // value instead.
    EXPECT_EQ(load_text("[server]\nname = " + std::string(8185, 'x') + "\n").error,
              "Invalid text length for server.name");

    std::string manyLines;
    for (int i = 0; i < 100000; ++i) manyLines += "# line\n";
    // Comment lines count too: 100000 of them put the bad line at 100001.
    EXPECT_EQ(load_text(manyLines + "oops\n").error, "Expected key=value at line 100001");

    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string name;
        for (int b = 0; b < 12; ++b) name += static_cast<char>(0x80 | (rng() & 0x7F));
        const auto result = load_text("[listing]\ndescription = " + name + "\n");
        // Twelve bytes from 0x80 to 0xFF can form valid text by chance, so a loaded file is
        // accepted; a failure must give one of these two reasons.
        if (!result.config) {
            EXPECT_TRUE(result.error == "Invalid UTF-8 in listing.description" ||
                        result.error == "Unsafe character in listing.description")
                << result.error;
        }
    }
}
