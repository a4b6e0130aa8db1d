/*
 * Rewrites a player's life-state record, then sends it and raises the script events that follow
 * from the change. A death runs in two steps: set_dead_state records it and kill_player completes
 * it once the handlers have run, while set_life_state does both for the other changes. Health
 * writes and due revive deadlines lead into these same functions. Handlers may change or remove
 * sessions, so code that goes on after an event or a stat write looks the player up again by id,
 * and the record's revision shows whether a death is still the current one.
 */
#include "protocol/players/LifeState.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "protocol/packets/PacketSend.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/ViewerSend.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

// Tested as a bit of the cause byte: 7 (4 + 2 + 1) has it, while 5 and 4 do not.
constexpr std::uint8_t kCauseAutoReviveBit = 2;

// The fields every change writes: the player, the next revision and the time.
std::uint32_t stamp(PlayerSession& session, std::uint64_t now_ms) {
    // The previous revision is read from the record itself, so the record must not be cleared
    // between changes. State, cause, health, deadline and source are left for the caller to fill
    // in before sending.
    Net::PlayerLifeStatePacket& record = session.state_images.life_state;
    const std::uint32_t revision = next_revision(record.get(Net::PlayerLifeStatePacket::revision));
    record.set(Net::PlayerLifeStatePacket::player_id, session.player_id);
    record.set(Net::PlayerLifeStatePacket::revision, revision);
    record.set(Net::PlayerLifeStatePacket::server_time_ms, now_ms);
    session.mark_weapon_mode();
    return revision;
}

// A revive from downed or dead: only the revivable interaction for a while, and no block or
// swing carried over from before.
void start_revive_lock(PlayerSession& session, std::uint64_t now_ms) {
    std::uint64_t& lock = session.interaction_state.revive_lock_until_ms;
    // The later end wins, so a second revive cannot shorten a running lock. A revive at 10000
    // locks until 15600.
    lock = std::max(lock, now_ms + kReviveLockMs);
    session.block_state.blocking = false;
    session.state_images.has_attack_interaction = false;
}

// Only a downed player's cause depends on the deadline: downed with deadline 0 gives 5, downed
// with 9000 gives 7. An unknown state counts as alive, as in life_state_name.
std::uint8_t cause_of(std::uint8_t state, std::uint64_t deadline) {
    if (state == kLifeDowned) return deadline != 0 ? kLifeCauseAutoRevive : kLifeCauseLocked;
    return state == kLifeDead ? kLifeCauseLocked : kLifeCauseAlive;
}

std::uint32_t revision_of(const PlayerSession& session) {
    return session.state_images.life_state.get(Net::PlayerLifeStatePacket::revision);
}

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }

// Holds the id and not a session pointer, since the events of one revive may remove the session of
// the next.
struct DueRevive {
    std::uint32_t player;
    float restore_health;
};

// The record has the last word over the schedule. A player downed until 5000 and then again until
// 9000 has two entries; the one taken at 5000 finds 9000 in the record and is not due.
bool revive_due(const Net::PlayerLifeStatePacket& record, std::uint64_t now_ms) {
    const std::uint64_t deadline = record.get(Net::PlayerLifeStatePacket::revive_deadline_ms);
    return record.get(Net::PlayerLifeStatePacket::state) == kLifeDowned &&
           (record.get(Net::PlayerLifeStatePacket::cause) & kCauseAutoReviveBit) != 0 && deadline != 0 &&
           deadline <= now_ms;
}

}  // namespace

// Entries due exactly at now_ms are included. With deadlines 100, 200, 200 and 300, a call at 200
// returns three players and leaves the last entry. A player scheduled more than once can appear
// more than once.
std::vector<std::uint32_t> ReviveSchedule::take_due(std::uint64_t now_ms) {
    std::vector<std::uint32_t> players;
    const auto end = due_.upper_bound(now_ms);
    for (auto at = due_.begin(); at != end; ++at) players.push_back(at->second);
    due_.erase(due_.begin(), end);
    return players;
}

float effective_max_health(const PlayerSession& session) { return player_health_pair(session).second; }

// With a maximum of 150, 0.4 becomes 1 and 200 becomes 150. The result is never 0, so a clamped
// value cannot itself stand for a death.
float clamp_health(const PlayerSession& session, double value) {
    if (value < 1.0) return 1.0f;
    return static_cast<float>(std::min(value, static_cast<double>(effective_max_health(session))));
}

// The returned revision identifies this death and must be handed to kill_player, which completes
// the death only while the record still carries it. The session's own health value is not touched
// here, only the record's.
LifeRecordStamp set_dead_state(PlayerSession& session, std::uint32_t killer, std::uint64_t now_ms) {
    session.block_state.blocking = false;
    // Must run before the record's state is overwritten. A second death recorded while the first
    // is pending keeps the state saved first, so the later change event still names the state the
    // player really left.
    if (!session.life.death_pending) session.life.state_before_death = session.life_state();
    session.life.death_pending = true;
    const std::uint32_t revision = stamp(session, now_ms);
    Net::PlayerLifeStatePacket& record = session.state_images.life_state;
    record.set(Net::PlayerLifeStatePacket::revive_deadline_ms, 0);
    record.set(Net::PlayerLifeStatePacket::health, 0.0f);
    record.set(Net::PlayerLifeStatePacket::revive_health, 0.0f);
    record.set(Net::PlayerLifeStatePacket::state, kLifeDead);
    record.set(Net::PlayerLifeStatePacket::cause, kLifeCauseLocked);
    record.set(Net::PlayerLifeStatePacket::source_id, killer);
    return {revision, now_ms};
}

// Expects set_dead_state to have run already. The events come before the sending, so a handler can
// still cancel the death by changing the life state, and the clients then never get the dead
// record from here.
void kill_player(const LifeStateServices& services, PlayerSession& session, std::uint32_t revision,
                 std::uint32_t killer, const std::string& reason) {
    const std::uint32_t player = session.player_id;
    const bool outer_events_running = session.life.death_events_running;
    // The old value is put back after the handlers, so a nested death of the same player does not
    // clear the flag while the outer events are still running.
    session.life.death_events_running = true;
    const ScriptValueList arguments{integer(player), integer(killer), ScriptValue::from_string(reason)};
    services.trigger_server_event("onPlayerDeath", arguments);
    services.trigger_server_event("onPlayerDead", arguments);

    // The handlers may have changed the player; only the death they saw is completed here.
    PlayerSession* after = services.sessions.find_by_player_id(player);
    // The session reference passed in may be dangling by now, so from here on only the looked-up
    // pointer is used.
    if (after == nullptr) return;
    after->life.death_events_running = outer_events_running;
    // If the death has revision 7 and a handler revives the player, set_life_state clears the
    // pending mark and writes revision 8. That change has already been sent, so nothing is left to
    // complete.
    if (!after->life.death_pending || after->life_state() != kLifeDead || revision_of(*after) != revision) return;
    after->life.death_pending = false;
    send_life_state(services.sessions, *after);
    // Killing a player who was already dead sends the new record but reports no state change.
    if (after->life.state_before_death != kLifeDead) {
        fire_life_state_change(services, *after, after->life.state_before_death, reason);
    }
}

// The record takes its health from the session, so a caller that restores health must write it
// first. A deadline of 0 means none. The record is complete before it is sent, and it is sent
// before the events are raised.
void set_life_state(const LifeStateServices& services, PlayerSession& session, std::uint8_t state,
                    std::uint64_t revive_deadline_ms, std::uint32_t source, const std::string& reason,
                    float revive_health) {
    // While a death is pending, scripts have not yet been told of the dead state, so the state
    // before it counts as the previous one. An alive player revived inside a death handler goes
    // from alive to alive: no change event and no revive lock.
    const std::uint8_t previous = session.life.death_pending ? session.life.state_before_death : session.life_state();
    session.life.death_pending = false;
    const std::uint64_t now = services.now_ms();
    stamp(session, now);
    Net::PlayerLifeStatePacket& record = session.state_images.life_state;
    record.set(Net::PlayerLifeStatePacket::revive_deadline_ms, revive_deadline_ms);
    record.set(Net::PlayerLifeStatePacket::health, session.health);
    record.set(Net::PlayerLifeStatePacket::revive_health, revive_health);
    record.set(Net::PlayerLifeStatePacket::state, state);
    if (state == kLifeAlive && previous != kLifeAlive) start_revive_lock(session, now);
    record.set(Net::PlayerLifeStatePacket::cause, cause_of(state, revive_deadline_ms));
    record.set(Net::PlayerLifeStatePacket::source_id, source);
    // Older entries of the player stay in the schedule; run_auto_revive discards them by checking
    // the record.
    if (state == kLifeDowned && revive_deadline_ms != 0)
        services.revive_schedule.add(revive_deadline_ms, session.player_id);
    send_life_state(services.sessions, session);
    if (previous != state) fire_life_state_change(services, session, previous, reason);
}

void send_life_state(PlayerSessionMap& sessions, const PlayerSession& session) {
    const Net::PlayerLifeStatePacket& record = session.state_images.life_state;
    Net::send_reliable(session.peer, record);
    send_to_viewers(sessions, session, record);
}

// Raises the general event first and then the specific one for downed or alive. A dead state has
// no second event here, because kill_player has already raised the death events.
void fire_life_state_change(const LifeStateServices& services, const PlayerSession& session, std::uint8_t previous,
                            const std::string& reason) {
    // A copy: the handlers of the first event may change the session.
    const Net::PlayerLifeStatePacket record = session.state_images.life_state;
    const std::uint32_t player = session.player_id;
    const std::uint8_t state = record.get(Net::PlayerLifeStatePacket::state);
    const auto source = integer(record.get(Net::PlayerLifeStatePacket::source_id));
    const auto deadline =
        integer(static_cast<std::int64_t>(record.get(Net::PlayerLifeStatePacket::revive_deadline_ms)));
    const auto why = ScriptValue::from_string(reason);
    services.trigger_server_event("onPlayerLifeStateChange",
                                  {integer(player), ScriptValue::from_string(life_state_name(previous)),
                                   ScriptValue::from_string(life_state_name(state)), source, why, deadline});
    if (state == kLifeDowned) {
        services.trigger_server_event(
            "onPlayerDowned", {integer(player), source, deadline,
                               ScriptValue::from_double(record.get(Net::PlayerLifeStatePacket::revive_health)), why});
    } else if (state == kLifeAlive) {
        services.trigger_server_event("onPlayerRevived",
                                      {integer(player),
                                       ScriptValue::from_double(record.get(Net::PlayerLifeStatePacket::health)), why});
    }
}

// On a refused stat write the magic callback is skipped and the caller must not go on to change
// the life state. The callback may be unset, hence the test before the call.
bool write_health(const LifeStateServices& services, std::uint32_t player, float health) {
    if (!set_progression_value(services.sessions, player, Net::ProgressionValueKind::stat, kStatHealth, true,
                               services.progression_counter, health, services.now_ms())) {
        return false;
    }
    PlayerSession* session = services.sessions.find_by_player_id(player);
    if (session != nullptr && services.update_magic_position) services.update_magic_position(*session);
    return true;
}

// Acts only when health and life state disagree: zero health on a downed or dead player, or
// positive health on a living one, changes nothing. NaN and infinite values are ignored.
void apply_health_write(const LifeStateServices& services, PlayerSession& session) {
    if (!std::isfinite(session.health)) return;
    const std::uint8_t state = session.life_state();
    if (session.health <= 0.0f && state == kLifeAlive) {
        // The death is recorded first because kill_player needs its revision. Killer 0 means that
        // no player is named as the source.
        const LifeRecordStamp death = set_dead_state(session, 0, services.now_ms());
        kill_player(services, session, death.revision, 0, "set_health");
    } else if (session.health > 0.0f && state != kLifeAlive) {
        set_life_state(services, session, kLifeAlive, 0, 0, "set_health", 0.0f);
    }
}

void run_auto_revive(const LifeStateServices& services, std::uint64_t now_ms) {
    if (!services.revive_schedule.any_due(now_ms)) return;
    // Taking the entries removes them, including those whose record turns out not to be due.
    const std::vector<std::uint32_t> scheduled = services.revive_schedule.take_due(now_ms);
    // Collected first, in session-map order: the revive events may change any player.
    std::vector<DueRevive> due;
    for (const PlayerSession& session : services.sessions) {
        const Net::PlayerLifeStatePacket& record = session.state_images.life_state;
        // The walk goes over sessions and not over the schedule, so a player with two due entries
        // is revived once.
        if (!revive_due(record, now_ms) ||
            std::find(scheduled.begin(), scheduled.end(), session.player_id) == scheduled.end()) {
            continue;
        }
        due.push_back({session.player_id, std::max(record.get(Net::PlayerLifeStatePacket::revive_health), 1.0f)});
    }
    for (const DueRevive& revive : due) {
        PlayerSession* session = services.sessions.find_by_player_id(revive.player);
        // An earlier revive in this loop may have raised events that revived, killed or removed
        // this player.
        if (session == nullptr || session->life_state() != kLifeDowned) continue;
        const float health = std::min(effective_max_health(*session), revive.restore_health);
        // Health is written before the state, so that set_life_state copies the restored value
        // into the record and the revived event.
        if (!write_health(services, revive.player, health)) {
            // Tried again next pass, as long as the player stays.
            services.revive_schedule.add(now_ms, revive.player);
            continue;
        }
        if (PlayerSession* revived = services.sessions.find_by_player_id(revive.player)) {
            set_life_state(services, *revived, kLifeAlive, 0, 0, "auto_revive", 0.0f);
        }
    }
}

}  // namespace QELMP::Server
