/*
 * Checks that replace_file_contents swaps a file's contents as a whole: the new text goes to a
 * neighbour with .tmp added to the name, is synced, and is then renamed over the target. Each test
 * works in its own temporary folder and reads back contents, mode and leftovers. The failure tests
 * block one step at a time and expect that step in AtomicWriteError, with the previous contents
 * still in place.
 */
#include "core/foundation/AtomicFile.h"

#include "support/FileSizeLimit.h"
#include "support/SyncRecorder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace QELMP::Server;

namespace {

// A file that cannot be opened reads as an empty string, so the tests compare against text that is
// not empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next line runs.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. stat follows
// links, so a link would report its target's mode.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back even when an ASSERT leaves the test
// early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

}  // namespace

TEST(AtomicFile, ModeIsExactWhateverTheUmaskOrTheOldFile) {
    QELMP::Test::TempDir dir;
    const auto path = dir.path() / "file";
    write_file(path, "old");
    ::chmod(path.c_str(), 0600);
    // Under this mask a plain create with 0644 would give 0600, and the old file is 0600 too, so
    // 0644 can only come from setting the mode explicitly.
    ScopedUmask mask(077);
    AtomicWriteError error;
    ASSERT_TRUE(replace_file_contents(path, "new\n", 0644, error)) << error.code.message();
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(mode_of(path), 0644u);
}

TEST(AtomicFile, StaleTemporaryLinkIsReplacedNotFollowed) {
    QELMP::Test::TempDir dir;
    const auto path = dir.path() / "file";
    const auto victim = dir.path() / "victim";
    write_file(victim, "untouched");
    ::chmod(victim.c_str(), 0644);
    // Opening this name for writing in the usual way would follow the link and put the new text
    // into victim.
    std::filesystem::create_symlink(victim, dir.path() / "file.tmp");
    AtomicWriteError error;
    ASSERT_TRUE(replace_file_contents(path, "secret", 0600, error)) << error.code.message();
    EXPECT_EQ(read_file(path), "secret");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(mode_of(victim), 0644u);
    // symlink_status looks at the name itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "file.tmp")));
}

TEST(AtomicFile, FailureNamesTheStepAndLeavesTheOldContents) {
    QELMP::Test::TempDir dir;
    const auto path = dir.path() / "file";
    const auto temporary = dir.path() / "file.tmp";
    AtomicWriteError error;

    // Something that is not a stale file holds the temporary name: it is left alone.
    write_file(path, "old");
    std::filesystem::create_directory(temporary);
    EXPECT_FALSE(replace_file_contents(path, "new", 0600, error));
    EXPECT_EQ(error.step, AtomicWriteError::Step::Create);
    EXPECT_TRUE(error.code);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_TRUE(std::filesystem::is_directory(temporary));
    // Has to go first, or the second half would stop at Create again and never reach the rename.
    std::filesystem::remove(temporary);

    // A non-empty directory in the file's place cannot be renamed over.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    write_file(path / "keep", "x");
    EXPECT_FALSE(replace_file_contents(path, "new", 0600, error));
    EXPECT_EQ(error.step, AtomicWriteError::Step::Rename);
    EXPECT_TRUE(error.code);
    EXPECT_EQ(read_file(path / "keep"), "x");
    // The temporary file had been written by then, so a failed rename has to remove it.
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(AtomicFile, SyncsTheNewFileThenItsFolderOnceRenamed) {
    QELMP::Test::TempDir dir;
    const auto path = dir.path() / "bans.json";
    write_file(path, "old");
    QELMP::Test::SyncRecorder recorder;
    AtomicWriteError error;
    ASSERT_TRUE(replace_file_contents(path, "new", 0600, error)) << error.code.message();
    const auto synced = QELMP::Test::SyncRecorder::taken();
    ASSERT_EQ(synced.size(), 2u);
    // Still the temporary name: the contents are synced before the rename, so a crash cannot leave
    // the final name on unwritten data.
    EXPECT_EQ(synced[0].path, dir.path() / "bans.json.tmp");
    EXPECT_FALSE(synced[0].folder);
    // The folder is synced after the rename: it already holds the new name and no temporary.
    EXPECT_EQ(synced[1].path, std::filesystem::canonical(dir.path()));
    EXPECT_TRUE(synced[1].folder);
    EXPECT_EQ(synced[1].names, std::vector<std::string>{"bans.json"});
    EXPECT_EQ(read_file(path), "new");
}

TEST(AtomicFile, AFailedWriteLeavesNoTemporaryFile) {
    QELMP::Test::TempDir dir;
    const auto path = dir.path() / "file";
    write_file(path, "old");
    AtomicWriteError error;
    {
        // 64 bytes against a limit of 8 let the create succeed and the write fail. The block ends
        // the limit before the checks below.
        QELMP::Test::ScopedFileSizeLimit limit(8);
        EXPECT_FALSE(replace_file_contents(path, std::string(64, 'x'), 0600, error));
    }
    EXPECT_EQ(error.step, AtomicWriteError::Step::Write);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "file.tmp"));
}
