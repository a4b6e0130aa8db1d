// The owner's changes of its monsters: position, name, id visibility, health, damage, target,
// aggression and movement. Script f64 values are narrowed to f32 for the monster system.
#include <cmath>
#include <cstring>

#include "protocol/movement/MovementColliders.h"
#include "protocol/packets/records/MonsterRecords.h"
#include "providers/monsters/MonsterCallbacks.h"
#include "world/monsters/MonsterNames.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/monsters/MonsterTypeCatalogue.h"

namespace QELMP::Server {

namespace {

namespace F = MonsterImage;
namespace N = MonsterNameplate;

constexpr std::uint8_t kScriptDamage = 4;
constexpr double kMaxAttackDamage = 100000.0;

float f32(double value) { return static_cast<float>(value); }
ScriptValue id_text(std::uint64_t id) { return ScriptValue::from_string(std::to_string(id)); }
ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue text(const std::string& value) { return ScriptValue::from_string(value); }

// A missing image counts as target 0, the same value that stands for no target.
std::uint32_t target_of(const std::optional<Net::MonsterStatePacket>& image) {
    return image ? image->get(Net::MonsterStatePacket::target_id) : 0;
}

// The codes mirror what get_monster reads back: 1 is "scripted", 0 is "builtin". The match is
// exact, so "Scripted" is refused.
std::optional<std::uint8_t> navigation_mode_code(const std::string& name) {
    if (name == "builtin") return 0;
    if (name == "scripted") return 1;
    return std::nullopt;
}

}  // namespace

// Turns an empty result of the monster system into false with nothing sent, which lets the setters
// return this call directly. The dimension is looked up after the change, from the id inside the
// image.
bool MonsterCallbacks::broadcast(const std::optional<Net::MonsterStatePacket>& image) const {
    if (!image) return false;
    broadcast_monster_state(wiring_.audience, wiring_.monsters.find_dimension(F::id(*image)), *image,
                            Net::kChannelReliable);
    return true;
}

bool MonsterCallbacks::line_clear(std::uint64_t id, double x, double y, double z) const {
    const auto image = wiring_.monsters.find_state_packet(id);
    const MonsterType* type = image ? MonsterTypeCatalogue::find(image->get(Net::MonsterStatePacket::type_id))
                                    : nullptr;
    // The type is also null when there is no image, so this one test guards the dereferences
    // below. It comes before the collider test so that an unknown id or a NaN goal is refused even
    // when no colliders are wired.
    if (!type || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    if (!wiring_.colliders) return true;
    const std::vector<ActorCapsule> actors =
        wiring_.colliders->collect_dynamic_colliders(wiring_.audience.sessions, true, true, true, std::nullopt, id);
    // Sweeps the capsule from the monster's present position to the goal, so a blocker halfway
    // counts even when the goal itself is free. A monster without a known dimension is tested in
    // dimension 0.
    const CapsuleSweepQuery line{id,
                                 F::x(*image),
                                 F::y(*image),
                                 F::z(*image),
                                 f32(x),
                                 f32(y),
                                 f32(z),
                                 type->radius,
                                 type->half_height,
                                 kSweepWholeMove,
                                 wiring_.monsters.find_dimension(id).value_or(0)};
    return sweep_capsule_against_colliders(line, actors).status == CapsuleSweepStatus::clear;
}

// Finds the nameplate or creates it with the shown flag set and the id visible. Callers must first
// check that the monster exists, or an entry would remain for an id that has none. Creating takes
// a revision of its own: with the counter at 0 the new plate gets 1, and the change that follows
// sends 2.
Net::MonsterNameplatePacket& MonsterCallbacks::nameplate(std::uint64_t id) {
    auto [entry, created] = wiring_.nameplates.try_emplace(id);
    if (created) {
        Net::MonsterNameplatePacket& fresh = entry->second;
        fresh.set(Net::MonsterNameplatePacket::monster_id, id);
        fresh.set(Net::MonsterNameplatePacket::revision, next_nameplate_revision());
        fresh.set(Net::MonsterNameplatePacket::flags, N::kFlagShown);
        fresh.set(Net::MonsterNameplatePacket::reserved_id, 0xFFFFFFFFu);
    }
    return entry->second;
}

// One counter serves the nameplates of all monsters, so revisions rise across ids and not per
// monster. After 0xFFFFFFFF the increment wraps to 0 and is moved on to 1, so 0 is never handed
// out.
std::uint32_t MonsterCallbacks::next_nameplate_revision() {
    if (++nameplate_revision_ == 0) nameplate_revision_ = 1;
    return nameplate_revision_;
}

bool MonsterCallbacks::set_position(const std::string& resource, std::uint64_t id, double x, double y, double z,
                                    double yaw) {
    // A move is refused when another actor stands anywhere on the straight line, not just at the
    // destination.
    if (!owns(resource, id) || !line_clear(id, x, y, z)) return false;
    return broadcast(wiring_.monsters.set_position(id, wiring_.now(), f32(x), f32(y), f32(z), f32(yaw)));
}

bool MonsterCallbacks::set_name(const std::string& resource, std::uint64_t id, const std::string& name) {
    if (!owns(resource, id) || !wiring_.monsters.find_state_packet(id)) return false;
    // The name is checked before nameplate() is called, so a refused name creates no entry.
    const auto trimmed = monster_display_name(name);
    if (!trimmed) return false;
    Net::MonsterNameplatePacket& plate = nameplate(id);
    // Copied out before the field is overwritten, because the event reports the old name. An equal
    // name counts as success without a new revision, a broadcast or an event.
    const std::string previous = monster_nameplate_name(plate);
    if (previous == *trimmed) return true;
    plate.set(Net::MonsterNameplatePacket::flags, plate.get(Net::MonsterNameplatePacket::flags) | N::kFlagShown);
    plate.set(Net::MonsterNameplatePacket::revision, next_nameplate_revision());
    const auto name_field = plate.span(Net::MonsterNameplatePacket::name);
    // The whole field is cleared first; otherwise "Rat" written over "Gatekeeper" would read
    // "Ratekeeper". The copy relies on monster_display_name to return no more bytes than the field
    // holds.
    std::memset(name_field.data(), 0, name_field.size());
    std::memcpy(name_field.data(), trimmed->data(), trimmed->size());
    broadcast_monster_nameplate(wiring_.audience.sessions, plate);
    wiring_.raise("onMonsterNameChange", {id_text(id), text(previous), text(*trimmed), text(resource)});
    return true;
}

bool MonsterCallbacks::set_id_visible(const std::string& resource, std::uint64_t id, bool visible) {
    if (!owns(resource, id) || !wiring_.monsters.find_state_packet(id)) return false;
    Net::MonsterNameplatePacket& plate = nameplate(id);
    const std::uint16_t flags = plate.get(Net::MonsterNameplatePacket::flags);
    // The stored flag means hidden, so visible is its inverse. Asking for the present setting
    // returns true and sends nothing.
    const bool current = (flags & N::kFlagIdHidden) == 0;
    if (current == visible) return true;
    // Both bits are cleared and then rebuilt, while other flags survive. Hiding the id gives shown
    // plus hidden, showing it gives shown alone, so either change also turns the nameplate on.
    const auto kept = static_cast<std::uint16_t>(flags & ~(N::kFlagShown | N::kFlagIdHidden));
    plate.set(Net::MonsterNameplatePacket::flags,
              static_cast<std::uint16_t>(kept | N::kFlagShown | (visible ? 0 : N::kFlagIdHidden)));
    plate.set(Net::MonsterNameplatePacket::revision, next_nameplate_revision());
    broadcast_monster_nameplate(wiring_.audience.sessions, plate);
    wiring_.raise("onMonsterIdVisibilityChange",
                  {id_text(id), ScriptValue::from_bool(current), ScriptValue::from_bool(visible), text(resource)});
    return true;
}

bool MonsterCallbacks::set_health(const std::string& resource, std::uint64_t id, double health) {
    if (!owns(resource, id)) return false;
    // Read before the change, since afterwards only the new health would be left to compare.
    const auto before = wiring_.monsters.find_state_packet(id);
    const auto after = wiring_.monsters.set_health(id, 0, wiring_.now(), f32(health));
    if (!broadcast(after)) return false;
    // Only the crossing from above zero counts as a death: 40 to 0 raises the event, 0 to 0 does
    // not. The successful broadcast above guarantees that the new image is present. The event
    // names 0 as attacker because none is given here.
    if (before && before->get(Net::MonsterStatePacket::health) > 0.0f &&
        after->get(Net::MonsterStatePacket::health) <= 0.0f) {
        wiring_.raise("onMonsterDeath", {id_text(id), integer(0), text(resource)});
    }
    return true;
}

bool MonsterCallbacks::set_max_health(const std::string& resource, std::uint64_t id, double value) {
    if (!owns(resource, id)) return false;
    // The value is only narrowed here; whether it is acceptable is up to the monster system, whose
    // empty result becomes false.
    return broadcast(wiring_.monsters.set_max_health(id, 0, wiring_.now(), f32(value)));
}

bool MonsterCallbacks::set_attack_damage(const std::string& resource, std::uint64_t id, double value) {
    // The limits apply to the double before it is narrowed, and both ends are allowed: 0 and
    // 100000 pass, 100000.5 does not. The finite test is needed for NaN, which would slip through
    // both comparisons.
    if (!owns(resource, id) || !std::isfinite(value) || value < 0.0 || value > kMaxAttackDamage) return false;
    // The system answers with a bool and no image, so there is nothing to broadcast; get_monster
    // reads the new figure back.
    return wiring_.monsters.set_attack_damage(id, f32(value));
}

bool MonsterCallbacks::damage(const std::string& resource, std::uint64_t id, double amount, std::uint32_t attacker) {
    if (!owns(resource, id)) return false;
    const MonsterDamageResult hit = wiring_.monsters.damage(id, attacker, kScriptDamage, wiring_.now(), f32(amount));
    // The code is tested first, so a refused hit is never broadcast. Past this line the image is
    // known to be present, which the event below depends on.
    if (hit.code != 0 || !broadcast(hit.image)) return false;
    // Reports the damage that the system applied, which need not equal the amount asked for. On a
    // kill this event comes before the death event, and both name the same attacker.
    wiring_.raise("onMonsterDamage", {id_text(id), ScriptValue::from_double(hit.damage_applied),
                                      ScriptValue::from_double(hit.image->get(Net::MonsterStatePacket::health)),
                                      integer(attacker), text("script"), text(resource)});
    if (hit.killed) wiring_.raise("onMonsterDeath", {id_text(id), integer(attacker), text(resource)});
    return true;
}

bool MonsterCallbacks::set_target(const std::string& resource, std::uint64_t id, std::uint32_t player) {
    if (!owns(resource, id)) return false;
    // Player 0 clears the target and needs no dimension check. Any other target must be in the
    // monster's dimension: a monster in 0 cannot target a player in 3. Without a dimension getter,
    // or with a player it does not know, the target is refused.
    if (player != 0) {
        const auto monster = wiring_.monsters.find_dimension(id);
        const auto target = wiring_.entity_dimension ? wiring_.entity_dimension(Dimensions::Kind::player, player)
                                                     : std::nullopt;
        if (!monster || !target || *monster != *target) return false;
    }
    // Has to be read before set_target replaces it. The old and new targets are not compared, so
    // setting the same player again raises the event once more.
    const std::uint32_t previous = target_of(wiring_.monsters.find_state_packet(id));
    if (!broadcast(wiring_.monsters.set_target(id, player, wiring_.now()))) return false;
    wiring_.raise("onMonsterTargetChange", {id_text(id), integer(previous), integer(player), text(resource)});
    return true;
}

bool MonsterCallbacks::set_aggressive(const std::string& resource, std::uint64_t id, bool aggressive) {
    if (!owns(resource, id)) return false;
    // No event goes with this change; the viewers learn it from the flags in the image.
    return broadcast(wiring_.monsters.set_aggressive(id, aggressive, wiring_.now()));
}

bool MonsterCallbacks::walk_to(const std::string& resource, std::uint64_t id, double x, double y, double z) {
    if (!owns(resource, id) || !line_clear(id, x, y, z)) return false;
    // The walk order takes the place of a pursuit, so the old target is remembered here and
    // reported as changed to 0 once the order is accepted. A monster that had no target raises
    // nothing.
    const std::uint32_t previous = target_of(wiring_.monsters.find_state_packet(id));
    if (!broadcast(wiring_.monsters.walk_to(id, wiring_.now(), f32(x), f32(y), f32(z)))) return false;
    if (previous != 0) {
        wiring_.raise("onMonsterTargetChange", {id_text(id), integer(previous), integer(0), text(resource)});
    }
    return true;
}

bool MonsterCallbacks::set_navigation_mode(const std::string& resource, std::uint64_t id, const std::string& mode) {
    const auto code = navigation_mode_code(mode);
    // An unknown mode name must be refused here, before the code is dereferenced in the call
    // below.
    if (!owns(resource, id) || !code) return false;
    return broadcast(wiring_.monsters.set_navigation_mode(id, *code, wiring_.now()));
}

bool MonsterCallbacks::set_navigation_collision_mode(const std::string& resource, std::uint64_t id,
                                                     const std::string& mode) {
    const auto code = monster_collision_mode_code(mode);
    // The order of the conditions matters: the code is dereferenced only after it is known to be
    // set. Unlike the navigation mode, this change is not broadcast.
    return owns(resource, id) && code && wiring_.monsters.set_navigation_collision_mode(id, *code);
}

bool MonsterCallbacks::set_move_goal(const std::string& resource, std::uint64_t id, double x, double y, double z,
                                     double speed_scale, double arrival_radius) {
    if (!owns(resource, id)) return false;
    // The straight line is not tested here, unlike in walk_to, so an actor in the way does not
    // refuse the goal at this point. A script can ask test_move beforehand.
    return broadcast(wiring_.monsters.set_move_goal(id, wiring_.now(), f32(x), f32(y), f32(z), f32(speed_scale),
                                                    f32(arrival_radius)));
}

bool MonsterCallbacks::stop_movement(const std::string& resource, std::uint64_t id) {
    if (!owns(resource, id)) return false;
    return broadcast(wiring_.monsters.stop_movement(id, wiring_.now()));
}

std::optional<ScriptMovementTest> MonsterCallbacks::test_move(const std::string& resource, std::uint64_t id, double x,
                                                              double y, double z) {
    // Nullopt means only that the resource does not own the monster; every other outcome, blocked
    // or invalid, comes back as a filled result.
    if (!owns(resource, id)) return std::nullopt;
    std::vector<ActorCapsule> actors;
    if (wiring_.colliders) {
        // Other monsters are the monster system's own test.
        actors = wiring_.colliders->collect_dynamic_colliders(wiring_.audience.sessions, true, true, false,
                                                              std::nullopt, std::nullopt);
    }
    const MonsterMoveTest test = wiring_.monsters.test_move(id, actors, f32(x), f32(y), f32(z));
    // Codes above dynamic_collision are folded into invalid_goal, so scripts see a limited set of
    // names. The blocker type below is still worked out from the unfolded code, together with the
    // collider kind.
    const MonsterMoveCode code = test.code > MonsterMoveCode::dynamic_collision ? MonsterMoveCode::invalid_goal
                                                                                : test.code;
    return ScriptMovementTest{code == MonsterMoveCode::clear, monster_move_code_name(code),
                              monster_blocker_type_name(static_cast<std::uint8_t>(test.code), test.collider_kind),
                              test.collider_id};
}

}  // namespace QELMP::Server
