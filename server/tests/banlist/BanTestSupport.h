/*
 * Gives each test derived from the fixture a fresh directory in dir_ and removes it afterwards,
 * even if the test took permissions away from it. The free functions make client serials and
 * write, read or inspect files at the paths they are given.
 */
#pragma once
// A private directory per test and small file helpers for the ban list tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

namespace QELMP::Server::Testing {

// Client serial number n as 32 lowercase hexadecimal digits.
inline std::string serial_of(unsigned n) {
    // 32 digits and the terminating null; 255 becomes thirty zeros followed by ff.
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    // A path that cannot be examined gives 0, the same result as a file with no permission bits
    // set.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class BanDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "banlist-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so dir_ is taken from pattern afterwards.
        // If it fails, googletest skips the test body but still runs TearDown.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Entries cannot be deleted from a directory without write and search permission, so these
        // come back first.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

}  // namespace QELMP::Server::Testing
