#pragma once
// Players on a real game host for melee tests: an attacker with a drawn sword mid-swing, a
// target 150 units ahead of it facing back, a viewer who sees only the attacker, a watcher who
// sees only the target and a stranger in another dimension who sees the attacker's id. The
// melee handlers run with a real life-state service (events recorded) and real monster and NPC
// systems; what each player's peer was handed is read back from its queue.
#include <cstdint>
#include <string>
#include <vector>

#include "admission/join/PlayerAdmission.h"
#include "core/foundation/WireId.h"
#include "protocol/combat/MeleeCombat.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "relay/RelayWorld.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server::MeleeTest {

using RelayTest::RelayWorld;
using RelayTest::SentPacket;

inline constexpr std::uint64_t kNow = 100000;
inline constexpr std::uint32_t kSwing = 7;

struct Raised {
    std::string name;
    ScriptValueList arguments;
};

inline void place(PlayerSession& session, float x, float y, float z, float yaw, std::uint64_t time_ms = kNow - 10) {
    RelayWorld::place(session, x, y, z, time_ms);
    session.snapshot.set(Net::PlayerMovementPacket::yaw, yaw);
}

// The weapon in hand: kind, flags (bit 1 out, bit 2 an item equipped) and item.
inline void arm(PlayerSession& session, std::uint8_t kind, std::uint16_t flags = 0x06,
                std::uint32_t item = wire_id("1h_sword_01")) {
    Net::EquipmentStatePacket& e = session.state_images.equipment;
    e.set(Net::EquipmentStatePacket::player_id, session.player_id);
    e.set(Net::EquipmentStatePacket::weapon_kind, kind);
    e.set(Net::EquipmentStatePacket::equipped_kind, kind);
    e.set(Net::EquipmentStatePacket::flags, flags);
    e.set(Net::EquipmentStatePacket::item_id, kind == 0 ? 0 : item);
    session.state_images.has_equipment = true;
}

// The melee swing slot: kind 3, the given state, begun at `start_ms` with a weapon of `sub_kind`.
inline void swing(PlayerSession& session, std::uint32_t sequence, std::uint64_t start_ms, std::uint8_t sub_kind,
                  std::uint8_t state = 3) {
    Net::InteractionStatePacket& p = session.state_images.attack_interaction;
    p.set(Net::InteractionStatePacket::player_id, session.player_id);
    p.set(Net::InteractionStatePacket::sequence, sequence);
    p.set(Net::InteractionStatePacket::start_time_ms, start_ms);
    p.set(Net::InteractionStatePacket::kind, 3);
    p.set(Net::InteractionStatePacket::state, state);
    p.set(Net::InteractionStatePacket::sub_kind, sub_kind);
    session.state_images.has_attack_interaction = true;
    session.melee_hits.targets.clear();  // as a new swing's first report does
}

inline std::vector<SentPacket> of_type(const std::vector<SentPacket>& packets, std::uint8_t type) {
    std::vector<SentPacket> found;
    for (const SentPacket& p : packets) {
        if (p.type() == type) found.push_back(p);
    }
    return found;
}

class MeleeArena {
public:
    MeleeArena()
        : attacker(world.join("Ada")),
          target(world.join("Tom")),
          viewer(world.join("Val")),
          watcher(world.join("Wes")),
          stranger(world.join("Sam")) {
        viewer.streamed_ids.insert(attacker.player_id);
        watcher.streamed_ids.insert(target.player_id);
        stranger.streamed_ids.insert(attacker.player_id);
        stranger.dimension = 3;
        for (PlayerSession* s : {&attacker, &target, &viewer, &watcher, &stranger})
            reset_fresh_character(*s, kNow - 1000);
        // A stat write gives the two fighters their combat figures, as in the running server.
        for (PlayerSession* s : {&attacker, &target}) {
            set_progression_value(world.host.sessions, s->player_id, Net::ProgressionValueKind::stat,
                                  kStatDamageMultiplier, true, counter, 1.0f, kNow - 1000);
        }
        place(attacker, 0.0f, 0.0f, 0.0f, 0.0f);
        place(target, 150.0f, 0.0f, 0.0f, 180.0f);
        arm(attacker, 1);
        swing(attacker, kSwing, kNow - 500, 1);
        world.drain_all();
    }

    // A type 11 from the attacker; `sequence` 0 takes the next one.
    void attack(std::uint32_t target_id, std::uint32_t swing_sequence = kSwing, std::uint64_t now = kNow,
                std::uint32_t sequence = 0) {
        Net::MeleeAttackPacket p;
        p.set(Net::MeleeAttackPacket::attacker_id, 0xDEAD);  // the sender's id replaces it
        p.set(Net::MeleeAttackPacket::target_id, target_id);
        p.set(Net::MeleeAttackPacket::attack_sequence, sequence != 0 ? sequence : ++attack_sequence);
        p.set(Net::MeleeAttackPacket::swing_sequence, swing_sequence);
        handle_melee_attack(services, attacker, p, now);
    }

    // `swings` requests 100 ms apart, each of a fresh sword swing begun 50 ms before it unless
    // `same_swing`; only the last one's packets and every event are left to read.
    void swing_series(std::uint32_t target_id, int swings, bool same_swing) {
        world.drain_all();
        raised.clear();
        for (int i = 0; i < swings; ++i) {
            const std::uint32_t sequence = same_swing ? kSwing : kSwing + 10 * i;
            if (i > 0 && !same_swing) swing(attacker, sequence, kNow + 100 * i - 50, 1);
            if (i > 0) world.drain_all();
            attack(target_id, sequence, kNow + 100 * i);
        }
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Raised& r : raised) out.push_back(r.name);
        return out;
    }

    RelayWorld world;
    PlayerSession& attacker;
    PlayerSession& target;
    PlayerSession& viewer;
    PlayerSession& watcher;
    PlayerSession& stranger;
    std::uint32_t counter = 0;
    std::uint32_t attack_sequence = 0;
    bool mounted = false;
    std::vector<Raised> raised;
    ReviveSchedule schedule;
    std::uint64_t clock = kNow;
    LifeStateServices life{world.host.sessions,
                           [this](const std::string& name, const ScriptValueList& arguments) {
                               raised.push_back({name, arguments});
                           },
                           [this] { return clock; }, counter, schedule};
    MonsterSystem monsters{nullptr};
    MonsterNameplateTable nameplates;
    NpcSystem npcs{std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}))};
    NpcAudience npc_audience{world.host.sessions, npcs, 5000.0};
    MeleeServices services{world.host.sessions,
                           life,
                           monsters,
                           MonsterAudience{world.host.sessions, nameplates, 5000.0},
                           [this](std::uint32_t, std::uint64_t) { return mounted; },
                           &npcs,
                           &npc_audience};
};

}  // namespace QELMP::Server::MeleeTest
