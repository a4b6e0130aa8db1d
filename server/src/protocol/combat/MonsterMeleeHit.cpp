// Monster hits (type 52): the client saw its player's swing connect with a monster; the server
// re-checks the swing, weapon, position and facing before the monster takes the damage.
#include <cmath>
#include <string>

#include "protocol/combat/MeleeCombat.h"
#include "protocol/combat/MeleeDamage.h"
#include "protocol/packets/records/MonsterRecords.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/monsters/MonsterTypeCatalogue.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kWindowMs = 1000;
// The count is compared before the current hit is added, so counts 0 to 23 let a hit through.
constexpr std::uint32_t kMaxCountBeforeHit = 23;  // 24 hits pass per window
constexpr std::uint64_t kSwingConfirmMs = 2501;   // a swing this old confirms nothing
constexpr std::uint8_t kHitKindMelee = 1;
constexpr std::uint8_t kDamageKindMelee = 1;

// Fields of the monster hit record.
struct MonsterHit {
    std::uint32_t attacker = 0;
    std::uint32_t sequence = 0;
    std::uint64_t monster = 0;
    std::uint32_t swing = 0;
    std::uint8_t hit_kind = 0;
    std::uint8_t weapon_kind = 0;
    std::uint16_t reserved = 0;

    explicit MonsterHit(const Net::MonsterHitPacket& p)
        : attacker(p.get(Net::MonsterHitPacket::attacker_id)),
          sequence(p.get(Net::MonsterHitPacket::sequence)),
          monster(p.get(Net::MonsterHitPacket::monster_id)),
          swing(p.get(Net::MonsterHitPacket::swing_sequence)),
          hit_kind(p.get(Net::MonsterHitPacket::hit_kind)),
          weapon_kind(p.get(Net::MonsterHitPacket::weapon_kind)),
          reserved(p.get(Net::MonsterHitPacket::reserved)) {}
};

// Three accounts of the swing have to agree: the sequence and weapon kind the client names, the
// stored swing slot and the stored equipment.
bool swing_confirmed(const PlayerSession& session, const MonsterHit& hit, std::uint64_t now) {
    const std::optional<SwingSlot> slot = swing_slot(session);
    const std::optional<HeldWeapon> weapon = held_weapon(session);
    if (session.life_state() != kLifeAlive || !slot || slot->sequence != hit.swing || !slot->swinging()) return false;
    // A start time of 0 counts as unset. With now at 5000, a swing started at 2500 still confirms
    // the hit, and one started at 2499 does not.
    if (slot->start_ms == 0 || slot->start_ms > now || now - slot->start_ms >= kSwingConfirmMs) return false;
    // Comparing with sub_kind as well voids the hit when the weapon was changed after the swing
    // began. Bows and every higher kind are turned away here too.
    if (!weapon || weapon->kind != slot->sub_kind || weapon->kind != hit.weapon_kind || weapon->kind >= kWeaponBow) {
        return false;
    }
    // Fists have nothing to draw, so the drawn flag matters only for real weapons.
    return hit.weapon_kind == kWeaponFists || weapon->out();
}

bool meets_requirements(const PlayerSession& session) {
    const std::optional<HeldWeapon> weapon = held_weapon(session);
    return !weapon || weapon->kind == kWeaponFists || player_meets_item_requirements(session, weapon->item_id);
}

// Step by step what the hit must pass before it counts into the window.
bool hit_acceptable(const MeleeServices& services, const PlayerSession& session, const MonsterHit& hit,
                    std::uint32_t previous_sequence, const std::optional<Net::MonsterStatePacket>& image,
                    const MonsterType* type, std::uint64_t now) {
    // previous_sequence must be the value from before the handler advanced the window; with the
    // advanced value every hit would look like a repeat and be refused.
    if (hit.sequence <= previous_sequence || session.monster_hit_window.window.count > kMaxCountBeforeHit) return false;
    if (hit.attacker != session.player_id || hit.monster == 0 || hit.hit_kind != kHitKindMelee || hit.reserved != 0) {
        return false;
    }
    // The handler dereferences both image and type once this function has returned true, so these
    // tests have to stay.
    if (!session.has_snapshot || !image || type == nullptr) return false;
    const std::optional<std::uint32_t> dimension = services.monsters.find_dimension(hit.monster);
    if (!dimension || *dimension != session.dimension) return false;
    if (MonsterImage::state(*image) == MonsterImage::kStateDead || !MonsterImage::present(*image)) return false;
    return swing_confirmed(session, hit, now) && meets_requirements(session);
}

bool monster_in_reach(const PlayerSession& session, const Net::MonsterStatePacket& image, const MonsterType& type,
                      std::uint64_t now) {
    // This relies on hit_acceptable having checked has_snapshot; here only the age is tested.
    if (session.snapshot_ms > now || now - session.snapshot_ms > kMaxMeleeSnapshotAgeMs) return false;
    const std::optional<HeldWeapon> weapon = held_weapon(session);
    // The monster's radius extends the weapon's reach: a hit_radius of 50 and a two-handed weapon
    // give 50 + 235 = 285.
    const double reach = type.hit_radius + melee_reach(weapon ? weapon->kind : kWeaponFists);
    return melee_geometry_holds(snapshot_pose(session), MonsterImage::x(image), MonsterImage::y(image),
                                MonsterImage::z(image), reach);
}

// The result must carry an image, which the handler checks before calling. The 64-bit monster id
// travels as decimal text, the 32-bit attacker id as an integer.
void report_monster_damage(const MeleeServices& services, std::uint64_t monster, std::uint32_t attacker,
                           const MonsterDamageResult& result) {
    const auto& raise = services.life.trigger_server_event;
    const ScriptValue id = ScriptValue::from_string(std::to_string(monster));
    const ScriptValue origin = ScriptValue::from_string("network");
    raise("onMonsterDamage", {id, ScriptValue::from_double(result.damage_applied),
                              ScriptValue::from_double(result.image->get(Net::MonsterStatePacket::health)),
                              ScriptValue::from_integer(attacker), ScriptValue::from_string("melee"), origin});
    if (result.killed) raise("onMonsterDeath", {id, ScriptValue::from_integer(attacker), origin});
}

}  // namespace

// The hit passes through the sequence and rate window, then the rule checks, then the reach test,
// and only then reaches the monster system. The packet carries no damage figure; the amount is
// worked out from the attacker's session.
void handle_monster_hit(const MeleeServices& services, PlayerSession& session, const Net::MonsterHitPacket& packet,
                        std::uint64_t now) {
    const MonsterHit hit(packet);
    SequencedWindow& window = session.monster_hit_window;
    // The window is brought up to date before hit_acceptable reads its count, so hits from a
    // finished period do not weigh on this one.
    window.window.restart_if_due(now, kWindowMs);
    const std::uint32_t previous = window.last_sequence;
    // A refused hit moves the sequence on as well.
    if (hit.sequence > previous) window.last_sequence = hit.sequence;

    const std::optional<Net::MonsterStatePacket> image = services.monsters.find_state_packet(hit.monster);
    const MonsterType* type = image ? MonsterTypeCatalogue::find(image->get(Net::MonsterStatePacket::type_id))
                                    : nullptr;
    // A refusal sends the monster's state to this client alone, so that its view can return to
    // what the server holds. For an unknown monster there is nothing to send.
    const auto refuse = [&] {
        if (image) send_monster_state(session.peer, *image);
    };
    if (!hit_acceptable(services, session, hit, previous, image, type, now)) return refuse();
    // Counted before the reach test, so hits out of reach use up the window as well, while those
    // hit_acceptable refuses do not.
    ++window.window.count;
    if (!monster_in_reach(session, *image, *type, now)) return refuse();

    const std::uint32_t attacker = session.player_id;
    const MonsterDamageResult result =
        services.monsters.damage(hit.monster, attacker, kDamageKindMelee, now, melee_damage_value(session));
    // A failed damage call ends quietly: no state goes back to the client and no event is raised.
    if (result.code != 0 || !result.image) return;
    // The new state goes out before the script events, so clients are sent the result of the hit
    // before a handler can act on it.
    broadcast_monster_state(services.monster_audience, services.monsters.find_dimension(hit.monster), *result.image,
                            Net::kChannelReliable);
    report_monster_damage(services, hit.monster, attacker, result);
}

}  // namespace QELMP::Server
