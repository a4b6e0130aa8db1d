// The script log: console lines with their cuts and cleaning, the error file beside the
// configuration file, its rotation, and the refusal to write through a planted link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lifecycle/LifecycleFixture.h"
#include "resources/ScriptLog.h"

namespace QELMP::Test {
namespace {

using Server::write_script_log;
namespace fs = std::filesystem;

// The child-process tests compare all of standard error with strings built from this text, so its
// wording and its line feed must match the log's own warning exactly.
constexpr const char* kWriteWarning = "[lua][warning] cannot write the Lua error log\n";

// Runs `body` in a child process (whose once-per-process warning is still unprinted) and
// returns what it printed on standard error.
template <class Body>
std::string stderr_of_child(const fs::path& capture, Body body) {
    // Buffered output is copied by the fork. Without these flushes the child's own flush at its
    // end would write the parent's pending text a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 itself is redirected, so text printed through stdio and text written
        // straight to the descriptor both land in the capture file.
        dup2(fd, 2);
        // A failed expectation inside the body would be recorded in the child's copy of the test
        // state and lost, so checks belong after the call, on the returned text.
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // also skips the stdio flush, which is why that is done by hand just before.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that died from a signal or left with another code fails the test, but the text
    // captured so far is still returned for the caller's comparison.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return read_text(capture);
}

struct LineCase {
    const char* name;
    std::string resource, level, message;
    // True means the line is expected on standard error and in the error file; false means
    // standard output and no file at all.
    bool errorClass;
    std::string printed;  // resource, level and message as they appear in both lines
};

class ScriptLogLine : public ::testing::TestWithParam<LineCase> {};

// Each row gets a fresh folder and one write. The same expected text then serves twice: as it
// stands for the console line, and with a widened bracket gap for the file line.
TEST_P(ScriptLogLine, IsCutCleanedAndRoutedByLevel) {
    const LineCase& c = GetParam();
    ResourceFolder folder;
    const std::string configPath = (folder.root() / "serverconf.cfg").string();
    const Printed printed = capture([&] { write_script_log(configPath, c.resource, c.level, c.message); });
    // The console form has no gap after the tag, so a row prints for example "[lua][chat][info]
    // hello".
    const std::string consoleLine = "[lua]" + c.printed + "\n";
    EXPECT_EQ(c.errorClass ? printed.err : printed.out, consoleLine);
    EXPECT_EQ(c.errorClass ? printed.out : printed.err, "");
    if (!c.errorClass) {
        // Checking that the file does not exist is stricter than checking that it is empty: a line
        // below the error class must not even create it.
        EXPECT_FALSE(fs::exists(folder.error_log()));
        return;
    }
    const std::string fileText = read_text(folder.error_log());
    // An empty file ends the case here, before the cuts at fixed offsets below.
    ASSERT_FALSE(fileText.empty());
    // The time stamp takes 21 characters: 10 for the date, the T, 8 for the time, the Z and one
    // space. The cut at 21 further down relies on that width.
    EXPECT_TRUE(std::regex_match(fileText.substr(0, 21), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )")))
        << fileText;
    // The file spells the parts with spaces between the brackets.
    std::string spaced = c.printed;
    // The first "][" is the border between resource and level, so "[chat][Error] script failed"
    // becomes "[chat] [Error] script failed". A row whose resource itself held "][" would be
    // widened in the wrong place.
    spaced.replace(spaced.find("]["), 2, "] [");
    EXPECT_EQ(fileText.substr(21), "[lua] " + spaced + "\n");
}

// Callers pass the parts already cut and cleaned, since nothing is shortened or replaced here.
// Empty parts give "[][] " with the trailing space.
std::string bracketed(const std::string& resource, const std::string& level, const std::string& message) {
    return "[" + resource + "][" + level + "] " + message;
}

// The rows fix three rules. The error class is the whole word error, critical or fatal in any
// letter case, so "errors" stays outside it. Control bytes and 0x7f become one space each, while
// bytes from 0x80 up are kept. Cuts are at 128 bytes for the resource, 32 for the level ("info"
// plus 28 letters) and 8192 for the message. The message with a zero byte is built with an
// explicit length of 7, because a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptLogLine,
    ::testing::Values(
        LineCase{"InfoToStandardOutput", "chat", "info", "hello", false, bracketed("chat", "info", "hello")},
        LineCase{"WarningIsNoError", "chat", "warning", "careful", false, bracketed("chat", "warning", "careful")},
        LineCase{"OtherWordsAreNoError", "chat", "errors", "x", false, bracketed("chat", "errors", "x")},
        LineCase{"ErrorKeepsItsCase", "chat", "Error", "script failed", true,
                 bracketed("chat", "Error", "script failed")},
        LineCase{"Critical", "chat", "critical", "x", true, bracketed("chat", "critical", "x")},
        LineCase{"FatalUpperCase", "chat", "FATAL", "x", true, bracketed("chat", "FATAL", "x")},
        LineCase{"LineFeedAndTabBecomeSpaces", "chat", "info", "one\ntwo\tthree\r", false,
                 bracketed("chat", "info", "one two three ")},
        LineCase{"ControlBytesAndDeleteCleanedHighBytesKept", "r\x01s", "error", std::string("a\0b\x7f\xc3\xa9 ", 7),
                 true, bracketed("r s", "error", "a b \xc3\xa9 ")},
        LineCase{"LongPartsCutByBytes", std::string(200, 'r'), "info" + std::string(40, 'l'), std::string(10000, 'm'),
                 false, bracketed(std::string(128, 'r'), "info" + std::string(28, 'l'), std::string(8192, 'm'))},
        LineCase{"LongErrorMessageCutInTheFileToo", "chat", "error", std::string(10000, 'm'), true,
                 bracketed("chat", "error", std::string(8192, 'm'))},
        LineCase{"EmptyParts", "", "", "", false, bracketed("", "", "")}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ScriptLogFile, RotatesOnceTheFileHasReachedTwoMebibytes) {
    ResourceFolder folder;
    const std::string configPath = (folder.root() / "serverconf.cfg").string();
    const fs::path older = folder.error_log().string() + ".1";
    // One byte short of the limit: the size is checked before the append, so the first line still
    // goes into this file and carries it past the limit.
    write_text(folder.error_log(), std::string(Server::kScriptLogRotateBytes - 1, 'x'));
    write_text(older, "an older generation\n");

    capture([&] { write_script_log(configPath, "chat", "error", "first"); });
    // Below the limit before the append: the file grows past it.
    EXPECT_GT(fs::file_size(folder.error_log()), Server::kScriptLogRotateBytes);
    EXPECT_EQ(read_text(older), "an older generation\n");

    // The file is now over the limit, so this write first moves it to ".1", replacing the older
    // generation, and then starts a new file with its own line.
    capture([&] { write_script_log(configPath, "chat", "error", "second"); });
    const std::string rotated = read_text(older);
    EXPECT_EQ(rotated.size(), fs::file_size(folder.error_log().string() + ".1"));
    // The filler at the start shows that ".1" now holds the former current file and not the text
    // planted there before.
    EXPECT_EQ(rotated.substr(0, 3), "xxx");
    EXPECT_NE(rotated.find("[lua] [chat] [error] first\n"), std::string::npos);
    const std::string current = read_text(folder.error_log());
    EXPECT_EQ(lines_of(current).size(), 1u);
    EXPECT_NE(current.find("[lua] [chat] [error] second\n"), std::string::npos);
}

// The web admin's resources page shows these: error-class lines only, the last few, per resource.
TEST(ScriptLogRecent, KeepsTheLastErrorLinesOfEachResource) {
    // The recent lines are asked for by resource name alone, without a configuration path, so this
    // test logs under names that no other test in the file uses.
    ResourceFolder folder;
    const std::string configPath = (folder.root() / "serverconf.cfg").string();
    capture([&] {
        write_script_log(configPath, "recent_a", "info", "not an error");
        // With a limit of 5 this writes failures 0 to 6. The first two fall out, which leaves 2 to
        // 6, even numbers as "error" and odd ones as "FATAL". The literal numbers checked below
        // must be changed together with the limit.
        for (std::size_t i = 0; i < Server::kScriptRecentErrors + 2; ++i)
            write_script_log(configPath, "recent_a", i % 2 == 0 ? "error" : "FATAL", "failure " + std::to_string(i));
        write_script_log(configPath, "recent_b", "error", "other\nline");
    });
    const std::vector<std::string> a = Server::recent_script_errors("recent_a");
    ASSERT_EQ(a.size(), Server::kScriptRecentErrors);
    EXPECT_TRUE(a.front().ends_with(" [error] failure 2")) << a.front();
    EXPECT_TRUE(a.back().ends_with(" [error] failure 6")) << a.back();
    EXPECT_TRUE(a[1].ends_with(" [FATAL] failure 3")) << a[1];
    EXPECT_EQ(Server::recent_script_errors("recent_b").size(), 1u);
    // The line feed was already turned into a space when the entry was kept, so one entry stays
    // one line.
    EXPECT_TRUE(Server::recent_script_errors("recent_b")[0].ends_with(" [error] other line"));
    EXPECT_TRUE(Server::recent_script_errors("recent_none").empty());
}

TEST(ScriptLogFile, IsCreatedWithMode0640) {
    ResourceFolder folder;
    // The process mask is cleared so that the mode asked for by the log shows unchanged; under a
    // mask of 077, for example, 0640 would come out as 0600. The mask belongs to the whole process
    // and is put back right after the write.
    const mode_t previous = umask(0);
    capture([&] { write_script_log((folder.root() / "serverconf.cfg").string(), "chat", "error", "x"); });
    umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(folder.error_log().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(ScriptLogFile, ALinkInPlaceOfTheLogIsNotFollowed) {
    ResourceFolder folder;
    const fs::path target = folder.root() / "elsewhere.txt";
    write_text(target, "untouched\n");
    // Nothing has been logged yet, so the folder has to be made here before a link can be placed
    // in it.
    fs::create_directories(folder.error_log().parent_path());
    fs::create_symlink(target, folder.error_log());
    const std::string err = stderr_of_child(folder.root() / "stderr.txt", [&] {
        write_script_log((folder.root() / "serverconf.cfg").string(), "chat", "error", "redirected?");
    });
    EXPECT_EQ(read_text(target), "untouched\n");
    // The console line does not depend on the file: it is printed first and the warning follows
    // it.
    EXPECT_EQ(err, std::string("[lua][chat][error] redirected?\n") + kWriteWarning);
}

TEST(ScriptLogFile, AnUnwritableFolderWarnsOncePerProcess) {
    ResourceFolder folder;
    // A regular file under the folder's name makes creating the folder fail for every user, root
    // included, which removed permissions would not do.
    write_text(folder.root() / "logs", "a file where the folder should be");
    const std::string err = stderr_of_child(folder.root() / "stderr.txt", [&] {
        const std::string configPath = (folder.root() / "serverconf.cfg").string();
        write_script_log(configPath, "chat", "error", "one");
        write_script_log(configPath, "chat", "fatal", "two");
        write_script_log(configPath, "chat", "critical", "three");
    });
    // Three failed writes give one warning, right after the first line; the later lines still
    // reach the console.
    EXPECT_EQ(err, std::string("[lua][chat][error] one\n") + kWriteWarning +
                       "[lua][chat][fatal] two\n[lua][chat][critical] three\n");
}

TEST(ScriptLogFile, WithoutAConfigurationFileItLiesUnderTheCurrentDirectory) {
    ResourceFolder folder;
    // The directory change happens in the child, so the test process keeps its own current
    // directory for the tests that follow.
    stderr_of_child(folder.root() / "stderr.txt", [&] {
        if (chdir(folder.root().c_str()) == 0) write_script_log("", "chat", "error", "here");
    });
    EXPECT_NE(read_text(folder.root() / "logs" / "lua-errors.log").find("[lua] [chat] [error] here\n"),
              std::string::npos);
}

}  // namespace
}  // namespace QELMP::Test
