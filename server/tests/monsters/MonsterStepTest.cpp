// The monster simulation step over an open navigation with an injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "world/MonsterStateImage.h"
#include "world/MonsterSystem.h"
#include "world/MonsterTypeCatalogue.h"

namespace QELMP::Server {
namespace {

namespace F = MonsterImage;
constexpr std::uint16_t kScavenger = 1;

struct World {
    MonsterSystem monsters{nullptr};
    std::vector<MonsterPlayerView> players;
    std::vector<ActorCapsule> colliders;
    std::uint64_t now = 1000;
    std::vector<MonsterUpdateResult> results;

    std::uint64_t spawn(std::uint16_t type, float x, float y, float z = 0.0f, bool aggressive = true) {
        const auto image = monsters.spawn({type, 0, x, y, z, 0.0f, std::uint8_t(aggressive ? 1 : 0), 0, 0}, now);
        return image ? F::id(*image) : 0;
    }
    void player(std::uint32_t id, float x, float y, float z = 0.0f) { players.push_back({id, x, y, z, 1, 0}); }
    const MonsterUpdateResult& step(std::uint64_t ms = 16) {
        now += ms;
        results.push_back(monsters.update(players, now, colliders));
        return results.back();
    }
    // Steps until `done` or the time runs out; true when done.
    template <class Done>
    bool run_until(Done done, std::uint64_t limit_ms = 20000) {
        for (std::uint64_t t = 0; t < limit_ms; t += 16) {
            step();
            if (done(results.back())) return true;
        }
        return false;
    }
    Net::MonsterStatePacket state(std::uint64_t id) const { return *monsters.find_state_packet(id); }
};

TEST(MonsterStep, ScavengerChasesAndAttacksTheNearestPlayer) {
    World w;
    w.player(7, 0, 0);
    const std::uint64_t scavenger = w.spawn(kScavenger, 500, 0);
    const MonsterUpdateResult& first = w.step();
    ASSERT_EQ(first.target_changes.size(), 1u);
    EXPECT_EQ(first.target_changes[0].next, 7u);
    ASSERT_TRUE(w.run_until([](const MonsterUpdateResult& r) { return !r.attacks.empty(); }))
        << "x " << F::x(w.state(scavenger)) << " state " << int(F::state(w.state(scavenger)));
    EXPECT_EQ(w.results.back().attacks[0].damage, 12.0f);
}

}  // namespace
}  // namespace QELMP::Server
