// Reload on save in the running server: with resources.watch a saved file restarts its running
// resource, new code that does not compile leaves the running copy, and without it a saved file
// changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWatchedManifest = R"(<resource>
  <script src="server.lua"/>
</resource>
)";

std::string script(const std::string& version) {
    return "version = \"" + version +
           "\"\nprint(\"shop loaded \" .. version)\n"
           "addCommandHandler(\"later\", function() setTimer(function() print(\"later done\") end, 1500, 1) end)\n";
}

class ResourceWatchProcess : public ::testing::Test {
protected:
    void start(const std::string& config) {
        TestSupport::write_file(folder.dir() / "resources/shop/scripts.xml", kWatchedManifest);
        write_script(script("one"));
        folder.write_config("[resources]\nautostart = shop\n" + config + "[scripting]\nallowRun = true\n");
        // Saved a while ago, as an author's files are: only later saves are changes.
        for (const char* file : {"scripts.xml", "server.lua"}) {
            const auto path = folder.dir() / "resources/shop" / file;
            std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(10));
        }
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
        ASSERT_THAT(child->output(), HasSubstr("shop loaded one"));
    }

    void write_script(const std::string& text) {
        TestSupport::write_file(folder.dir() / "resources/shop/server.lua", text);
    }

    void TearDown() override {
        if (!child) return;
        child->console("quit");
        EXPECT_EQ(child->wait(15s), 0) << child->output();
    }

    TestSupport::ServerFolder folder;
    std::unique_ptr<ServerChild> child;
};

TEST_F(ResourceWatchProcess, ASavedFileRestartsTheResourceAndBrokenCodeKeepsTheRunningCopy) {
    start("watch = true\n");
    write_script(script("two, longer"));
    ASSERT_TRUE(child->wait_for_output("[watch] Resource shop restarted (server.lua changed).\n", 15s))
        << child->output();
    ASSERT_TRUE(child->wait_for_output("shop loaded two, longer", 5s)) << child->output();

    write_script("version = \"three\"\nlocal x = = 1\n");
    ASSERT_TRUE(child->wait_for_output("[watch] Resource shop not restarted (server.lua changed): server.lua:2: "
                                       "unexpected symbol near '='; the running copy stays.\n",
                                       15s))
        << child->output();
    child->console("run shop version");
    EXPECT_TRUE(child->wait_for_output("[admin:console] two, longer\n", 10s)) << child->output();

    // A new file in the folder counts too; the fixed script then loads.
    TestSupport::write_file(folder.dir() / "resources/shop/notes.txt", "x");
    write_script(script("four"));
    ASSERT_TRUE(child->wait_for_output("[watch] Resource shop restarted (notes.txt, server.lua changed).\n", 15s))
        << child->output();
    EXPECT_TRUE(child->wait_for_output("shop loaded four", 5s)) << child->output();
}

// Without the setting a saved file changes nothing: the resource's own timer, set after the save
// and running three times longer than the watch's quiet time, fires on the old code.
TEST_F(ResourceWatchProcess, WithoutTheSettingASavedFileChangesNothing) {
    start("");
    write_script(script("two, longer"));
    child->console("later");
    ASSERT_TRUE(child->wait_for_output("later done", 15s)) << child->output();
    child->console("run shop version");
    ASSERT_TRUE(child->wait_for_output("[admin:console] one\n", 10s)) << child->output();
    EXPECT_THAT(child->output(), Not(HasSubstr("[watch]")));
    EXPECT_THAT(child->output(), Not(HasSubstr("shop loaded two")));
}

}  // namespace
}  // namespace QELMP::Test
