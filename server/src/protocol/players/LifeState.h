#pragma once
// A player is alive, downed or dead, and only the server decides. The state lives in the
// session's life-state image (type 36), which every change rewrites with a fresh revision and
// sends to the player and its viewers; scripts hear of each change through the life-state
// events. A death is recorded first and completed after its events, unless a handler changed the
// state meanwhile: the newer record is then the one that counts. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/players/LifeLimits.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// Cause bytes of the life-state image.
inline constexpr std::uint8_t kLifeCauseAlive = 4;
inline constexpr std::uint8_t kLifeCauseLocked = 5;      // dead, or downed with no deadline
inline constexpr std::uint8_t kLifeCauseAutoRevive = 7;  // downed with a revive deadline
// After a revive only the revivable interaction kind is accepted for this long.
inline constexpr std::uint64_t kReviveLockMs = 5600;

// The players downed with a revive deadline, earliest first, so that a pass with nobody due costs
// one look. Only a hint: the player's life-state record decides whether a revive is due, and an
// entry whose player left or changed state is dropped when its time comes.
class ReviveSchedule {
public:
    void add(std::uint64_t deadline_ms, std::uint32_t player) { due_.emplace(deadline_ms, player); }
    bool any_due(std::uint64_t now_ms) const { return !due_.empty() && due_.begin()->first <= now_ms; }
    // Removes the entries due by `now_ms` and gives their players.
    std::vector<std::uint32_t> take_due(std::uint64_t now_ms);
    std::size_t size() const { return due_.size(); }

private:
    std::multimap<std::uint64_t, std::uint32_t> due_;
};

// What the life-state changes reach; owned by the entry point for the whole run.
struct LifeStateServices {
    PlayerSessionMap& sessions;
    std::function<void(const std::string& event, const ScriptValueList&)> trigger_server_event;
    std::function<std::uint64_t()> now_ms;
    // The server-wide count of progression value changes, shared with the scripts' stat writes.
    std::uint32_t& progression_counter;
    ReviveSchedule& revive_schedule;
    // Hands the player's pose, health and mana to the magic replication; unset does nothing.
    std::function<void(PlayerSession&)> update_magic_position = {};
};

struct LifeRecordStamp {
    std::uint32_t revision = 0;
    std::uint64_t time_ms = 0;
};

// The effective maximum health, at least 1.
float effective_max_health(const PlayerSession& session);
// 1 below 1, else at most the effective maximum health.
float clamp_health(const PlayerSession& session, double value);

// Marks the player dead (health 0, cause 5, the killer as source) with the interrupted state
// saved, sending and raising nothing.
LifeRecordStamp set_dead_state(PlayerSession& session, std::uint32_t killer, std::uint64_t now_ms);
// Raises "onPlayerDeath" and "onPlayerDead", then sends and reports the death recorded with
// `revision` unless a handler changed the life state.
void kill_player(const LifeStateServices& services, PlayerSession& session, std::uint32_t revision,
                 std::uint32_t killer, const std::string& reason);
// Writes, sends and reports a new state; a revive from downed or dead also starts the revive lock.
void set_life_state(const LifeStateServices& services, PlayerSession& session, std::uint8_t state,
                    std::uint64_t revive_deadline_ms, std::uint32_t source, const std::string& reason,
                    float revive_health);
// The record to the player and to every viewer in its dimension.
void send_life_state(PlayerSessionMap& sessions, const PlayerSession& session);
void fire_life_state_change(const LifeStateServices& services, const PlayerSession& session, std::uint8_t previous,
                            const std::string& reason);

// Sets the health stat and refreshes the magic replication's view of the player; false when the
// stat write was refused.
bool write_health(const LifeStateServices& services, std::uint32_t player, float health);
// After a script's write of the health stat: none left kills a living player, some revives a
// downed or dead one, both with the reason "set_health".
void apply_health_write(const LifeStateServices& services, PlayerSession& session);

// Revives every downed player whose revive deadline has come ("auto_revive"). Every pass.
void run_auto_revive(const LifeStateServices& services, std::uint64_t now_ms);

}  // namespace QELMP::Server
