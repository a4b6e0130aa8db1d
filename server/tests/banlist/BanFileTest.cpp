/*
 * Checks how the ban list reads and writes its JSON file: how texts are clipped, what a load
 * accepts, fills in, drops or refuses, how large the file may be, and the exact bytes and
 * permissions of a save. The load tests write a document to bans.json in the fixture's directory,
 * point a BanList at it and compare either the resulting list or the error text. Because an entry
 * counts as expired only relative to the time passed in, list_active(0) is used to see the
 * complete list. The last tests go the other way, from a ban in memory to the file and back.
 */
#include "admission/bans/BanList.h"
#include "banlist/BanTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QELMP::Server;
using namespace QELMP::Server::Testing;

namespace {

// Lowercase is the stored form of a serial, so an expected entry uses this value even where the
// document spells it in capitals.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = serial_of(0xb);

// Takes all six fields so that an expected entry spells out the defaults a load fills in, rather
// than relying on those of the struct.
BanEntry entry(std::string serial, std::string name, std::string reason, std::string issuer, std::uint64_t created,
               std::uint64_t expires) {
    return BanEntry{std::move(serial), std::move(name), std::move(reason), std::move(issuer), created, expires};
}

// The elements are pasted in as raw text, which lets a case pass broken or mistyped ones.
std::string bans_doc(const std::string& elements) { return "{\"bans\": [" + elements + "], \"version\": 1}"; }

class BanFile : public BanDirTest {
protected:
    // Only names the file. Each test decides whether text, a directory or nothing at all is found
    // there.
    std::filesystem::path path() const { return dir_ / "bans.json"; }
};

// A cut that lands inside a character moves back to that character's first byte. The limit applies
// before the cleaning, so "\n\n\nabc" at 4 is first cut to three line feeds and "a", then ends as
// "a", shorter than the limit allows. Literals such as "\x01" "b" are split because b is a hex
// digit and would otherwise be read as part of the escape.
TEST(ClipBanText, CutsWholeCharactersThenDropsControlBytes) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"short", 64, "short"},
        {"abcdef", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},                      // 2-byte character across the cut
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},              // fits exactly
        {"a\xE2\x82\xAC" "b", 3, "a"},                // 3-byte character, cut after its 2nd byte
        {"a\xF0\x9F\x98\x80", 4, "a"},                // 4-byte character, cut after its 3rd byte
        {"a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
        {"a\x01" "b\x7F" "c\n\t\xC3\xA9", 64, "abc\xC3\xA9"},  // high bytes stay
        {"\n\n\nabc", 4, "a"},                         // cut first, then clean
        {"ab\x80\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},  // not UTF-8: plain byte cut
        {"", 0, ""},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(clip_ban_text(c.text, c.limit), c.expected) << c.text;
}

// Bad input has two outcomes. An element that is no object, or whose serial is missing or is not
// exactly 32 hex digits, is dropped and the load goes on. A document of the wrong shape, a serial
// that is not text, or a mistyped member in an entry with a good serial fails the whole load.
TEST_F(BanFile, LoadTable) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<BanEntry> entries;
        std::string error;  // empty: the load succeeds
        // Messages from the JSON library carry further detail after the exception id, so those
        // cases compare only the beginning.
        bool error_is_prefix = false;
    };
    // Defaults replace absent members only; a present empty text stays empty. The 200-byte reason
    // is 10 + 1 + 189 bytes: the cut at 160 keeps 10 + 1 + 149, and dropping the line feed leaves
    // 159. The long player name is 63 letters plus a 2-byte character, 65 bytes in all, so the
    // limit of 64 falls inside that character and 63 bytes remain. The largest time is 2^64 - 1,
    // which must survive without passing through a signed or floating type.
    const std::vector<Case> cases = {
        {"full entry, serial lowercased",
         bans_doc(R"({"createdUnixMs": 5, "expiresUnixMs": 9, "issuer": "console", "playerName": "Ann",)"
                  R"( "reason": "cheating", "serial": "0123456789ABCDEF0123456789abcdef"})"),
         {entry(kA, "Ann", "cheating", "console", 5, 9)},
         ""},
        {"missing members take defaults",
         bans_doc(R"({"serial": ")" + kA + R"("})"),
         {entry(kA, "", "Banned", "server", 0, 0)},
         ""},
        {"present empty texts stay empty",
         bans_doc(R"({"serial": ")" + kA + R"(", "reason": "", "issuer": "", "playerName": ""})"),
         {entry(kA, "", "", "", 0, 0)},
         ""},
        {"bad elements are dropped",
         bans_doc(R"(1, "x", null, [], {}, {"serial": ""}, {"serial": ")" + kA.substr(1) +
                  R"("},)"
                  R"( {"serial": ")" +
                  kA +
                  R"(0"}, {"serial": "0123456789abcdeg0123456789abcdef"},)"
                  R"( {"serial": " 123456789abcdef0123456789abcdef"},)"
                  R"( {"serial": ")" +
                  kA + R"("})"),
         {entry(kA, "", "Banned", "server", 0, 0)},
         ""},
        {"dropped elements are skipped without reading further members",
         bans_doc(R"(1, {"serial": "short", "reason": 5}, {"serial": ")" + kA + R"("})"),
         {entry(kA, "", "Banned", "server", 0, 0)},
         ""},
        {"duplicates load as they stand",
         bans_doc(R"({"serial": ")" + kA + R"(", "expiresUnixMs": 10}, {"serial": ")" + kB + R"("}, {"serial": ")" +
                  kA + R"(", "reason": "again"})"),
         {entry(kA, "", "Banned", "server", 0, 10), entry(kB, "", "Banned", "server", 0, 0),
          entry(kA, "", "again", "server", 0, 0)},
         ""},
        {"200-byte reason with a line feed keeps 159 bytes",
         bans_doc(R"({"serial": ")" + kA + R"(", "reason": ")" + std::string(10, 'r') + R"(\n)" +
                  std::string(189, 'r') + R"("})"),
         {entry(kA, "", std::string(159, 'r'), "server", 0, 0)},
         ""},
        {"clipping keeps whole UTF-8 characters and drops control bytes",
         bans_doc(R"({"serial": ")" + kA + R"(", "playerName": ")" + std::string(63, 'n') +
                  R"(\u00e9", "issuer": "a\u0001b\u007fc\u00e9"})"),
         {entry(kA, std::string(63, 'n'), "Banned", "abc\xC3\xA9", 0, 0)},
         ""},
        {"largest times",
         bans_doc(R"({"serial": ")" + kA + R"(", "createdUnixMs": 0, "expiresUnixMs": 18446744073709551615})"),
         {entry(kA, "", "Banned", "server", 0, 18446744073709551615ull)},
         ""},
        {"version is not checked", R"({"bans": [], "version": "two"})", {}, ""},
        {"no version at all", R"({"bans": []})", {}, ""},
        {"empty file", "", {}, "ban file is not valid JSON"},
        {"top level array", "[]", {}, "ban file is not valid JSON"},
        {"no bans member", R"({"version": 1})", {}, "ban file is not valid JSON"},
        {"bans not an array", R"({"bans": {}})", {}, "ban file is not valid JSON"},
        {"comments are not JSON", "{\"bans\": [] // none\n}", {}, "ban file is not valid JSON"},
        {"truncated document", R"({"bans": [{"serial": ")" + kA + R"("})", {}, "ban file is not valid JSON"},
        {"serial of the wrong type", bans_doc(R"({"serial": 5})"), {}, "[json.exception.type_error.302]", true},
        {"text of the wrong type",
         bans_doc(R"({"serial": ")" + kA + R"(", "playerName": null})"),
         {},
         "[json.exception.type_error.302]",
         true},
        {"time given as text",
         bans_doc(R"({"serial": ")" + kA + R"(", "expiresUnixMs": "10"})"),
         {},
         "[json.exception.type_error.302]",
         true},
        {"negative time",
         bans_doc(R"({"serial": ")" + kA + R"(", "expiresUnixMs": -1})"),
         {},
         "ban entry member \"expiresUnixMs\" is not a non-negative integer"},
        {"fractional time",
         bans_doc(R"({"serial": ")" + kA + R"(", "createdUnixMs": 1.5})"),
         {},
         "ban entry member \"createdUnixMs\" is not a non-negative integer"},
        {"boolean time",
         bans_doc(R"({"serial": ")" + kA + R"(", "createdUnixMs": true})"),
         {},
         "ban entry member \"createdUnixMs\" is not a non-negative integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path(), c.text);
        // A new list for each case keeps entries of one case from showing up in the next; the file
        // itself is simply overwritten.
        BanList list(path().string());
        std::string error;
        const bool loaded = list.load_ban_file(error);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << error;
            // At time 0 every entry counts as active, so this is the whole list.
            EXPECT_EQ(list.list_active(0), c.entries);
        } else {
            EXPECT_FALSE(loaded);
            if (c.error_is_prefix) {
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test.
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            } else {
                EXPECT_EQ(error, c.error);
            }
            EXPECT_TRUE(list.list_active(0).empty());
        }
    }
}

// The limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes still load. Trailing spaces are valid
// JSON whitespace, so the padding changes the size and not the content.
TEST_F(BanFile, SizeLimitIsFourMiB) {
    const std::string doc = bans_doc(R"({"serial": ")" + kA + R"("})");
    std::string text = doc + std::string(kBanFileMaxBytes - doc.size(), ' ');
    ASSERT_EQ(text.size(), 4194304u);
    write_text(path(), text);
    BanList list(path().string());
    std::string error;
    EXPECT_TRUE(list.load_ban_file(error)) << error;
    EXPECT_TRUE(list.find_active(kA, 1).has_value());

    write_text(path(), text + " ");
    EXPECT_FALSE(list.load_ban_file(error));
    EXPECT_EQ(error, "ban file is unreadable or exceeds 4 MiB");
    // The same list found this serial after the first load. A failed load therefore leaves the
    // list empty instead of keeping the earlier entries.
    EXPECT_FALSE(list.find_active(kA, 1).has_value());
}

// A file that does not exist, even with its directory missing, is a normal first start and gives
// an empty list. Something that exists but cannot be read is an error, with the same message as an
// oversized file.
TEST_F(BanFile, MissingAndUnreadableFiles) {
    std::string error;
    BanList missing((dir_ / "none" / "bans.json").string());
    EXPECT_TRUE(missing.load_ban_file(error)) << error;
    EXPECT_TRUE(missing.list_active(0).empty());

    std::filesystem::create_directory(path());  // a directory where the file should be
    BanList directory(path().string());
    EXPECT_FALSE(directory.load_ban_file(error));
    EXPECT_EQ(error, "ban file is unreadable or exceeds 4 MiB");
}

// Starts without the file or its two parent directories, so the first ban has to create them all.
TEST_F(BanFile, FirstBanCreatesOwnerOnlyFileInItsFormat) {
    const auto nested = dir_ / "state" / "admin" / "bans.json";
    BanList list(nested.string(), [] { return 1700000000123ull; });
    std::string error;
    ASSERT_TRUE(list.load_ban_file(error)) << error;
    ASSERT_TRUE(list.ban(entry(kA, "Ann", "cheating", "console", 0, 0), error)) << error;

    // The text is compared byte for byte: members in alphabetical order, two spaces of indent and
    // a final line feed. The creation time was passed as 0 and comes from the list's clock.
    EXPECT_EQ(read_text(nested), "{\n"
                                 "  \"bans\": [\n"
                                 "    {\n"
                                 "      \"createdUnixMs\": 1700000000123,\n"
                                 "      \"expiresUnixMs\": 0,\n"
                                 "      \"issuer\": \"console\",\n"
                                 "      \"playerName\": \"Ann\",\n"
                                 "      \"reason\": \"cheating\",\n"
                                 "      \"serial\": \"" +
                                     kA +
                                     "\"\n"
                                     "    }\n"
                                     "  ],\n"
                                     "  \"version\": 1\n"
                                     "}\n");
    // Owner read and write only. The temporary file is gone because the save renames it into
    // place.
    EXPECT_EQ(file_mode(nested), 0600u);
    EXPECT_FALSE(std::filesystem::exists(nested.string() + ".tmp"));

    ASSERT_TRUE(list.unban(kA, error)) << error;
    // Lifting the last ban writes an empty array; the file is not removed.
    EXPECT_EQ(read_text(nested), "{\n  \"bans\": [],\n  \"version\": 1\n}\n");
}

// Covers non-ASCII text, empty texts, a creation time taken from the clock (5000) and one given by
// the caller (42). The reloaded list is compared with the one in memory rather than with the
// arguments, since banning may fill in fields.
TEST_F(BanFile, SavedListLoadsBackUnchanged) {
    std::uint64_t now = 5000;
    BanList list(path().string(), [&] { return now; });
    std::string error;
    ASSERT_TRUE(list.ban(entry(kA, "J\xC3\xBCrgen", "speed \xE2\x80\x94 hack", "rcon:127.0.0.1", 0, 6000), error));
    ASSERT_TRUE(list.ban(entry(kB, "", "", "", 42, 1000), error));  // already expired: kept in the file
    ASSERT_TRUE(list.ban(entry(serial_of(7), "Zed", "x", "y", 1, 0), error));

    BanList reloaded(path().string());
    ASSERT_TRUE(reloaded.load_ban_file(error)) << error;
    EXPECT_EQ(reloaded.list_active(0), list.list_active(0));
    // Without this count, two empty lists would pass the comparison above.
    ASSERT_EQ(reloaded.list_active(0).size(), 3u);
}

}  // namespace
