/*
 * Feeds TrafficGuard and TokenBucket invented millisecond times and checks the verdicts, counters
 * and printed summary, so nothing here waits or uses a network. Most of the guard's rules are in a
 * table: a case tunes a fresh configuration, its steps run in order on one guard through run_step,
 * and the counters are compared at the end. Steps build on the state left by earlier ones, so
 * moving or adding one can change later verdicts. The separate tests cover what the table does not
 * express, such as bucket arithmetic, pruning, peers by the thousand and the record of a removal.
 */
#include "admission/traffic/TrafficGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace QELMP::Server;
using V = TrafficVerdict;

namespace QELMP::Server {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// TrafficVerdict and not move into the anonymous one below.
void PrintTo(TrafficVerdict v, std::ostream* os) { *os << "verdict " << static_cast<int>(v); }
}  // namespace QELMP::Server

namespace {

// Network byte order read as a little-endian number: the first octet is the lowest byte, so the
// bytes are 7f, 00, 00, 02.
constexpr std::uint32_t kA = 0x0200007f;  // 127.0.0.2 as ENet reports it
constexpr std::uint32_t kB = 0x0300007f;
constexpr std::uint32_t kC = 0x0400007f;

// Distinct peer handles; the guard only uses them as keys.
char g_peers[256];
// The same index gives the same handle, which is how a step refers to an earlier peer or reuses
// its slot. The index must stay below 256, including the repetitions of a Connect.
const void* peer(int i) { return &g_peers[i]; }

// Packet and JoinedPacket differ only in the flag that tells the guard whether the peer has been
// admitted. Release and Mark have no verdict of their own.
enum class Op { Connect, Packet, JoinedPacket, Invalid, Release, Mark };

// One call, repeated `times` times; a repeated Connect uses peers peer, peer+1, ...
struct Step {
    Op op;
    int peer;
    // Absolute guard time in milliseconds, the same for every repetition, so a repeated step gets
    // no refill between its calls.
    std::uint64_t at;
    // Expected from every repetition. Release and Mark steps must expect Allow, because run_step
    // returns that for them.
    V expect;
    int times = 1;
    // Release and Mark ignore the address: the guard finds those peers by handle alone.
    std::uint32_t addr = kA;
    std::size_t length = 20;
};

struct Case {
    const char* name;
    // Null leaves the configuration at its defaults, so such a case also depends on those
    // defaults.
    std::function<void(SecurityConfig&)> tune;
    std::vector<Step> steps;
    // Left empty, the counters are not compared.
    std::optional<TrafficGuard::Stats> stats;
};

// Only Connect uses the repetition number, so 30 repetitions from peer 0 open peers 0 to 29, while
// a repeated packet stays with one peer.
V run_step(TrafficGuard& g, const Step& s, int i) {
    switch (s.op) {
        case Op::Connect: return g.admit_connection(s.addr, peer(s.peer + i), s.at);
        case Op::Packet: return g.judge_packet(s.addr, peer(s.peer), false, s.length, s.at);
        case Op::JoinedPacket: return g.judge_packet(s.addr, peer(s.peer), true, s.length, s.at);
        case Op::Invalid: return g.record_invalid_packet(s.addr, peer(s.peer), s.at, false);
        case Op::Release: g.release_peer(peer(s.peer), s.at); return V::Allow;
        case Op::Mark: g.mark_authenticated(peer(s.peer), s.at); return V::Allow;
    }
    // Reached only by a value outside the enumeration; it gives every path a return.
    return V::Allow;
}

// Values go by position, so this order must match the fields of Stats. One event can raise several
// counters. A packet that disconnects counts as dropped and as a disconnected peer, and an
// oversized one also as invalid and oversized. An Invalid step answered with Block counts as
// dropped and rejected, and as a blocked address only when the block is new.
TrafficGuard::Stats stats(std::uint64_t accepted, std::uint64_t rejected, std::uint64_t dropped,
                          std::uint64_t disconnected, std::uint64_t blocked, std::uint64_t invalid,
                          std::uint64_t oversized) {
    return {accepted, rejected, dropped, disconnected, blocked, invalid, oversized};
}

// Gives a failed comparison readable numbers. The casts match %llu on platforms where the 64-bit
// type is another integer type.
std::string describe(const TrafficGuard::Stats& s) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "accepted=%llu rejected=%llu dropped=%llu disconnected=%llu blocked=%llu "
                  "invalid=%llu oversized=%llu",
                  (unsigned long long)s.acceptedConnections, (unsigned long long)s.rejectedConnections,
                  (unsigned long long)s.droppedPackets, (unsigned long long)s.disconnectedPeers,
                  (unsigned long long)s.blockedAddresses, (unsigned long long)s.invalidPackets,
                  (unsigned long long)s.oversizedPackets);
    return buf;
}

// Built on first use, so the suite's registration can ask for the size whenever GoogleTest
// evaluates it. The table then stays in place for the whole run, and references into it remain
// valid.
const std::vector<Case>& cases() {
    // Times sit on both sides of a limit. At 30 packets per second the burst is 60; once it is
    // spent at 1000, time 10999 has earned 9.999 x 30 = 299.97 tokens. So 299 packets pass and the
    // next is the fourth violation within 10 s, which disconnects. At 11000 there are 300 tokens
    // and the violation window is new, so three more drops come first. In the same way, 20
    // attempts per minute earn exactly one token from 1000 to 4000.
    static const std::vector<Case> all = {
        {"attempt bucket of 120 a minute holds 30, the 31st blocks",
         nullptr,
         {{Op::Connect, 0, 1000, V::Allow, 30},
          {Op::Connect, 30, 1000, V::Block},
          {Op::Connect, 31, 1001, V::Block},  // already blocked: not counted as a second block
          {Op::Packet, 0, 1002, V::Block}},
         stats(30, 2, 1, 0, 1, 0, 0)},
        {"attempt bucket of 20 a minute holds 8 and refills one every 3 s",
         [](SecurityConfig& c) { c.connectionAttemptsPerMinute = 20; c.maxConnectionsPerIp = 100; },
         {{Op::Connect, 0, 1000, V::Allow, 8},
          {Op::Connect, 10, 4000, V::Allow},
          {Op::Connect, 11, 4000, V::Block}},
         stats(9, 1, 0, 0, 1, 0, 0)},
        {"the per-address connection limit refuses without touching the attempt bucket",
         [](SecurityConfig& c) { c.connectionAttemptsPerMinute = 1; c.maxConnectionsPerIp = 1; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Connect, 1, 1000, V::Drop, 20},
          {Op::Release, 0, 1000, V::Allow},
          {Op::Connect, 30, 1000, V::Allow},  // 7 attempt tokens were still there
          {Op::Connect, 31, 1000, V::Drop},
          {Op::Connect, 40, 1000, V::Allow, 1, kB}},
         stats(3, 21, 0, 0, 0, 0, 0)},
        {"a reused peer handle loses its old entry before it is admitted again",
         [](SecurityConfig& c) { c.maxConnectionsPerIp = 1; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Connect, 0, 1001, V::Allow},
          {Op::Connect, 0, 1002, V::Allow, 1, kB},
          {Op::Packet, 0, 1003, V::Disconnect},  // now known from kB only
          {Op::Connect, 1, 1004, V::Allow}},     // kA has no live connection left
         stats(4, 0, 1, 1, 0, 0, 0)},
        {"before admission the first packet without a token disconnects",
         [](SecurityConfig& c) { c.preAuthPacketsPerSecond = 12; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Packet, 0, 1000, V::Allow, 24},
          {Op::Packet, 0, 1000, V::Disconnect}},
         stats(1, 0, 1, 1, 0, 0, 0)},
        {"before admission the peers of one address share the address bucket",
         [](SecurityConfig& c) { c.preAuthPacketsPerSecond = 12; },
         {{Op::Connect, 0, 1000, V::Allow, 2},
          {Op::Packet, 0, 1000, V::Allow, 12},
          {Op::Packet, 1, 1000, V::Allow, 12},
          {Op::Packet, 1, 1000, V::Disconnect},
          {Op::Connect, 5, 1000, V::Allow, 1, kB},  // another address has its own bucket
          {Op::Packet, 5, 1000, V::Allow, 24, kB}},
         stats(3, 0, 1, 1, 0, 0, 0)},
        {"after admission three excesses drop and the fourth in 10 s disconnects",
         [](SecurityConfig& c) { c.authenticatedPacketsPerSecond = 30; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Packet, 0, 1000, V::Allow, 5},  // pre-admission tokens are not carried over
          {Op::Mark, 0, 1000, V::Allow},
          {Op::JoinedPacket, 0, 1000, V::Allow, 60},
          {Op::JoinedPacket, 0, 1000, V::Drop, 3},
          {Op::JoinedPacket, 0, 10999, V::Allow, 299},  // 10 s of the rate banked, still inside the window
          {Op::JoinedPacket, 0, 10999, V::Disconnect}},
         stats(1, 0, 4, 1, 0, 0, 0)},
        {"after admission a violation 10 s after the window began starts a new window",
         [](SecurityConfig& c) { c.authenticatedPacketsPerSecond = 30; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Packet, 0, 1000, V::Allow, 5},
          {Op::JoinedPacket, 0, 1000, V::Allow, 60},  // admission noticed without mark_authenticated
          {Op::JoinedPacket, 0, 1000, V::Drop, 3},
          {Op::JoinedPacket, 0, 11000, V::Allow, 300},  // 10 s of the rate banked
          {Op::JoinedPacket, 0, 11000, V::Drop, 3},
          {Op::JoinedPacket, 0, 11000, V::Disconnect}},
         stats(1, 0, 7, 1, 0, 0, 0)},
        {"after admission quiet time banks 30 s of the rate on top of the 2 s burst, and no more",
         [](SecurityConfig& c) { c.authenticatedPacketsPerSecond = 30; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Mark, 0, 1000, V::Allow},
          {Op::JoinedPacket, 0, 1000, V::Allow, 60},  // a fresh session has only the burst
          {Op::JoinedPacket, 0, 1000, V::Drop},
          {Op::JoinedPacket, 0, 61000, V::Allow, 960},  // a minute's silence: the backlog's 30 s
          {Op::JoinedPacket, 0, 61000, V::Drop, 3},
          {Op::JoinedPacket, 0, 61000, V::Disconnect}},
         stats(1, 0, 5, 1, 0, 0, 0)},
        {"the bank runs from admission, not from the first packet",
         [](SecurityConfig& c) { c.authenticatedPacketsPerSecond = 30; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Mark, 0, 1000, V::Allow},
          {Op::JoinedPacket, 0, 21000, V::Allow, 660},  // a stall before the first packet: 2 s + 20 s
          {Op::JoinedPacket, 0, 21000, V::Drop}},
         stats(1, 0, 1, 0, 0, 0, 0)},
        {"after admission the byte bucket is charged on every packet",
         [](SecurityConfig& c) { c.authenticatedBytesPerSecond = 65536; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Mark, 0, 1000, V::Allow},
          {Op::JoinedPacket, 0, 1000, V::Allow, 2, kA, 65536},
          {Op::JoinedPacket, 0, 1000, V::Drop, 1, kA, 1},
          {Op::JoinedPacket, 0, 1500, V::Allow, 1, kA, 32768}},
         stats(1, 0, 1, 0, 0, 0, 0)},
        {"a packet one byte over the limit is invalid, oversized and disconnects",
         [](SecurityConfig& c) { c.maxPacketBytes = 16384; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Packet, 0, 1000, V::Allow, 1, kA, 16384},
          {Op::Packet, 0, 1000, V::Disconnect, 1, kA, 16385}},
         stats(1, 0, 1, 1, 0, 1, 1)},
        {"the fourth invalid packet of a peer within 10 s disconnects",
         nullptr,
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Invalid, 0, 1000, V::Drop, 3},
          {Op::Invalid, 0, 10999, V::Disconnect},
          {Op::Connect, 1, 20000, V::Allow},
          {Op::Invalid, 1, 20000, V::Drop, 3},
          {Op::Invalid, 1, 30000, V::Drop}},  // a new window
         stats(2, 0, 8, 1, 0, 8, 0)},
        {"the invalidPacketsPerMinute-th invalid packet of an address blocks it, across peers",
         [](SecurityConfig& c) { c.invalidPacketsPerMinute = 3; c.temporaryBlockSeconds = 10; },
         {{Op::Connect, 0, 1000, V::Allow, 3},
          {Op::Invalid, 0, 1000, V::Drop},
          {Op::Invalid, 1, 30000, V::Drop},
          {Op::Invalid, 2, 60999, V::Block},
          {Op::Packet, 0, 70998, V::Block},
          {Op::Connect, 3, 70998, V::Block},
          {Op::Packet, 1, 70999, V::Allow},   // the block ends by time
          {Op::Connect, 4, 70999, V::Allow}},
         stats(4, 2, 4, 0, 1, 3, 0)},
        {"the address invalid window restarts after 60 s",
         [](SecurityConfig& c) { c.invalidPacketsPerMinute = 2; },
         {{Op::Connect, 0, 1000, V::Allow, 2},
          {Op::Invalid, 0, 1000, V::Drop},
          {Op::Invalid, 1, 61000, V::Drop},
          {Op::Invalid, 1, 61001, V::Block}},
         stats(2, 1, 3, 0, 1, 3, 0)},
        {"an invalid packet of a peer the guard does not know disconnects",
         nullptr,
         {{Op::Invalid, 9, 1000, V::Disconnect}},
         stats(0, 0, 1, 1, 0, 1, 0)},
        {"packets of unknown, released or moved peers are dropped and disconnect",
         nullptr,
         {{Op::Packet, 0, 1000, V::Disconnect},
          {Op::Connect, 0, 1000, V::Allow},
          {Op::Packet, 0, 1000, V::Disconnect, 1, kB},
          {Op::Release, 0, 1000, V::Allow},
          {Op::Packet, 0, 1000, V::Disconnect}},
         stats(1, 0, 3, 3, 0, 0, 0)},
        {"a full table evicts the oldest address without live connections, never a live one",
         [](SecurityConfig& c) { c.maxTrackedAddresses = 2; c.invalidPacketsPerMinute = 2; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Connect, 1, 2000, V::Allow, 1, kB},
          {Op::Connect, 2, 3000, V::Drop, 1, kC},
          {Op::Invalid, 2, 3000, V::Disconnect, 1, kC},  // no room for kC either
          {Op::Release, 1, 4000, V::Allow},
          {Op::Connect, 2, 5000, V::Allow, 1, kC},  // kB goes
          {Op::Invalid, 2, 5000, V::Drop, 1, kC},
          {Op::Packet, 0, 5000, V::Allow},  // kA stayed
          {Op::Release, 0, 5000, V::Allow},
          {Op::Release, 2, 6000, V::Allow},
          {Op::Connect, 3, 7000, V::Allow, 1, kB},      // kA (seen 5000) goes, not kC (6000)
          {Op::Invalid, 2, 7000, V::Block, 1, kC}},     // kC kept its invalid count
         stats(4, 2, 3, 1, 1, 3, 0)},
        {"a blocked address is never evicted",
         [](SecurityConfig& c) { c.maxTrackedAddresses = 2; c.invalidPacketsPerMinute = 1; },
         {{Op::Connect, 0, 1000, V::Allow},
          {Op::Invalid, 0, 1000, V::Block},
          {Op::Invalid, 0, 1000, V::Block},  // already blocked: extended, not counted again
          {Op::Release, 0, 1000, V::Allow},
          {Op::Connect, 1, 2000, V::Allow, 1, kB},
          {Op::Connect, 2, 3000, V::Drop, 1, kC},
          {Op::Connect, 3, 3000, V::Block}},
         stats(2, 4, 2, 0, 1, 2, 0)},
    };
    return all;
}

// The parameter is an index into cases(), so a case inserted in the middle renumbers the tests
// after it. The trace in the test body shows the case's name.
class TrafficSequence : public testing::TestWithParam<std::size_t> {};

TEST_P(TrafficSequence, GivesTheExpectedVerdicts) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    SecurityConfig config;
    // Calling an empty std::function would throw, so a case without tuning is skipped here.
    if (c.tune) c.tune(config);
    TrafficGuard guard(config);
    // The assertion ends the case at the first wrong verdict, since later steps would start from a
    // state they were not written for.
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
        const Step& s = c.steps[n];
        for (int i = 0; i < s.times; ++i)
            ASSERT_EQ(run_step(guard, s, i), s.expect) << "step " << n << " repetition " << i;
    }
    if (c.stats) {
        // Reading the counters also clears them, so this copy serves both the comparison and the
        // failure message.
        const TrafficGuard::Stats got = guard.take_stats();
        EXPECT_EQ(got, *c.stats) << describe(got);
        EXPECT_EQ(guard.take_stats(), TrafficGuard::Stats{}) << "take_stats zeroes the counters";
    }
}

// The end of the range is exclusive, so the last index is size() - 1.
INSTANTIATE_TEST_SUITE_P(Table, TrafficSequence, testing::Range<std::size_t>(0, cases().size()));

TEST(TokenBucket, StartsFullAndRefillsAtItsRateUpToTheCapacity) {
    TokenBucket b;
    // The arguments are the time, the tokens per second, the capacity and the cost. An unused
    // bucket counts as full, so eight takes succeed at one instant.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.try_take(1000, 20.0 / 60.0, 8, 1)) << i;
    EXPECT_FALSE(b.try_take(1000, 20.0 / 60.0, 8, 1));
    // 2.999 s at a third of a token per second gives about 0.9997, still short of one. The refusal
    // must keep that credit, because the next millisecond completes the token.
    EXPECT_FALSE(b.try_take(3999, 20.0 / 60.0, 8, 1));
    EXPECT_TRUE(b.try_take(4000, 20.0 / 60.0, 8, 1));  // 3 s of a third per second, despite rounding
    EXPECT_FALSE(b.try_take(4000, 20.0 / 60.0, 8, 1));

    // Credit is capped at 60 s and at the capacity.
    TokenBucket c;
    // Empties the bucket. An hour at one token per second would earn 3600 and fill it to 1000
    // again, yet only 60 may be taken, so it is the 60 s limit on credit that shows here and not
    // the capacity.
    ASSERT_TRUE(c.try_take(1000, 1, 1000, 1000));
    EXPECT_TRUE(c.try_take(1000 + 3'600'000, 1, 1000, 60));
    EXPECT_FALSE(c.try_take(1000 + 3'600'000, 1, 1000, 1));
}

TEST(TokenBucket, AClockThatDoesNotAdvanceAddsNothingAndKeepsTheRefillTime) {
    TokenBucket b;
    ASSERT_TRUE(b.try_take(5000, 2, 2, 1));
    ASSERT_TRUE(b.try_take(5000, 2, 2, 1));
    // The clock steps back by a second. If the refill time followed it to 4000, the take at 5500
    // would be credited with 1.5 s instead of 0.5 s.
    EXPECT_FALSE(b.try_take(4000, 2, 2, 1));
    EXPECT_EQ(b.lastRefillMs, 5000u);
    EXPECT_TRUE(b.try_take(5500, 2, 2, 1));  // half a second at 2 per second, counted from 5000
    EXPECT_EQ(b.lastRefillMs, 5500u);

    TokenBucket z;
    EXPECT_TRUE(z.try_take(0, 1, 2, 2));  // a first use at time 0 still counts as used
    EXPECT_EQ(z.lastRefillMs, 1u);
    // The first take emptied the bucket. If it were mistaken for an unused one, it would be full
    // again and this take would pass.
    EXPECT_FALSE(z.try_take(0, 1, 2, 1));
}

// An address is idle when more than 600000 ms have passed since it was last seen, and prune does
// its work at most every 5000 ms. All three addresses are last seen at 1000. The call at 601000
// runs but finds nobody idle, the one at 604999 comes 3999 ms later and is skipped, and the one at
// 606000 runs and removes two.
TEST(TrafficGuardPrune, DropsIdleAddressesAfterTenMinutesAndIsThrottled) {
    TrafficGuard g(SecurityConfig{});
    ASSERT_EQ(g.admit_connection(kA, peer(0), 1000), V::Allow);
    ASSERT_EQ(g.admit_connection(kB, peer(1), 1000), V::Allow);
    g.release_peer(peer(0), 1000);
    // The peer is unknown, hence the verdict, but the invalid packet still creates an entry for
    // its address. That entry has no connection to keep it alive.
    EXPECT_EQ(g.record_invalid_packet(kC, peer(7), 1000, false), V::Disconnect);  // address entry only
    EXPECT_EQ(g.tracked_addresses(), 3u);

    g.prune(601000);  // exactly 600000 ms: not idle yet
    EXPECT_EQ(g.tracked_addresses(), 3u);
    g.prune(604999);  // idle now, but the last prune was less than 5000 ms ago
    EXPECT_EQ(g.tracked_addresses(), 3u);
    g.prune(606000);
    EXPECT_EQ(g.tracked_addresses(), 1u);  // kB keeps its live connection
    // A forgotten peer would get Disconnect, so Allow shows that pruning left both kB and its peer
    // alone.
    EXPECT_EQ(g.judge_packet(kB, peer(1), false, 20, 606000), V::Allow);
}

// Runs with the ages both ways round. A guard that evicted by position in its table and not by age
// would pass one round and fail the other.
TEST(TrafficGuardEviction, TheLeastRecentlySeenAddressGoesWhateverTheTableOrder) {
    for (const bool a_older : {true, false}) {
        SCOPED_TRACE(a_older ? "kA older" : "kC older");
        SecurityConfig config;
        config.maxTrackedAddresses = 2;
        // Each address gets one invalid packet below, so a second one blocks it only if the first
        // is still remembered. That is how the test tells a kept entry from a lost one.
        config.invalidPacketsPerMinute = 2;
        TrafficGuard g(config);
        ASSERT_EQ(g.admit_connection(kA, peer(0), 1000), V::Allow);
        ASSERT_EQ(g.admit_connection(kC, peer(1), 1000), V::Allow);
        ASSERT_EQ(g.record_invalid_packet(kA, peer(0), 1000, false), V::Drop);
        ASSERT_EQ(g.record_invalid_packet(kC, peer(1), 1000, false), V::Drop);
        const std::uint32_t older = a_older ? kA : kC;
        const std::uint32_t younger = a_older ? kC : kA;
        // Releasing a peer counts as seeing its address, so these two times decide which address
        // is older. Both are without connections when kB needs a place.
        g.release_peer(peer(a_older ? 0 : 1), 2000);
        g.release_peer(peer(a_older ? 1 : 0), 3000);
        ASSERT_EQ(g.admit_connection(kB, peer(2), 4000), V::Allow);
        // The survivor still holds its invalid count; the evicted one finds no room any more.
        EXPECT_EQ(g.record_invalid_packet(younger, peer(9), 4000, false), V::Block);
        // The order of these two checks matters. The younger address has just been blocked and kB
        // has a live connection, so neither can be evicted and the older address finds no room.
        // Asked first, it could have pushed out the younger one.
        EXPECT_EQ(g.record_invalid_packet(older, peer(9), 4000, false), V::Disconnect);
    }
}

TEST(TrafficGuardBlock, ABlockSaturatesInsteadOfWrappingNearTheEndOfTime) {
    SecurityConfig config;
    config.invalidPacketsPerMinute = 1;
    TrafficGuard g(config);
    // Five milliseconds before the largest 64-bit time, so adding a block of a second or more
    // would wrap to a small number.
    const std::uint64_t late = ~0ull - 5;
    ASSERT_EQ(g.admit_connection(kA, peer(0), late), V::Allow);
    EXPECT_EQ(g.record_invalid_packet(kA, peer(0), late, false), V::Block);
    // Four milliseconds later the block must still hold. With a wrapped end it would appear to
    // have expired long ago.
    EXPECT_EQ(g.judge_packet(kA, peer(0), false, 20, ~0ull - 1), V::Block);
}

// Reads back what a function printed to a temporary stream.
std::string captured(const std::function<void(std::FILE*)>& write) {
    std::FILE* f = std::tmpfile();
    write(f);
    // A stream that was written to must be repositioned before it is read, and this also goes back
    // to the start. A line longer than the buffer comes back in pieces that the loop joins again.
    std::rewind(f);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) text += buf;
    std::fclose(f);
    return text;
}

// More peers than the guard's peer cache has slots, so some share one: each packet must still be
// judged on its own peer's entry, a released peer must be unknown at once, and one that comes back
// starts afresh.
TEST(TrafficGuardPeers, ManyPeersKeepTheirOwnEntriesThroughReleasesAndReturns) {
    constexpr int kPeers = 6000;
    // One byte for each peer gives 6000 distinct addresses, more than g_peers holds. Nothing reads
    // the contents.
    static char handles[kPeers];
    const auto handle = [](int i) { return static_cast<const void*>(&handles[i]); };
    SecurityConfig config;
    config.maxConnectionsPerIp = kPeers;
    // All connects share one instant and get no refill, so the attempt bucket must hold 8000
    // tokens: 6000 first admissions and 2000 returns.
    config.connectionAttemptsPerMinute = 4 * 60 * kPeers;
    config.authenticatedPacketsPerSecond = 1;  // a bucket of 2 packets
    TrafficGuard g(config);
    // Time stands still for the whole test, so no bucket refills and a verdict depends only on how
    // many packets that peer has sent.
    const std::uint64_t at = 1000;
    const auto packet = [&](int i) { return g.judge_packet(kA, handle(i), true, 20, at); };
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(g.admit_connection(kA, handle(i), at), V::Allow) << i;
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(packet(i), V::Allow) << i;
    // Odd peers spend their second token and commit one violation while even peers still have a
    // token left. If two peers were confused, one of them would get the other's verdict.
    for (int i = 1; i < kPeers; i += 2) {
        ASSERT_EQ(packet(i), V::Allow) << i;
        ASSERT_EQ(packet(i), V::Drop) << i << ": its bucket is empty";
    }
    for (int i = 0; i < kPeers; i += 2) ASSERT_EQ(packet(i), V::Allow) << i << ": its last token";
    // Every third peer goes, odd and even alike, so the released ones lie among peers that stay.
    for (int i = 0; i < kPeers; i += 3) g.release_peer(handle(i), at);
    for (int i = 0; i < kPeers; ++i) {
        // The peers that stay have empty buckets. This is the second violation for odd ones and
        // the first for even ones, both below the fourth that would disconnect, so they get Drop.
        ASSERT_EQ(packet(i), i % 3 == 0 ? V::Disconnect : V::Drop) << i;
    }
    for (int i = 0; i < kPeers; i += 3) {
        ASSERT_EQ(g.admit_connection(kA, handle(i), at), V::Allow) << i;
        // The bucket was empty before the release, and Allow at the same time shows that nothing
        // of the old entry came back.
        ASSERT_EQ(packet(i), V::Allow) << i << ": a fresh entry";
    }
}

// The removal's log line names what was exceeded, how much of it came in and the limit.
TEST(TrafficGuardRemoval, NamesTheCauseTheCountAndTheLimit) {
    struct RemovalCase {
        // Compared as text with what the guard recorded, so it must match exactly, as must the
        // unit.
        const char* cause;
        std::function<V(TrafficGuard&)> drive;  // the last call gives the hard verdict
        const char* unit;
        // What came in, including the packets that were dropped and the one that led to the
        // removal.
        std::uint64_t count;
        // The rate for one second, not the burst of two seconds that is let through first.
        std::uint64_t limit;
    };
    const std::vector<RemovalCase> cases = {
        {"packet rate",
         [](TrafficGuard& g) {
             g.mark_authenticated(peer(0), 1000);
             V v = V::Allow;
             // 240 per second allows a burst of 480. Packets 481 to 483 are dropped and the 484th
             // is the fourth violation.
             for (int i = 0; i < 484; ++i) v = g.judge_packet(kA, peer(0), true, 20, 1000);
             return v;
         },
         "packets", 484, 240},
        {"byte rate",
         [](TrafficGuard& g) {
             g.mark_authenticated(peer(0), 1000);
             V v = V::Allow;
             // 524288 bytes per second allow a burst of 1048576, which is 16 of these packets. The
             // next three are dropped and the 20th disconnects, still far below the packet limit.
             for (int i = 0; i < 20; ++i) v = g.judge_packet(kA, peer(0), true, 65536, 1000);
             return v;
         },
         "bytes", 20 * 65536, 524288},
        {"packet rate before admission",
         [](TrafficGuard& g) {
             V v = V::Allow;
             // 12 per second allow 24 at once. Before admission there are no tolerated violations,
             // so the 25th disconnects straight away.
             for (int i = 0; i < 25; ++i) v = g.judge_packet(kA, peer(0), false, 20, 1000);
             return v;
         },
         "packets", 25, 12},
        {"invalid packets",
         [](TrafficGuard& g) {
             V v = V::Allow;
             // Three are tolerated within 10 s. The times differ by a millisecond each and stay
             // inside that window.
             for (int i = 0; i < 4; ++i) v = g.record_invalid_packet(kA, peer(0), 1000 + i, false);
             return v;
         },
         "invalid packets", 4, 3},
        {"oversized packet", [](TrafficGuard& g) { return g.judge_packet(kA, peer(0), true, 65537, 1000); }, "", 0,
         65536},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.cause);
        // A new guard for each cause, so no earlier violation or removal carries over. It uses the
        // default configuration, so a changed default changes the counts and limits expected
        // above.
        TrafficGuard g{SecurityConfig{}};
        ASSERT_EQ(g.admit_connection(kA, peer(0), 1000), V::Allow);
        ASSERT_EQ(c.drive(g), V::Disconnect);
        const TrafficGuard::Removal& r = g.last_removal();
        // These are C strings, and EXPECT_EQ would compare their addresses instead of their text.
        EXPECT_STREQ(r.cause, c.cause);
        EXPECT_STREQ(r.unit, c.unit);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.limit, c.limit);
    }
}

TEST(TrafficSummary, PrintsOnlyWhenSomethingWasRefusedAndRestartsTheCounters) {
    SecurityConfig config;
    config.maxConnectionsPerIp = 1;
    TrafficGuard g(config);

    // Counted as accepted but nothing was refused, so the report stays empty. It still clears the
    // counter, as the next report shows.
    ASSERT_EQ(g.admit_connection(kA, peer(0), 1000), V::Allow);
    EXPECT_EQ(captured([&](std::FILE* f) { report_traffic_summary(g, f); }), "")
        << "accepted connections alone print nothing";

    ASSERT_EQ(g.admit_connection(kA, peer(1), 2000), V::Drop);
    // 70000 bytes exceed the default limit of 65536. This one packet accounts for the dropped,
    // disconnected, invalid and oversized counts in the line below.
    ASSERT_EQ(g.judge_packet(kA, peer(0), false, 70000, 2000), V::Disconnect);
    // The only admission since the first report, so the line says 1 and not 2. It also makes kB
    // the second tracked address; that number is the table's current size and does not restart.
    ASSERT_EQ(g.admit_connection(kB, peer(2), 2000), V::Allow);
    EXPECT_EQ(captured([&](std::FILE* f) { report_traffic_summary(g, f); }),
              "TRAFFIC_GUARD acceptedConnections=1 rejectedConnections=1 droppedPackets=1 disconnectedPeers=1 "
              "blockedAddresses=0 invalidPackets=1 oversizedPackets=1 trackedAddresses=2\n");
    // The report has already taken the counters, so nothing is left for this call or for the next
    // report.
    EXPECT_EQ(g.take_stats(), TrafficGuard::Stats{});
    EXPECT_EQ(captured([&](std::FILE* f) { report_traffic_summary(g, f); }), "");
}

}  // namespace
