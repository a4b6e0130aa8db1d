// Spell cast requests against a magic record at explicit times: each case is a short script of
// requests and steps, each answered with the expected type 21 (reason, phase, status, audience).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "magic/MagicRecords.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {
namespace {

// Steps give their times in milliseconds after kT0, which is also when the poses and equips are
// made.
constexpr std::uint32_t kCaster = 1;
constexpr std::uint32_t kTarget = 3;
constexpr std::uint64_t kT0 = 100000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Vec {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// The defaults form a valid start (phase 2) of spell 2 at level 1, so a case states just the field
// it is about. The phases sent in the cases are 2 to start, 3 to charge, 5 to release and 7 to
// cancel.
struct Request {
    std::uint32_t cast = 1;
    std::uint16_t spell = 2;
    std::uint8_t phase = 2;
    std::uint8_t level = 1;
    std::uint16_t flags = 0;
    float charge = 0.0f;
    Vec origin{};
    Vec direction{1.0f, 0.0f, 0.0f};
    Vec aim{500.0f, 0.0f, 0.0f};
    std::uint32_t target = 0;
    std::uint8_t target_kind = 2;
    std::uint32_t hash = MagicReplication::kSpellCatalogHash;
    std::uint32_t sequence = 0;  // 0: the next one
};

void put(Net::SpellCastRequestPacket& p, std::size_t at, const Vec& v) { std::memcpy(p.data() + at, &v, sizeof v); }

// The caller resolves the sequence number, because 0 in r.sequence means the next one. The vectors
// go in by raw offset, 12 bytes each and back to back: origin from 42, direction from 54, aim from
// 66. Another member in Vec would overwrite what follows.
Net::SpellCastRequestPacket packet_of(const Request& r, std::uint32_t sequence) {
    Net::SpellCastRequestPacket p;
    p.set(Net::SpellCastRequestPacket::cast_id, r.cast);
    p.set(Net::SpellCastRequestPacket::sequence, sequence);
    p.set(Net::SpellCastRequestPacket::spell_id, r.spell);
    p.set(Net::SpellCastRequestPacket::phase, r.phase);
    p.set(Net::SpellCastRequestPacket::target_kind, r.target_kind);
    p.set(Net::SpellCastRequestPacket::level, r.level);
    p.set(Net::SpellCastRequestPacket::flags, r.flags);
    p.set(Net::SpellCastRequestPacket::catalog_hash, r.hash);
    p.set(Net::SpellCastRequestPacket::target_actor_id, r.target);
    put(p, 42, r.origin);
    put(p, 54, r.direction);
    put(p, 66, r.aim);
    p.set(Net::SpellCastRequestPacket::charge, r.charge);
    return p;
}

// What one type 21 answer says.
struct Answer {
    std::uint8_t reason = 0;
    std::uint8_t phase = 0;
    std::uint8_t status = 0;
    // 0 reaches the caster alone, 1 the viewers too.
    std::uint8_t audience = 1;
    std::optional<float> mana = std::nullopt;
};

constexpr std::uint8_t kAccepted = 1, kRejected = 2, kDone = 3, kCancelled = 4;

// The phase is the one the cast enters: a release sent as phase 5 is accepted with phase 6, while
// a rejection echoes the requested phase.
Answer accepted(std::uint8_t phase, std::optional<float> mana = std::nullopt) { return {0, phase, kAccepted, 1, mana}; }
Answer rejected(std::uint8_t phase, std::uint8_t reason) { return {reason, phase, kRejected, 0}; }

// A step: a request at a time, or (without a request) the projectile step at a time; either
// answers with one type 21, or with none when `answer` is empty.
struct Step {
    std::uint64_t at = 0;  // ms after kT0
    std::optional<Request> request;
    std::optional<Answer> answer;
};

// A test that calls Fixture::run itself can leave the answer empty, since run does not read it; in
// check an empty answer demands that no type 21 comes out.
Step ask(std::uint64_t at, Request r, std::optional<Answer> a) { return {at, r, a}; }
Step tick(std::uint64_t at, std::optional<Answer> a) { return {at, std::nullopt, a}; }

struct Fixture {
    MagicReplication magic;
    std::uint32_t sequence = 0;
    std::uint32_t equip_sequence = 0;

    // init comes before the pose. The caster stands at (0, 0, 0), so a request origin at x = 251
    // is 251 away from it.
    explicit Fixture(bool enabled = true) {
        MagicConfig config;
        config.enabled = enabled;
        config.grantDevelopmentSpells = true;
        // The stale pose case asks at 10001 ms, one past this limit; the other requests come at
        // most 3000 ms after the pose.
        config.maxSnapshotAgeMs = 10000;  // one pose serves a whole case
        magic.init(config);
        pose(kCaster, kT0, 0.0f, 0.0f, 0.0f);
    }
    void pose(std::uint32_t actor, std::uint64_t time, float x, float y, float z) {
        MagicTest::feed_pose(magic, actor, time, x, y, z);
    }
    // Holds the spell ready; its equip time is `time` (a client resends it to keep a cast alive).
    void equip(std::uint16_t spell, std::uint64_t time, std::uint8_t level = 3) {
        ASSERT_EQ(
            magic.handle_spell_equip(kCaster, MagicTest::equip_packet(++equip_sequence, spell, level), time).size(),
            1u);
    }
    // A step without a request drives update, which completes a released cast or cancels one whose
    // equip has grown too old.
    MagicResults run(const Step& step) {
        const std::uint64_t now = kT0 + step.at;
        if (!step.request) return magic.update(now, nullptr, 0);
        // An explicit sequence does not advance the counter. The replayed sequence case sends 5
        // twice and gets reason 10 for the second, although a cancel of the running cast would
        // otherwise be accepted.
        const std::uint32_t s = step.request->sequence != 0 ? step.request->sequence : ++sequence;
        return magic.handle_cast_request(kCaster, packet_of(*step.request, s), now);
    }
};

struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::vector<Step> steps;
    bool enabled = true;
};

Request start(std::uint16_t spell = 2, std::uint32_t cast = 1) {
    Request r;
    r.spell = spell;
    r.cast = cast;
    return r;
}
// Takes the request by value, so one shared between cases, such as targeted, stays as it was.
Request with(Request r, const std::function<void(Request&)>& change) {
    change(r);
    return r;
}
Request phase(Request r, std::uint8_t p) {
    r.phase = p;
    return r;
}
// This origin is refused with reason 12. The rate case uses such starts because a refusal at that
// check still counts towards the limit.
Request far(Request r) {
    r.origin = {251.0f, 0.0f, 0.0f};
    return r;
}
Request charge(std::uint16_t spell, float c, std::uint8_t level) {
    Request r = phase(start(spell), 3);
    r.charge = c;
    r.level = level;
    return r;
}
// A refused charge or release of the running cast (not fire bolt) ends it before the viewers.
Answer aborted(std::uint8_t phase, std::uint8_t reason) { return {reason, phase, kRejected, 1}; }

void ready(Fixture& f, std::uint16_t spell) { f.equip(spell, kT0); }

// Each case gets its own fixture, so mana, cooldowns and used cast ids do not carry over. A failed
// ASSERT returns from this function alone, and the caller goes on with the next case.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    Fixture f(c.enabled);
    if (c.setup) c.setup(f);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        const MagicResults results = f.run(step);
        const MagicResult* state = nullptr;
        for (const MagicResult& r : results) {
            // Alternative 1 is the type 21 packet. Other results, such as the projectile at index
            // 2, are passed over, so a release passes here whether or not it made a projectile.
            if (r.packet.index() == 1) {
                ASSERT_EQ(state, nullptr) << "one type 21 per step";
                state = &r;
            }
        }
        if (!step.answer) {
            EXPECT_EQ(state, nullptr);
            continue;
        }
        ASSERT_NE(state, nullptr);
        const auto& p = std::get<Net::SpellCastStatePacket>(state->packet);
        EXPECT_EQ(p.get(Net::SpellCastStatePacket::reason), step.answer->reason);
        EXPECT_EQ(p.get(Net::SpellCastStatePacket::phase), step.answer->phase);
        EXPECT_EQ(p.get(Net::SpellCastStatePacket::status), step.answer->status);
        EXPECT_EQ(state->audience, step.answer->audience);
        EXPECT_EQ(p.get(Net::SpellCastStatePacket::actor_id), kCaster);
        if (step.answer->mana) {
            EXPECT_NEAR(p.get(Net::SpellCastStatePacket::mana), *step.answer->mana, 1e-4f);
        }
    }
}

// Several cases probe a time limit from both sides. Fire bolt started at 0 refuses a release at
// 274 ms but stays alive, accepts it at 300 and goes from 100 to 95 mana; the step at 599 is
// silent and the one at 600 completes the cast. The cooldown ends at 850: a plain start at 310
// gets reason 10 while the release still runs, one at 700 gets reason 8, one at 850 is accepted.
TEST(MagicCast, RequestsAreAnsweredInTheirCheckOrder) {
    // Fire bolt costs 5. A start with 4.9 mana is refused, but 4.9995 is accepted and the release
    // leaves 0 rather than -0.0005, so the comparison has a small tolerance and the remainder is
    // held at zero.
    const auto fire_bolt = [](Fixture& f) { ready(f, 2); };
    // Level 2 with charge 0.5 is refused at 924 ms and accepted at 925; level 3 with charge 1 is
    // accepted at 1425. A release costs 5 at level 1 and 9 at level 3. A refused charge ends the
    // cast with audience 1, so the next one at 930 finds no cast and is answered with audience 0.
    const auto fire_ball = [](Fixture& f) { ready(f, 5); };
    // The target lies on the x axis with the caster at 0, so x is the distance: 4400 is accepted,
    // 4600 refused with reason 15. The lambda holds x by value because it runs after this call has
    // returned.
    const auto ice_block_target_at = [](float x) {
        return [x](Fixture& f) {
            ready(f, 11);
            f.pose(kTarget, kT0, x, 0.0f, 0.0f);
        };
    };
    // Flags 4 says that a target is named: with flags 0 and the same target id the start gets
    // reason 14, even at a distance of 1000, which is in range.
    const Request targeted = with(start(11), [](Request& r) {
        r.target = kTarget;
        r.target_kind = 4;
        r.flags = 4;
    });
    // Where two reasons could apply, the check order decides: heal is asked for with fire bolt in
    // hand and gets 4, not the 3 for a spell that is not equipped. The rate case counts six starts
    // from 0 to 500 ms, so the one at 999 gets reason 11. At 1000 the start at 0 has left the
    // window and the refused one at 999 was not counted, so the next is accepted.
    const std::vector<Case> cases = {
        {"disabled", fire_bolt, {ask(0, start(), rejected(2, 1))}, false},
        {"catalog hash", fire_bolt, {ask(0, with(start(), [](Request& r) { r.hash = 1; }), rejected(2, 2))}},
        {"spell 28", fire_bolt, {ask(0, start(28), rejected(2, 3))}},
        {"heal is not implemented", fire_bolt, {ask(0, start(3), rejected(2, 4))}},
        {"not granted", [](Fixture& f) { ready(f, 2); f.magic.set_spell_granted(kCaster, 2, false); },
         {ask(0, start(), rejected(2, 5))}},
        {"circle too low", [](Fixture& f) { ready(f, 5); f.magic.set_mana(kCaster, 1, 100.0f, 100.0f); },
         {ask(0, start(5), rejected(2, 6))}},
        {"not enough mana to start", [](Fixture& f) { ready(f, 2); f.magic.set_mana(kCaster, 6, 4.9f, 100.0f); },
         {ask(0, start(), rejected(2, 7))}},
        {"not equipped", fire_ball, {ask(0, start(), rejected(2, 3))}},
        {"quick fire ball", fire_ball, {ask(0, with(start(5), [](Request& r) { r.flags = 0x80; }), rejected(2, 9))}},
        {"replayed sequence", fire_bolt,
         {ask(0, with(start(), [](Request& r) { r.sequence = 5; }), accepted(2)),
          ask(10, with(phase(start(), 7), [](Request& r) { r.sequence = 5; }), rejected(7, 10))}},
        {"cast id 0", fire_bolt, {ask(0, start(2, 0), rejected(2, 10))}},
        {"flags 256", fire_bolt, {ask(0, with(start(), [](Request& r) { r.flags = 256; }), rejected(2, 10))}},
        {"origin 251 away", fire_bolt,
         {ask(0, with(start(), [](Request& r) { r.origin = {251.0f, 0.0f, 0.0f}; }), rejected(2, 12))}},
        {"direction too short", fire_bolt,
         {ask(0, with(start(), [](Request& r) { r.direction = {0.4f, 0.0f, 0.0f}; }), rejected(2, 13))}},
        {"direction not finite", fire_bolt,
         {ask(0, with(start(), [](Request& r) { r.direction = {kNaN, 0.0f, 0.0f}; }), rejected(2, 13))}},
        {"aim not finite", fire_bolt,
         {ask(0, with(start(), [](Request& r) { r.aim = {0.0f, kNaN, 0.0f}; }), rejected(2, 14))}},
        {"target not named", ice_block_target_at(1000.0f),
         {ask(0, with(targeted, [](Request& r) { r.flags = 0; }), rejected(2, 14))}},
        {"target out of range", ice_block_target_at(4600.0f), {ask(0, targeted, rejected(2, 15))}},
        {"target in range", ice_block_target_at(4400.0f), {ask(0, targeted, accepted(2))}},
        {"stale pose", fire_bolt, {ask(10001, start(), rejected(2, 16))}},
        {"unknown cast for release", fire_bolt, {ask(0, phase(start(2, 9), 5), rejected(5, 9))}},
        {"start, release, complete, then cooldown", fire_bolt,
         {ask(0, start(), accepted(2, 100.0f)), ask(274, phase(start(), 5), rejected(5, 9)),
          ask(300, phase(start(), 5), accepted(6, 95.0f)), tick(599, std::nullopt), tick(600, Answer{0, 8, kDone, 1}),
          ask(700, start(2, 2), rejected(2, 8)), ask(850, start(2, 3), accepted(2, 95.0f))}},
        {"cancel keeps the cast id used", fire_bolt,
         {ask(0, start(), accepted(2)), ask(10, phase(start(), 7), Answer{0, 7, kCancelled, 1}),
          ask(20, start(), rejected(2, 10)), ask(30, start(2, 2), accepted(2))}},
        {"seventh start in a second, counting rejections after the rate step", fire_bolt,
         {ask(0, far(start(2, 1)), rejected(2, 12)), ask(100, far(start(2, 2)), rejected(2, 12)),
          ask(200, far(start(2, 3)), rejected(2, 12)), ask(300, far(start(2, 4)), rejected(2, 12)),
          ask(400, far(start(2, 5)), rejected(2, 12)), ask(500, start(2, 6), accepted(2)),
          ask(600, phase(start(2, 6), 7), Answer{0, 7, kCancelled, 1}), ask(999, start(2, 7), rejected(2, 11)),
          ask(1000, start(2, 8), accepted(2))}},
        {"chained fire bolt needs the quick flag", fire_bolt,
         {ask(0, start(2, 1), accepted(2)), ask(300, phase(start(2, 1), 5), accepted(6)),
          ask(310, start(2, 2), rejected(2, 10)),
          ask(320, with(start(2, 3), [](Request& r) { r.flags = 0x80; }), accepted(2)),
          // A quick cast releases only after the previous cooldown.
          ask(849, with(phase(start(2, 3), 5), [](Request& r) { r.flags = 0x80; }), rejected(5, 9)),
          ask(850, with(phase(start(2, 3), 5), [](Request& r) { r.flags = 0x80; }), accepted(6, 90.0f))}},
        {"fire ball half charge before 925 ms aborts the cast", fire_ball,
         {ask(0, start(5), accepted(2)), ask(924, charge(5, 0.5f, 2), aborted(3, 9)),
          ask(930, charge(5, 0.5f, 2), rejected(3, 9))}},
        {"fire ball charged to level 3 and released costs 9", fire_ball,
         {ask(0, start(5), accepted(2)), ask(925, charge(5, 0.5f, 2), accepted(3)),
          ask(1425, charge(5, 1.0f, 3), accepted(3)),
          ask(1430, with(charge(5, 1.0f, 3), [](Request& r) { r.phase = 5; }), accepted(6, 91.0f))}},
        {"fire ball level 3 needs charge 1", fire_ball,
         {ask(0, start(5), accepted(2)), ask(1425, charge(5, 0.99f, 3), aborted(3, 9))}},
        {"fire ball level may not drop", fire_ball,
         {ask(0, start(5), accepted(2)), ask(925, charge(5, 0.5f, 2), accepted(3)),
          ask(930, charge(5, 0.5f, 1), aborted(3, 9))}},
        {"fire ball charge may not drop", fire_ball,
         {ask(0, start(5), accepted(2)), ask(1025, charge(5, 0.6f, 2), accepted(3)),
          ask(1030, charge(5, 0.5f, 2), aborted(3, 9))}},
        {"fire ball at level 1 costs 5", fire_ball,
         {ask(0, start(5), accepted(2)), ask(425, phase(start(5), 5), accepted(6, 95.0f))}},
        {"ice bolt held 2.6 s beyond its cast time costs 3", [](Fixture& f) { ready(f, 7); },
         {ask(0, start(7), accepted(2)), tick(2900, std::nullopt), ask(3000, phase(start(7), 5), accepted(6, 97.0f))}},
        {"4.9995 mana pays 5 and leaves 0", [](Fixture& f) { ready(f, 2); f.magic.set_mana(kCaster, 6, 4.9995f, 100.0f); },
         {ask(0, start(), accepted(2)), ask(300, phase(start(), 5), accepted(6, 0.0f))}},
        {"the step cancels a cast 5000 ms after the last equip", fire_ball,
         {ask(0, start(5), accepted(2)), tick(5000, std::nullopt), tick(5001, Answer{9, 7, kCancelled, 1})}},
    };
    for (const Case& c : cases) check(c);
}

// Mana is checked again at the release and not reserved at the start: lowering it to 4.9 in
// between makes the release fail with reason 7.
TEST(MagicCast, ReleaseWithTooLittleManaIsRefusedAndChangesNothing) {
    Fixture f;
    ready(f, 2);
    ASSERT_FALSE(f.run(ask(0, start(), accepted(2))).empty());
    f.magic.set_mana(kCaster, 6, 4.9f, 100.0f);
    const MagicResults refused = f.run(ask(300, phase(start(), 5), std::nullopt));
    ASSERT_EQ(refused.size(), 1u);
    const auto& p = std::get<Net::SpellCastStatePacket>(refused[0].packet);
    EXPECT_EQ(p.get(Net::SpellCastStatePacket::reason), 7);
    EXPECT_EQ(refused[0].audience, 0) << "fire bolt's rejections never abort";
    EXPECT_NEAR(p.get(Net::SpellCastStatePacket::mana), 4.9f, 1e-5f);
    // The cast is still running: a release with the mana restored goes through.
    f.magic.set_mana(kCaster, 6, 5.0f, 100.0f);
    // Read after set_mana, so that the change seen below can come from the release alone.
    const std::uint64_t before_release = f.magic.actor_revision(kCaster);
    const MagicResults released = f.run(ask(310, phase(start(), 5), std::nullopt));
    ASSERT_GE(released.size(), 2u);
    EXPECT_NE(f.magic.actor_revision(kCaster), before_release) << "the spent mana must reach the pose refresh";
    EXPECT_EQ((std::get<Net::SpellCastStatePacket>(released[0].packet).get(Net::SpellCastStatePacket::phase)), 6);
    EXPECT_EQ(released[1].packet.index(), 2u) << "the projectile's type 23";
}

TEST(MagicCast, ARejectedChargeAbortsIceBlockButNotFireBolt) {
    for (const std::uint16_t spell : {std::uint16_t{11}, std::uint16_t{2}}) {
        SCOPED_TRACE(spell);
        Fixture f;
        ready(f, spell);
        ASSERT_EQ(f.run(ask(0, start(spell), std::nullopt)).size(), 1u);
        // A charge to level 2 only 10 ms into the cast gets reason 9 for both spells; they differ
        // in what becomes of the cast.
        const MagicResults answer =
            f.run(ask(10, with(phase(start(spell), 3), [](Request& r) { r.level = 2; }), std::nullopt));
        ASSERT_EQ(answer.size(), 1u);
        const auto& p = std::get<Net::SpellCastStatePacket>(answer[0].packet);
        EXPECT_EQ(p.get(Net::SpellCastStatePacket::reason), 9);
        const bool aborts = spell == 11;
        EXPECT_EQ(answer[0].audience, aborts ? 1 : 0);
        // The synced state shows the outcome on the record itself: the active cast id is 0 after
        // the abort and still 1 when fire bolt goes on.
        const auto state = f.magic.build_state_sync_packet(kCaster, kT0 + 20);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->get(Net::MagicStateSyncPacket::active_cast_id), aborts ? 0u : 1u) << "active cast id";
    }
}

TEST(MagicCast, LightLeavesItsEffectForFiveMinutesAndNoProjectile) {
    Fixture f;
    ready(f, 1);
    ASSERT_EQ(f.run(ask(0, start(1), std::nullopt)).size(), 1u);
    const MagicResults released = f.run(ask(300, phase(start(1), 5), std::nullopt));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(f.magic.projectile_count(), 0u);
    const auto effect = f.magic.find_active_effect(kCaster, kT0 + 1000);
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->get(Net::SpellCastStatePacket::phase_duration_ms), 300000u);
    EXPECT_EQ(effect->get(Net::SpellCastStatePacket::phase), 8);
    // The effect packet carries the time asked for, not the time of the release.
    EXPECT_EQ(effect->get(Net::SpellCastStatePacket::server_time_ms), kT0 + 1000);
    // Released at 300 ms, the effect lasts 300000 ms: 300299 is the last millisecond it is found
    // and 300300 the first it is not.
    EXPECT_TRUE(f.magic.find_active_effect(kCaster, kT0 + 300299));
    EXPECT_FALSE(f.magic.find_active_effect(kCaster, kT0 + 300300));
}

}  // namespace
}  // namespace QELMP::Server
