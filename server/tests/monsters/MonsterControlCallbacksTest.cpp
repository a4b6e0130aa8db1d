// The owner's monster changes over the real monster system and real sessions: refusals change and
// raise nothing, names and id visibility raise once per change, health and damage raise death
// once, targets must share the monster's dimension, and the straight-line sweeps meet players.
#include <functional>
#include <string>
#include <vector>

#include "admission/join/PlayerAdmission.h"
#include "playeractions/PlayerActionFixture.h"
#include "providers/monsters/MonsterCallbacks.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

namespace QELMP::Server::Testing {
namespace {

namespace F = MonsterImage;

// Calls MonsterCallbacks directly as the resource "demo" and checks three things: the returned
// value, the events raised and the monster's resulting state. The fixture wires the callbacks to
// its own monster system, nameplate table and owner table, and a lambda appends each event to one
// list in the order it is raised. The constructor spawns one monster for "demo" and one for
// "other", so that ownership can be tested from both sides. That list grows until it is cleared,
// so the indexes in the checks count from the last clear.
struct Raised {
    std::string name;
    ScriptValueList arguments;
};

class MonsterControl : public PlayerActionFixture {
protected:
    // The body runs after the member initialisers, so callbacks is already wired when it spawns.
    // Clearing the list afterwards drops whatever the two spawns raised, and a test starts from an
    // empty one. The wolf stands 5000 units away along x, far from the lines the tests move the
    // scavenger on.
    MonsterControl() {
        owned = *callbacks.spawn_monster("demo", "scavenger", 0, 0, 0, 0, false, "combined", 0);
        foreign = *callbacks.spawn_monster("other", "wolf", 5000, 0, 0, 0, false, "combined", 0);
        raised.clear();
    }
    // The dimension is set last, after the character reset, so the reset cannot overwrite the
    // value the test asked for.
    PlayerSession& player(std::uint32_t id, float x, float y, std::uint32_t dimension = 0) {
        PlayerSession& session = add_player(id, true, x, y, 0.0f);
        reset_fresh_character(session, now);
        session.dimension = dimension;
        return session;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Raised& r : raised) out.push_back(r.name);
        return out;
    }
    Net::MonsterStatePacket state(std::uint64_t id) const { return *monsters.find_state_packet(id); }
    std::string id_text() const { return std::to_string(owned); }

    MonsterSystem monsters{nullptr};
    MonsterNameplateTable nameplates;
    MonsterOwnerTable owners;
    std::vector<Raised> raised;
    // Declared after monsters, nameplates, owners and raised because its initialiser takes them;
    // members are built in declaration order and destroyed in reverse. The lambdas capture this
    // and read now and the sessions at the time of the call, so a player added later in a test is
    // found.
    MonsterCallbacks callbacks{
        MonsterCallbackWiring{monsters, nameplates, owners, MonsterAudience{sessions, nameplates, 500.0}, &colliders,
                              [this](const std::string& name, const ScriptValueList& arguments) {
                                  raised.push_back({name, arguments});
                              },
                              [this] { return now; },
                              [this](Dimensions::Kind, std::uint64_t id) -> std::optional<std::uint32_t> {
                                  // The kind is ignored and the id is looked up as a player id. An
                                  // id without a session gives nullopt, which is how target 99
                                  // comes to have no dimension to compare.
                                  const PlayerSession* s = sessions.find_by_player_id(static_cast<std::uint32_t>(id));
                                  return s ? std::optional(s->dimension) : std::nullopt;
                              }}};
    std::uint64_t owned = 0;
    std::uint64_t foreign = 0;
};

TEST_F(MonsterControl, ForeignMonstersAndBadValuesAreRefusedWithoutEffect) {
    // Kept as raw bytes so that the comparison after the refused calls covers every field of the
    // packet, not just those the calls name.
    const Net::MonsterStatePacket before = state(foreign);
    const struct {
        const char* name;
        std::function<bool()> call;
    } refused[] = {
        {"foreign position", [&] { return callbacks.set_position("demo", foreign, 5100, 0, 0, 0); }},
        {"foreign name", [&] { return callbacks.set_name("demo", foreign, "Bob"); }},
        {"foreign damage", [&] { return callbacks.damage("demo", foreign, 5, 0); }},
        {"foreign stop", [&] { return callbacks.stop_movement("demo", foreign); }},
        {"two-letter name", [&] { return callbacks.set_name("demo", owned, "Bo"); }},
        {"17-byte name", [&] { return callbacks.set_name("demo", owned, "abcdefghijklmnopq"); }},
        {"name of dashes", [&] { return callbacks.set_name("demo", owned, "----"); }},
        {"damage 0", [&] { return callbacks.damage("demo", owned, 0, 0); }},
        {"damage negative", [&] { return callbacks.damage("demo", owned, -5, 0); }},
        {"attack damage 100000.5", [&] { return callbacks.set_attack_damage("demo", owned, 100000.5); }},
        {"attack damage negative", [&] { return callbacks.set_attack_damage("demo", owned, -1); }},
        {"mode Builtin", [&] { return callbacks.set_navigation_mode("demo", owned, "Builtin"); }},
        {"mode combined", [&] { return callbacks.set_navigation_mode("demo", owned, "combined"); }},
        {"goal in builtin mode", [&] { return callbacks.set_move_goal("demo", owned, 100, 0, 0, 1, 20); }},
    };
    // The calls run in table order on the same two monsters. The last row needs the monster still
    // in builtin mode, so it also relies on the two refused mode changes above it having left the
    // mode alone.
    for (const auto& c : refused) EXPECT_FALSE(c.call()) << c.name;
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(nameplates.empty());
    EXPECT_EQ(state(foreign).bytes, before.bytes);
    // Here the result itself is empty, which differs from a test that ran and found the way
    // blocked: that one returns a value with a reason in it.
    EXPECT_FALSE(callbacks.test_move("demo", foreign, 5100, 0, 0));
    // The upper limit is inclusive: 100000 passes where 100000.5 was refused.
    EXPECT_TRUE(callbacks.set_attack_damage("demo", owned, 100000));
    // "combined" is a collision mode, which is why the same word was refused as a navigation mode
    // above.
    EXPECT_TRUE(callbacks.set_navigation_collision_mode("demo", owned, "combined"));
}

TEST_F(MonsterControl, NameAndIdVisibilityRaiseOncePerChange) {
    EXPECT_TRUE(callbacks.set_id_visible("demo", owned, true));  // a fresh entry already shows it
    EXPECT_TRUE(raised.empty());
    // The spaces around the name are trimmed before it is stored and compared, so the next call
    // with plain "Bob" finds no change: it returns true and raises nothing.
    EXPECT_TRUE(callbacks.set_name("demo", owned, "  Bob  "));
    EXPECT_TRUE(callbacks.set_name("demo", owned, "Bob"));
    EXPECT_TRUE(callbacks.set_id_visible("demo", owned, false));
    ASSERT_EQ(names(), (std::vector<std::string>{"onMonsterNameChange", "onMonsterIdVisibilityChange"}));
    // The arguments are the id as decimal text, the old value, the new value and the resource. The
    // old name of a monster never named is the empty text.
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{text(id_text().c_str()), text(""), text("Bob"), text("demo")}));
    EXPECT_EQ(raised[1].arguments,
              (ScriptValueList{text(id_text().c_str()), boolean(true), boolean(false), text("demo")}));
    const Net::MonsterNameplatePacket& plate = nameplates.at(owned);
    EXPECT_EQ(monster_nameplate_name(plate), "Bob");
    EXPECT_EQ(plate.get(Net::MonsterNameplatePacket::flags), 3);
    EXPECT_EQ(plate.get(Net::MonsterNameplatePacket::reserved_id), 0xFFFFFFFFu);
}

TEST_F(MonsterControl, HealthAndDamageRaiseDeathOnlyWhenTheyKill) {
    EXPECT_TRUE(callbacks.damage("demo", owned, 30, 0));  // no attacker: a script's hit
    EXPECT_TRUE(callbacks.set_health("demo", owned, 0));
    EXPECT_TRUE(callbacks.set_health("demo", owned, 0));   // already dead: no second death
    EXPECT_TRUE(callbacks.set_health("demo", owned, 40));  // revives without an event
    // Four successful calls leave two events: the hit raises the damage, the first drop to 0
    // raises the death, and the second 0 and the revival to 40 raise nothing.
    EXPECT_EQ(names(), (std::vector<std::string>{"onMonsterDamage", "onMonsterDeath"}));
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{text(id_text().c_str()), number(30), number(50), integer(0),
                                                    text("script"), text("demo")}));
    EXPECT_EQ(raised[1].arguments, (ScriptValueList{text(id_text().c_str()), integer(0), text("demo")}));
    EXPECT_EQ(F::state(state(owned)), F::kStateIdle);
    raised.clear();
    // The 100 points exceed the 40 health left from the revival, so one hit raises both events,
    // damage first. Attacker 4 is handed on to the death event, where the kill through set_health
    // gave 0.
    EXPECT_TRUE(callbacks.damage("demo", owned, 100, 4));
    EXPECT_EQ(names(), (std::vector<std::string>{"onMonsterDamage", "onMonsterDeath"}));
    EXPECT_EQ(raised[1].arguments, (ScriptValueList{text(id_text().c_str()), integer(4), text("demo")}));
}

TEST_F(MonsterControl, TargetsMustShareTheDimensionAndEveryChangeIsRaised) {
    player(7, 500, 0);
    player(8, 600, 0, 1);
    EXPECT_FALSE(callbacks.set_target("demo", owned, 8));
    EXPECT_FALSE(callbacks.set_target("demo", owned, 99));
    EXPECT_TRUE(callbacks.set_target("demo", owned, 7));
    // Unlike a name, a target set again to the same player is raised again, as a change from 7 to
    // 7. The two refused calls before it add nothing, so the list holds exactly two entries.
    EXPECT_TRUE(callbacks.set_target("demo", owned, 7));
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{text(id_text().c_str()), integer(0), integer(7), text("demo")}));
    EXPECT_EQ(raised[1].arguments, (ScriptValueList{text(id_text().c_str()), integer(7), integer(7), text("demo")}));
    // A walk drops the target and says so.
    EXPECT_TRUE(callbacks.walk_to("demo", owned, 0, -300, 0));
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[2].arguments, (ScriptValueList{text(id_text().c_str()), integer(7), integer(0), text("demo")}));
    // The first walk already dropped the target, so this one has none to drop and the count stays
    // at three.
    EXPECT_TRUE(callbacks.walk_to("demo", owned, 0, -400, 0));
    EXPECT_EQ(raised.size(), 3u);
}

TEST_F(MonsterControl, StraightLinesMeetStandingPlayers) {
    player(7, 300, 0);
    EXPECT_FALSE(callbacks.set_position("demo", owned, 600, 0, 0, 0)) << "the line crosses the player";
    EXPECT_FALSE(callbacks.walk_to("demo", owned, 600, 0, 0));
    // Straight along the y axis, away from the player at x = 300. Both sweeps below start from
    // this new place, because test_move leaves the monster where it is.
    EXPECT_TRUE(callbacks.set_position("demo", owned, 0, 600, 0, 90));
    EXPECT_EQ(F::y(state(owned)), 600.0f);

    // The line from (0, 600) to (600, 0) passes the player at (300, 0) at about 212 units.
    const auto test = callbacks.test_move("demo", owned, 600, 0, 0);
    ASSERT_TRUE(test);
    EXPECT_TRUE(test->allowed);
    EXPECT_EQ(test->reason, "clear") << "a diagonal line past the player is clear";
    EXPECT_EQ(test->blockerType, "none");
    // Three quarters of the way from (0, 600) to (400, -200) lies (300, 0), exactly where the
    // player stands.
    const auto behind = callbacks.test_move("demo", owned, 400, -200, 0);
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->reason, "dynamic-collision");
    EXPECT_EQ(behind->blockerType, "player");
    EXPECT_EQ(behind->blockerId, 7u);
    // Death is reported ahead of the path: the line to (0, 700) leads away from the player, yet
    // the reason is the dead monster.
    ASSERT_TRUE(callbacks.set_health("demo", owned, 0));
    EXPECT_EQ(callbacks.test_move("demo", owned, 0, 700, 0)->reason, "monster-dead");
}

}  // namespace
}  // namespace QELMP::Server::Testing
