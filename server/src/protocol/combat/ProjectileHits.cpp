/*
 * Carries the outcome of a projectile step into the world. Before the step it lists the monsters
 * and NPCs that can be struck; afterwards it applies the collected hits and the players' new
 * health. Player deaths take two calls: apply_projectile_health marks the victim dead and returns
 * a list, and finish_projectile_deaths completes that list once the caller has sent the step's
 * results.
 */
#include "protocol/combat/ProjectileHits.h"

#include <cmath>

#include "protocol/packets/records/MonsterRecords.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/npcs/NpcRecord.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue id_text(std::uint64_t id) { return ScriptValue::from_string(std::to_string(id)); }

bool attacker_in_hit_dimension(const ProjectileHitServices& services, const MonsterProjectileHit& hit) {
    if (!services.entity_dimension) return false;
    // Player and NPC ids share one number range, split at kFirstNpcId, so the id alone tells which
    // kind to look up.
    const Dimensions::Kind kind = hit.attacker_id >= kFirstNpcId ? Dimensions::Kind::npc : Dimensions::Kind::player;
    const std::optional<std::uint32_t> dimension = services.entity_dimension(kind, hit.attacker_id);
    return dimension && *dimension == hit.dimension;
}

void apply_monster_hit(const ProjectileHitServices& services, const MonsterProjectileHit& hit, std::uint64_t now) {
    const std::optional<std::uint32_t> dimension = services.monsters.find_dimension(hit.target_id);
    // The monster may be gone or in another dimension by the time the hit is applied; the hit is
    // then dropped.
    if (!dimension || *dimension != hit.dimension) return;
    // A reaction-only hit never reaches the damage call and raises no event, whether or not the
    // reaction yields an image.
    if (hit.reaction_only != 0) {
        if (const auto image =
                services.monsters.apply_hit_reaction(hit.target_id, hit.attacker_id, hit.source_kind, now)) {
            broadcast_monster_state(services.audience, services.monsters.find_dimension(hit.target_id), *image,
                                    Net::kChannelReliable);
        }
        return;
    }
    const MonsterDamageResult result =
        services.monsters.damage(hit.target_id, hit.attacker_id, hit.source_kind, now, hit.damage);
    if (result.code != 0 || !result.image) return;
    broadcast_monster_state(services.audience, services.monsters.find_dimension(hit.target_id), *result.image,
                            Net::kChannelReliable);
    if (!services.raise) return;
    const std::string word = projectile_source_word(hit.source_kind);
    const std::string origin = "server:" + word;
    services.raise("onMonsterDamage",
                   {id_text(hit.target_id), ScriptValue::from_double(result.damage_applied),
                    ScriptValue::from_double(result.image->get(Net::MonsterStatePacket::health)),
                    integer(hit.attacker_id), ScriptValue::from_string(word), ScriptValue::from_string(origin)});
    if (result.killed) {
        services.raise("onMonsterDeath",
                       {id_text(hit.target_id), integer(hit.attacker_id), ScriptValue::from_string(origin)});
    }
}

}  // namespace

const char* projectile_source_word(std::uint8_t source_kind) {
    switch (source_kind) {
        case kProjectileHitSourceRanged: return "ranged";
        case kProjectileHitSourceMagic: return "magic";
        default: return "projectile";
    }
}

// Nothing here clears the list, so the caller has to pass an empty one for each step or old
// capsules stay in it.
void collect_projectile_targets(const ProjectileHitServices& services, std::vector<ActorCapsule>& out) {
    services.monsters.append_capsules(out);
    if (services.npcs == nullptr) return;
    services.npcs->append_capsules_by_id(out, kProjectileTargetNpc);
}

void apply_player_hits_on_monsters(const ProjectileHitServices& services, const std::vector<MonsterProjectileHit>& hits,
                                   std::uint64_t now) {
    for (const MonsterProjectileHit& hit : hits) {
        if (!attacker_in_hit_dimension(services, hit)) continue;
        // NPC hits leave the loop here, because apply_monster_hit would look target_id up as a
        // monster id.
        if (hit.target_kind == kProjectileTargetNpc) {
            if (services.npc_hit) services.npc_hit(hit);
            continue;
        }
        apply_monster_hit(services, hit, now);
    }
}

std::vector<ProjectileDeath> apply_projectile_health(const LifeStateServices& life,
                                                     const std::vector<ProjectileHealthHit>& hits, bool only_changes,
                                                     std::uint64_t now) {
    std::vector<ProjectileDeath> deaths;
    for (const ProjectileHealthHit& hit : hits) {
        PlayerSession* session = life.sessions.find_by_player_id(hit.victim);
        // A hit without a dimension applies wherever the victim is; one with a dimension is
        // dropped if the victim has left it.
        if (session == nullptr || (hit.dimension && *hit.dimension != session->dimension)) continue;
        const float old = session->health;
        session->health = hit.health;
        // Health is kept in two places, and both have to be written together or later readers
        // would disagree.
        session->combat_figures.health = hit.health;
        const bool changed = old != hit.health || std::isnan(old) || std::isnan(hit.health);
        // only_changes holds back just the message; the new health is already stored by now.
        if (!only_changes || changed) {
            set_progression_value(life.sessions, hit.victim, Net::ProgressionValueKind::stat,
                                  static_cast<std::uint16_t>(kStatHealth), true, life.progression_counter, hit.health,
                                  now);
        }
        // set_progression_value was given the whole session store, so the pointer is looked up
        // afresh before it is used again.
        session = life.sessions.find_by_player_id(hit.victim);
        // Only the step from above 0 to 0 or below counts as a death. If two lethal hits strike a
        // player with 30 health, the first takes it from 30 to 0 and is listed; the second finds 0
        // and is skipped. A NaN old health is skipped too.
        if (session == nullptr || !hit.lethal || !(old > 0.0f) || hit.health > 0.0f) continue;
        // The revision is kept with the death, because kill_player needs it when the death is
        // completed later.
        deaths.push_back({hit.victim, hit.killer, set_dead_state(*session, hit.killer, now).revision});
    }
    return deaths;
}

void finish_projectile_deaths(const LifeStateServices& life, const std::vector<ProjectileDeath>& deaths,
                              const std::string& cause) {
    for (const ProjectileDeath& death : deaths) {
        // A victim whose session has ended between the two calls is passed over.
        if (PlayerSession* session = life.sessions.find_by_player_id(death.victim)) {
            kill_player(life, *session, death.revision, death.killer, cause);
        }
    }
}

}  // namespace QELMP::Server
