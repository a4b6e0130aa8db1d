/*
 * Carries out the scripts' damage, downed, revive and death actions and reads the life state
 * record. Each action checks its arguments and the life services first and returns false on a bad
 * one before anything is written. Health is written next, and the life state follows only if that
 * succeeds. Sessions are looked up again after steps that may run other code, and a player no
 * longer found ends or skips the rest.
 */
#include "providers/players/LifeStateActions.h"

#include <algorithm>
#include <limits>

#include "protocol/players/LifeLimits.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/PositionControl.h"
#include "providers/players/PlayerActionArguments.h"
#include "providers/players/PlayerActions.h"

namespace QELMP::Server {

namespace {

// 0 is nobody; anyone else must be a player the server knows.
bool attacker_known(PlayerSessionMap& sessions, std::int64_t attacker) {
    if (attacker == 0) return true;
    // The range is checked before narrowing: 4294967297 would otherwise become 1 and pass as
    // player 1.
    if (attacker < 1 || attacker > std::numeric_limits<std::uint32_t>::max()) return false;
    return sessions.find_by_player_id(static_cast<std::uint32_t>(attacker)) != nullptr;
}

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }

}  // namespace

bool damage_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                   const ScriptValueList& arguments) {
    const auto amount = read_number_argument(arguments, 0);
    const auto attacker = read_integer_argument(arguments, 1);
    const auto cause = read_string_argument(arguments, 2);
    if (services.life == nullptr || !amount || !attacker || !cause || !valid_life_amount(*amount)) return false;
    const LifeStateServices& life = *services.life;
    PlayerSession* session = services.sessions.find_by_player_id(player);
    // Only a living player takes damage; one who is downed or dead is refused.
    if (session == nullptr || session->life_state() != kLifeAlive) return false;
    if (!attacker_known(services.sessions, *attacker)) return false;

    const float before = session->health;
    // Health stops at 0, and the events report what was really lost: 30 health and an amount of 50
    // give after 0 and applied 30.
    const float after = std::max(before - static_cast<float>(*amount), 0.0f);
    if (!write_health(life, player, after)) return false;
    const double applied = static_cast<double>(before - after);
    const ScriptValue why = ScriptValue::from_string(*cause);
    life.trigger_server_event("onPlayerDamage", {integer(player), ScriptValue::from_double(applied),
                                                 ScriptValue::from_double(after), integer(*attacker), why});
    // Attacker 0 is nobody, so no hit event is raised for it. The attacker comes first in this
    // event, the victim second.
    if (*attacker != 0) {
        life.trigger_server_event("onPlayerHit",
                                  {integer(*attacker), integer(player), ScriptValue::from_double(applied), why});
    }
    // Only the step from above 0 down to 0 kills, so damage to a player already at 0 starts no
    // second death.
    if (before > 0.0f && after <= 0.0f) {
        // Looked up anew because the events above have been raised since; if the player is gone,
        // the death is skipped but the action still succeeds.
        if (PlayerSession* victim = services.sessions.find_by_player_id(player)) {
            const auto killer = static_cast<std::uint32_t>(*attacker);
            // The dead state comes first, as kill_player needs the revision it yields.
            const LifeRecordStamp death = set_dead_state(*victim, killer, life.now_ms());
            kill_player(life, *victim, death.revision, killer, *cause);
        }
    }
    // The client shows the hit whether or not this event reaches it.
    services.send_client_event(resource, player, kPlayerControlEvent,
                               {ScriptValue::from_string("damage"), ScriptValue::from_double(applied),
                                integer(*attacker), why});
    return true;
}

bool set_downed_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                       const ScriptValueList& arguments) {
    const auto duration = read_integer_argument(arguments, 0);
    const auto health = read_number_argument(arguments, 1);
    if (services.life == nullptr || !duration || !health || !valid_downed_duration(*duration) ||
        !valid_life_amount(*health)) {
        return false;
    }
    const LifeStateServices& life = *services.life;
    // Current health goes to 0; the script's health argument is not written here but handed on
    // below as the downed health.
    if (!write_health(life, player, 0.0f)) return false;
    PlayerSession* session = services.sessions.find_by_player_id(player);
    if (session == nullptr) return false;
    const float downed_health = clamp_health(*session, *health);
    // A duration of 0 keeps the deadline at 0 instead of "now". Otherwise it is added to the
    // clock: 30000 at time 1000000 gives 1030000.
    const std::uint64_t deadline = *duration == 0 ? 0 : life.now_ms() + static_cast<std::uint64_t>(*duration);
    // The source already in the record is carried over, so going down does not erase it. It has to
    // be read before set_life_state runs.
    const std::uint32_t source = session->state_images.life_state.get(Net::PlayerLifeStatePacket::source_id);
    set_life_state(life, *session, kLifeDowned, deadline, source, resource, downed_health);
    return true;
}

bool revive_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                   const ScriptValueList& arguments) {
    const auto health = read_number_argument(arguments, 0);
    if (services.life == nullptr || !health || !valid_life_amount(*health)) return false;
    const LifeStateServices& life = *services.life;
    PlayerSession* session = services.sessions.find_by_player_id(player);
    // The session is needed before the write here, because clamp_health fits the requested health
    // to this player.
    if (session == nullptr || !write_health(life, player, clamp_health(*session, *health))) return false;
    session = services.sessions.find_by_player_id(player);
    if (session == nullptr) return false;
    // Deadline, source and downed health are all passed as 0, so nothing of the downed state is
    // carried into the living one.
    set_life_state(life, *session, kLifeAlive, 0, 0, resource, 0.0f);
    return true;
}

bool set_dead_action(const PlayerActionServices& services, const std::string&, std::uint32_t player,
                     const ScriptValueList& arguments) {
    const auto attacker = read_integer_argument(arguments, 0);
    const auto cause = read_string_argument(arguments, 1);
    if (services.life == nullptr || !attacker || !cause || !attacker_known(services.sessions, *attacker)) return false;
    const LifeStateServices& life = *services.life;
    if (!write_health(life, player, 0.0f)) return false;
    PlayerSession* session = services.sessions.find_by_player_id(player);
    if (session == nullptr) return false;
    const auto killer = static_cast<std::uint32_t>(*attacker);
    // A script can call this action from a death handler. Only the state is written then, since
    // calling kill_player here would start a second death inside the first.
    if (session->life.death_events_running) {
        // Inside the player's own death events: the death is already being raised.
        set_life_state(life, *session, kLifeDead, 0, killer, *cause, 0.0f);
    } else {
        const LifeRecordStamp death = set_dead_state(*session, killer, life.now_ms());
        kill_player(life, *session, death.revision, killer, *cause);
    }
    return true;
}

// Empty only for an unknown player. Otherwise the caller gets its own copy of the record,
// whichever state it holds.
std::optional<Net::PlayerLifeStatePacket> get_player_life_state(PlayerSessionMap& sessions, std::uint32_t player) {
    const PlayerSession* session = sessions.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    return session->state_images.life_state;
}

}  // namespace QELMP::Server
