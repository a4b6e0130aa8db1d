#pragma once
// The server binary the process tests start: the one this tree built, unless the environment's
// QELMP_SERVER_BINARY names another. scripts/test.sh runs the sanitized test binaries a second
// time against the optimised g++ server that way, instead of building every test binary twice.
//
// With QELMP_SERVER_TESTS_FILE set, each test suite that asks for the server appends its name to
// that file, so the second run can leave out the tests the server binary does not change.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace QELMP::Test {

inline void note_server_test_suite() {
    const char* file = std::getenv("QELMP_SERVER_TESTS_FILE");
    if (file == nullptr || *file == '\0') return;
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite == nullptr) return;
    static std::string noted;
    if (noted == suite->name()) return;
    noted = suite->name();
    // One short append per process: lines from tests running side by side do not interleave.
    if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s\n", suite->name());
        std::fclose(out);
    }
}

inline const char* server_binary() {
    note_server_test_suite();
    const char* chosen = std::getenv("QELMP_SERVER_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : QELMP_BUILT_SERVER_BINARY;
}

}  // namespace QELMP::Test

#define QELMP_SERVER_BINARY (::QELMP::Test::server_binary())
