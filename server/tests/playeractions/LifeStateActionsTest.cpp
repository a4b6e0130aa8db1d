// The damage and life-state actions over real sessions: a lethal hit and its event order, the
// refusals, downed and revive health rules, death handlers that change the state, the automatic
// revive and the life-state read.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "admission/join/PlayerAdmission.h"
#include "playeractions/PlayerActionFixture.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "providers/players/LifeStateActions.h"

namespace QELMP::Server::Testing {
namespace {

// Comparisons with NaN are false, so a range check written as "too small or too large" would let
// it pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Holds its own copy of the arguments, so they can be compared after the event call has returned.
struct Raised {
    std::string name;
    ScriptValueList arguments;
};

// Runs actions through the shared player fixture while recording each event they raise. Tests
// compare the order and arguments of the events with the life-state record kept in the session.
class LifeStateActions : public PlayerActionFixture {
protected:
    // Points the action services at this fixture's life object, so actions started with run() and
    // direct calls such as run_auto_revive share the same sessions, clock and recorder.
    LifeStateActions() { services.life = &life; }

    // An admitted character with 100 health of 100, alive at revision 1.
    PlayerSession& character(std::uint32_t id, float health = 100.0f) {
        PlayerSession& session = add_player(id);
        reset_fresh_character(session, now);
        if (health != 100.0f) {
            // Writes health without judging it: a player given 0 here is still alive, because the
            // state follows later in apply_health_write.
            EXPECT_TRUE(write_health(life, id, health));
        }
        // Drops whatever was recorded so far, including the events of players made earlier. A test
        // that creates a second character midway therefore counts from zero again.
        raised.clear();
        magic_updates = 0;
        return session;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Raised& event : raised) out.push_back(event.name);
        return out;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const Raised& event : raised) n += event.name == name ? 1 : 0;
        return n;
    }
    // Gives the first match or null. The pointer goes into the raised vector, so it is not valid
    // after another event is added or the vector is cleared.
    const Raised* find(const std::string& name) const {
        for (const Raised& event : raised) {
            if (event.name == name) return &event;
        }
        return nullptr;
    }

    // These readers take their values from the life-state record and not from
    // PlayerSession::health, so a test can notice when the two drift apart.
    static std::uint8_t state(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::state);
    }
    static std::uint8_t cause(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::cause);
    }
    static std::uint32_t revision(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::revision);
    }
    static std::uint64_t deadline(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::revive_deadline_ms);
    }
    static float revive_health(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::revive_health);
    }
    static std::uint32_t source(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::source_id);
    }
    static float recorded_health(const PlayerSession& s) {
        return s.state_images.life_state.get(Net::PlayerLifeStatePacket::health);
    }

    std::vector<Raised> raised;
    std::function<void(const std::string&)> on_event;  // a handler run inside each event
    std::uint32_t counter = 0;
    int magic_updates = 0;
    ReviveSchedule schedule;
    // The clock callback reads the fixture's time at the moment of the call, so a test moves time
    // on by changing now. Members are built in order of declaration, so the counter and schedule
    // handed over here already exist.
    LifeStateServices life{sessions,
                           [this](const std::string& name, const ScriptValueList& arguments) {
                               // Recorded before the handler runs, so events raised from inside a
                               // handler come after the one that caused them.
                               raised.push_back({name, arguments});
                               if (on_event) on_event(name);
                           },
                           [this] { return now; },
                           counter,
                           schedule,
                           [this](PlayerSession&) { ++magic_updates; }};
};

TEST_F(LifeStateActions, LethalHitRaisesDamageHitDeathAndChangeThenTellsTheClient) {
    PlayerSession& pia = character(1, 20.0f);
    character(2);
    ASSERT_TRUE(run(1, "damage", {number(30), integer(2), text("fall")}));
    EXPECT_EQ(names(), (std::vector<std::string>{"onPlayerDamage", "onPlayerHit", "onPlayerDeath", "onPlayerDead",
                                                 "onPlayerLifeStateChange"}));
    // 30 was asked for but 20 was left, so the event reports 20 taken and 0 remaining. The hit
    // event and the client message carry the same capped amount.
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{integer(1), number(20), number(0), integer(2), text("fall")}));
    EXPECT_EQ(raised[1].arguments, (ScriptValueList{integer(2), integer(1), number(20), text("fall")}));
    EXPECT_EQ(raised[2].arguments, (ScriptValueList{integer(1), integer(2), text("fall")}));
    EXPECT_EQ(raised[3].arguments, raised[2].arguments);
    // Old state, new state, source, cause and deadline; a death has no revive deadline, hence the
    // last 0.
    EXPECT_EQ(raised[4].arguments,
              (ScriptValueList{integer(1), text("alive"), text("dead"), integer(2), text("fall"), integer(0)}));
    EXPECT_EQ(state(pia), kLifeDead);
    EXPECT_EQ(cause(pia), 5);
    EXPECT_EQ(source(pia), 2u);
    // A fresh character is at revision 1, so the whole death counts as one step of the record.
    EXPECT_EQ(revision(pia), 2u);
    EXPECT_EQ(recorded_health(pia), 0.0f);
    EXPECT_EQ(pia.health, 0.0f);
    EXPECT_EQ(magic_updates, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "qel:playerControl:v1");
    EXPECT_EQ(sent[0].arguments, (ScriptValueList{text("damage"), number(20), integer(2), text("fall")}));

    // Dead players take no script damage.
    EXPECT_FALSE(run(1, "damage", {number(1), integer(0), text("x")}));
}

TEST_F(LifeStateActions, HitWithoutHealthOrAttackerNeitherKillsNorReportsAHit) {
    PlayerSession& pia = character(1, 0.0f);  // alive with nothing left
    deliver = false;                          // the client event fails: still true
    ASSERT_TRUE(run(1, "damage", {number(5), integer(0), text("x")}));
    // Death follows from losing the last health, not from having none: 0 was taken here, so the
    // player stays alive. The hit event needs an attacker, and 0 means there is none.
    EXPECT_EQ(names(), std::vector<std::string>{"onPlayerDamage"});
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{integer(1), number(0), number(0), integer(0), text("x")}));
    EXPECT_EQ(state(pia), kLifeAlive);
}

TEST_F(LifeStateActions, RefusalsChangeRaiseAndSendNothing) {
    PlayerSession& pia = character(1, 50.0f);
    character(2);
    // Each row has one fault in otherwise usable arguments. The attacker 4294967296 is 2^32: cut
    // to 32 bits it would become 0, meaning no attacker, and the hit would wrongly be accepted. A
    // downed time is either 0, for no deadline, or 250 to 3600000 ms.
    const std::vector<std::tuple<const char*, const char*, ScriptValueList>> cases = {
        {"damage 0", "damage", {number(0), integer(0), text("x")}},
        {"damage -1", "damage", {number(-1), integer(0), text("x")}},
        {"damage 100000.5", "damage", {number(100000.5), integer(0), text("x")}},
        {"damage NaN", "damage", {number(kNaN), integer(0), text("x")}},
        {"damage as text", "damage", {text("5"), integer(0), text("x")}},
        {"damage without cause", "damage", {number(5), integer(0)}},
        {"negative attacker", "damage", {number(5), integer(-1), text("x")}},
        {"unknown attacker", "damage", {number(5), integer(99), text("x")}},
        {"attacker past 32 bits", "damage", {number(5), integer(4294967296), text("x")}},
        {"fractional attacker", "damage", {number(5), number(1.5), text("x")}},
        {"downed 249 ms", "set_downed", {integer(249), number(10)}},
        {"downed 1 ms", "set_downed", {integer(1), number(10)}},
        {"downed -1 ms", "set_downed", {integer(-1), number(10)}},
        {"downed 3600001 ms", "set_downed", {integer(3600001), number(10)}},
        {"downed health 0", "set_downed", {integer(0), number(0)}},
        {"downed health 100000.5", "set_downed", {integer(0), number(100000.5)}},
        {"downed without health", "set_downed", {integer(0)}},
        {"revive 0", "revive", {number(0)}},
        {"revive -5", "revive", {number(-5)}},
        {"revive without health", "revive", {}},
        {"dead by -1", "set_dead", {integer(-1), text("x")}},
        {"dead by unknown", "set_dead", {integer(99), text("x")}},
        {"dead without cause", "set_dead", {integer(0)}},
    };
    for (const auto& [name, action, arguments] : cases) {
        EXPECT_FALSE(run(1, action, arguments)) << name;
    }
    EXPECT_FALSE(run(7, "damage", {number(5), integer(0), text("x")})) << "unknown player";
    // Arguments have to be checked before anything is written or raised; a refusal that came
    // halfway would show up in one of these values.
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(magic_updates, 0);
    EXPECT_EQ(pia.health, 50.0f);
    EXPECT_EQ(revision(pia), 1u);
    EXPECT_EQ(state(pia), kLifeAlive);

    // The upper limit itself is a hit; a downed player takes none.
    EXPECT_TRUE(run(2, "damage", {number(100000), integer(0), text("x")}));
    ASSERT_TRUE(run(1, "set_downed", {integer(0), number(10)}));
    EXPECT_FALSE(run(1, "damage", {number(5), integer(0), text("x")}));
}

TEST_F(LifeStateActions, DownedHealthIsClampedAndADeadlineMakesItRevivable) {
    // The revive health is kept between 1 and the maximum: 0.5 becomes 1, 500 becomes 100 and 30
    // stays. The cause is 5 without a deadline and 7 with one, and the automatic revive later
    // depends on that difference.
    struct Case {
        std::int64_t duration;
        double health;
        float kept;
        std::uint8_t cause;
    };
    std::uint32_t id = 0;
    for (const Case& c : {Case{0, 0.5, 1.0f, 5}, Case{250, 500, 100.0f, 7}, Case{3600000, 30, 30.0f, 7}}) {
        PlayerSession& player = character(++id);
        ASSERT_TRUE(run(id, "set_downed", {integer(c.duration), number(c.health)})) << c.duration;
        // A downed player has no health at all; the requested amount waits in revive_health until
        // the revive.
        EXPECT_EQ(player.health, 0.0f);
        EXPECT_EQ(state(player), kLifeDowned);
        EXPECT_EQ(cause(player), c.cause) << c.duration;
        EXPECT_EQ(revive_health(player), c.kept) << c.duration;
        // The record holds a point in time and not a duration, with 0 for no deadline.
        const std::uint64_t due = c.duration == 0 ? 0 : now + static_cast<std::uint64_t>(c.duration);
        EXPECT_EQ(deadline(player), due);
        // The general state change is announced before the specific event, and the revive keeps
        // the same order.
        EXPECT_EQ(names(), (std::vector<std::string>{"onPlayerLifeStateChange", "onPlayerDowned"}));
        EXPECT_EQ(raised[1].arguments,
                  (ScriptValueList{integer(id), integer(0), integer(static_cast<std::int64_t>(due)), number(c.kept),
                                   text("demo")}));
    }
}

TEST_F(LifeStateActions, ReviveClampsToTheEffectiveMaximumAndLocksInteractions) {
    PlayerSession& pia = character(1);
    std::uint32_t values = 0;
    ASSERT_TRUE(
        set_progression_value(sessions, 1, Net::ProgressionValueKind::stat, kStatMaxHealth, true, values, 120.0f, now));
    ASSERT_TRUE(run(1, "set_downed", {integer(0), number(10)}));
    // Set by hand after the player went down, so it must be the revive that clears them.
    pia.block_state.blocking = true;
    pia.state_images.has_attack_interaction = true;
    raised.clear();
    // Moves the clock between the two actions, so the lock can be seen to run from the revive and
    // not from the moment of going down.
    now += 1000;
    ASSERT_TRUE(run(1, "revive", {number(5000)}));
    EXPECT_EQ(pia.health, 120.0f);
    EXPECT_EQ(state(pia), kLifeAlive);
    EXPECT_EQ(cause(pia), 4);
    EXPECT_EQ(pia.interaction_state.revive_lock_until_ms, now + kReviveLockMs);
    EXPECT_FALSE(pia.block_state.blocking);
    EXPECT_FALSE(pia.state_images.has_attack_interaction);
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].arguments,
              (ScriptValueList{integer(1), text("downed"), text("alive"), integer(0), text("demo"), integer(0)}));
    EXPECT_EQ(raised[1].arguments, (ScriptValueList{integer(1), number(120), text("demo")}));

    // Reviving the living changes no state, raises nothing and starts no new lock.
    raised.clear();
    // Goes past the end of the first lock. If reviving a living player started a new one, its end
    // would lie after now and the last check would fail.
    now += 10000;
    ASSERT_TRUE(run(1, "revive", {number(50)}));
    EXPECT_TRUE(raised.empty());
    EXPECT_LT(pia.interaction_state.revive_lock_until_ms, now);
}

TEST_F(LifeStateActions, DeathHandlersThatChangeTheStateReplaceTheDeath) {
    // A handler that sets the player dead again: no second death, one change.
    PlayerSession& pia = character(1, 10.0f);
    // Runs inside the death event, while the outer damage call is still at work. The nested
    // set_dead must not raise onPlayerDeath again, or this handler would call itself without end.
    on_event = [this](const std::string& name) {
        if (name == "onPlayerDeath") {
            EXPECT_TRUE(run(1, "set_dead", {integer(0), text("again")}));
        }
    };
    ASSERT_TRUE(run(1, "damage", {number(30), integer(0), text("x")}));
    EXPECT_EQ(count("onPlayerDeath"), 1u);
    EXPECT_EQ(count("onPlayerLifeStateChange"), 1u);
    // Index 4 is the cause. It comes from the nested set_dead and not from the damage, so the
    // inner death is the one that counts.
    EXPECT_EQ(find("onPlayerLifeStateChange")->arguments[4], text("again"));
    EXPECT_EQ(state(pia), kLifeDead);
    // From 1 to 3: the record moved on twice although a single change was announced, so a revision
    // does not count change events.
    EXPECT_EQ(revision(pia), 3u);

    // A handler that revives: the death is never completed, the player is alive, nothing changed.
    PlayerSession& vic = character(2, 10.0f);
    on_event = [this](const std::string& name) {
        if (name == "onPlayerDeath") {
            // The state is still alive while the death event runs, so this revive merely sets
            // health. That is why no revived event is raised and no lock starts.
            EXPECT_TRUE(run(2, "revive", {number(40)}));
        }
    };
    ASSERT_TRUE(run(2, "damage", {number(30), integer(0), text("x")}));
    EXPECT_EQ(count("onPlayerLifeStateChange"), 0u);
    EXPECT_EQ(count("onPlayerRevived"), 0u);
    EXPECT_EQ(state(vic), kLifeAlive);
    EXPECT_EQ(vic.health, 40.0f);
    EXPECT_LT(vic.interaction_state.revive_lock_until_ms, now) << "never dead, so no revive lock";

    // Killing the dead raises the death events again, but no change.
    on_event = {};
    raised.clear();
    ASSERT_TRUE(run(1, "set_dead", {integer(2), text("twice")}));
    EXPECT_EQ(names(), (std::vector<std::string>{"onPlayerDeath", "onPlayerDead"}));
    // The nested death above had no source. The record takes the new one even though dead to dead
    // is not announced as a change.
    EXPECT_EQ(source(pia), 2u);
}

TEST_F(LifeStateActions, HealthWritesKillTheLivingAndReviveTheDead) {
    PlayerSession& pia = character(1);
    // Setting health takes two steps: write_health stores the number, then apply_health_write
    // compares it with the state and kills or revives accordingly.
    ASSERT_TRUE(write_health(life, 1, 0.0f));
    apply_health_write(life, pia);
    EXPECT_EQ(names(), (std::vector<std::string>{"onPlayerDeath", "onPlayerDead", "onPlayerLifeStateChange"}));
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{integer(1), integer(0), text("set_health")}));
    EXPECT_EQ(cause(pia), 5);

    raised.clear();
    // Unlike a repeated set_dead, a repeated write of 0 raises no death events, so a script that
    // keeps setting 0 does not flood the handlers.
    apply_health_write(life, pia);  // 0 again: nothing more
    EXPECT_TRUE(raised.empty());

    ASSERT_TRUE(write_health(life, 1, 50.0f));
    apply_health_write(life, pia);
    EXPECT_EQ(names(), (std::vector<std::string>{"onPlayerLifeStateChange", "onPlayerRevived"}));
    // The health given is the amount written, and the cause names the write instead of a script
    // action.
    EXPECT_EQ(raised[1].arguments, (ScriptValueList{integer(1), number(50), text("set_health")}));
    EXPECT_EQ(state(pia), kLifeAlive);
    EXPECT_EQ(cause(pia), 4);
    EXPECT_EQ(recorded_health(pia), 50.0f);
}

TEST_F(LifeStateActions, AutoReviveTakesOnlyRevivableDownedPlayersWhoseDeadlineCame) {
    struct Case {
        const char* name;
        std::int64_t duration;
        std::optional<std::uint8_t> cause;  // written over the record's
        std::optional<float> restore;       // likewise
        float health;                       // after the pass at 6000; 0 stays downed
    };
    // Rows become players 1 to 6 in this order. The clock stands at 5000, so a duration of 1000
    // falls due at 6000 and 1001 one millisecond later. A stored revive health of 0 is raised to 1
    // and 500 is lowered to the maximum of 100.
    const std::vector<Case> cases = {
        {"restore 30", 1000, {}, 30.0f, 30.0f},
        {"no restore health", 1000, {}, 0.0f, 1.0f},
        {"above the maximum", 1000, {}, 500.0f, 100.0f},
        {"no deadline", 0, {}, {}, 0.0f},
        {"not revivable", 1000, 5, {}, 0.0f},
        {"not yet", 1001, {}, {}, 0.0f},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        PlayerSession& player = character(++id);
        ASSERT_TRUE(run(id, "set_downed", {integer(c.duration), number(30)}));
        // Edits the record directly because set_downed would clamp these health values and choose
        // the cause itself.
        Net::PlayerLifeStatePacket& record = player.state_images.life_state;
        if (c.cause) record.set(Net::PlayerLifeStatePacket::cause, *c.cause);
        if (c.restore) record.set(Net::PlayerLifeStatePacket::revive_health, *c.restore);
    }
    raised.clear();
    // One millisecond before the earliest deadline, so nobody may be touched yet.
    run_auto_revive(life, 5999);
    EXPECT_TRUE(raised.empty());
    run_auto_revive(life, 6000);
    id = 0;
    // Walks the table in the same order as the setup, so the running id finds the player that
    // belongs to the row.
    for (const Case& c : cases) {
        const PlayerSession& player = *sessions.find_by_player_id(++id);
        EXPECT_EQ(state(player), c.health > 0.0f ? kLifeAlive : kLifeDowned) << c.name;
        EXPECT_EQ(player.health, c.health) << c.name;
    }
    // Players 1 to 3. The others lack a deadline, have a cause that bars the revive, or are not
    // due yet.
    ASSERT_EQ(count("onPlayerRevived"), 3u);
    EXPECT_EQ(raised[0].arguments, (ScriptValueList{integer(1), text("downed"), text("alive"), integer(0),
                                                    text("auto_revive"), integer(0)}));
    // The lock counts from the service clock, which still stands at 5000, and not from the 6000
    // handed to the pass.
    EXPECT_EQ(sessions.find_by_player_id(1)->interaction_state.revive_lock_until_ms, now + kReviveLockMs);

    // The second pass takes the player whose time has now come; player 5 has been overdue since
    // 6000 and stays down because of the cause.
    run_auto_revive(life, 6001);
    EXPECT_EQ(state(*sessions.find_by_player_id(6)), kLifeAlive) << "its own deadline";
    EXPECT_EQ(state(*sessions.find_by_player_id(5)), kLifeDowned);
}

TEST_F(LifeStateActions, RevisionAfterTheLastIsOne) {
    PlayerSession& pia = character(1);
    // Adding one to the largest 32-bit value wraps to 0. The expected 1 shows that 0 is skipped
    // and is not used as a revision after a wrap.
    pia.state_images.life_state.set(Net::PlayerLifeStatePacket::revision, 0xFFFFFFFFu);
    ASSERT_TRUE(run(1, "set_dead", {integer(0), text("x")}));
    EXPECT_EQ(revision(pia), 1u);
}

TEST_F(LifeStateActions, LifeStateReadIsACopyForPlayersOnly) {
    PlayerSession& pia = character(1);
    // Changed from the fresh state, so a read that returned a default record would not match byte
    // for byte.
    pia.state_images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeDowned);
    const auto copy = get_player_life_state(sessions, 1);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->bytes, pia.state_images.life_state.bytes);
    // An id in the NPC range and a player id nobody has both give an empty result, so callers must
    // test it before reading.
    EXPECT_FALSE(get_player_life_state(sessions, 0x80000000u)) << "an NPC id";
    EXPECT_FALSE(get_player_life_state(sessions, 5));
}

}  // namespace
}  // namespace QELMP::Server::Testing
