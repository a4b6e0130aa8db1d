// Every file or folder that docs/development.md names in code spans (server/..., scripts/...,
// docs/...) exists, so a recipe never sends its reader to a file that moved or went.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

const fs::path kDevelopmentRoot = (fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "..").lexically_normal();

// The repository paths inside the `...` spans of a page.
std::vector<std::string> named_paths(const std::string& page) {
    static const std::regex span("`([^`]*)`");
    static const std::regex path(R"((?:server|scripts|docs)/[A-Za-z0-9_./-]*[A-Za-z0-9_/])");
    std::vector<std::string> paths;
    for (auto s = std::sregex_iterator(page.begin(), page.end(), span); s != std::sregex_iterator(); ++s) {
        const std::string text = (*s)[1].str();
        for (auto p = std::sregex_iterator(text.begin(), text.end(), path); p != std::sregex_iterator(); ++p) {
            paths.push_back(p->str());
        }
    }
    return paths;
}

TEST(DevelopmentPage, EveryPathItNamesExists) {
    std::ifstream in(kDevelopmentRoot / "docs" / "development.md");
    ASSERT_TRUE(in) << "no docs/development.md under " << kDevelopmentRoot;
    std::ostringstream page;
    page << in.rdbuf();
    const std::vector<std::string> paths = named_paths(page.str());
    EXPECT_GT(paths.size(), 10u);
    for (const std::string& named : paths) {
        EXPECT_TRUE(fs::exists(kDevelopmentRoot / named)) << "docs/development.md names " << named;
    }
}

TEST(DevelopmentPage, PathsAreFoundInsideCodeSpansOnly) {
    EXPECT_EQ(named_paths("see server/src/a.h and `server/src/b.h`, `scripts/build.sh DIR`, `docs/x.md.`"),
              (std::vector<std::string>{"server/src/b.h", "scripts/build.sh", "docs/x.md"}));
}

}  // namespace
}  // namespace QELMP::Server::Testing
