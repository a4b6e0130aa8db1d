// The magic and ranged pose refreshes skip a run whose inputs and actor record did not change, and
// the projectile step's sweep visits only the sessions marked by a change. Each case settles a
// player over idle passes, changes one input (marking the session, as every writer does), the
// records or the item type registry, and runs more passes of the sweep: the records must then
// hold exactly what refreshes that never skip leave in a second pair of replications fed from the
// same session. No pass reaches the sweep's backstop period: every change is found by its mark.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/WireId.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/data/ItemTables.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/players/PoseSweep.h"
#include "protocol/players/Progression.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/collision/RecordRevision.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server::PoseRefreshTest {
namespace {

constexpr std::uint64_t kNow = 80000;
constexpr std::size_t kFireResistance = 8;  // a stat number, one of the magic protections
constexpr std::size_t kBowTalentLevel1 = 26;
constexpr const char* kRing = "itat_ring_fire_01";

// The two replications a refresh feeds, and the refresh of one player into them.
struct Records {
    MagicReplication magic;
    RangedReplication ranged;
    RangedCombat combat;

    explicit Records(PlayerSessionMap& sessions, bool magic_enabled = true)
        : combat(RangedCombatServices{
              .sessions = sessions, .ranged = ranged, .trigger_server_event = {}, .send_client_event = {}}) {
        magic.init(MagicConfig{.enabled = magic_enabled});
        ranged.init({});
    }

    void refresh(PlayerSession& session) {
        update_magic_position(magic, session);
        combat.update_ranged_position(session);
    }

    // The projectile step's refresh of every marked session.
    void sweep(PlayerSessionMap& sessions) {
        sweep_magic_positions(magic, sessions, kNow, changed);
        combat.sweep_ranged_positions(kNow);
    }

    std::vector<std::uint32_t> changed;
};

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::vector<std::uint32_t> magic_pose_bits(const ActorPose& p) {
    std::vector<std::uint32_t> out = {p.actor_id,
                                      static_cast<std::uint32_t>(p.time_ms),
                                      static_cast<std::uint32_t>(p.time_ms >> 32),
                                      bits(p.x),
                                      bits(p.y),
                                      bits(p.z),
                                      bits(p.yaw),
                                      bits(p.health),
                                      bits(p.max_health),
                                      p.server_driven,
                                      p.dimension};
    for (const float protection : p.protections) out.push_back(bits(protection));
    return out;
}

std::vector<std::uint32_t> ranged_pose_bits(const RangedActorPose& p) {
    std::vector<std::uint32_t> out = {p.actor_id,
                                      static_cast<std::uint32_t>(p.time_ms),
                                      static_cast<std::uint32_t>(p.time_ms >> 32),
                                      bits(p.x),
                                      bits(p.y),
                                      bits(p.z),
                                      bits(p.yaw),
                                      bits(p.health),
                                      bits(p.max_health),
                                      bits(p.dexterity),
                                      bits(p.point_protection),
                                      p.bow_talent,
                                      p.crossbow_talent,
                                      p.server_driven,
                                      p.dimension,
                                      bits(p.strength)};
    for (const float protection : p.protections) out.push_back(bits(protection));
    return out;
}

// Everything of the player's two records that a refresh writes or reads, as bits.
std::vector<std::uint32_t> record_state(const Records& records, std::uint32_t player) {
    std::vector<std::uint32_t> state;
    const auto add = [&state](const std::vector<std::uint32_t>& more) {
        state.insert(state.end(), more.begin(), more.end());
    };
    const std::optional<ActorPose> magic_pose = records.magic.find_actor_pose(player);
    state.push_back(magic_pose.has_value());
    if (magic_pose) add(magic_pose_bits(*magic_pose));
    if (const auto sync = records.magic.build_state_sync_packet(player, kNow)) {
        state.insert(state.end(), sync->bytes.begin(), sync->bytes.end());
    }
    state.push_back(records.magic.magic_circle(player).value_or(255));
    const RangedActor* ranged = records.ranged.find_actor(player);
    state.push_back(ranged != nullptr);
    if (ranged != nullptr) {
        state.push_back(ranged->pose_valid);
        add(ranged_pose_bits(ranged->pose));
        state.push_back(ranged->previous_valid);
        if (ranged->previous_valid) add(ranged_pose_bits(ranged->previous_pose));
    }
    return state;
}

// A player in guard armor with two upgrade pieces and a ring, all owned, fed to both pairs.
struct World {
    explicit World(bool magic_enabled = true)
        : registry(ItemTypeRegistry::build(true)),
          session(sessions.find_or_create(&peer)),
          records(sessions, magic_enabled),
          reference(sessions, magic_enabled) {
        join(session, 7);
        session.snapshot.set(Net::PlayerMovementPacket::x, 100.0f);
        session.snapshot.set(Net::PlayerMovementPacket::yaw, 0.5f);
        Net::ProgressionSnapshotPacket& progression = session.state_images.progression;
        set_stat(progression, kStatHealth, 100.0f);
        set_stat(progression, kStatMaxHealth, 100.0f);
        set_stat(progression, kStatMana, 80.0f);
        set_stat(progression, kStatMagicianLevel, 4.0f);
        fill_item_stats_defaults(progression, {}, nullptr);
        session.state_images.has_progression = true;
        for (const char* code : {"guard", "grd_armor_top_h_02", "grd_armor_bot_h_01", kRing}) {
            session.inventory[code] = 1;
        }
        session.armor_code = "guard";
        session.state_images.appearance.set(Net::AppearanceStatePacket::armor_index, find_armor_index("guard"));
        session.state_images.appearance.bytes[35] = 14;  // grd_armor_top_h_02
        session.state_images.appearance.bytes[37] = 1;   // grd_armor_bot_h_01
        session.trinkets.enabled = true;
        session.trinkets.slots = {wire_id(kRing), 0, 0};
        registry.enable_changes();
        const std::vector<ItemStatChange> ring_fire = {{kRing, 4, 25.0}};
        EXPECT_TRUE(registry.apply_change("demo", ring_fire, std::nullopt).ok);
        // A bystander: the sweeps must find player 7 among others, and leave this one alone.
        join(sessions.find_or_create(&other_peer), 8);
    }

    // A joined player at full health with a movement snapshot taken now.
    void join(PlayerSession& player, std::uint32_t id) {
        player.player_id = id;
        player.joined = true;
        player.item_types = &registry;
        player.health = 100.0f;
        player.has_snapshot = true;
        player.snapshot_ms = kNow;
    }

    // One pass: the sweep under test, then the refresh that never skips.
    void pass() {
        records.sweep(sessions);
        const PoseRefreshStamps kept = session.pose_refresh;
        session.pose_refresh = {};
        reference.refresh(session);
        session.pose_refresh = kept;
    }

    std::vector<std::uint32_t> state(const Records& of) const { return record_state(of, session.player_id); }

    std::size_t marked(PoseRefreshKind kind) { return sessions.pose_marks().marked_count(kind); }

    ItemTypeRegistry registry;
    ENetPeer peer{};
    ENetPeer other_peer{};
    PlayerSessionMap sessions;
    PlayerSession& session;
    Records records;
    Records reference;
};

struct Change {
    const char* name;
    std::function<void(ItemTypeRegistry&, PlayerSession&, Records&)> apply;
    std::function<void(PlayerSession&)> prepare = {};  // before the idle passes
    bool writes_input = true;                          // false: the records or the registry, which mark nobody
};

TEST(PoseRefresh, EveryChangeIsSeenOnTheNextPass) {
    const std::vector<ItemStatChange> guard_change = {{"guard", 1, 30.0}};
    using R = ItemTypeRegistry;
    using S = PlayerSession;
    const std::vector<Change> changes = {
        {"position", [](R&, S& s, Records&) { s.snapshot.set(Net::PlayerMovementPacket::y, -40.0f); }},
        {"yaw", [](R&, S& s, Records&) { s.snapshot.set(Net::PlayerMovementPacket::yaw, 1.5f); }},
        {"snapshot time", [](R&, S& s, Records&) { s.snapshot_ms += 16; }},
        {"health", [](R&, S& s, Records&) { s.health = 55.0f; }},
        {"dimension", [](R&, S& s, Records&) { s.dimension = 3; }},
        {"mana", [](R&, S& s, Records&) { set_stat(s.state_images.progression, kStatMana, 20.0f); }},
        {"maximum health", [](R&, S& s, Records&) { set_stat(s.state_images.progression, kStatMaxHealth, 150.0f); }},
        {"a magic protection", [](R&, S& s, Records&) { set_stat(s.state_images.progression, kFireResistance, 9.0f); }},
        {"magic circle", [](R&, S& s, Records&) { set_stat(s.state_images.progression, kStatMagicianLevel, 2.0f); }},
        {"bow talent",
         [](R&, S& s, Records&) {
             SkillSet talents = talent_flags(s.state_images.progression);
             talents[0] |= std::uint64_t{1} << kBowTalentLevel1;
             set_talent_flags(s.state_images.progression, talents);
         }},
        {"no progression any more", [](R&, S& s, Records&) { s.state_images.has_progression = false; }},
        {"dexterity",
         [](R&, S& s, Records&) {
             s.combat_figures.valid = true;
             s.combat_figures.dexterity = 30.0f;
         }},
        {"strength",
         [](R&, S& s, Records&) {
             s.combat_figures.valid = true;
             s.combat_figures.strength = 25.0f;
         }},
        {"point resistance of the figures, read without a progression",
         [](R&, S& s, Records&) { s.combat_figures.resistance_point = 12.0f; },
         [](S& s) {
             s.state_images.has_progression = false;
             s.combat_figures.valid = true;
         }},
        {"armor",
         [](R&, S& s, Records&) {
             s.armor_code = "rogue";
             s.state_images.appearance.set(Net::AppearanceStatePacket::armor_index, find_armor_index("rogue"));
             s.state_images.appearance.bytes[35] = 0;
             s.state_images.appearance.bytes[37] = 0;
         }},
        {"an upgrade piece taken off", [](R&, S& s, Records&) { s.state_images.appearance.bytes[35] = 0; }},
        {"a worn upgrade piece leaves the inventory",
         [](R&, S& s, Records&) { s.inventory.erase("grd_armor_top_h_02"); }},
        {"the worn ring leaves the inventory", [](R&, S& s, Records&) { s.inventory.erase(kRing); }},
        {"the ring taken off", [](R&, S& s, Records&) { s.trinkets.slots = {}; }},
        {"trinkets no longer handled", [](R&, S& s, Records&) { s.trinkets.enabled = false; }},
        {"item type stats",
         [&guard_change](R& registry, S&, Records&) {
             ASSERT_TRUE(registry.apply_change("demo", guard_change, std::nullopt).ok);
         },
         {},
         false},
        // The records changed by someone else; the reference pair is changed alike.
        {"a hit lowers the health of the records",
         [](R&, S& s, Records& r) {
             std::optional<ActorPose> pose = r.magic.find_actor_pose(s.player_id);
             ASSERT_TRUE(pose.has_value());
             pose->health = 10.0f;
             r.magic.update_actor_pose(*pose);
             r.ranged.ensure_actor(s.player_id, kNow).pose.health = 10.0f;
         },
         {},
         false},
        {"mana spent", [](R&, S& s, Records& r) { r.magic.set_mana(s.player_id, 6, 5.0f, 100.0f); }, {}, false},
        // More changed records than the list keeps: the sweep then takes every record as changed.
        {"mana spent after the list of changed records overflowed",
         [](R&, S& s, Records& r) {
             for (std::size_t i = 0; i <= ChangedRecords::kLimit; ++i) {
                 r.magic.set_mana(1000 + static_cast<std::uint32_t>(i % 2), 6, 50.0f, 100.0f);
             }
             r.magic.set_mana(s.player_id, 6, 5.0f, 100.0f);
         },
         {},
         false},
        {"records moved to another dimension",
         [](R&, S& s, Records& r) {
             (void)r.magic.change_dimension(s.player_id, 2, kNow);
             (void)r.ranged.change_dimension(s.player_id, 2, kNow);
         },
         {},
         false},
        {"records removed",
         [](R&, S& s, Records& r) {
             (void)r.magic.remove_actor(s.player_id, kNow);
             (void)r.ranged.remove_actor(s.player_id, kNow);
         },
         {},
         false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        World w;
        if (change.prepare) change.prepare(w.session);
        for (int i = 0; i < 3; ++i) w.pass();
        ASSERT_EQ(w.state(w.records), w.state(w.reference));
        // Settled: the next sweeps visit nobody.
        ASSERT_EQ(w.marked(PoseRefreshKind::magic), 0u);
        ASSERT_EQ(w.marked(PoseRefreshKind::ranged), 0u);
        const std::vector<std::uint32_t> settled = w.state(w.reference);
        // The registry is shared: a change of it is made once.
        change.apply(w.registry, w.session, w.records);
        if (std::string(change.name) != "item type stats") change.apply(w.registry, w.session, w.reference);
        if (change.writes_input) w.session.mark_pose();
        // A change of the records shows at once (and the pass may put it back); one of the
        // inputs shows after the pass.
        const bool records_changed = w.state(w.reference) != settled;
        w.pass();
        EXPECT_TRUE(records_changed || w.state(w.reference) != settled) << "the change changes no record";
        EXPECT_EQ(w.state(w.records), w.state(w.reference));
        for (int i = 0; i < 2; ++i) w.pass();
        EXPECT_EQ(w.state(w.records), w.state(w.reference));
        EXPECT_EQ(w.marked(PoseRefreshKind::magic), 0u);
        EXPECT_EQ(w.marked(PoseRefreshKind::ranged), 0u);
    }
}

// Movement reports only mark the player (as the intake's store does): two between passes reach
// both records at the pass, the last one winning, as one refresh of the last report leaves them,
// and the next sweep finds nothing left to do.
TEST(PoseRefresh, ReportsBetweenTwoPassesReachTheRecordsOnceTheLastWinning) {
    World w;
    for (int i = 0; i < 3; ++i) w.pass();
    for (const float x : {200.0f, 300.0f}) {
        w.session.snapshot.set(Net::PlayerMovementPacket::x, x);
        w.session.snapshot_ms += 16;
        w.session.mark_pose();
    }
    w.pass();
    EXPECT_EQ(w.state(w.records), w.state(w.reference));
    ASSERT_TRUE(w.records.magic.find_actor_pose(7).has_value());
    EXPECT_EQ(w.records.magic.find_actor_pose(7)->x, 300.0f);
    const RangedActor* ranged = w.records.ranged.find_actor(7);
    ASSERT_NE(ranged, nullptr);
    EXPECT_EQ(ranged->pose.x, 300.0f);
    EXPECT_EQ(ranged->pose.time_ms, kNow + 32);
    EXPECT_TRUE(ranged->previous_valid);
    EXPECT_EQ(ranged->previous_pose.x, 300.0f);  // as a second refresh of the same report leaves it

    const std::uint64_t magic_revision = w.records.magic.actor_revision(7);
    const std::uint64_t ranged_revision = w.records.ranged.actor_revision(7);
    w.records.sweep(w.sessions);
    EXPECT_EQ(w.records.magic.actor_revision(7), magic_revision);
    EXPECT_EQ(w.records.ranged.actor_revision(7), ranged_revision);
    EXPECT_EQ(w.marked(PoseRefreshKind::magic), 0u);
    EXPECT_EQ(w.marked(PoseRefreshKind::ranged), 0u);
}

// While magic is disabled nothing reads a player's magic pose: a movement report leaves the magic
// record alone, while the mana and circle still reach it (the state sync packet carries them).
TEST(PoseRefresh, WhileMagicIsDisabledReportsLeaveTheMagicRecordAlone) {
    World w(false);
    for (int i = 0; i < 3; ++i) w.pass();
    const auto mana = [&w] {
        return w.records.magic.build_state_sync_packet(7, kNow)->get(Net::MagicStateSyncPacket::mana);
    };
    EXPECT_FALSE(w.records.magic.find_actor_pose(7).has_value());
    EXPECT_EQ(mana(), 80.0f);
    EXPECT_EQ(w.records.magic.magic_circle(7), 4);

    const std::uint64_t magic_revision = w.records.magic.actor_revision(7);
    w.session.snapshot.set(Net::PlayerMovementPacket::x, 200.0f);
    w.session.snapshot_ms += 16;
    w.session.mark_pose();
    w.pass();
    EXPECT_EQ(w.records.magic.actor_revision(7), magic_revision);
    EXPECT_EQ(w.records.ranged.find_actor(7)->pose.x, 200.0f);  // ranged reads it, enabled or not

    set_stat(w.session.state_images.progression, kStatMana, 20.0f);
    w.session.mark_pose();
    w.pass();
    EXPECT_EQ(mana(), 20.0f);
    EXPECT_FALSE(w.records.magic.find_actor_pose(7).has_value());
    EXPECT_EQ(w.state(w.records), w.state(w.reference));
}

// The test build checks every sweep: a write of a pose input that forgets its mark stops the
// process and names the player and the input.
TEST(PoseRefreshDeathTest, AnUnmarkedChangeStopsTheTestBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            World w;
            for (int i = 0; i < 3; ++i) w.pass();
            w.session.dimension = 3;
            w.pass();
        },
        "POSE_UNMARKED player=7 input=dimension refresh=magic");
}

// The sweep's bookkeeping: visits in node order, players found by id (also when an id repeats or
// moves), erased sessions forgotten, writes of the health marking by themselves, and the
// backstop's period.
TEST(PoseMarks, SweepVisitsMarkedSessionsInNodeOrder) {
    std::array<ENetPeer, 3> peers{};
    PlayerSessionMap sessions;
    for (std::uint32_t i = 0; i < peers.size(); ++i) sessions.find_or_create(&peers[i]).player_id = 5 + i;
    PlayerSession& a = *sessions.find(&peers[0]);
    PlayerSession& b = *sessions.find(&peers[1]);
    PlayerSession& c = *sessions.find(&peers[2]);
    std::vector<std::uint32_t> changed;
    const auto sweep = [&](std::vector<std::uint32_t> ids) {
        changed = std::move(ids);
        std::vector<std::uint32_t> visited;
        sweep_pose_refresh(sessions, PoseSweep{.kind = PoseRefreshKind::magic,
                                               .now_ms = kNow,
                                               .changed_players = changed,
                                               .refresh =
                                                   [&visited](PlayerSession& s) {
                                                       visited.push_back(s.player_id);
                                                       return false;
                                                   },
                                               .due_input = [](const PlayerSession&) { return nullptr; }});
        return visited;
    };
    using Ids = std::vector<std::uint32_t>;
    EXPECT_EQ(sweep({}), (Ids{5, 6, 7}));  // new sessions are marked
    EXPECT_EQ(sweep({}), Ids{});
    c.mark_pose();
    a.mark_pose();
    EXPECT_EQ(sweep({}), (Ids{5, 7}));
    EXPECT_EQ(sweep({7, 99, 6, 7}), (Ids{6, 7}));
    c.health = 40.0f;  // the health marks by itself
    EXPECT_EQ(sweep({}), Ids{7});
    b.player_id = 9;  // a new id, with its mark
    b.mark_pose();
    EXPECT_EQ(sweep({}), Ids{9});
    EXPECT_EQ(sweep({9}), Ids{9});
    EXPECT_EQ(sweep({6}), Ids{});
    c.player_id = 5;  // two sessions with one id: a change of its record marks both
    c.mark_pose();
    EXPECT_EQ(sweep({}), Ids{5});
    EXPECT_EQ(sweep({5}), (Ids{5, 5}));
    a.mark_pose();
    ASSERT_TRUE(sessions.erase(&peers[0]));
    EXPECT_EQ(sweep({5}), Ids{5});
    EXPECT_EQ(sessions.pose_marks().marked_count(PoseRefreshKind::magic), 0u);
    EXPECT_EQ(sessions.pose_marks().marked_count(PoseRefreshKind::ranged), 2u);  // untouched by magic sweeps
}

// The weapon mode kind has writers of its own: the pose marks and the health leave it, its own
// mark leaves the pose kinds, and a new or moved session has every kind marked.
TEST(PoseMarks, TheWeaponModeKindIsMarkedApart) {
    std::array<ENetPeer, 2> peers{};
    PlayerSessionMap sessions;
    PoseMarks& marks = sessions.pose_marks();
    PlayerSession& a = sessions.find_or_create(&peers[0]);
    const auto marked = [&](const PlayerSession& s) {
        return std::array<bool, 3>{marks.marked(s, PoseRefreshKind::magic), marks.marked(s, PoseRefreshKind::ranged),
                                   marks.marked(s, PoseRefreshKind::weapon_mode)};
    };
    const auto clear = [&] {
        for (const PoseRefreshKind kind :
             {PoseRefreshKind::magic, PoseRefreshKind::ranged, PoseRefreshKind::weapon_mode}) {
            for (PlayerSession* s : marks.take(kind)) marks.visited(*s);
        }
    };
    using Kinds = std::array<bool, 3>;
    EXPECT_EQ(marked(a), (Kinds{true, true, true}));
    clear();
    a.mark_pose();
    a.health = 50.0f;
    EXPECT_EQ(marked(a), (Kinds{true, true, false}));
    clear();
    a.mark_weapon_mode();
    EXPECT_EQ(marked(a), (Kinds{false, false, true}));
    clear();
    PlayerSession& b = sessions.find_or_create(&peers[1]);
    clear();
    PlayerSession moved;
    moved.player_id = 3;
    b.move_assign(std::move(moved));
    EXPECT_EQ(marked(b), (Kinds{true, true, true}));
    EXPECT_EQ(marked(a), (Kinds{false, false, false}));
}

TEST(PoseMarks, TheBackstopSweepsEverySessionEvery100Ms) {
    PoseMarks marks;
    struct Step {
        std::uint64_t now_ms;
        bool due;
    };
    const Step steps[] = {{kNow, true},        {kNow, false},       {kNow + 99, false},
                          {kNow + 100, true},  {kNow + 150, false}, {kNow + 50, true},  // a clock that went back
                          {kNow + 149, false}, {kNow + 150, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now_ms);
        EXPECT_EQ(marks.full_sweep_due(PoseRefreshKind::ranged, step.now_ms), step.due);
    }
    EXPECT_TRUE(marks.full_sweep_due(PoseRefreshKind::magic, kNow + 150));  // each kind on its own
}

}  // namespace
}  // namespace QELMP::Server::PoseRefreshTest
