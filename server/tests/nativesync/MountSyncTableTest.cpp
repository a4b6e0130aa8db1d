// Mount leases on their own clock: grants, the judgement of observations in rule order, the
// movement credits and the mounted test.
#include <gtest/gtest.h>

#include <string>

#include "protocol/native/MountSyncTable.h"

namespace QELMP::Server {
namespace {

// Drives a MountSyncTable with made-up times and checks which grants and observations it takes. A
// lease is granted first; observations are then judged against it, the owner's position, the clock
// and two flags from the caller, and the answer is a reason text in which "accepted" marks
// success. An accepted observation becomes the reference for the next judgement, so the calls
// within a test build on one another and their times and sequences matter. The last test covers
// the step before that, turning a list of script values into an observation.
constexpr std::uint32_t kOwner = 4;
const NativeVec3 kOwnerAt{1000.0, 2000.0, 300.0};

// The offsets are relative to kOwnerAt, so with dx alone the distance to the owner is dx itself:
// 551 means 551 units away.
MountObservation at(std::uint64_t lease, std::uint64_t sequence, std::uint8_t phase, double dx, double dy = 0.0,
                    double dz = 0.0) {
    MountObservation o;
    o.lease_id = lease;
    o.sequence = sequence;
    o.phase = phase;
    o.position = {kOwnerAt[0] + dx, kOwnerAt[1] + dy, kOwnerAt[2] + dz};
    return o;
}

class MountLeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Readiness must come before the grant. The grant time of 1000 is the start from which the
        // first observation's deadline runs.
        table.mark_ready(kOwner, 0);
        lease = *table.grant_lease(kOwner, "stable", 1000);
    }

    // Returns the reason text and drops the bool, because the text shows which rule answered when
    // several would refuse.
    std::string judge(const MountObservation& o, std::uint64_t now, bool eligible = true, bool clear = true) {
        std::string result;
        table.evaluate_transition(kOwner, o, now, kOwnerAt, eligible, clear, result);
        return result;
    }

    MountSyncTable table;
    std::uint64_t lease = 0;
};

TEST(MountSyncTable, GrantsNeedReadinessAndOneLeaseAtATime) {
    MountSyncTable table;
    EXPECT_FALSE(table.grant_lease(kOwner, "stable", 10)) << "not ready";
    EXPECT_TRUE(table.mark_ready(kOwner, 10));
    EXPECT_FALSE(table.mark_ready(kOwner, 900)) << "within a second";
    EXPECT_FALSE(table.grant_lease(0, "stable", 10));
    EXPECT_FALSE(table.grant_lease(kOwner, "", 10));
    EXPECT_FALSE(table.grant_lease(kOwner, std::string(97, 'r'), 10));
    // 96 characters is the longest resource name taken; the 97 above are refused.
    const auto first = table.grant_lease(kOwner, std::string(96, 'r'), 10);
    ASSERT_TRUE(first);
    EXPECT_FALSE(table.grant_lease(kOwner, "stable", 11)) << "a second lease";
    ASSERT_TRUE(table.remove_lease(kOwner));
    // Removing a lease leaves the owner's readiness in place, so no new mark_ready is needed.
    const auto second = table.grant_lease(kOwner, "stable", 12);
    ASSERT_TRUE(second);
    // Ids count up by one, and the grant refused at 11 used none up.
    EXPECT_EQ(*second, *first + 1);
}

TEST_F(MountLeaseTest, FirstObservationRules) {
    EXPECT_EQ(judge(at(lease, 1, 1, 10), 2000), "spawn-not-ready-or-too-far");
    EXPECT_EQ(judge(at(lease, 2, 0, 551), 2100), "spawn-not-ready-or-too-far");
    // 16001 is 15001 ms after the grant at 1000, one past the time allowed for a first
    // observation.
    EXPECT_EQ(judge(at(lease, 3, 0, 10), 16001), "spawn-not-ready-or-too-far");
    EXPECT_EQ(judge(at(lease + 1, 4, 0, 10), 16100), "identity-sequence-or-rate");
    // Sequence 4 is still free after the wrong lease id. The 15000 ms have also run out by now,
    // yet eligibility and then collision answer first, so both rank before the spawn rule.
    EXPECT_EQ(judge(at(lease, 4, 0, 10), 16200, false), "owner-ineligible");
    EXPECT_EQ(judge(at(lease, 4, 0, 10), 16200, true, false), "collision-blocked");
    EXPECT_FALSE(table.find(kOwner)->has_accepted);
}

TEST_F(MountLeaseTest, EvaluationWindowAndSequence) {
    ASSERT_EQ(judge(at(lease, 1, 0, 10), 2000), "accepted");
    EXPECT_EQ(judge(at(lease, 2, 0, 10), 2039), "identity-sequence-or-rate");
    // The refused one did not restart the window.
    EXPECT_EQ(judge(at(lease, 2, 0, 10), 2040), "accepted");
    // 60 ms have passed since the last accepted one, so the repeated sequence is what refuses it.
    EXPECT_EQ(judge(at(lease, 2, 0, 10), 2100), "identity-sequence-or-rate") << "same sequence";
    EXPECT_EQ(table.find(kOwner)->accepted_count, 2u);
}

TEST_F(MountLeaseTest, MovementCredits) {
    ASSERT_EQ(judge(at(lease, 1, 0, 0), 2000), "accepted");
    ASSERT_EQ(judge(at(lease, 2, 0, 100), 2040), "accepted");
    // 40 ms refill is 48 on top of the 300 left, capped at 400.
    EXPECT_DOUBLE_EQ(table.find(kOwner)->horizontal_credit, 300.0);
    table.find(kOwner)->horizontal_credit = 0.0;
    // The refill is 1.2 units per ms, so 100 ms give 120. The refusal leaves both the credit and
    // the reference position at their old values.
    EXPECT_EQ(judge(at(lease, 3, 0, 250), 2140), "movement-credit") << "150 units with a refill of 120";
    EXPECT_DOUBLE_EQ(table.find(kOwner)->horizontal_credit, 0.0);
    EXPECT_EQ(judge(at(lease, 4, 0, 200), 2240), "accepted") << "100 units against a refill of 240 capped... ";
    // Time and distance both count from the accepted observation at 2040: 200 ms give 240, the
    // move from 100 to 200 costs 100, and 140 remain.
    EXPECT_DOUBLE_EQ(table.find(kOwner)->horizontal_credit, 140.0);
    // Vertical credit: 600 at most.
    EXPECT_EQ(judge(at(lease, 5, 0, 200, 0, 700), 10000), "movement-credit");
}

TEST_F(MountLeaseTest, CreditRefillOfOneHundredMilliseconds) {
    ASSERT_EQ(judge(at(lease, 1, 0, 0), 2000), "accepted");
    table.find(kOwner)->horizontal_credit = 0.0;
    EXPECT_EQ(judge(at(lease, 2, 0, 100), 2100), "accepted");
    // 100 ms refill 120 and the move costs 100.
    EXPECT_NEAR(table.find(kOwner)->horizontal_credit, 20.0, 1e-9);
}

TEST_F(MountLeaseTest, PhaseTransitions) {
    ASSERT_EQ(judge(at(lease, 1, 0, 10), 2000), "accepted");
    // The move of 550 units would also exceed the 400 of horizontal credit, so this reason shows
    // that the distance rule is asked first.
    EXPECT_EQ(judge(at(lease, 2, 1, 560), 3000), "mount-too-far");
    ASSERT_EQ(judge(at(lease, 3, 1, 20), 4000), "accepted");
    EXPECT_TRUE(table.player_is_mounted(kOwner, 5000));
    // An accepted phase 1 counts as mounted for 1000 ms, the last of them included: from 4000 up
    // to 5000.
    EXPECT_FALSE(table.player_is_mounted(kOwner, 5001));
    EXPECT_TRUE(table.blocks_native_observations(kOwner));
    ASSERT_EQ(judge(at(lease, 4, 3, 20), 5000), "accepted");
    EXPECT_EQ(judge(at(lease, 5, 1, 20), 6000), "dismount-to-mount-without-free");
    ASSERT_EQ(judge(at(lease, 6, 2, 20), 7000), "accepted");
    EXPECT_EQ(judge(at(lease, 7, 4, 20), 8000), "invalid-pet-transition") << "a pet after phase 2";
    // Phase 0 after phase 2 is accepted and lifts the block on native observations.
    ASSERT_EQ(judge(at(lease, 8, 0, 20), 9000), "accepted");
    EXPECT_FALSE(table.blocks_native_observations(kOwner));
}

TEST_F(MountLeaseTest, PetRules) {
    ASSERT_EQ(judge(at(lease, 1, 0, 10), 2000), "accepted");
    // Each of the four differs from the accepted observation at the end in a single respect
    // besides its sequence, so that respect is the cause of the refusal.
    MountObservation far = at(lease, 2, 4, 401);
    MountObservation kind = at(lease, 3, 4, 10);
    kind.kind = 1;
    MountObservation value = at(lease, 4, 4, 10);
    value.value = 9.0;
    MountObservation fast = at(lease, 5, 4, 10);
    fast.b = {300.0, 300.0, 0.0};
    std::uint64_t now = 3000;
    for (const MountObservation& o : {far, kind, value, fast}) {
        EXPECT_EQ(judge(o, now), "invalid-pet-transition") << o.sequence;
        now += 100;
    }
    EXPECT_EQ(judge(at(lease, 6, 4, 10), now), "accepted");
}

TEST(MountObservationParse, KindsAndRanges) {
    ScriptValueList good;
    // The value at index 2 is the phase. It is 4 here because the 3 placed at index 23 is allowed
    // in that phase alone.
    for (int k = 0; k < 4; ++k) good.push_back(ScriptValue::from_integer(k == 2 ? 4 : 1));
    for (int k = 4; k < 23; ++k) good.push_back(ScriptValue::from_double(1.0));
    good.push_back(ScriptValue::from_integer(3));
    for (int k = 24; k < 30; ++k) good.push_back(ScriptValue::from_double(1.0));
    ASSERT_TRUE(parse_mount_observation(good));
    const ScriptValueList values = mount_observation_values(*parse_mount_observation(good));
    EXPECT_EQ(values.size(), 30u);

    // Replaces one value in a copy of the good list, so a refusal can come from that value only.
    // Here "at" is a list index and hides the helper of that name.
    auto changed = [&](std::size_t at, ScriptValue value) {
        ScriptValueList copy = good;
        copy[at] = std::move(value);
        return parse_mount_observation(copy).has_value();
    };
    EXPECT_FALSE(changed(0, ScriptValue::from_integer(0))) << "lease id 0";
    EXPECT_FALSE(changed(1, ScriptValue::from_double(2.0))) << "a number for the sequence";
    EXPECT_FALSE(changed(2, ScriptValue::from_integer(1))) << "mode 3 outside phase 4";
    EXPECT_FALSE(changed(3, ScriptValue::from_integer(6)));
    EXPECT_FALSE(changed(7, ScriptValue::from_double(361.0)));
    EXPECT_FALSE(changed(10, ScriptValue::from_double(601.0)));
    EXPECT_FALSE(changed(22, ScriptValue::from_double(-1.0)));
    EXPECT_FALSE(changed(24, ScriptValue::from_double(151.0)));
    EXPECT_FALSE(changed(4, ScriptValue::from_integer(1))) << "an integer for a position";
    // 29 values are left, one short of the full form.
    good.pop_back();
    EXPECT_FALSE(parse_mount_observation(good));
}

}  // namespace
}  // namespace QELMP::Server
