#include "protocol/combat/MagicPosition.h"

#include <algorithm>
#include <cmath>

#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/PoseRefresh.h"
#include "protocol/players/PoseSweep.h"
#include "protocol/players/Progression.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {

namespace {

constexpr float kDefaultMaxMana = 100.0f;
constexpr std::uint8_t kHighestCircle = 6;

ActorPose player_pose(const PlayerSession& session, const PoseFigures& figures) {
    const Net::PlayerMovementPacket& snapshot = session.snapshot;
    const auto [health, max_health] = figures.health;
    // effective_stats: edge, blunt, point, fire, wind, ice, energy; magic has no stat of its own.
    const std::array<float, 7>& defences = figures.defences;
    ActorPose pose;
    pose.actor_id = session.player_id;
    pose.time_ms = session.snapshot_ms;
    pose.x = snapshot.get(Net::PlayerMovementPacket::x);
    pose.y = snapshot.get(Net::PlayerMovementPacket::y);
    pose.z = snapshot.get(Net::PlayerMovementPacket::z);
    pose.yaw = snapshot.get(Net::PlayerMovementPacket::yaw);
    pose.health = health;
    pose.max_health = max_health;
    pose.protections = {0.0f, defences[3], defences[5], defences[4], defences[6]};
    pose.dimension = session.dimension;
    return pose;
}

// While magic is disabled nothing reads a player's pose (casts are refused before it is looked
// at, aims and projectile inputs are ignored, the projectile step does nothing), so none is
// stored; the mana and circle still are: the state sync packet of a stream-in and the scripts
// read them.
PoseReads magic_reads(const MagicReplication& magic) {
    return magic.enabled() ? PoseReads::pose : PoseReads::all_but_snapshot;
}

// The refresh itself, with every input it reads covered by the gate's.
void refresh_magic_position(MagicReplication& magic, const PlayerSession& session) {
    if (!session.has_snapshot) return;
    const PoseFigures figures = pose_figures(session);
    if (magic.enabled()) magic.update_actor_pose(player_pose(session, figures));
    if (!session.state_images.has_progression) return;
    const Net::ProgressionSnapshotPacket& stored = session.state_images.progression;
    const StatValues& values = figures.values;
    const bool has_mana = stat_present(stored, kStatMana);
    const float mana = has_mana ? values[kStatMana] : kDefaultMaxMana;
    float max_mana = kDefaultMaxMana;
    if (stat_present(stored, kStatMaxMana)) {
        max_mana = values[kStatMaxMana];
    } else if (has_mana && mana > kDefaultMaxMana) {
        max_mana = mana;
    }
    std::uint8_t circle = kHighestCircle;
    if (stat_present(stored, kStatMagicianLevel) && std::isfinite(values[kStatMagicianLevel])) {
        circle = static_cast<std::uint8_t>(std::clamp(std::round(values[kStatMagicianLevel]), 0.0f, 6.0f));
    }
    magic.set_mana(session.player_id, circle, mana, max_mana);
}

}  // namespace

bool update_magic_position(MagicReplication& magic, const PlayerSession& session) {
    const auto revision = [&magic, &session] { return magic.actor_revision(session.player_id); };
    PoseRefreshGate gate(session.pose_refresh.magic, session, revision, magic_reads(magic));
    if (!gate.due()) return false;
    refresh_magic_position(magic, session);
    // A second run would store the same pose and mana again.
    gate.ran(revision(), true);
    return true;
}

const char* magic_position_due_input(const MagicReplication& magic, const PlayerSession& session) {
    return pose_refresh_due_input(session.pose_refresh.magic, session, magic.actor_revision(session.player_id),
                                  magic_reads(magic));
}

void sweep_magic_positions(MagicReplication& magic, PlayerSessionMap& sessions, std::uint64_t now_ms,
                           std::vector<std::uint32_t>& changed) {
    const bool all_changed = magic.take_changed_actors(changed);
    sweep_pose_refresh(
        sessions,
        PoseSweep{.kind = PoseRefreshKind::magic,
                  .now_ms = now_ms,
                  .changed_players = changed,
                  .all_changed = all_changed,
                  .refresh = [&magic](PlayerSession& s) { return s.joined && update_magic_position(magic, s); },
                  .due_input =
                      [&magic](const PlayerSession& s) {
                          return s.joined ? magic_position_due_input(magic, s) : nullptr;
                      }});
}

}  // namespace QELMP::Server
