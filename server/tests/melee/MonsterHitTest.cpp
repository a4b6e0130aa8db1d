// Monster hits (type 52): a sword swing at a scavenger (hit radius 70) re-checked against the
// player's own swing, weapon, position and facing; a hit damages the monster for its viewers and
// the scripts, a refused one sends the attacker the monster's true state.
#include <gtest/gtest.h>

#include <functional>

#include "melee/MeleeFixture.h"
#include "world/monsters/MonsterStateImage.h"

namespace QELMP::Server::MeleeTest {
namespace {

// Fields of one hit packet, with defaults that make a valid sword hit, so a case names just the
// field it spoils. In the first three fields 0 means "fill in", which is why a case cannot send a
// literal 0 for the attacker, the sequence or the monster. The other fields go into the packet as
// they stand.
struct HitFields {
    std::uint32_t attacker = 0;  // 0: the sender's id
    std::uint32_t sequence = 0;  // 0: the next one
    std::uint64_t monster = 0;   // 0 here: the arena's monster
    std::uint32_t swing = kSwing;
    std::uint8_t hit_kind = 1;
    std::uint8_t weapon_kind = 1;
    std::uint16_t reserved = 0;
};

// The arena with one monster 100 ahead of the attacker, who stands at the origin. It starts with
// health 80, and a sword hit takes 10. The packets caused by the setup are drained in the
// constructor, so a test sees just what its own hits send.
class MonsterArena : public MeleeArena {
public:
    MonsterArena() {
        place(viewer, 0.0f, 300.0f, 0.0f, 0.0f);
        monster = MonsterImage::id(*monsters.spawn({1, 0, 100.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0}, kNow - 1000));
        world.drain_all();
    }

    // Builds the packet and hands it straight to the handler as if the attacker had sent it, with
    // `now` as the server's clock. A sequence given by the caller leaves hit_sequence where it
    // was, so a test should either number all its hits itself or none of them.
    void hit(HitFields f = {}, std::uint64_t now = kNow) {
        Net::MonsterHitPacket p;
        p.set(Net::MonsterHitPacket::attacker_id, f.attacker != 0 ? f.attacker : attacker.player_id);
        p.set(Net::MonsterHitPacket::sequence, f.sequence != 0 ? f.sequence : ++hit_sequence);
        p.set(Net::MonsterHitPacket::monster_id, f.monster != 0 ? f.monster : monster);
        p.set(Net::MonsterHitPacket::swing_sequence, f.swing);
        p.set(Net::MonsterHitPacket::hit_kind, f.hit_kind);
        p.set(Net::MonsterHitPacket::weapon_kind, f.weapon_kind);
        p.set(Net::MonsterHitPacket::reserved, f.reserved);
        handle_monster_hit(services, attacker, p, now);
    }
    // Dates the move 1 ms before kNow, so it is already in force when a hit at kNow is judged. A
    // failed assertion here ends just this helper, not the test that called it.
    void move_monster(float x, float y, float z) {
        ASSERT_TRUE(monsters.set_position(monster, kNow - 1, x, y, z, 0.0f));
    }
    float health() const { return monsters.find_state_packet(monster)->get(Net::MonsterStatePacket::health); }
    std::vector<SentPacket> states(const PlayerSession& s) const { return of_type(RelayWorld::sent(s), 51); }

    std::uint64_t monster = 0;
    std::uint32_t hit_sequence = 0;
};

// Each case changes one thing about an otherwise good hit and states whether the monster is
// damaged. Limits are tested in pairs, the last accepted value beside the first refused one: reach
// 275 and 276, height 150 and 151, swing age 2500 and 2501 ms.
TEST(MonsterHit, TheSwingIsReCheckedBeforeTheMonsterTakesIt) {
    struct Case {
        const char* name;
        std::function<void(MonsterArena&)> setup;
        HitFields fields;
        bool damaged;
        float damage = 10.0f;
    };
    // The reach is the monster's hit radius plus the weapon's, 70 + 205 = 275 for the sword.
    // Behind the attacker, 100 is refused although it is within that reach, while 60 is accepted
    // because it lies inside the hit radius, where facing no longer counts. Fists need an
    // equipment state too: without one even an unarmed hit is refused, with one it does 5.
    const Case cases[] = {
        {"sword 100 ahead", [](MonsterArena&) {}, {}, true},
        {"100 behind", [](MonsterArena& a) { a.move_monster(-100, 0, 0); }, {}, false},
        {"60 behind: no facing test", [](MonsterArena& a) { a.move_monster(-60, 0, 0); }, {}, true},
        {"at 275: hit radius 70 and sword 205", [](MonsterArena& a) { a.move_monster(275, 0, 0); }, {}, true},
        {"at 276", [](MonsterArena& a) { a.move_monster(276, 0, 0); }, {}, false},
        {"150 above", [](MonsterArena& a) { a.move_monster(100, 0, 150); }, {}, true},
        {"151 above", [](MonsterArena& a) { a.move_monster(100, 0, 151); }, {}, false},
        {"swing begun 2500 ms ago", [](MonsterArena& a) { swing(a.attacker, kSwing, kNow - 2500, 1); }, {}, true},
        {"swing begun 2501 ms ago", [](MonsterArena& a) { swing(a.attacker, kSwing, kNow - 2501, 1); }, {}, false},
        {"no equipment state, even unarmed",
         [](MonsterArena& a) {
             a.attacker.state_images.has_equipment = false;
             swing(a.attacker, kSwing, kNow - 500, 0);
         },
         {.weapon_kind = 0},
         false},
        {"fists",
         [](MonsterArena& a) { arm(a.attacker, 0, 0), swing(a.attacker, kSwing, kNow - 500, 0); },
         {.weapon_kind = 0},
         true,
         5.0f},
        {"sword sheathed", [](MonsterArena& a) { arm(a.attacker, 1, 0x04); }, {}, false},
        {"the packet names another weapon kind", [](MonsterArena&) {}, {.weapon_kind = 3}, false},
        {"another swing", [](MonsterArena&) {}, {.swing = kSwing + 1}, false},
        {"snapshot 1001 ms old", [](MonsterArena& a) { a.attacker.snapshot_ms = kNow - 1001; }, {}, false},
        {"attacker dead", [](MonsterArena& a) { set_dead_state(a.attacker, 0, kNow - 5); }, {}, false},
        {"monster in another dimension",
         [](MonsterArena& a) { a.monsters.set_dimension(a.monster, 2, kNow - 1); },
         {},
         false},
        {"another attacker's id", [](MonsterArena& a) { (void)a; }, {.attacker = 999}, false},
        {"hit kind 2", [](MonsterArena&) {}, {.hit_kind = 2}, false},
        {"u16 at 37 not 0", [](MonsterArena&) {}, {.reserved = 1}, false},
        {"sequence equal to the last",
         [](MonsterArena& a) { a.attacker.monster_hit_window.last_sequence = 9; },
         {.sequence = 9},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new arena for each case keeps the sequence, the hit window and the monster's health of
        // one case out of the next.
        MonsterArena arena;
        c.setup(arena);
        // The setup may itself send packets, for example by moving the monster. Without this drain
        // they would be counted as the answer to the hit.
        arena.world.drain_all();
        const float before = arena.health();
        arena.hit(c.fields);
        const std::vector<SentPacket> to_attacker = arena.states(arena.attacker);
        const std::vector<SentPacket> to_viewer = arena.states(arena.viewer);
        if (c.damaged) {
            EXPECT_EQ(arena.health(), before - c.damage);
            ASSERT_EQ(to_viewer.size(), 1u);  // streamed in by the change
            EXPECT_EQ(to_viewer[0].at<float>(MonsterImage::kHealth.offset), before - c.damage);
            ASSERT_EQ(arena.names(), std::vector<std::string>{"onMonsterDamage"});
            // The monster's id reaches the scripts as text, since a 64-bit id can exceed 2^53,
            // beyond which a double no longer holds every integer. After it come the damage, the
            // health left, the attacker, the weapon class and the origin.
            EXPECT_EQ(arena.raised[0].arguments,
                      (ScriptValueList{ScriptValue::from_string(std::to_string(arena.monster)),
                                       ScriptValue::from_double(c.damage), ScriptValue::from_double(before - c.damage),
                                       ScriptValue::from_integer(arena.attacker.player_id),
                                       ScriptValue::from_string("melee"), ScriptValue::from_string("network")}));
        } else {
            EXPECT_EQ(arena.health(), before);
            ASSERT_EQ(to_attacker.size(), 1u);  // the corrective state, to the attacker alone
            EXPECT_EQ(to_attacker[0].at<std::uint64_t>(MonsterImage::kId.offset), arena.monster);
            EXPECT_TRUE(to_viewer.empty());
            EXPECT_TRUE(arena.raised.empty());
        }
    }
}

// The window opens with the first hit at kNow and lasts 1000 ms. The 24 hits from kNow to kNow +
// 230 fill it although each is refused for its geometry, so counting comes before the position
// checks.
TEST(MonsterHit, TwentyFourHitsPassAWindowWhateverTheirGeometry) {
    MonsterArena arena;
    arena.move_monster(-100, 0, 0);  // behind: each of these is refused after it counted
    for (int i = 0; i < 24; ++i) arena.hit({}, kNow + 10 * i);
    EXPECT_EQ(arena.states(arena.attacker).size(), 24u);
    arena.move_monster(100, 0, 0);
    arena.world.drain_all();
    // The monster is in front again, so the full window alone can refuse this hit. The attacker
    // still gets the corrective state.
    arena.hit({}, kNow + 999);
    EXPECT_EQ(arena.health(), 80.0f) << "the 25th in the window";
    EXPECT_EQ(arena.states(arena.attacker).size(), 1u);
    // Makes the snapshot 100 ms old for the next hit. A snapshot that is too old would refuse it
    // as well and hide whether the new window opened.
    arena.attacker.snapshot_ms = kNow + 900;
    arena.hit({}, kNow + 1000);
    EXPECT_EQ(arena.health(), 70.0f) << "a new window";
    // 24 refused for geometry, one over the limit and one that landed: 26 sequences, each of them
    // recorded.
    EXPECT_EQ(arena.attacker.monster_hit_window.last_sequence, 26u);
}

// Sequence 5 is used up by a hit refused for its kind, so a correct hit with the same number is
// refused too and the health stays at 80. Sequence 7 then lands with the same swing, which shows
// that the refusals did not spend the swing.
TEST(MonsterHit, RefusedHitsStillMoveTheSequenceAndUnknownMonstersChangeNothingElse) {
    MonsterArena arena;
    arena.hit({.sequence = 5, .hit_kind = 2});
    EXPECT_EQ(arena.attacker.monster_hit_window.last_sequence, 5u);
    arena.hit({.sequence = 5});
    EXPECT_EQ(arena.health(), 80.0f);
    arena.world.drain_all();
    // There is no state to send for an id that no monster has, so the attacker gets no packet at
    // all, unlike after other refusals. The sequence still moves to 6.
    arena.hit({.sequence = 6, .monster = 12345});
    EXPECT_EQ(arena.attacker.monster_hit_window.last_sequence, 6u);
    EXPECT_TRUE(RelayWorld::sent(arena.attacker).empty());
    arena.hit({.sequence = 7});
    EXPECT_EQ(arena.health(), 70.0f);
}

// Eight hits of 10 use up the health of 80, the last at kNow + 700. Each comes with a swing of its
// own, begun 50 ms earlier. The killing hit raises its damage event with health 0 first and the
// death event after it.
TEST(MonsterHit, AKillingHitReportsHealthZeroThenTheDeathAndTheDeadStateAnswersLaterHits) {
    MonsterArena arena;
    for (int i = 0; i < 8; ++i) {
        swing(arena.attacker, kSwing + i, kNow + 100 * i - 50, 1);
        arena.hit({.swing = kSwing + static_cast<std::uint32_t>(i)}, kNow + 100 * i);
    }
    // Guards the index below: with fewer than two events, size() - 2 would wrap around to a huge
    // number.
    ASSERT_GE(arena.raised.size(), 2u);
    const Raised& last_damage = arena.raised[arena.raised.size() - 2];
    EXPECT_EQ(last_damage.name, "onMonsterDamage");
    EXPECT_EQ(last_damage.arguments[2], ScriptValue::from_double(0.0));
    EXPECT_EQ(arena.raised.back().name, "onMonsterDeath");
    EXPECT_EQ(arena.raised.back().arguments, (ScriptValueList{ScriptValue::from_string(std::to_string(arena.monster)),
                                                              ScriptValue::from_integer(arena.attacker.player_id),
                                                              ScriptValue::from_string("network")}));
    arena.world.drain_all();
    arena.raised.clear();
    // A fresh swing and a fresh sequence leave the monster's death as the reason for the refusal.
    // The attacker learns of it from the corrective state, and no second death is raised.
    swing(arena.attacker, kSwing + 9, kNow + 850, 1);
    arena.hit({.swing = kSwing + 9}, kNow + 900);
    const auto corrective = arena.states(arena.attacker);
    ASSERT_EQ(corrective.size(), 1u);
    EXPECT_EQ(corrective[0].at<std::uint8_t>(MonsterImage::kState.offset), MonsterImage::kStateDead);
    EXPECT_TRUE(arena.raised.empty());
}

}  // namespace
}  // namespace QELMP::Server::MeleeTest
