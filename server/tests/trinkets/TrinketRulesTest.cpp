// The trinket rules on the built item catalog: which ids fit which slot, what a report must look
// like, when a report is taken, and the stats the worn trinkets lend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/WireId.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/items/Trinkets.h"
#include "protocol/players/Progression.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {
namespace {

// Slots and reports carry these numeric ids, while the session's inventory is keyed by the item
// name, so the tests use both forms of the same item.
constexpr std::uint32_t kRing = wire_id("itat_ring_fire_01");
constexpr std::uint32_t kOtherRing = wire_id("itat_ring_power");
constexpr std::uint32_t kAmulet = wire_id("itat_amulet_fire");
constexpr std::size_t kFire = 3;  // resistance_fire in record order

// gtest builds a new fixture for every test, so inventory counts, slots and catalog changes made
// in one test never reach the next.
class TrinketRules : public ::testing::Test {
protected:
    TrinketRules() : registry(ItemTypeRegistry::build(true)) {
        session.item_types = &registry;
        session.trinkets.enabled = true;
    }

    // Joins the numbers into the compact form without checking them, so a test can also build a
    // well-formed report whose slots must be refused.
    std::string report(std::uint32_t revision, std::uint32_t sequence, TrinketSlots slots) {
        return "{\"schema\":1,\"revision\":" + std::to_string(revision) + ",\"sequence\":" + std::to_string(sequence) +
               ",\"slots\":[" + std::to_string(slots[0]) + "," + std::to_string(slots[1]) + "," +
               std::to_string(slots[2]) + "]}";
    }

    // Declared before the session, which keeps a pointer to it: members are destroyed in reverse
    // order, so the catalog outlives its user.
    ItemTypeRegistry registry;
    PlayerSession session;
};

TEST_F(TrinketRules, EachSlotTakesOnlyItsKind) {
    struct Case {
        std::uint32_t id;
        std::size_t slot;
        bool fits;
    };
    // Id 0 stands for an empty slot and fits 0 to 2. Rings go in slots 0 and 1, amulets in slot 2,
    // and slot 3 does not exist, so even 0 is refused there.
    const Case cases[] = {
        {0, 0, true},
        {0, 2, true},
        {0, 3, false},
        {kRing, 0, true},
        {kRing, 1, true},
        {kRing, 2, false},
        {kRing, 3, false},
        {kAmulet, 2, true},
        {kAmulet, 0, false},
        {kUluTalismanId, 2, true},
        {kUluTalismanId, 1, false},
        {wire_id("itmw_1h_sword_01"), 0, false},  // known, not a trinket
        {12345, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_trinket_for_slot(&registry, c.id, c.slot), c.fits) << c.id << " in slot " << c.slot;
    }
    EXPECT_FALSE(is_trinket_for_slot(nullptr, kRing, 0)) << "no catalog, no trinkets";
    // Ties the constant to the item name, because later tests hold the talisman by name and wear
    // it by this id.
    EXPECT_EQ(wire_id("itat_amulet_ulu_talisman"), kUluTalismanId);
}

TEST_F(TrinketRules, ReportsParseOnlyInTheirExactForm) {
    const std::string good = report(1, 7, {kRing, 0, kAmulet});
    const auto parsed = parse_trinket_report(good, &registry);
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->revision, 1u);
    EXPECT_EQ(parsed->sequence, 7u);
    EXPECT_EQ(parsed->slots, (TrinketSlots{kRing, 0, kAmulet}));
    // The largest 32-bit value is still taken for both counters; the list below refuses a sequence
    // of 4294967296, one more.
    EXPECT_TRUE(parse_trinket_report(report(4294967295u, 4294967295u, {}), &registry).has_value());

    // Number types count as well as values: 1.0, true and "1" are refused where 1 is expected. The
    // last entry is a good report followed by enough spaces to exceed the size limit.
    const std::string refused[] = {
        R"({"schema":2,"revision":1,"sequence":1,"slots":[0,0,0]})",
        R"({"schema":1.0,"revision":1,"sequence":1,"slots":[0,0,0]})",
        R"({"schema":1,"revision":0,"sequence":1,"slots":[0,0,0]})",
        R"({"schema":1,"revision":1,"sequence":0,"slots":[0,0,0]})",
        R"({"schema":1,"revision":1,"sequence":4294967296,"slots":[0,0,0]})",
        R"({"schema":1,"revision":-1,"sequence":1,"slots":[0,0,0]})",
        R"({"schema":1,"revision":true,"sequence":1,"slots":[0,0,0]})",
        R"({"schema":1,"revision":"1","sequence":1,"slots":[0,0,0]})",
        R"({"schema":1,"revision":1,"sequence":1,"slots":[0,0]})",
        R"({"schema":1,"revision":1,"sequence":1,"slots":[0,0,0,0]})",
        R"({"schema":1,"revision":1,"sequence":1,"slots":[0,0,-1]})",
        R"({"schema":1,"revision":1,"sequence":1,"slots":[0,0,0.5]})",
        R"({"schema":1,"revision":1,"sequence":1,"slots":[0,0,0],"extra":0})",
        R"({"schema":1,"revision":1,"sequence":1})",
        R"([1,1,1,[0,0,0]])",
        R"({"schema":1,"revision":1,"sequence":1,"slots":[0,0,0])",
        report(1, 1, {0, 0, kRing}),           // a ring as the amulet
        report(1, 1, {kAmulet, 0, 0}),         // an amulet as a ring
        report(1, 1, {kUluTalismanId, 0, 0}),  // the talisman is an amulet
        good + std::string(kMaxTrinketReportBytes, ' '),
    };
    for (const std::string& text : refused) EXPECT_FALSE(parse_trinket_report(text, &registry).has_value()) << text;
}

TEST_F(TrinketRules, AcceptanceNeedsANewerSequenceTheCurrentRevisionAndEveryWornTrinketHeld) {
    session.inventory["itat_ring_fire_01"] = 1;
    session.inventory["itat_amulet_ulu_talisman"] = 1;

    // The same ring twice needs two of it; the sequence is taken all the same.
    EXPECT_FALSE(accept_trinket_report(session, {1, 10, {kRing, kRing, 0}}));
    EXPECT_EQ(session.trinkets.last_sequence, 10u);
    // One ring is held and the revision is current, so only the repeated sequence can refuse this
    // report.
    EXPECT_FALSE(accept_trinket_report(session, {1, 10, {kRing, 0, 0}})) << "the same sequence again";
    EXPECT_FALSE(accept_trinket_report(session, {1, 11, {kOtherRing, 0, 0}})) << "not held";
    // Refusals move the sequence but leave the slots and the revision as they were.
    EXPECT_EQ(session.trinkets.slots, (TrinketSlots{}));
    EXPECT_EQ(session.trinkets.revision, 1u);

    session.inventory["itat_ring_fire_01"] = 2;
    // The slots change here, so the revision goes from 1 to 2, and the next report must name 2.
    EXPECT_TRUE(accept_trinket_report(session, {1, 12, {kRing, kRing, kUluTalismanId}}));
    EXPECT_EQ(session.trinkets.slots, (TrinketSlots{kRing, kRing, kUluTalismanId}));
    EXPECT_EQ(session.trinkets.revision, 2u);

    // An old revision is refused yet consumes its sequence; the unchanged slots keep the revision.
    EXPECT_FALSE(accept_trinket_report(session, {1, 13, {0, 0, 0}}));
    EXPECT_EQ(session.trinkets.last_sequence, 13u);
    EXPECT_TRUE(accept_trinket_report(session, {2, 14, {kRing, kRing, kUluTalismanId}}));
    EXPECT_EQ(session.trinkets.revision, 2u);

    // Sequences are compared as a signed difference: 2^31 ahead is older, past the wrap is newer.
    EXPECT_FALSE(accept_trinket_report(session, {2, 14u + 0x80000000u, {0, 0, 0}}));
    // Puts both counters at their maximum. Sequence 1 minus 4294967295 wraps to 2, which is
    // positive and so newer. Emptying the slots raises the revision, which would wrap to 0, a
    // value the parser refuses in a report.
    session.trinkets.last_sequence = 4294967295u;
    session.trinkets.revision = 4294967295u;
    EXPECT_TRUE(accept_trinket_report(session, {4294967295u, 1, {0, 0, 0}}));
    EXPECT_EQ(session.trinkets.revision, 1u) << "the revision skips 0";

    session.trinkets.enabled = false;
    // Revision 1 is current and sequence 2 is newer, so only the switch refuses this.
    EXPECT_FALSE(accept_trinket_report(session, {1, 2, {0, 0, 0}}));
    EXPECT_EQ(session.trinkets.last_sequence, 1u) << "a disabled state takes no sequence";
}

TEST_F(TrinketRules, TheRecheckEmptiesWhatIsNoLongerHeldOftenEnough) {
    session.inventory["itat_ring_fire_01"] = 1;
    session.inventory["itat_amulet_fire"] = 1;
    // Slots are served in order: the first takes the only ring held and the second is emptied. The
    // next check shows that a single ring may stay in slot 1 when slot 0 is empty.
    EXPECT_EQ(recheck_trinket_slots(session, {kRing, kRing, kAmulet}), (TrinketSlots{kRing, 0, kAmulet}));
    EXPECT_EQ(recheck_trinket_slots(session, {0, kRing, kAmulet}), (TrinketSlots{0, kRing, kAmulet}));
    session.inventory.erase("itat_amulet_fire");
    EXPECT_EQ(recheck_trinket_slots(session, {kRing, 0, kAmulet}), (TrinketSlots{kRing, 0, 0}));
}

TEST_F(TrinketRules, WornTrinketsAddTheirStatsToTheEquipment) {
    registry.enable_changes();
    const std::vector<ItemStatChange> changes = {{"itat_ring_fire_01", 4, 25.0}, {"itat_amulet_fire", 4, 10.0}};
    ASSERT_TRUE(registry.apply_change("demo", changes, std::nullopt).ok);

    ItemStatsRecord base;
    base.stats[kFire] = 1.0f;
    // The base 1 plus 25 for each ring and 10 for the amulet gives 61. Nothing is in the
    // inventory: this function takes no session and counts whatever slots it is given.
    EXPECT_EQ(trinket_stat_bonuses(&registry, {kRing, kRing, kAmulet}, base).stats[kFire], 61.0f);
    EXPECT_EQ(trinket_stat_bonuses(&registry, {kAmulet, 0, kRing}, std::nullopt).stats[kFire], 0.0f)
        << "trinkets in the wrong slots lend nothing";
    EXPECT_EQ(trinket_stat_bonuses(&registry, {0, 0, kUluTalismanId}, std::nullopt).stats[kFire], 0.0f);

    // The effective stats count only worn trinkets that are held, and only while trinkets are on.
    session.inventory["itat_ring_fire_01"] = 1;
    // Set directly, as acceptance would refuse two rings with one held. The result is 25 and not
    // 50, because the second ring is not backed by the inventory.
    session.trinkets.slots = {kRing, kRing, 0};
    EXPECT_EQ(equipment_stats(session)->stats[kFire], 25.0f);
    session.trinkets.enabled = false;
    EXPECT_EQ(equipment_stats(session)->stats[kFire], 0.0f);
}

TEST(TrinketStateDocument, CompactWithTheSlotsInOrder) {
    TrinketState state;
    state.revision = 3;
    state.slots = {1, 0, 4294967295u};
    // The sequence comes from the second argument, not from the state. The slot ids are written as
    // unsigned numbers without a catalog lookup, so 1 and 4294967295 pass through.
    EXPECT_EQ(trinket_state_document(state, 9), R"({"schema":1,"revision":3,"sequence":9,"slots":[1,0,4294967295]})");
}

}  // namespace
}  // namespace QELMP::Server
