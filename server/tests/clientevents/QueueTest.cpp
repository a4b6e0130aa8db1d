// The per-pass handler budget of client events: what runs at once, what waits, in which order the
// waiting events of several players run, and what a full queue or a departed player loses.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/clientevents/ClientEventQueue.h"

namespace QELMP::Server {
namespace {

// One handler call: whose event ran and the integer the test numbered it with. The defaulted
// comparison lets whole turns be compared at once.
struct Delivered {
    std::uint32_t player;
    std::int64_t n;
    bool operator==(const Delivered&) const = default;
};

// Each handler call costs `cost_us` of a fake clock.
struct QueueRig {
    // Time moves only when a handler runs. A pass that runs nothing therefore takes no time, and
    // the results do not depend on the machine's speed.
    std::uint64_t now_us = 1;
    std::uint64_t cost_us = 1000;
    // Players not listed here count as connected.
    std::set<std::uint32_t> gone;
    std::vector<Delivered> delivered;
    // The callbacks capture `this`, so a rig must stay where it was built. They are, in order, the
    // handler, the test for a connected player and the clock.
    ClientEventQueue queue{[this](std::uint32_t player, const std::string&, const std::string&,
                                  const ScriptValueList& arguments) {
                               delivered.push_back({player, *arguments.at(0).if_integer()});
                               now_us += cost_us;
                           },
                           [this](std::uint32_t player) { return !gone.contains(player); }, [this] { return now_us; }};

    // Extra text makes an event heavy for the byte limits. The result is false when the queue
    // refuses the event; both running at once and waiting give true.
    bool offer(std::uint32_t player, std::int64_t n, std::size_t text_bytes = 0) {
        ScriptValueList arguments{ScriptValue::from_integer(n)};
        if (text_bytes != 0) arguments.push_back(ScriptValue::from_string(std::string(text_bytes, 'x')));
        return queue.offer(player, "res", "ev", std::move(arguments));
    }
};

// The expected turns fix `at_once` at 8: player 1's ninth event is followed by its tenth. Of 20
// offers 8 run and 12 wait, and with three from the late players 15 are waiting.
TEST(ClientEventQueue, RunsAtOnceWithinTheBudgetThenQueuesAndServesPlayersInTurn) {
    QueueRig rig;
    const std::size_t at_once = kClientEventPassBudgetUs / rig.cost_us;
    for (std::int64_t n = 1; n <= 20; ++n) EXPECT_TRUE(rig.offer(1, n));
    EXPECT_EQ(rig.delivered.size(), at_once) << "handlers run at once until the pass's budget is spent";
    EXPECT_TRUE(rig.offer(2, 1));
    EXPECT_TRUE(rig.offer(3, 1));
    EXPECT_TRUE(rig.offer(3, 2));
    EXPECT_EQ(rig.queue.waiting(), 20 - at_once + 3);

    // Handlers run straight from `offer` use up the same budget as the pass that follows, so it
    // takes a second call to get a fresh one.
    rig.queue.run_pass();  // this pass's budget is gone: nothing more runs
    EXPECT_EQ(rig.delivered.size(), at_once);
    rig.queue.run_pass();
    // One event of each waiting player in turn: the late players wait behind one event of the flood.
    const std::vector<Delivered> expected_turns{
        {1, static_cast<std::int64_t>(at_once) + 1}, {2, 1}, {3, 1}, {1, 10}, {3, 2}};
    // Guards the indexing in the loop below.
    ASSERT_GE(rig.delivered.size(), at_once + expected_turns.size());
    for (std::size_t i = 0; i < expected_turns.size(); ++i) EXPECT_EQ(rig.delivered[at_once + i], expected_turns[i]);
    EXPECT_EQ(rig.delivered.size(), 2 * at_once) << "each pass runs handlers for its budget";

    while (rig.queue.waiting() != 0) rig.queue.run_pass();
    // Filters player 1 out of the mixed list and checks for 1 to 20 without gap or repeat.
    // Together with the three late events that makes the 23 deliveries.
    std::int64_t last = 0;
    for (const Delivered& event : rig.delivered) {
        if (event.player != 1) continue;
        EXPECT_EQ(event.n, last + 1) << "a player's events keep their order";
        last = event.n;
    }
    EXPECT_EQ(last, 20);
    EXPECT_EQ(rig.delivered.size(), 23u);
    EXPECT_EQ(rig.queue.waiting_bytes(), 0u);
}

TEST(ClientEventQueue, AHandlerSlowerThanTheBudgetStillRunsOneEventAPass) {
    QueueRig rig;
    // One call costs three budgets. If a pass ran only what fits, this queue would never move;
    // instead the budget is tested before a handler starts, and a fresh pass gets one event
    // through.
    rig.cost_us = 3 * kClientEventPassBudgetUs;
    for (std::int64_t n = 1; n <= 4; ++n) rig.offer(1, n);
    EXPECT_EQ(rig.delivered.size(), 1u);
    rig.queue.run_pass();
    EXPECT_EQ(rig.delivered.size(), 1u) << "the pass that ran it has no budget left";
    for (std::size_t pass = 1; pass <= 3; ++pass) {
        rig.queue.run_pass();
        EXPECT_EQ(rig.delivered.size(), 1 + pass);
    }
}

TEST(ClientEventQueue, FullQueuesRefuseAndADepartedPlayersEventsAreDropped) {
    QueueRig rig;
    rig.cost_us = kClientEventPassBudgetUs;  // the first event spends the pass
    EXPECT_TRUE(rig.offer(1, 0));
    // Event 0 ran at once and takes no place in the queue, so exactly the limit still fits, and
    // 901 is refused.
    for (std::size_t n = 1; n <= kQueuedEventsPerPlayer; ++n) EXPECT_TRUE(rig.offer(1, static_cast<std::int64_t>(n)));
    EXPECT_FALSE(rig.offer(1, 901)) << "a player's queue holds its burst";
    EXPECT_TRUE(rig.offer(2, 1)) << "another player's queue is its own";

    // Bytes: a player's share, then the total.
    const std::size_t big = kQueuedBytesPerPlayer / 4;
    // Four texts of a quarter share fill it on their own, so anything else counted for an event
    // pushes the fourth one over.
    EXPECT_TRUE(rig.offer(3, 1, big));
    EXPECT_TRUE(rig.offer(3, 2, big));
    EXPECT_TRUE(rig.offer(3, 3, big));
    EXPECT_FALSE(rig.offer(3, 4, big)) << "over the player's share of the memory";
    // Each new player stays within its own share, so the refusal that ends the loop must come from
    // the total. Two half-share events make up one share, hence the bound in the assertion, which
    // stops the loop if the total were not enforced.
    for (std::uint32_t player = 10; rig.offer(player, 1, kQueuedBytesPerPlayer / 2); ++player) {
        ASSERT_LT(player, 10 + 2 * kQueuedBytesTotal / kQueuedBytesPerPlayer);
    }
    EXPECT_GT(rig.queue.waiting_bytes() + kQueuedBytesPerPlayer / 2, kQueuedBytesTotal)
        << "refused only over the memory of all queues";
    EXPECT_LE(rig.queue.waiting_bytes(), kQueuedBytesTotal);

    // The first pass has no budget left, and the second reaches player 1's turn. Its whole queue
    // goes then, not one event per turn.
    rig.gone.insert(1);
    const std::size_t before = rig.queue.waiting();
    rig.queue.run_pass();
    rig.queue.run_pass();
    EXPECT_EQ(rig.queue.waiting_for(1), 0u) << "a departed player's events are dropped at its turn";
    EXPECT_LE(rig.queue.waiting(), before - kQueuedEventsPerPlayer);
    // Event 0 is the exception because it ran before the player left.
    for (const Delivered& event : rig.delivered) EXPECT_TRUE(event.player != 1 || event.n == 0);
}

}  // namespace
}  // namespace QELMP::Server
