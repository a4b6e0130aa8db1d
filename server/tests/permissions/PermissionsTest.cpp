/*
 * Checks the permission store against real files on disk. The fixture gives a test its own
 * temporary folder; the test then points a Permissions object at a path in it, loads, and asks for
 * rights, makes changes or reads the bytes back. Load comes first in each test, because it decides
 * whether the defaults or the file's groups answer. A second object on the same path shows what
 * was really saved, since it shares no memory with the first.
 */
#include "admission/permissions/Permissions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

using namespace QELMP::Server;

namespace {

const std::string kSerialA = "0123456789abcdef0123456789abcdef";
const std::string kSerialB = "fedcba9876543210fedcba9876543210";

// Fixture state lasts for one test: googletest builds a new object for the next one, so error_
// starts empty and no file is left over from a neighbour.
class PermissionsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "permissions-XXXXXX").string();
        // A fatal failure in SetUp skips the test body, so no test goes on with an empty dir_.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "permissions.json";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload does not throw, so a failed cleanup cannot fail a test that
        // passed.
        std::filesystem::remove_all(dir_, ignored);
    }
    void write(const std::string& text) {
        // Truncation lets a test put a shorter document over a longer one without a tail of old
        // bytes. The stream closes on return, so a load that follows sees the whole text.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::string error_;
};

// A missing file is not an error: load returns true, from_file() stays false and the default
// groups answer.
TEST_F(PermissionsFile, WithoutTheFileTheDefaultsKeepTodaysPowers) {
    Permissions permissions(path_.string());
    ASSERT_TRUE(permissions.load(error_)) << error_;
    EXPECT_FALSE(permissions.from_file());
    EXPECT_TRUE(permissions.holds("console", "command.shutdown"));
    EXPECT_TRUE(permissions.holds("rcon:default", "command.shutdown"));
    EXPECT_TRUE(permissions.holds("resource:chat", "function.banPlayer"));
    EXPECT_FALSE(permissions.holds("resource:chat", "command.kick"));
    EXPECT_FALSE(permissions.holds("rcon:bot", "command.say"));
    EXPECT_FALSE(permissions.holds("player:" + kSerialA, "command.kick"));
    EXPECT_FALSE(std::filesystem::exists(path_)) << "reading never writes";
}

// Deny beats allow across groups; patterns match whole segments only.
TEST_F(PermissionsFile, RightsFollowGroupsPatternsAndDenies) {
    // The raw string is cut at each serial to splice the constant in. The second player is in both
    // "nokick" and "both", so command.kick is allowed by command.* and denied at once, and the
    // deny must win.
    write(R"({"groups": {
      "mods": {"allow": ["command.kick", "command.say", "arena.*"], "members": ["player:)" +
          kSerialA + R"("]},
      "nokick": {"deny": ["command.kick"], "members": ["player:)" +
          kSerialB + R"("]},
      "both": {"allow": ["command.*"], "members": ["player:)" +
          kSerialB + R"("]},
      "bot": {"allow": ["command.players", "command.say"], "members": ["rcon:bot"]},
      "locked": {"allow": ["*"], "deny": ["function.banPlayer"], "members": ["resource:*"]}
    }, "version": 1})");
    Permissions permissions(path_.string());
    ASSERT_TRUE(permissions.load(error_)) << error_;
    const std::string a = "player:" + kSerialA;
    const std::string b = "player:" + kSerialB;
    struct Case {
        std::string principal;
        std::string right;
        bool holds;
    };
    // "arena.*" needs a segment after the dot, so "arena" itself fails, and so does
    // "arenax.teleport", which merely shares letters. The console holds a right although no group
    // lists it. "player:*" passed as a principal does not act as a pattern.
    const Case cases[] = {
        {a, "command.kick", true},
        {a, "command.ban", false},
        {a, "arena.teleport", true},
        {a, "arena", false},
        {a, "arenax.teleport", false},
        {b, "command.ban", true},
        {b, "command.kick", false},
        {"rcon:bot", "command.say", true},
        {"rcon:bot", "command.shutdown", false},
        {"rcon:default", "command.say", false},  // the file replaces the defaults
        {"resource:any", "function.kickPlayer", true},
        {"resource:any", "function.banPlayer", false},
        {"console", "function.banPlayer", true},
        {"player:*", "command.kick", false},
        {"nonsense", "command.kick", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permissions.holds(c.principal, c.right), c.holds) << c.principal << " " << c.right;
    }
    const auto groups = permissions.groups_of(Principal{PrincipalKind::player, kSerialB});
    // The names come back sorted, although the document puts "nokick" before "both".
    EXPECT_EQ(groups, (std::vector<std::string>{"both", "nokick"}));
}

TEST_F(PermissionsFile, EveryChangeIsWrittenAndReadBackTheSame) {
    Permissions permissions(path_.string());
    ASSERT_TRUE(permissions.load(error_));
    ASSERT_TRUE(permissions.create_group("mods", error_)) << error_;
    ASSERT_TRUE(permissions.allow("mods", "command.kick", error_)) << error_;
    ASSERT_TRUE(permissions.grant("player:" + std::string("0123456789ABCDEF0123456789ABCDEF"), "mods", error_));
    EXPECT_TRUE(permissions.holds("player:" + kSerialA, "command.kick")) << "serials compare in lowercase";
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask keeps the nine permission bits: the owner may read and write, group and others get
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string written = read();

    // A new object has to take its answers from the file, not from the memory of the one that
    // wrote it.
    Permissions again(path_.string());
    ASSERT_TRUE(again.load(error_)) << error_;
    EXPECT_TRUE(again.holds("player:" + kSerialA, "command.kick"));
    // A file replaces the defaults once it exists, so the first write has to include them.
    // Otherwise creating "mods" would take command.shutdown away from rcon:default.
    EXPECT_TRUE(again.holds("rcon:default", "command.shutdown")) << "the first write keeps the defaults";
    ASSERT_TRUE(again.revoke("player:" + kSerialA, "mods", error_)) << error_;
    EXPECT_FALSE(again.holds("player:" + kSerialA, "command.kick"));
    EXPECT_NE(read(), written);

    // Refused changes leave the file alone.
    const std::string before = read();
    // Four different refusals: a group that does not exist, the console as a member, a wildcard
    // before the last segment, and a group name with characters that are not accepted.
    EXPECT_FALSE(again.grant("player:" + kSerialA, "nosuch", error_));
    EXPECT_FALSE(again.grant("console", "mods", error_));
    EXPECT_FALSE(again.allow("mods", "command.*.x", error_));
    EXPECT_FALSE(again.create_group("Mods!", error_));
    EXPECT_EQ(read(), before);
}

// A folder that cannot hold the file (its parent is a plain file) fails every write.
TEST_F(PermissionsFile, AFailedWriteUndoesTheChange) {
    { std::ofstream blocker(dir_ / "blocker"); }
    // A path below a plain file cannot be opened even by root, which a folder made read-only would
    // not ensure. Load still succeeds, because the file counts as absent.
    Permissions permissions((dir_ / "blocker" / "permissions.json").string());
    ASSERT_TRUE(permissions.load(error_));
    EXPECT_FALSE(permissions.create_group("mods", error_));
    EXPECT_NE(error_.find("cannot write"), std::string::npos) << error_;
    // The group was taken out of memory again, so what the object answers still matches what is
    // stored.
    EXPECT_EQ(permissions.groups().size(), default_permission_groups().size());
    EXPECT_FALSE(permissions.from_file());
}

// A write cut short (the process killed before the rename) leaves only the temporary file: the
// file itself holds the previous groups whole, and the next write replaces the leftover.
TEST_F(PermissionsFile, AWriteCutShortLeavesTheFileWhole) {
    Permissions permissions(path_.string());
    ASSERT_TRUE(permissions.load(error_));
    ASSERT_TRUE(permissions.create_group("mods", error_)) << error_;
    const std::string whole = read();
    {
        std::ofstream cut(path_.string() + ".tmp", std::ios::binary);
        // Half of a valid document does not parse, so a load that picked up the temporary file
        // would fail here.
        cut << whole.substr(0, whole.size() / 2);
    }
    Permissions after(path_.string());
    ASSERT_TRUE(after.load(error_)) << error_;
    // The defaults plus "mods", which is what the last complete write held.
    ASSERT_EQ(after.groups().size(), default_permission_groups().size() + 1);
    ASSERT_TRUE(after.grant("rcon:bot", "mods", error_)) << error_;
    EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
    Permissions again(path_.string());
    ASSERT_TRUE(again.load(error_)) << error_;
    EXPECT_EQ(again.groups_of(Principal{PrincipalKind::rcon, "bot"}), std::vector<std::string>{"mods"});
}

// A bad file is refused whole, with the line and the field at fault, and the groups held before
// stay.
TEST_F(PermissionsFile, ABadFileNamesTheLineAndTheField) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // 100000 open brackets would exhaust the stack of a parser that recurses without a limit; the
    // loader has to stop at a depth and say so.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"syntax", "{\"groups\": {\n  \"mods\": {\"allow\": [\"a\",]}\n}}", "line 2"},
        {"unknown kind", "{\"groups\": {\n \"mods\": {\n  \"members\": [\"rcon:bot\", \"admin:bob\"]}}}",
         "line 3, field groups.mods.members[1] unknown principal kind"},
        {"bad serial", "{\"groups\": {\"mods\": {\"members\": [\"player:12\"]}}}",
         "field groups.mods.members[0] not a client serial"},
        {"bad pattern", "{\"groups\": {\"mods\": {\"allow\": [\"command.*x\"]}}}", "field groups.mods.allow[0]"},
        {"unknown member", "{\"groups\": {\"mods\": {\"alow\": []}}}", "field groups.mods.alow"},
        {"console listed", "{\"groups\": {\"mods\": {\"members\": [\"console\"]}}}", "never listed"},
        {"not an object", "[1, 2]", "must be a JSON object"},
        {"deep nesting", "{\"groups\": {\"g\": {\"allow\": [" + deep + "]}}}", "nested deeper"},
        {"huge", "{\"groups\": {}, \"pad\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}", "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good file is loaded first, then overwritten and loaded again through the same object,
        // so the last check can tell whether the failed load disturbed the groups in memory.
        write(R"({"groups": {"keep": {"allow": ["x"], "members": ["rcon:k"]}}})");
        Permissions permissions(path_.string());
        ASSERT_TRUE(permissions.load(error_)) << error_;
        write(c.text);
        // Cleared so that the text checked below can come from nothing but the failing load.
        error_.clear();
        EXPECT_FALSE(permissions.load(error_));
        EXPECT_NE(error_.find(c.expected), std::string::npos) << error_;
        EXPECT_NE(error_.find(path_.string()), std::string::npos) << error_;
        EXPECT_TRUE(permissions.holds("rcon:k", "x")) << "the groups held before stay";
    }
}

}  // namespace
