// Shot requests against a bow or crossbow in hand: every rejection reason and the edge cases of
// the draw, fire and reload rules, at explicit times.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "protocol/items/ItemTypeRegistry.h"
#include "ranged/RangedBench.h"

namespace QELMP::RangedTest {
namespace {

using Server::DrawState::kDrawn;
using Server::DrawState::kRecovery;
using Server::DrawState::kReloading;

// Drives the ranged rules through a Bench with times passed in as numbers, so that limits can be
// checked to the millisecond without a clock or a wait. A test readies a weapon at T, sends shot
// requests or aim and impact reports, and reads the returned packets and the actor's stored state.
// Timers end in ranged.update, which the tests call themselves with the time they want. Times
// within one bench move forward or stay equal, because poses, recoveries and reloads are measured
// from earlier steps.
constexpr std::uint64_t T = 100000;

// One request and the answer it must get. For a refusal draw_state is the state the weapon was
// already in, since a refused request does not move it: a shot during recovery still reports
// kRecovery.
struct Case {
    const char* what;
    std::function<void(Bench&)> setup;  // after a drawn bow with 10 arrows and a pose at T
    Shot shot;
    std::uint64_t now;
    std::uint8_t reason;  // 0: accepted
    std::uint8_t draw_state;
};

Server::RangedConfig disabled() {
    Server::RangedConfig config;
    config.enabled = false;
    return config;
}

// Replaces the drawn bow with a crossbow that has 5 bolts but none loaded, which is why firing it
// at once is refused with reason 16 and not 15.
void crossbow(Bench& b) { b.ready(8, T, 5); }

TEST(RangedShotRequests, EachCheckAnswersWithItsReason) {
    // Set up in each case's bench (the registry outlives it).
    static Server::ItemTypeRegistry registry = [] {
        Server::ItemTypeRegistry r = Server::ItemTypeRegistry::build(true);
        // This change makes the bow too demanding for the bench's shooter. One case hands the
        // registry to its bench and expects reason 4, the same answer as for a mode that is not a
        // ranged weapon.
        const Server::ItemStatChange strong{"bow_long_01", 29, 50.0};
        EXPECT_TRUE(r.apply_change("demo", {&strong, 1}, std::nullopt).ok);
        return r;
    }();
    // Limits come in pairs where they matter: 350 units and a pose 1000 ms old still pass, 351 and
    // 1001 do not. Flags of 258 are 256 + 2, so the low byte alone would look ordinary and the
    // refusal must come from the high one. Strength 0.05 is refused for kind 10 yet accepted for
    // kind 11.
    const Case cases[] = {
        {"ranged disabled", nullptr, {}, T, 1, kDrawn},
        {"another actor named", nullptr, {.actor = 6}, T, 2, kDrawn},
        {"sequence 0", nullptr, {.zero_sequence = true}, T, 3, kDrawn},
        {"no ranged mode", nullptr, {.mode = 9}, T, 4, kDrawn},
        {"bow too strong for the shooter", [](Bench& b) { b.ranged.set_item_types(&registry); }, {}, T, 4, kDrawn},
        {"crossbow request, bow in hand", nullptr, {.mode = 8}, T, 5, kDrawn},
        {"not drawn", [](Bench& b) { b.ranged.set_weapon_state(kShooter, 7, kBow, false, T); }, {.flags = 0}, T, 6, 1},
        {"kind 18", nullptr, {.kind = 18}, T, 7, kDrawn},
        {"flags above 255", nullptr, {.flags = 258}, T, 7, kDrawn},
        {"reload with a bow", nullptr, {.kind = 14}, T, 7, kDrawn},
        {"fire without a shot id", nullptr, {.kind = 11, .shot_id = 0}, T, 8, kDrawn},
        {"fire without a draw id", nullptr, {.kind = 11, .shot_id = 1, .draw_id = 0}, T, 8, kDrawn},
        {"fire 200 ms after a shot",
         [](Bench& b) { b.send({.kind = 11, .shot_id = 1}, T); },
         {.kind = 11, .shot_id = 2},
         T + 200,
         9,
         kRecovery},
        {"origin 351 units from the pose", nullptr, {.origin = {351.0f, 0.0f, 0.0f}}, T, 10, kDrawn},
        {"origin 350 units from the pose", nullptr, {.kind = 8, .origin = {350.0f, 0.0f, 0.0f}}, T, 0, 8},
        {"direction too short", nullptr, {.direction = {0.4f, 0.2f, 0.0f}}, T, 11, kDrawn},
        {"pose 1001 ms old", nullptr, {}, T + 1001, 14, kDrawn},
        {"pose 1000 ms old", nullptr, {.kind = 9}, T + 1000, 0, 9},
        {"no arrows", [](Bench& b) { b.ranged.set_ammo(kShooter, 7, 0); }, {.kind = 11, .shot_id = 1}, T, 15, kDrawn},
        {"crossbow without a loaded bolt", crossbow, {.kind = 10, .shot_id = 1, .mode = 8}, T, 16, kDrawn},
        {"bow at strength 0.05 as kind 10", nullptr, {.kind = 10, .shot_id = 1, .strength = 0.05f}, T, 17, kDrawn},
        {"bow at strength 0.05 as kind 11", nullptr, {.kind = 11, .shot_id = 1, .strength = 0.05f}, T, 0, kRecovery},
        {"reload finished early",
         [](Bench& b) {
             // The reload has to be under way at T, so that the finish sent at T + 100 is refused
             // for being early and the answer still shows kReloading.
             b.ready(8, T, 5);
             b.send({.kind = 14, .mode = 8}, T);
         },
         {.kind = 15, .mode = 8},
         T + 100,
         18,
         kReloading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The configuration is fixed when the bench is built, before setup can run, so this case
        // is recognised by its text. Renaming it in the table means renaming it here too.
        Bench bench(std::string(c.what) == "ranged disabled" ? disabled() : Server::RangedConfig{});
        // Runs before the case's setup, so that a setup can replace the weapon, its ammunition or
        // its state.
        bench.ready(7, T);
        if (c.setup) c.setup(bench);
        const RangedResults results = bench.send(c.shot, c.now);
        ASSERT_FALSE(results.empty());
        // The state answer comes first. An accepted shot adds the projectile after it, so the
        // results may hold more than one entry.
        const auto* state = packet_of<Net::RangedActorStatePacket>(results[0]);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ((state->get(Net::RangedActorStatePacket::reason)), c.reason);
        EXPECT_EQ((state->get(Net::RangedActorStatePacket::draw_state)), c.draw_state);
        EXPECT_EQ((state->get(Net::RangedActorStatePacket::status)), c.reason != 0 ? 2 : 1);
        // A refusal goes to the shooter alone; an accepted step to the shooter and its viewers.
        EXPECT_EQ(results[0].audience, c.reason != 0 ? 0 : 2);
        EXPECT_EQ(results[0].actor_id, kShooter);
    }
}

TEST(RangedShotRequests, AShotLoosesOneArrowAndTellsOnlyTheViewers) {
    Bench bench;
    bench.ready(7, T, 3, 2);
    // Talent 2 and dexterity 10 feed the numbers expected below: a speed of 2350 + 250 * 2 = 2850,
    // and damage of (10 + 2 + 20) * 0.5725 = 18.32.
    bench.pose(T, 2, 10.0f);
    const RangedResults results = bench.send({.kind = 11, .shot_id = 7, .draw_id = 4, .strength = 0.05f}, T);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(bench.actor().arrows, 2);
    EXPECT_EQ(bench.actor().earliest_next_shot_ms, T + 260);
    const auto* state = packet_of<Net::RangedActorStatePacket>(results[0]);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ((state->get(Net::RangedActorStatePacket::shot_id)), 7u);              // the last shot id
    EXPECT_EQ((state->get(Net::RangedActorStatePacket::state_duration_ms)), 260u);  // the recovery
    EXPECT_EQ((state->get(Net::RangedActorStatePacket::ammunition_count)), 2);

    const auto* arrow = packet_of<Net::RangedProjectilePacket>(results[1]);
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(results[1].audience, 1);  // the viewers, not the shooter
    const std::uint32_t id = arrow->get(Net::RangedProjectilePacket::projectile_id);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ((arrow->get(Net::RangedProjectilePacket::draw_id)), 4u);
    EXPECT_EQ((arrow->get(Net::RangedProjectilePacket::flags)), 192);
    EXPECT_FLOAT_EQ((arrow->get(Net::RangedProjectilePacket::position_x)), 0.0f);  // from the aim origin
    EXPECT_FLOAT_EQ((arrow->get(Net::RangedProjectilePacket::position_z)), 100.0f);
    EXPECT_FLOAT_EQ((arrow->get(Net::RangedProjectilePacket::velocity_x)), 2350.0f + 250.0f * 2);
    EXPECT_FLOAT_EQ((arrow->get(Net::RangedProjectilePacket::gravity)), -735.0f);
    EXPECT_FLOAT_EQ((arrow->get(Net::RangedProjectilePacket::radius)), 4.0f);
    EXPECT_FLOAT_EQ((arrow->get(Net::RangedProjectilePacket::expires_in_s)), 8.0f);
    // (5 t + 0.2 dexterity + 20) at the weak draw's factor 0.5725.
    EXPECT_NEAR((arrow->get(Net::RangedProjectilePacket::damage)), (10.0f + 2.0f + 20.0f) * 0.5725f, 1e-3f);
    // The seed mixes the projectile id with the shot id. For projectile 1 and shot 7 it is
    // 0x9E3779B1 ^ 7 = 0x9E3779B6.
    EXPECT_EQ((arrow->get(Net::RangedProjectilePacket::seed)), (1u * 0x9E3779B1u) ^ 7u);
    EXPECT_EQ(bench.ranged.projectile_count(), 1u);
}

TEST(RangedShotRequests, TwoShotsPerWindowThenANewWindowAfter1000Ms) {
    Server::RangedConfig config;
    config.maxShotsPerSecond = 2;
    Bench bench(config);
    bench.ready(7, T);
    // The shot at T + 520 comes exactly when the second shot's recovery of 260 ms ends, so its
    // reason 9 is due to the limit of two per window. The window is counted from the first shot,
    // so T + 1000 opens a new one.
    const std::pair<std::uint64_t, std::uint8_t> shots[] = {{T, 0}, {T + 260, 0}, {T + 520, 9}, {T + 1000, 0}};
    std::uint32_t shot_id = 0;
    for (const auto& [now, reason] : shots) {
        SCOPED_TRACE(now - T);
        // A pose as new as the shot keeps the age check (reason 14) out of the result.
        bench.pose(now);
        const RangedResults results = bench.send({.kind = 11, .shot_id = ++shot_id}, now);
        ASSERT_FALSE(results.empty());
        EXPECT_EQ((packet_of<Net::RangedActorStatePacket>(results[0])->get(Net::RangedActorStatePacket::reason)),
                  reason);
    }
    // Three of the four shots were accepted, so 10 - 3 = 7: the refused one cost no arrow.
    EXPECT_EQ(bench.actor().arrows, 7);
}

TEST(RangedShotRequests, AnAimRefreshOfTheCurrentDrawAnswersNothing) {
    Bench bench;
    bench.ready(7, T);
    ASSERT_EQ(bench.send({.kind = 8, .draw_id = 3, .strength = 0.5f}, T).size(), 1u);
    // The same kind and draw id again count as a refresh, which is silent but still stored:
    // strength 2.0 is capped to 1.0 and the direction (0, 3, 0) is brought to unit length.
    EXPECT_TRUE(
        bench.send({.kind = 8, .draw_id = 3, .strength = 2.0f, .direction = {0.0f, 3.0f, 0.0f}}, T + 20).empty());
    EXPECT_FLOAT_EQ(bench.actor().draw_strength, 1.0f);
    EXPECT_FLOAT_EQ(bench.actor().aim_direction[1], 1.0f);
    EXPECT_EQ(bench.actor().state_start_ms, T);  // no new step
}

TEST(RangedShotRequests, AimReportsOfTheCurrentDrawRefineItsAimAndOthersChangeNothing) {
    Bench bench;
    bench.ready(7, T);
    bench.send({.kind = 8, .draw_id = 3, .strength = 0.5f}, T);
    struct Aim {
        const char* what;
        std::uint32_t sequence, draw_id;
        std::uint16_t flags;
        float origin_x, direction_y, strength;
        bool taken;
    };
    // The rows share one bench and must keep their order: sequence 1 in "an older sequence" is old
    // because the row before it was accepted with 2.
    const Aim aims[] = {
        {"sequence 0", 0, 3, 0, 10.0f, 2.0f, 0.7f, false},
        {"another draw", 1, 4, 0, 10.0f, 2.0f, 0.7f, false},
        {"flags above 255", 1, 3, 256, 10.0f, 2.0f, 0.7f, false},
        {"origin out of reach", 1, 3, 0, 351.0f, 2.0f, 0.7f, false},
        {"direction too short", 1, 3, 0, 10.0f, 0.4f, 0.7f, false},
        {"a good one", 2, 3, 0, 10.0f, 2.0f, 0.7f, true},
        {"an older sequence", 1, 3, 0, 20.0f, 2.0f, 0.9f, false},
        {"strength beyond 1", 3, 3, 0, 30.0f, 2.0f, 7.0f, true},
    };
    for (const Aim& a : aims) {
        SCOPED_TRACE(a.what);
        // Read anew for each row, because a refused report must leave what the last accepted one
        // stored: after "a good one" the origin stays at 10, not the 20 of the next row.
        const float before = bench.actor().aim_origin[0];
        Net::RangedAimPacket p;
        p.set(Net::RangedAimPacket::draw_id, a.draw_id);
        p.set(Net::RangedAimPacket::sequence, a.sequence);
        p.set(Net::RangedAimPacket::origin_x, a.origin_x);
        p.set(Net::RangedAimPacket::direction_y, a.direction_y);
        p.set(Net::RangedAimPacket::draw_strength, a.strength);
        p.set(Net::RangedAimPacket::flags, a.flags);
        bench.ranged.handle_aim_input(kShooter, p, T + 10);
        EXPECT_FLOAT_EQ(bench.actor().aim_origin[0], a.taken ? a.origin_x : before);
        if (a.taken) {
            EXPECT_FLOAT_EQ(bench.actor().aim_direction[1], 1.0f);
            // A strength of 0.7 is kept as sent, while 7.0 is cut to 1 and the report is still
            // taken.
            EXPECT_FLOAT_EQ(bench.actor().draw_strength, std::min(a.strength, 1.0f));
        }
    }
}

TEST(RangedDrawTimers, RecoveryEndsDrawnAgainAfter260Ms) {
    Bench bench;
    bench.ready(7, T);
    bench.send({.kind = 11, .shot_id = 1, .strength = 0.5f}, T);
    // The arrow's own updates aside, the step answers only when the timer ends.
    const auto states = [](const RangedResults& results) {
        RangedResults found;
        for (const RangedResult& r : results) {
            if (packet_of<Net::RangedActorStatePacket>(r) != nullptr) found.push_back(r);
        }
        return found;
    };
    // The end time is inclusive: nothing at 259 ms, the answer at 260. A later step must not
    // repeat it, which the call at T + 300 checks.
    EXPECT_TRUE(states(bench.ranged.update(T + 259, nullptr, 0)).empty());
    const RangedResults done = states(bench.ranged.update(T + 260, nullptr, 0));
    ASSERT_EQ(done.size(), 1u);
    const auto* state = packet_of<Net::RangedActorStatePacket>(done[0]);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ((state->get(Net::RangedActorStatePacket::draw_state)), kDrawn);
    EXPECT_EQ((state->get(Net::RangedActorStatePacket::status)), 3);
    // The draw of 0.5 was spent by the shot, so the bow comes back drawn with no strength.
    EXPECT_EQ((state->get(Net::RangedActorStatePacket::draw_strength)), 0.0f);
    EXPECT_EQ(done[0].audience, 2);
    ASSERT_TRUE(done[0].dimension.has_value());
    EXPECT_EQ(*done[0].dimension, 0u);
    EXPECT_TRUE(states(bench.ranged.update(T + 300, nullptr, 0)).empty());
}

TEST(RangedDrawTimers, ACrossbowReloadLoadsWhenItsTimeHasPassed) {
    struct Reload {
        std::uint8_t talent;
        std::uint64_t reload_ms;
    };
    // Talent shortens the reload: 690 ms at talent 2 against 1050 at talent 0.
    for (const Reload r : {Reload{2, 690}, Reload{0, 1050}}) {
        SCOPED_TRACE(static_cast<int>(r.talent));
        Bench bench;
        bench.ready(8, T, 5, r.talent);
        ASSERT_EQ(bench.send({.kind = 14, .mode = 8}, T).size(), 1u);
        // Early finishes are refused again and again, and leave the reload's own timer running.
        for (const std::uint64_t early : {T + 100, T + 200}) {
            const RangedResults refused = bench.send({.kind = 15, .mode = 8}, early);
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ((packet_of<Net::RangedActorStatePacket>(refused[0])->get(Net::RangedActorStatePacket::reason)),
                      18);
            EXPECT_TRUE(bench.ranged.update(early, nullptr, 0).empty());
        }
        EXPECT_TRUE(bench.ranged.update(T + r.reload_ms - 1, nullptr, 0).empty());
        const RangedResults loaded = bench.ranged.update(T + r.reload_ms, nullptr, 0);
        ASSERT_EQ(loaded.size(), 1u);
        const auto* state = packet_of<Net::RangedActorStatePacket>(loaded[0]);
        EXPECT_EQ((state->get(Net::RangedActorStatePacket::draw_state)), 15);
        EXPECT_EQ((state->get(Net::RangedActorStatePacket::status)), 3);
        EXPECT_NE((state->get(Net::RangedActorStatePacket::flags)) & 0x08, 0);  // loaded
        // Now the bolt leaves.
        bench.pose(T + r.reload_ms, r.talent);
        const RangedResults shot = bench.send({.kind = 10, .shot_id = 1, .mode = 8}, T + r.reload_ms + 1);
        ASSERT_EQ(shot.size(), 2u);
        // Loading and shooting together cost one bolt of the 5, and the crossbow has to be
        // reloaded before it can shoot again.
        EXPECT_EQ(bench.actor().bolts, 4);
        EXPECT_EQ(bench.actor().loaded, 0);
    }
}

// The step walks the actors only once some timer can have run out: a timer begun after steps
// that found none still ends in the step it is due, a shot's recovery and a reload alike.
TEST(RangedDrawTimers, TimersBegunAfterIdleStepsEndInTheirStep) {
    struct Case {
        const char* what;
        std::uint8_t mode;
        Shot request;
        std::uint64_t duration_ms;
        std::uint8_t ends_in;
    };
    const Case cases[] = {
        {"bow shot", 7, {.kind = 11, .shot_id = 1, .strength = 0.5f}, 260, kDrawn},
        {"crossbow reload", 8, {.kind = 14, .mode = 8}, 690, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        bench.ready(c.mode, T, 5, 2);
        for (std::uint64_t step = 1; step <= 3; ++step) bench.ranged.update(T + step, nullptr, 0);
        // From here the bow's recovery is due at T + 310 and the reload at T + 740, both set after
        // the idle steps above.
        const std::uint64_t begun = T + 50;
        ASSERT_FALSE(bench.send(c.request, begun).empty());
        // Runs one step and returns the draw state it announced, or 0 if it announced none,
        // passing over the arrow's own packets. It advances the bench, so the early time must be
        // asked for before the due one. Both returns must have the same type, hence the
        // std::uint8_t{0}.
        const auto ended = [&bench](std::uint64_t now) {
            for (const RangedResult& r : bench.ranged.update(now, nullptr, 0)) {
                if (const auto* state = packet_of<Net::RangedActorStatePacket>(r))
                    return state->get(Net::RangedActorStatePacket::draw_state);
            }
            return std::uint8_t{0};
        };
        EXPECT_EQ(ended(begun + c.duration_ms - 1), 0);
        EXPECT_EQ(ended(begun + c.duration_ms), c.ends_in);
    }
}

TEST(RangedDrawTimers, AReloadWithoutBoltsStaysReloadingSilently) {
    Bench bench;
    bench.ready(8, T, 1);
    ASSERT_EQ(bench.send({.kind = 14, .mode = 8}, T).size(), 1u);
    // The reload needed a bolt to be accepted, so the last one is taken away while it runs. At T +
    // 2000, well past even the 1050 ms reload, the step finds nothing to load.
    bench.ranged.set_ammo(kShooter, 8, 0);
    EXPECT_TRUE(bench.ranged.update(T + 2000, nullptr, 0).empty());
    EXPECT_EQ(bench.actor().draw_state, kReloading);
    // With the end time back at 0 no timer is left running, so the unfinished reload does not come
    // due again in later steps.
    EXPECT_EQ(bench.actor().state_end_ms, 0u);
}

TEST(RangedImpactReports, TheOwnersReportNearItsArrowEndsIt) {
    Bench bench;
    bench.ready(7, T);
    bench.send({.kind = 11, .shot_id = 3}, T);
    // Projectile 1 is the first one of a new bench. The height of 100 matches the shot's origin,
    // so x alone decides how far the report lies from the arrow.
    const auto report = [](std::uint32_t sequence, std::uint32_t shot, float x) {
        Net::RangedProjectileInputPacket p;
        p.set(Net::RangedProjectileInputPacket::sequence, sequence);
        p.set(Net::RangedProjectileInputPacket::projectile_id, 1);
        p.set(Net::RangedProjectileInputPacket::shot_id, shot);
        p.set(Net::RangedProjectileInputPacket::impact_x, x);
        p.set(Net::RangedProjectileInputPacket::impact_z, 100.0f);
        p.set(Net::RangedProjectileInputPacket::normal_z, 2.0f);  // normal z, not unit length
        return p;
    };
    EXPECT_TRUE(bench.ranged.handle_projectile_input(kShooter, report(1, 3, 400.0f), T).empty());  // too far
    EXPECT_TRUE(bench.ranged.handle_projectile_input(kShooter, report(2, 2, 10.0f), T).empty());   // other shot
    EXPECT_TRUE(bench.ranged.handle_projectile_input(6, report(3, 3, 10.0f), T).empty());          // not its owner
    // Correct in all but its sequence: the refused report for the other shot had already used up
    // 2. The 3 sent by actor 6 does not count against the shooter, whose own 3 is accepted next.
    EXPECT_TRUE(bench.ranged.handle_projectile_input(kShooter, report(2, 3, 10.0f), T).empty());   // old sequence
    // The impact comes before the removal, so a receiver learns where the arrow struck while it
    // still knows the arrow.
    const RangedResults results = bench.ranged.handle_projectile_input(kShooter, report(3, 3, 10.0f), T + 5);
    ASSERT_EQ(results.size(), 2u);
    const auto* impact = packet_of<Net::RangedProjectileImpactPacket>(results[0]);
    const auto* removal = packet_of<Net::RangedProjectileRemovePacket>(results[1]);
    ASSERT_NE(impact, nullptr);
    ASSERT_NE(removal, nullptr);
    EXPECT_EQ((impact->get(Net::RangedProjectileImpactPacket::impact_kind)), 2);
    EXPECT_EQ((impact->get(Net::RangedProjectileImpactPacket::flags)), 4);
    EXPECT_FLOAT_EQ((impact->get(Net::RangedProjectileImpactPacket::position_x)), 10.0f);
    // The reported normal (0, 0, 2) is sent on at unit length.
    EXPECT_FLOAT_EQ((impact->get(Net::RangedProjectileImpactPacket::vector_z)), 1.0f);
    EXPECT_EQ((removal->get(Net::RangedProjectileRemovePacket::reason)), 1);
    EXPECT_EQ(results[0].audience, 2);
    EXPECT_EQ(results[1].audience, 2);
    EXPECT_EQ(bench.ranged.projectile_count(), 0u);
}

}  // namespace
}  // namespace QELMP::RangedTest
