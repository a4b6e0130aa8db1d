// Where the server looks for serverconf.cfg, and what the entry point does when it is missing.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "config/ConfigFiles.h"
#include "core/config/ServerConfigLoader.h"

using namespace QELMP::Server;
using QELMP::Server::Testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Runs each test inside <temp>/work, with a program folder <temp>/bin beside it.
class FindConfig : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::create_directories(work());
        fs::create_directories(bin());
        fs::current_path(work());
    }
    void TearDown() override { fs::current_path(previous_); }

    fs::path work() const { return root_.path() / "work"; }
    fs::path bin() const { return root_.path() / "bin"; }
    std::string program() const { return (bin() / "qelmp-server").string(); }

    TempFolder root_;
    fs::path previous_;
};

TEST_F(FindConfig, ExplicitPathIsMadeAbsoluteAndNormalWhetherOrNotItExists) {
    EXPECT_EQ(find_server_config("conf/./sub/..//my.cfg", program()), work() / "conf" / "my.cfg");
    root_.write("bin/serverconf.cfg", "");
    EXPECT_EQ(find_server_config("/elsewhere/x.cfg", program()), fs::path("/elsewhere/x.cfg"));
}

TEST_F(FindConfig, SearchOrderProgramFolderThenWorkingFolderThenServerFolder) {
    // Nothing exists: the last candidate is returned anyway, and loading it names it.
    const fs::path fallback = work() / "server" / "serverconf.cfg";
    EXPECT_EQ(find_server_config("", program()), fallback);
    try {
        load_server_config(find_server_config("", program()));
        ADD_FAILURE() << "missing file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open server config: " + fallback.string());
    }

    root_.write("work/server/serverconf.cfg", "");
    EXPECT_EQ(find_server_config("", program()), fallback);
    root_.write("work/serverconf.cfg", "");
    EXPECT_EQ(find_server_config("", program()), work() / "serverconf.cfg");
    root_.write("bin/serverconf.cfg", "");
    EXPECT_EQ(find_server_config("", program()), bin() / "serverconf.cfg");
    // A relative program path is taken from the working folder and normalised.
    EXPECT_EQ(find_server_config("", "../bin/./qelmp-server"), bin() / "serverconf.cfg");
    // A bare command name has no folder of its own: the working folder comes first.
    EXPECT_EQ(find_server_config("", "qelmp-server"), work() / "serverconf.cfg");
}

TEST_F(FindConfig, AnythingThatExistsCounts) {
    fs::create_directories(bin() / "serverconf.cfg");
    EXPECT_EQ(find_server_config("", program()), bin() / "serverconf.cfg");
}

TEST_F(FindConfig, EntryPointReportsConfigurationFailure) {
    const std::string command = std::string("'") + QELMP_SERVER_BINARY + "' --config missing/../nothing.cfg 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(output,
              "Server configuration failed: Cannot open server config: " + (work() / "nothing.cfg").string() + "\n");
}

}  // namespace
