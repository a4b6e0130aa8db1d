/*
 * Tests load_or_create_listing_key() on real files in temporary directories: creating a key,
 * reading it again, tightening its permissions and refusing bad content. The server id is derived
 * from the key, so these tests also guard a server's identity across restarts.
 */
#include "admission/listing/ServerIdentity.h"
#include "core/foundation/Sha256.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace QELMP::Server;
using QELMP::Test::TempDir;

namespace {
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is on file before a
// caller changes the mode or loads the key.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Removes the file-type bits but keeps set-id and sticky bits, so a comparison with 0600 would
    // notice those too.
    return info.st_mode & 07777;
}
}  // namespace

TEST(ServerIdentity, CreatesPrivateKeyFileOnceAndReusesIt) {
    TempDir dir;
    // Neither parent directory exists yet, so loading has to create both.
    const std::string path = dir.file("nested/dir/server-listing.key");
    const ServerIdentity first = load_or_create_listing_key(path);

    EXPECT_TRUE(is_lower_hex_64(first.key));
    EXPECT_EQ(read_file(path), first.key + "\n");
    EXPECT_EQ(mode_of(path), 0600u);
    // The id is the first 24 hex digits of the SHA-256 of the key's text, without the line feed
    // stored in the file.
    EXPECT_EQ(first.serverId, sha256_hex(first.key).substr(0, 24));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    const ServerIdentity second = load_or_create_listing_key(path);
    EXPECT_EQ(second.key, first.key);
    EXPECT_EQ(second.serverId, first.serverId);

    const ServerIdentity other = load_or_create_listing_key(dir.file("other.key"));
    EXPECT_NE(other.key, first.key);
}

TEST(ServerIdentity, StaleTemporaryFileDoesNotWidenPermissions) {
    TempDir dir;
    const std::string path = dir.file("server-listing.key");
    // The mode given when opening a file applies only if it is created. A leftover temporary file
    // could therefore pass its 0644 on to the key file.
    write_file(path + ".tmp", "left over");
    ::chmod((path + ".tmp").c_str(), 0644);
    load_or_create_listing_key(path);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ServerIdentity, ExistingKeyIsReadFromFirstLineAndMadePrivate) {
    TempDir dir;
    const std::string path = dir.file("server-listing.key");
    const std::string key(64, 'a');
    write_file(path, key + "\nanything after the first line\n");
    ::chmod(path.c_str(), 0644);
    const ServerIdentity identity = load_or_create_listing_key(path);
    EXPECT_EQ(identity.key, key);
    EXPECT_EQ(mode_of(path), 0600u);

    write_file(path, key);  // no line feed at all
    EXPECT_EQ(load_or_create_listing_key(path).key, key);
}

TEST(ServerIdentity, RefusesInvalidKeyFiles) {
    const std::string good(64, '7');
    // The rule is 64 lower-case hex digits, ended by a line feed or the end of the file. The rows
    // break it by case, length (63 and 65), a carriage return, a leading space and the non-hex
    // letter "g". An empty file is refused, not filled with a new key.
    const std::string cases[] = {
        "",
        "\n",
        std::string(64, 'A') + "\n",
        good + "\r\n",
        good.substr(0, 63) + "\n",
        good + "0\n",
        " " + good.substr(1) + "\n",
        good.substr(0, 63) + "g\n",
    };
    for (const std::string& content : cases) {
        TempDir dir;
        const std::string path = dir.file("server-listing.key");
        write_file(path, content);
        try {
            load_or_create_listing_key(path);
            ADD_FAILURE() << "accepted key file content: " << content;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Server listing key file is invalid") << content;
        }
        // Replacing the content would give the server a new key and with it a new id.
        EXPECT_EQ(read_file(path), content) << "an invalid key file must be left alone";
    }
}

TEST(ServerIdentity, UnreadableKeyPathIsInvalid) {
    TempDir dir;
    // The path exists but cannot be read as a file; it must give the same error and not count as a
    // missing key.
    std::filesystem::create_directory(dir.file("server-listing.key"));
    try {
        load_or_create_listing_key(dir.file("server-listing.key"));
        ADD_FAILURE() << "a directory was accepted as key file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Server listing key file is invalid");
    }
}
