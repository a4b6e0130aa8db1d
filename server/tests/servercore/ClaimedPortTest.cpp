// The ports process tests hand to the servers they start: outside the range client sockets are
// given, and never the same one to two test processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "servercore/ServerTestFiles.h"

namespace {

using QELMP::TestSupport::free_port;

std::uint16_t ephemeral_range_start() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 32768;
    range >> first;
    return static_cast<std::uint16_t>(first);
}

TEST(ClaimedPorts, AreDistinctBelowTheEphemeralRangeAndNotHandedToAnotherProcess) {
    std::set<std::uint16_t> mine;
    for (int i = 0; i < 8; ++i) {
        const std::uint16_t port = free_port(i % 2 == 0 ? SOCK_DGRAM : SOCK_STREAM);
        ASSERT_NE(port, 0);
        EXPECT_LT(port, ephemeral_range_start());
        EXPECT_TRUE(mine.insert(port).second) << port;
    }
    // A child process claims as many again while this one holds its claims: none may repeat.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        for (int i = 0; i < 8; ++i) {
            const std::uint16_t port = free_port(SOCK_STREAM);
            [[maybe_unused]] const ssize_t written = write(pipeFds[1], &port, sizeof port);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::uint16_t port = 0;
    int seen = 0;
    while (read(pipeFds[0], &port, sizeof port) == sizeof port) {
        ++seen;
        EXPECT_NE(port, 0);
        EXPECT_EQ(mine.count(port), 0u) << port;
    }
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(seen, 8);
}

}  // namespace
