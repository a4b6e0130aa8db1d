// The recipes of docs/development.md name the files a change touches; a recipe that names a file
// the tree no longer has sends the next engineer the wrong way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kDevRepo = fs::path(QELMP_TEST_SOURCE_DIR).parent_path().parent_path();

// Every `...` span that is a path of the tree: it starts at one of its top folders and names no
// placeholder (`<folder>_tests`, `read_*`).
std::vector<std::string> named_paths(const std::string& text) {
    static const std::regex span("`((?:server|scripts|docs|packaging|\\.ci)/[^`\\s]*)`");
    std::vector<std::string> paths;
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
        const std::string path = (*it)[1].str();
        if (path.find_first_of("<*{") == std::string::npos) paths.push_back(path);
    }
    return paths;
}

TEST(DevelopmentGuide, EveryFileItNamesExists) {
    std::ifstream in(kDevRepo / "docs/development.md");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> paths = named_paths(text);
    EXPECT_GT(paths.size(), 10u);
    for (const std::string& path : paths) EXPECT_TRUE(fs::exists(kDevRepo / path)) << path;
}

}  // namespace
