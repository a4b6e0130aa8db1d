// The house checks CI runs (scripts/check-house.sh and the build's warnings as errors) must fail on
// a planted fault and pass its mended form; a check that passes everything keeps no rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using QELMP::Test::TempDir;

const fs::path kRepo = fs::path(QELMP_TEST_SOURCE_DIR).parent_path().parent_path();

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The fixture folder carries the tree's own rule files, which the tools look up beside a file.
fs::path fixture_file(const TempDir& dir, const std::string& name, const std::string& text) {
    fs::copy_file(kRepo / ".clang-format", dir.path() / ".clang-format", fs::copy_options::skip_existing);
    fs::copy_file(kRepo / ".clang-tidy", dir.path() / ".clang-tidy", fs::copy_options::skip_existing);
    write(dir.path() / name, text);
    return dir.path() / name;
}

// Whether this tree was configured as CI configures it, with warnings as errors.
bool warnings_are_errors() {
    std::ifstream cache(fs::path(QELMP_BUILD_DIR) / "CMakeCache.txt");
    const std::string text((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
    return text.find("QELMP_WARNINGS_AS_ERRORS:BOOL=ON") != std::string::npos;
}

int run_check(const std::string& args, const fs::path& file) {
    const std::string command = quoted((kRepo / "scripts/check-house.sh").string()) + " " + args + " " +
                                quoted(file.string()) + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

struct PlantedCase {
    const char* check;
    const char* file;
    const char* planted;
    const char* mended;
};

const PlantedCase kCases[] = {
    {"format", "Planted.cpp", "int  planted( ) { return 1; }\n", "int planted() { return 1; }\n"},
    {"headers", "Planted.h", "#pragma once\nstruct Planted {\n    std::vector<int> values;\n};\n",
     "#pragma once\n#include <vector>\nstruct Planted {\n    std::vector<int> values;\n};\n"},
    {"naming", "Planted.cpp",
     "class Planted {\n    int Count = 0;\n\npublic:\n    int count() const { return Count; }\n};\n",
     "class Planted {\n    int count_ = 0;\n\npublic:\n    int count() const { return count_; }\n};\n"},
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.check; }

class HouseCheck : public testing::TestWithParam<PlantedCase> {};

TEST_P(HouseCheck, FailsOnThePlantedFaultAndPassesItsMendedForm) {
    const PlantedCase& c = GetParam();
    const std::string args =
        std::string(c.check) + (std::string(c.check) == "format" ? "" : " " + quoted(QELMP_BUILD_DIR));
    TempDir planted;
    EXPECT_NE(run_check(args, fixture_file(planted, c.file, c.planted)), 0) << c.check;
    TempDir mended;
    EXPECT_EQ(run_check(args, fixture_file(mended, c.file, c.mended)), 0) << c.check;
}

INSTANTIATE_TEST_SUITE_P(Planted, HouseCheck, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.check); });

// A tree configured as CI configures it (warnings as errors) fails a file with a warning, compiled
// with the library's own command.
TEST(HouseBuild, AWarningFailsTheLibraryCompileWhereWarningsAreErrors) {
    if (!warnings_are_errors()) GTEST_SKIP() << "this tree keeps warnings as warnings";
    TempDir planted;
    EXPECT_NE(run_check("compile " + quoted(QELMP_BUILD_DIR),
                        fixture_file(planted, "Planted.cpp", "int planted() { int unused = 0; return 1; }\n")),
              0);
    TempDir mended;
    EXPECT_EQ(run_check("compile " + quoted(QELMP_BUILD_DIR),
                        fixture_file(mended, "Planted.cpp", "int planted() { return 1; }\n")),
              0);
}

// The same tree fails a test or fuzz file on a warning as it fails the library: every compile
// command of theirs (a unity batch of tests, the shared test code, the precompiled header, a fuzz
// target) carries -Werror.
TEST(HouseBuild, TestAndFuzzFilesCompileWithWarningsAsErrorsWhereTheLibraryDoes) {
    if (!warnings_are_errors()) GTEST_SKIP() << "this tree keeps warnings as warnings";
    std::ifstream in(fs::path(QELMP_BUILD_DIR) / "compile_commands.json");
    const nlohmann::json commands = nlohmann::json::parse(in);
    bool any = false;
    for (const nlohmann::json& entry : commands) {
        const std::string file = entry.at("file").get<std::string>();
        if (file.find("/server/tests/") == std::string::npos && file.find("/server/fuzz/") == std::string::npos)
            continue;
        any = true;
        EXPECT_NE(entry.at("command").get<std::string>().find(" -Werror "), std::string::npos) << file;
    }
    EXPECT_TRUE(any) << "no test file in the compile commands";
}

}  // namespace
