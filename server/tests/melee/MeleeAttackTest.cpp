// Melee attacks (type 11) on players: what the server decides from its own record of attacker
// and target, what the combat hit says, who receives it and what the scripts hear.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "melee/MeleeFixture.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "support/CombatHitOffsets.h"

namespace QELMP::Server::MeleeTest {
namespace {

namespace H = ::QELMP::Test::CombatHitOffsets;

constexpr float inf = std::numeric_limits<float>::infinity();

// Receivers of the combat hit.
constexpr unsigned kAttacker = 1, kTarget = 2, kViewer = 4, kWatcher = 8;
constexpr unsigned kEveryone = kAttacker | kTarget | kViewer | kWatcher;

// Kept as a static because the sessions hold a pointer to it, so it must outlive each arena; it is
// also built just once. It throws on failure because gtest's fatal assertions can be used only in
// functions that return void.
const ItemTypeRegistry& strong_sword_registry() {
    static const ItemTypeRegistry registry = [] {
        ItemTypeRegistry r = ItemTypeRegistry::build(true);
        const std::vector<ItemStatChange> requirement = {{"1h_sword_01", 29, 50.0}};  // requiredStrength
        if (!r.apply_change("demo", requirement, std::nullopt).ok) throw std::logic_error("requirement refused");
        return r;
    }();
    return registry;
}

// One row of the table. In these rows result 1 is a hit, 2 a target out of reach or without a
// usable position, 3 a swing that can't land, 4 an attack the server can't or won't judge, and 6 a
// block. The receivers field is a bit mask of the players who must get the combat hit, and events
// lists the script events in order.
struct Case {
    const char* name;
    std::function<void(MeleeArena&)> setup;
    std::uint8_t result;
    float damage;
    std::uint8_t reaction;
    unsigned receivers;
    std::vector<std::string> events;
    // Further checks on the combat hit and on everything the target received.
    std::function<void(MeleeArena&, const SentPacket&, const std::vector<SentPacket>&)> also = {};
    int swings = 1;           // successive swings, each a fresh one 100 ms after the last
    bool same_swing = false;  // the later requests repeat the first swing
};

const std::vector<std::string> kHitEvents = {"onPlayerHit", "onPlayerDamage"};
const std::vector<std::string> kNone = {};

// Changes the weapon and the recorded swing together, so that both say kind 2. The swing began 500
// ms ago and still counts as running.
void two_handed(MeleeArena& a) {
    arm(a.attacker, 2);
    swing(a.attacker, kSwing, kNow - 500, 2);
}

TEST(MeleeAttack, TheServerDecidesEachSwingFromItsOwnRecord) {
    // Neighbouring rows mark the limits: at 230 a sword misses and a two-handed sword hits, and a
    // target 60 behind the attacker is hit while one 100 behind is not. A miss is still sent to
    // all the receivers but raises no event.
    const std::vector<Case> cases = {
        {"drawn sword 150 ahead", [](MeleeArena&) {}, 1, 10.0f, 0, kEveryone, kHitEvents,
         [](MeleeArena& a, const SentPacket& hit, const std::vector<SentPacket>&) {
             EXPECT_EQ(hit.at<float>(H::kHealth), 90.0f);
             EXPECT_EQ(hit.at<float>(H::kMaxHealth), 100.0f);
             EXPECT_EQ(hit.at<std::uint16_t>(H::kFlags), 2u);
             EXPECT_EQ(hit.at<std::uint32_t>(H::kStagger), 1633u);
             EXPECT_EQ(hit.at<float>(H::kKnockback), 48.0f);
             EXPECT_EQ(hit.at<std::uint8_t>(H::kHitSide), 2);  // struck in the face
             EXPECT_EQ(hit.at<float>(H::kHeight), 25.0f);
             EXPECT_EQ(hit.at<float>(H::kDirectionX), 1.0f);
             EXPECT_EQ(hit.at<std::uint32_t>(H::kAttacker), a.attacker.player_id);
             // The loss must also appear in the stored progression image, not just in the packet,
             // or the two would disagree about the target's health.
             EXPECT_EQ(stat_at(a.target.state_images.progression, kStatHealth), 90.0f);
             // The target stood at x = 150 and the knockback is 48 along direction x = 1, which
             // gives 198.
             EXPECT_EQ(a.target.snapshot.get(Net::PlayerMovementPacket::x), 198.0f);  // pushed back
             // The hit event names the attacker first and ends with the swing number. The damage
             // event below names the target first and adds the health that is left, 100 - 10 = 90.
             EXPECT_EQ(a.raised[0].arguments,
                       (ScriptValueList{ScriptValue::from_integer(a.attacker.player_id),
                                        ScriptValue::from_integer(a.target.player_id), ScriptValue::from_double(10.0),
                                        ScriptValue::from_string("melee"), ScriptValue::from_integer(kSwing)}));
             EXPECT_EQ(a.raised[1].arguments,
                       (ScriptValueList{ScriptValue::from_integer(a.target.player_id), ScriptValue::from_double(10.0),
                                        ScriptValue::from_double(90.0), ScriptValue::from_integer(a.attacker.player_id),
                                        ScriptValue::from_string("melee")}));
         }},
        {"sword at 230", [](MeleeArena& a) { place(a.target, 230.0f, 0.0f, 0.0f, 180.0f); }, 2, 0.0f, 0, kEveryone,
         kNone},
        {"two-handed sword at 230", [](MeleeArena& a) { two_handed(a), place(a.target, 230.0f, 0.0f, 0.0f, 180.0f); },
         1, 20.0f, 1, kEveryone, kHitEvents},
        {"60 behind the attacker", [](MeleeArena& a) { place(a.target, -60.0f, 0.0f, 0.0f, 0.0f); }, 1, 10.0f, 0,
         kEveryone, kHitEvents},
        {"100 behind an attacker at yaw 0", [](MeleeArena& a) { place(a.target, -100.0f, 0.0f, 0.0f, 0.0f); }, 2, 0.0f,
         0, kEveryone, kNone},
        {"height difference 151", [](MeleeArena& a) { place(a.target, 100.0f, 0.0f, 151.0f, 180.0f); }, 2, 0.0f, 0,
         kEveryone, kNone},
        {"target position not finite", [](MeleeArena& a) { place(a.target, inf, 0.0f, 0.0f, 180.0f); }, 2, 0.0f, 0,
         kEveryone, kNone},
        {"target snapshot 1001 ms old", [](MeleeArena& a) { a.target.snapshot_ms = kNow - 1001; }, 2, 0.0f, 0,
         kEveryone, kNone},
        {"swing begun 2600 ms ago", [](MeleeArena& a) { swing(a.attacker, kSwing, kNow - 2600, 1); }, 3, 0.0f, 0,
         kEveryone, kNone},
        {"swing of another sequence", [](MeleeArena& a) { swing(a.attacker, kSwing + 1, kNow - 500, 1); }, 3, 0.0f, 0,
         kEveryone, kNone},
        {"sword sheathed", [](MeleeArena& a) { arm(a.attacker, 1, 0x04); }, 3, 0.0f, 0, kEveryone, kNone},
        {"target in hit-stun", [](MeleeArena& a) { a.target.interaction_state.hit_stun_until_ms = kNow + 1; }, 3, 0.0f,
         0, kEveryone, kNone},
        {"same swing twice", [](MeleeArena&) {}, 3, 0.0f, 0, kEveryone, kHitEvents, {}, 2, true},
        {"target blocks facing the attacker",
         [](MeleeArena& a) {
             // The target is armed with weapon kind 1 to go with the same kind in its block state.
             arm(a.target, 1);
             a.target.block_state =
                 BlockState{.sequence = 3, .since_ms = kNow - 100, .weapon_kind = 1, .blocking = true};
         },
         6, 0.0f, 0, kEveryone, kNone,
         [](MeleeArena& a, const SentPacket& hit, const std::vector<SentPacket>&) {
             // A block costs no health and causes no stagger, and the target is still blocking
             // afterwards.
             EXPECT_EQ(hit.at<std::uint8_t>(H::kImpact), 2);
             EXPECT_EQ(hit.at<float>(H::kHeight), 90.0f);
             EXPECT_EQ(hit.at<float>(H::kHealth), 100.0f);
             EXPECT_EQ(hit.at<std::uint32_t>(H::kStagger), 0u);
             EXPECT_EQ(hit.at<std::uint16_t>(H::kFlags), 0u);
             EXPECT_TRUE(a.target.block_state.blocking);
         }},
        {"third hit within 1800 ms",
         [](MeleeArena& a) { place(a.target, 20.0f, 0.0f, 0.0f, 180.0f); },
         1,
         10.0f,
         2,
         kEveryone,
         {"onPlayerHit", "onPlayerDamage", "onPlayerHit", "onPlayerDamage", "onPlayerHit", "onPlayerDamage"},
         [](MeleeArena& a, const SentPacket& hit, const std::vector<SentPacket>&) {
             // The stagger of a third hit is not a fixed number, so it is checked against a range
             // and then used to work out the end of the stun. The target starts at 20 because the
             // hits push it away, and the third one must still reach it.
             const std::uint32_t stagger = hit.at<std::uint32_t>(H::kStagger);
             EXPECT_GE(stagger, 3800u);
             EXPECT_LE(stagger, 6800u);
             EXPECT_EQ(hit.at<float>(H::kKnockback), 200.0f);
             // The three swings are 100 ms apart, so the last lands at kNow + 200. The stun ends
             // 300 ms before the stagger does.
             EXPECT_EQ(a.target.interaction_state.hit_stun_until_ms, kNow + 200 + stagger - 300);
             // The third hit starts the count anew, so a following one would be the first of a new
             // series.
             EXPECT_EQ(a.target.hit_reaction.hit_count, 0u);
         },
         3},
        {"killing hit",
         [](MeleeArena& a) { ASSERT_TRUE(write_health(a.life, a.target.player_id, 5.0f)); },
         1,
         10.0f,
         3,
         kEveryone,
         {"onPlayerHit", "onPlayerDamage", "onPlayerDeath", "onPlayerDead", "onPlayerLifeStateChange"},
         [](MeleeArena& a, const SentPacket& hit, const std::vector<SentPacket>& received) {
             // The target had 5 health and the damage is still reported as 10, but the health
             // stops at 0 and does not go negative.
             EXPECT_EQ(hit.at<float>(H::kHealth), 0.0f);
             EXPECT_EQ(hit.at<std::uint16_t>(H::kFlags), 0x0Bu);
             EXPECT_EQ(hit.at<std::uint32_t>(H::kStagger), 6500u);
             EXPECT_EQ(hit.at<float>(H::kKnockback), 160.0f);
             EXPECT_EQ(a.target.life_state(), kLifeDead);
             EXPECT_EQ(a.raised[2].arguments, (ScriptValueList{ScriptValue::from_integer(a.target.player_id),
                                                               ScriptValue::from_integer(a.attacker.player_id),
                                                               ScriptValue::from_string("melee")}));
             // Death must also reach the target as a type 36 packet. The last of them counts, and
             // its byte 39 holds the life state.
             const auto records = of_type(received, 36);
             ASSERT_FALSE(records.empty());
             EXPECT_EQ(records.back().at<std::uint8_t>(39), kLifeDead);
         }},
        {"mounted target", [](MeleeArena& a) { a.mounted = true; }, 1, 10.0f, 0, kEveryone, kHitEvents,
         [](MeleeArena& a, const SentPacket& hit, const std::vector<SentPacket>&) {
             // A mounted target loses health like any other but is neither staggered nor pushed:
             // it stays at x = 150 and its movement is not pinned.
             EXPECT_EQ(hit.at<std::uint32_t>(H::kStagger), 0u);
             EXPECT_EQ(hit.at<float>(H::kKnockback), 0.0f);
             EXPECT_EQ(a.target.snapshot.get(Net::PlayerMovementPacket::x), 150.0f);
             EXPECT_EQ(a.target.movement_pin_until_ms, 0u);
             EXPECT_EQ(a.target.health, 90.0f);
         }},
        {"strength below the sword's requirement",
         [](MeleeArena& a) { a.attacker.item_types = &strong_sword_registry(); }, 4, 0.0f, 0, kAttacker, kNone},
        {"target without combat figures", [](MeleeArena& a) { a.target.combat_figures.valid = false; }, 4, 0.0f, 0,
         kEveryone, kNone},
        {"target in another dimension", [](MeleeArena& a) { a.target.dimension = 3; }, 4, 0.0f, 0,
         kAttacker | kViewer | kWatcher, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeleeArena arena;
        c.setup(arena);
        // For a series, the packets of the last swing are the ones left to be checked, while the
        // events of all swings add up. That is why "same swing twice" expects result 3 together
        // with the events of its first, successful swing.
        arena.swing_series(arena.target.player_id, c.swings, c.same_swing);
        // Runs parallel to the receivers array below, so both must keep the same order.
        const unsigned bits[] = {kAttacker, kTarget, kViewer, kWatcher};
        PlayerSession* receivers[] = {&arena.attacker, &arena.target, &arena.viewer, &arena.watcher};
        std::vector<SentPacket> hits_of_target, target_received;
        for (int r = 0; r < 4; ++r) {
            const std::vector<SentPacket> received = RelayWorld::sent(*receivers[r]);
            // Kept whole, with all packet types, because the killing row looks for life state
            // packets beside the hit.
            if (receivers[r] == &arena.target) target_received = received;
            const std::vector<SentPacket> hits = of_type(received, 12);
            ASSERT_EQ(hits.size(), (c.receivers & bits[r]) ? 1u : 0u) << "receiver " << r;
            if (hits.empty()) continue;
            const SentPacket& hit = hits.back();
            EXPECT_EQ(hit.bytes.size(), 78u);
            EXPECT_EQ(hit.channel, 1);
            EXPECT_TRUE(hit.reliable());
            EXPECT_EQ(hit.at<std::uint8_t>(H::kResult), c.result);
            EXPECT_EQ(hit.at<float>(H::kDamage), c.damage);
            EXPECT_EQ(hit.at<std::uint8_t>(H::kReaction), c.reaction);
            EXPECT_EQ(hit.at<std::uint32_t>(H::kTarget), arena.target.player_id);
            // Despite the name, this collects the copy of each receiver. The attacker comes first
            // and is in the mask of all rows, so front() below is the attacker's copy.
            hits_of_target.push_back(hit);
        }
        // The stranger must get no combat hit, whatever the row says about the others.
        EXPECT_TRUE(of_type(RelayWorld::sent(arena.stranger), 12).empty());
        EXPECT_EQ(arena.names(), c.events);
        if (c.also && !hits_of_target.empty()) c.also(arena, hits_of_target.front(), target_received);
    }
}

TEST(MeleeAttack, StaleSequencesAndUnknownTargetsAreNoHits) {
    MeleeArena arena;
    arena.attack(arena.target.player_id, kSwing, kNow, 5);
    // Clears away the packets of the valid first attack, so that what is found below could only
    // come from the two stale ones.
    arena.world.drain_all();
    arena.attack(arena.target.player_id, kSwing + 1, kNow, 5);  // the same sequence again: dropped
    // Sequence 4 is lower than the accepted 5. Both stale attacks name a swing that was never
    // begun, which would normally be answered with result 3, so complete silence shows that the
    // sequence was checked before the swing.
    arena.attack(arena.target.player_id, kSwing + 1, kNow, 4);
    for (PlayerSession* s : {&arena.attacker, &arena.target, &arena.viewer}) {
        EXPECT_TRUE(of_type(RelayWorld::sent(*s), 12).empty());
    }
    // A new sequence with an id that belongs to nobody is answered, not dropped. The viewer hears
    // of it as well, but the watcher, who does get the hits on a real target in the table above,
    // does not.
    arena.attack(424242, kSwing, kNow, 6);
    const auto hits = of_type(RelayWorld::sent(arena.attacker), 12);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at<std::uint8_t>(H::kResult), 4);
    EXPECT_EQ(hits[0].at<std::uint32_t>(H::kStagger), 1633u);
    EXPECT_EQ(hits[0].at<std::uint64_t>(H::kServerTime), kNow);
    EXPECT_EQ(of_type(RelayWorld::sent(arena.viewer), 12).size(), 1u);
    EXPECT_TRUE(of_type(RelayWorld::sent(arena.watcher), 12).empty());
}

TEST(MeleeAttack, AStunnedAttackerLandsOnlyTheSwingItBeganBeforeTheHit) {
    struct Trade {
        const char* name;
        std::uint64_t swing_start, hit_at;
        std::uint8_t result;
    };
    // A swing begun before the hit still lands 200 ms after that hit, but no longer at 300 ms. One
    // begun 100 ms after the hit is refused outright, even though the hit is just 200 ms old.
    const Trade trades[] = {
        {"swing begun before the hit, 200 ms after it", kNow - 400, kNow - 200, 1},
        {"swing begun before the hit, 300 ms after it", kNow - 400, kNow - 300, 3},
        {"swing begun after the hit", kNow - 100, kNow - 200, 3},
    };
    for (const Trade& t : trades) {
        SCOPED_TRACE(t.name);
        MeleeArena arena;
        swing(arena.attacker, kSwing, t.swing_start, 1);
        // The attacker is stunned well past kNow in all three rows, so whether the swing lands
        // depends on the two times in the row alone.
        arena.attacker.interaction_state.hit_stun_until_ms = kNow + 2000;
        arena.attacker.hit_reaction.last_hit_ms = t.hit_at;
        arena.attack(arena.target.player_id);
        const auto hits = of_type(RelayWorld::sent(arena.attacker), 12);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].at<std::uint8_t>(H::kResult), t.result);
    }
}

}  // namespace
}  // namespace QELMP::Server::MeleeTest
