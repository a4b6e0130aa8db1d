// The scripts' NPC steering: heading, weapon mode, scripted animation, health and mana values,
// invulnerability, spell, ammunition, combat settings and movement, target and attacks. Each
// builds one control request over the record's defaults and hands it to the host, which lets
// only the owner resource change the NPC; plus the sight query. Every refusal answers false.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/data/AnimationAliasTable.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/npcs/NpcScriptHost.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/LuaFamily.h"
#include "scripting/world/WorldLuaConventions.h"
#include "world/magic/SpellCatalogue.h"
#include "world/npcs/NpcControlRequest.h"

namespace QELMP::Server {

// NpcLuaApi.cpp repeats this declaration and calls the function from install_npc_api, so the two
// signatures have to change together.
void install_npc_combat_api(LuaFamilyRuntime& runtime);

namespace {

using WorldLua::fail;
using WorldLua::npc_id;

// Bounds a script's heading before it is narrowed to float. set_rotation does not reduce the angle
// to one turn, so 720 is passed on as 720.
constexpr double kMaxYaw = 1000000000.0;
constexpr double kMaxStatValue = 100000.0;
constexpr double kMaxBlendSeconds = 2.0;
constexpr double kDefaultBlendSeconds = 0.15;
constexpr std::size_t kMaxAnimationName = 64;
// Largest signed 32-bit value. NPC ids start right above it at 2147483648, so an NPC id given
// where a player is expected is refused.
constexpr std::int64_t kMaxPlayerId = 2147483647;
constexpr double kMaxAmmo = 65535.0;
// Below this horizontal distance a direction has no meaning, and set_look_at keeps the present
// heading.
constexpr double kMinLookDistance = 0.000001;
constexpr double kDefaultSightRange = 15.0;
constexpr double kDefaultSightAngle = 120.0;
constexpr double kMaxSightRange = 1000.0;
// Two flag bits that must both be set, which is why npc_castable compares the masked value with
// the whole mask instead of testing it for non-zero.
constexpr std::uint8_t kNpcCastable = 3;  // implemented and a projectile

using enum NpcControlRequest::Kind;

using Runtime = LuaFamily<NpcScriptHost>;
using NpcRows = std::vector<LuaFamilyFunction<NpcScriptHost>>;

// Sets the kind and leaves the other fields at their defaults. Callers fill in what their kind
// needs, and must do so from the stored record where a default would overwrite a kept value.
NpcControlRequest request_of(std::uint32_t kind) {
    NpcControlRequest request;
    request.kind = kind;
    return request;
}

// Last step of each change. The resource name comes from the manifest and not from the script's
// arguments, so a script cannot name another owner.
int send(Runtime& runtime, LuaCall& call, std::uint32_t npc, const NpcControlRequest& request) {
    return call.results(runtime.host.control_npc(runtime.manifest.name, npc, request));
}

// Finite, 0 (or -0) up to `maximum`.
bool in_range(double value, double minimum, double maximum) {
    // Both ends are included and the minimum varies by caller: set_value passes 1 for maximum
    // health, and the chase speed starts at 0.1.
    return std::isfinite(value) && value >= minimum && value <= maximum;
}
// The finite test is needed because the floor of infinity equals infinity and would pass the
// comparison.
bool whole(double value) { return std::isfinite(value) && std::floor(value) == value; }

// Strict form used by the combat target and the attack order: 3 is accepted and 2.6 refused. The
// range check comes before the cast, which would be undefined for a value outside the 32-bit
// range.
std::optional<std::uint32_t> player_id(double value) {
    if (!whole(value) || value < 1 || value > static_cast<double>(kMaxPlayerId)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Lenient form for setNpcLookAt and isNpcSeeingPlayer, where call.rounded settles the number
// first; the accepted id range is the same as in player_id.
std::optional<std::uint32_t> rounded_player(const LuaCall& call, int position) {
    const auto value = call.rounded(position);
    if (!value || *value < 1 || *value > kMaxPlayerId) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Exact, case-sensitive match on the row's key. The pointer refers to the catalogue's own row, and
// null means an unknown code.
const Magic::SpellCatalogueRow* find_spell(std::string_view code) {
    for (const Magic::SpellCatalogueRow& row : Magic::spell_catalogue()) {
        if (row.key == code) return &row;
    }
    return nullptr;
}

bool npc_castable(const Magic::SpellCatalogueRow& row) {
    // The row must sit at its own id minus one, so id 7 at index 6. Only the id is put into the
    // request, and npc_castable_id later uses it as an index, so a row out of place would be read
    // back as a different spell.
    if (row.id < 1 || row.id > Magic::kSpellCount || Magic::spell_catalogue()[row.id - 1].id != row.id) return false;
    return (row.flags & kNpcCastable) == kNpcCastable;
}

bool npc_castable_id(std::uint16_t spell) {
    // The bounds come first because the index is the id minus one; an id of 0 would otherwise wrap
    // to a huge index.
    return spell >= 1 && spell <= Magic::kSpellCount && npc_castable(Magic::spell_catalogue()[spell - 1]);
}

// The position in the list is the stored mode, from "none" as 0 to "magic" as 5. set_weapon_mode
// tests for 5 by number, so a change of order here must be carried over there.
std::optional<std::int32_t> weapon_mode(const std::string& name) {
    static constexpr std::string_view kNames[] = {"none", "fist", "melee", "bow", "crossbow", "magic"};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == name) return static_cast<std::int32_t>(i);
    }
    return std::nullopt;
}

// 1..64 of letters, digits, '-', '.', '_', found lower-cased in the catalogue.
const AnimationAlias* find_animation(std::string name) {
    // The name is a by-value copy, so the loop may lower-case it in place. Characters are checked
    // before the lookup, and one outside the set refuses the whole name.
    if (name.empty() || name.size() > kMaxAnimationName) return nullptr;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return nullptr;
        c = static_cast<char>(std::tolower(u));
    }
    return find_animation_alias(name);
}

int set_rotation(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const double yaw = call.number(2);
    if (!std::isfinite(yaw) || std::fabs(yaw) > kMaxYaw) return fail(call);
    NpcControlRequest request = request_of(kRotation);
    request.yaw = static_cast<float>(yaw);
    return send(runtime, call, npc, request);
}

int set_look_at(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const auto player = rounded_player(call, 2);
    if (!player) return fail(call);
    // The NPC's position comes from this family's host and the player's from the player host. If
    // either is missing nothing is sent.
    const auto record = runtime.host.get_npc(npc);
    const auto position = record ? runtime.host_of<PlayerScriptHost>().get_player_position(*player) : std::nullopt;
    if (!position) return fail(call);
    // The vector runs from the NPC to the player and leaves height out. The angle is 0 along +x
    // and 90 along +y: a player 100 units further along y gives dx 0, dy 100 and a yaw of 90. It
    // is worked out once per call, so the NPC does not keep following the player.
    const double dx = position->x - record->x;
    const double dy = position->y - record->y;
    NpcControlRequest request = request_of(kRotation);
    // atan2 of two zeros yields 0, which would turn an NPC standing on the player's spot; keeping
    // the stored yaw avoids that.
    const double yaw = std::hypot(dx, dy) < kMinLookDistance ? record->yaw
                                                             : std::atan2(dy, dx) * 180.0 / std::numbers::pi;
    request.yaw = static_cast<float>(yaw);
    return send(runtime, call, npc, request);
}

int set_weapon_mode(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const auto mode = weapon_mode(call.text(2));
    if (!mode) return fail(call);
    // Magic needs a castable spell already on the record, so a script has to call setNpcSpell
    // before setNpcWeaponMode with "magic". The other modes need no record and skip the host
    // query.
    if (*mode == 5) {
        const auto record = runtime.host.get_npc(npc);
        if (!record || !npc_castable_id(record->spell)) return fail(call);
    }
    NpcControlRequest request = request_of(kWeaponMode);
    request.weaponMode = *mode;
    return send(runtime, call, npc, request);
}

int start_animation(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    // A third argument that is not a boolean counts as no loop and does not refuse the call.
    const bool loop = call.type(3) == LUA_TBOOLEAN && call.truth(3);
    const double blend = call.optional_number(4).value_or(kDefaultBlendSeconds);
    const AnimationAlias* animation = find_animation(call.text(2));
    if (animation == nullptr || !in_range(blend, 0.0, kMaxBlendSeconds)) return fail(call);
    NpcControlRequest request = request_of(kStartAnimation);
    request.animation = static_cast<std::int16_t>(animation->catalog_index);
    request.loop = loop ? 1 : 0;
    // Scripts give seconds and the request carries milliseconds: the default 0.15 becomes 150. The
    // limit of 2 seconds gives 2000 at most, well inside 16 bits.
    request.blendMs = static_cast<std::uint16_t>(std::round(blend * 1000.0));
    return send(runtime, call, npc, request);
}

// One body for the five value setters; the binding carries the kind.
int set_value(Runtime& runtime, LuaCall& call, std::uint32_t npc, std::uint32_t kind) {
    const double value = call.number(2);
    // Maximum health starts at 1 while the other values may be 0. Fractions are allowed, as there
    // is no whole-number test here.
    if (!in_range(value, kind == kMaxHealth ? 1.0 : 0.0, kMaxStatValue)) return fail(call);
    NpcControlRequest request = request_of(kind);
    request.value = static_cast<float>(value);
    return send(runtime, call, npc, request);
}

int set_combat_target(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    NpcControlRequest request = request_of(kCombatTarget);
    // Only the boolean false clears the target, and the request then goes out with its default
    // target. The value true, a string or nil falls into the branch below and is refused because
    // it is not a number.
    const bool clear = call.type(2) == LUA_TBOOLEAN && !call.truth(2);
    if (!clear) {
        const auto player = call.type(2) == LUA_TNUMBER ? player_id(call.number(2)) : std::nullopt;
        if (!player) return fail(call);
        request.target = *player;
    }
    return send(runtime, call, npc, request);
}

// Orders an attack on one player. Unlike set_combat_target it has no clearing form, so an id
// outside the player range refuses the call.
int attack(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const auto player = player_id(call.number(2));
    if (!player) return fail(call);
    NpcControlRequest request = request_of(kAttackOrder);
    request.target = *player;
    return send(runtime, call, npc, request);
}

int set_spell(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const double circle = call.optional_number(3).value_or(1.0);
    const std::string code = call.text(2);
    // The row may be null here without harm, since "none" does not use it; other codes test it
    // before reading it.
    const Magic::SpellCatalogueRow* row = find_spell(code);
    // The circle is checked even for "none", so setNpcSpell with "none" and circle 4 is refused.
    if (!whole(circle) || circle < 1 || circle > 3) return fail(call);
    NpcControlRequest request = request_of(kSpell);
    if (code != "none") {
        // A circle from 1 to 3 can still be too high for the spell: with a max_level of 1, circle
        // 2 is refused.
        if (row == nullptr || !npc_castable(*row) || circle > row->max_level) return fail(call);
        request.spell = row->id;
    }
    request.spellLevel = static_cast<std::uint8_t>(circle);
    return send(runtime, call, npc, request);
}

int set_ammo(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const std::string kind = call.text(2);
    const double count = call.number(3);
    if (kind != "arrows" && kind != "bolts") return fail(call);
    if (!in_range(count, 0.0, kMaxAmmo) || !whole(count)) return fail(call);
    // Both kinds of ammunition travel in the same value field and the request kind tells them
    // apart. Counts up to 65535 are exact in a float.
    NpcControlRequest request = request_of(kind == "arrows" ? kArrows : kBolts);
    request.value = static_cast<float>(count);
    return send(runtime, call, npc, request);
}

// Callers must check for LUA_TSTRING first. lua_tolstring gives null for most other types and
// converts a number in place, which can confuse a table traversal when that number is a key.
// Passing the length keeps zero bytes inside the text.
std::string key_text(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

// One entry of a combat settings table; false refuses the whole table.
bool read_combat_setting(lua_State* L, int key_index, int value_index, NpcControlRequest& request) {
    // A key that is not a string, such as the 1 of a list entry, refuses the table.
    if (lua_type(L, key_index) != LUA_TSTRING) return false;
    const std::string key = key_text(L, key_index);
    if (key == "consumeAmmo" || key == "consumeMana") {
        if (lua_type(L, value_index) != LUA_TBOOLEAN) return false;
        (key == "consumeAmmo" ? request.consumeAmmo : request.consumeMana) = lua_toboolean(L, value_index) ? 1 : 0;
        return true;
    }
    if (lua_type(L, value_index) != LUA_TNUMBER) return false;
    const double value = lua_tonumber(L, value_index);
    // A shared outer limit for all numeric keys, applied before any cast to an integer. The
    // narrower range of each setting is checked in combat_settings_valid after the whole table has
    // been read.
    if (!in_range(value, 0.0, kMaxStatValue)) return false;
    // The comma makes the result true whatever was assigned; returning the assignment itself would
    // refuse a value of 0.
    if (key == "dexterity") return request.dexterity = static_cast<float>(value), true;
    if (key == "range") return request.range = static_cast<float>(value), true;
    // From here on the keys are integers. Dexterity and range have already returned, so they alone
    // may carry fractions.
    if (!whole(value)) return false;
    if (key == "aimTimeMs") return request.aimTimeMs = static_cast<std::uint32_t>(value), true;
    if (key == "cooldownMs") return request.cooldownMs = static_cast<std::uint32_t>(value), true;
    // What remains are the two tiers, 0 to 2. A misspelt key also gets this far and is refused
    // below.
    if (value > 2) return false;
    if (key == "skillTier") return request.skillTier = static_cast<std::uint8_t>(value), true;
    if (key != "meleeSkillTier") return false;
    request.meleeSkillTier = static_cast<std::uint8_t>(value);
    // combat_config_request does not load the melee tier from the record, so this flag marks that
    // the script gave one; without it the request says nothing about that tier.
    request.hasMeleeSkillTier = 1;
    return true;
}

// Runs on the merged request, so values kept from the record are tested with the new ones. A range
// of 0.5 passes the reader but fails here, as does an aim time of 100. The melee tier is absent
// because the reader already limits it to 2.
bool combat_settings_valid(const NpcControlRequest& r) {
    return r.range >= 1 && r.range <= 40 && r.dexterity >= 0 && r.dexterity <= kMaxStatValue && r.aimTimeMs >= 150 &&
           r.aimTimeMs <= 30000 && r.cooldownMs >= 360 && r.cooldownMs <= 60000 && r.skillTier <= 2;
}

// Walks a settings table; false when `read` refuses an entry.
template <class Read>
bool walk_settings(const LuaTable& table, Read&& read) {
    // Stays true for an empty table, which then yields a request made of the stored values.
    bool ok = true;
    table.for_each([&](lua_State* L, int key, int value) {
        // ok holds the answer for the latest entry alone, so the result relies on the walk ending
        // at the first false that is returned to it.
        ok = read(L, key, value);
        return ok;
    });
    return ok;
}

// Starts from the stored record, so a key left out of the table keeps its present value instead of
// falling back to a request default.
std::optional<NpcControlRequest> combat_config_request(const LuaTable& settings, const ScriptNpc& record) {
    NpcControlRequest request = request_of(kCombatSettings);
    // The settings table has no keys for spell, mana or ammunition. They are carried over so that
    // the request holds the NPC's own values.
    request.spell = record.spell;
    request.spellLevel = record.spellLevel;
    request.mana = record.mana;
    request.maxMana = record.maxMana;
    request.arrows = record.arrows;
    request.bolts = record.bolts;
    request.range = record.range;
    // Takes the base value and not record.dexterity. getNpcCombatConfig reports the same base
    // value, so a table that is read and written back leaves it unchanged.
    request.dexterity = static_cast<float>(record.baseDexterity);
    request.aimTimeMs = record.aimTimeMs;
    request.cooldownMs = record.cooldownMs;
    request.skillTier = record.skillTier;
    request.consumeAmmo = record.consumeAmmo;
    request.consumeMana = record.consumeMana;
    const bool read = walk_settings(settings, [&request](lua_State* L, int key, int value) {
        return read_combat_setting(L, key, value, request);
    });
    if (!read || !combat_settings_valid(request)) return std::nullopt;
    return request;
}

// Remembers which keys appeared. Lua walks a table in no fixed order, so how mode and speed affect
// each other can be decided only after the walk.
struct MovementGiven {
    bool mode = false;
    bool speed = false;
};

bool read_movement_setting(lua_State* L, int key_index, int value_index, NpcControlRequest& request,
                           MovementGiven& given) {
    if (lua_type(L, key_index) != LUA_TSTRING) return false;
    const std::string key = key_text(L, key_index);
    const int type = lua_type(L, value_index);
    if (key == "chase") {
        if (type != LUA_TBOOLEAN) return false;
        request.chaseTarget = lua_toboolean(L, value_index) ? 1 : 0;
        return true;
    }
    if (key == "mode") {
        if (type != LUA_TSTRING) return false;
        const std::string mode = key_text(L, value_index);
        if (mode != "run" && mode != "walk") return false;
        // 1 stands for run and 0 for walk; combat_movement_request and the reading side in
        // NpcLuaApi.cpp rely on the same numbers.
        request.chaseGait = mode == "run" ? 1 : 0;
        // The assignment is also the return value, so this records the key and accepts the entry
        // at once.
        return given.mode = true;
    }
    if (key != "speed" || type != LUA_TNUMBER) return false;
    const double speed = lua_tonumber(L, value_index);
    // Covers both gaits together; whether the speed fits the chosen gait is tested after the walk.
    if (!in_range(speed, 0.1, 8.0)) return false;
    request.chaseSpeed = static_cast<float>(speed);
    return given.speed = true;
}

std::optional<NpcControlRequest> combat_movement_request(const LuaTable& settings, const ScriptNpc& record) {
    NpcControlRequest request = request_of(kCombatMovement);
    request.chaseTarget = record.chaseTarget;
    request.chaseGait = record.chaseGait;
    request.chaseSpeed = record.chaseSpeed;
    MovementGiven given;
    const bool read = walk_settings(settings, [&](lua_State* L, int key, int value) {
        return read_movement_setting(L, key, value, request, given);
    });
    if (!read) return std::nullopt;
    // A mode given alone brings its own speed, because the stored one may not suit the new gait: a
    // stored walking speed of 1.8 is below the running minimum of 2.6. A speed given by the script
    // is kept and has to fit by itself.
    if (given.mode && !given.speed) request.chaseSpeed = request.chaseGait == 1 ? 4.5f : 1.8f;
    const float speed = request.chaseSpeed;
    // The limits are float literals because the speed was narrowed to float; a script's 2.6 then
    // compares equal to 2.6f. Between the two ranges lies a gap, so 2.55 suits neither gait, and a
    // stored gait other than 0 or 1 refuses the request.
    const bool fits = request.chaseGait == 0   ? speed >= 0.1f && speed <= 2.5f
                      : request.chaseGait == 1 ? speed >= 2.6f && speed <= 8.0f
                                               : false;
    return fits ? std::optional(request) : std::nullopt;
}

// The settings table (argument 2) read over the NPC's stored record into a request.
using SettingsRequest = std::optional<NpcControlRequest> (*)(const LuaTable&, const ScriptNpc&);
int send_settings(Runtime& runtime, LuaCall& call, std::uint32_t npc, SettingsRequest build) {
    // Each step runs only if the one before it gave a value: without a table the host is not
    // asked, and without a record build is not called.
    const std::optional<LuaTable> settings = call.table(2);
    const std::optional<ScriptNpc> record = settings ? runtime.host.get_npc(npc) : std::nullopt;
    const auto request = record ? build(*settings, *record) : std::nullopt;
    return request ? send(runtime, call, npc, *request) : fail(call);
}

int set_combat_config(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    return send_settings(runtime, call, npc, combat_config_request);
}

int set_combat_movement(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    return send_settings(runtime, call, npc, combat_movement_request);
}

int is_seeing_player(Runtime& runtime, LuaCall& call, std::uint32_t npc) {
    const auto player = rounded_player(call, 2);
    const double range = call.optional_number(3).value_or(kDefaultSightRange);
    const double angle = call.optional_number(4).value_or(kDefaultSightAngle);
    // The conditions are written as negated ranges so that NaN, for which each comparison is
    // false, is refused too. Zero is excluded for both range and angle, and a full 360 is allowed.
    if (!player || !(range > 0 && range <= kMaxSightRange) || !(angle > 0 && angle <= 360)) return fail(call);
    // A query, so it goes past send and carries no resource name; a script may ask it about an NPC
    // it does not own.
    return call.results(runtime.host.is_npc_seeing_player(npc, *player, range, angle));
}

// A bad NPC id answers false before anything is read or asked.
template <class Steer>
void add_steering(NpcRows& rows, const char* name, Steer steer) {
    // steer is captured by value, since the bound function outlives this call. The functions given
    // here can count on a valid id and need not check argument 1 again.
    rows.push_back({name, [steer](Runtime& family, LuaCall& call) {
                        const auto npc = npc_id(call, 1);
                        return npc ? steer(family, call, *npc) : fail(call);
                    }});
}

// The one value setter, bound under a name with its kind.
void add_value_setter(NpcRows& rows, const char* name, std::uint32_t kind) {
    // The small lambda fixes the kind, so five script names share set_value without five copies of
    // it.
    add_steering(rows, name,
                 [kind](Runtime& r, LuaCall& call, std::uint32_t npc) { return set_value(r, call, npc, kind); });
}

}  // namespace

// Collects the rows first and binds them in one call at the end; a row added after that call would
// not reach the scripts.
void install_npc_combat_api(LuaFamilyRuntime& runtime) {
    NpcRows rows;
    add_steering(rows, "setNpcSpell", set_spell);
    add_steering(rows, "setNpcAmmo", set_ammo);
    add_steering(rows, "setNpcCombatConfig", set_combat_config);
    add_steering(rows, "setNpcCombatMovement", set_combat_movement);
    add_steering(rows, "npcAttack", attack);
    add_value_setter(rows, "setNpcHealth", kHealth);
    add_value_setter(rows, "setNpcMaxHealth", kMaxHealth);
    add_value_setter(rows, "setNpcAttackDamage", kAttackDamage);
    add_value_setter(rows, "setNpcMana", kMana);
    add_value_setter(rows, "setNpcMaxMana", kMaxMana);
    add_steering(rows, "setNpcInvulnerable", [](Runtime& r, LuaCall& call, std::uint32_t npc) {
        NpcControlRequest request = request_of(kInvulnerable);
        // Argument 2 is judged by truth alone, without the type check that start_animation makes
        // for its loop flag.
        request.invulnerable = call.truth(2) ? 1 : 0;
        return send(r, call, npc, request);
    });
    add_steering(rows, "setNpcCombatTarget", set_combat_target);
    add_steering(rows, "setNpcLookAt", set_look_at);
    add_steering(rows, "isNpcSeeingPlayer", is_seeing_player);
    add_steering(rows, "setNpcWeaponMode", set_weapon_mode);
    add_steering(rows, "setNpcRotation", set_rotation);
    add_steering(rows, "startNpcAnim", start_animation);
    add_steering(rows, "stopNpcAnim", [](Runtime& r, LuaCall& call, std::uint32_t npc) {
        // Needs nothing but the kind; the rest of the request stays at its defaults.
        return send(r, call, npc, request_of(kStopAnimation));
    });
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
