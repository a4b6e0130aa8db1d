/*
 * Keeps a player's progression snapshot (stats, talent flags, guild) and works out the values that
 * take effect once equipment bonuses are added and clamped. The stored stats stay free of bonuses;
 * effective_cache compares its inputs on each read, recomputes when one differs, and feeds the
 * stat, health and defence readers. A server-side change enters through set_progression_value,
 * which updates the snapshot, refreshes health and combat figures for a stat, and sends the result
 * to the player and the viewers. Client requests are answered with snapshots, and the values they
 * carry are not applied.
 */
#include "protocol/players/Progression.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/foundation/Log.h"
#include "core/foundation/WireId.h"
#include "protocol/data/ProgressionTables.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/items/Trinkets.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/ViewerSend.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/Appearance.h"

namespace QELMP::Server {

namespace {

// The seven defences in the order of effective_stats, by stat number.
constexpr std::array<std::size_t, 7> kDefenceStats = {6, 5, 7, 8, 11, 10, 9};
// Replaces a maximum that is absent or not finite, and also an absent or non-finite health in
// clamp_health_and_mana.
constexpr float kDefaultMaximum = 100.0f;
constexpr float kHighestMaximum = 100000.0f;
constexpr std::uint64_t kRejectLogWindowMs = 1000;

// Talent flag rows of the level-0 weapon talents; levels 1 and 2 follow them.
constexpr std::size_t kFistTalent = 19;       // f0
// Each weapon family owns three consecutive flags, one per level: 13 to 15 here, 16 to 18 for the
// next family and 19 to 21 for fists.
constexpr std::size_t kOneHandedTalent = 13;  // 1h0
constexpr std::size_t kTwoHandedTalent = 16;  // 2h0

// Limits of a client's kind-0 request value.
constexpr float kLowestRequestValue = -1000000.0f;
constexpr float kHighestRequestValue = 1000000000.0f;

std::uint64_t presence(const Net::ProgressionSnapshotPacket& snapshot) {
    return snapshot.get(Net::ProgressionSnapshotPacket::stat_present);
}

// A stored value when present and finite, else `fallback`.
float present_or(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat, float fallback) {
    // Presence is tested first because the value bytes of an absent stat carry no meaning; the
    // same test rejects a stat number that is out of range.
    if (!stat_present(snapshot, stat)) return fallback;
    const float value = stat_at(snapshot, stat);
    return std::isfinite(value) ? value : fallback;
}

// A clamp in which a value that is not a number takes the lower limit.
float clamp_finite(float value, float low, float high) {
    // NaN is caught first because std::clamp cannot order it. Infinities need no special case:
    // they end at one of the limits.
    return std::isnan(value) ? low : std::clamp(value, low, high);
}

// The item stats that complete or clamp a snapshot: the given record, else the built-in stats of
// the armor.
std::optional<ItemStatsRecord> profile_of(std::string_view armor_code, const ItemStatsRecord* record) {
    // A given record replaces the built-in row entirely and the two are not merged. An empty
    // result means that no bonus applies, which bonus_of turns into 0.
    if (record != nullptr) return *record;
    if (const ArmorStatsRow* row = find_armor_stats(armor_code)) return to_record(*row);
    return std::nullopt;
}

float bonus_of(const std::optional<ItemStatsRecord>& profile, std::size_t stat) {
    return profile ? profile->stat_value(stat) : 0.0f;
}

// The armor's own stats with those of `upgrades` and, while trinkets are handled, of `trinkets`.
ItemStatsRecord equipment_record(const PlayerSession& session, const ArmorUpgradeSlots& upgrades,
                                 const TrinketSlots& trinkets) {
    // The session must have an item type registry here, as it is dereferenced at once. The
    // upgrades are looked up with the armor index of the appearance image.
    const std::uint8_t armor_index = session.state_images.appearance.get(Net::AppearanceStatePacket::armor_index);
    ItemStatsRecord record = apply_armor_upgrade_bonuses(session.item_types, armor_index, upgrades,
                                                         session.item_types->stats_record(wire_id(session.armor_code)));
    if (session.trinkets.enabled) record = trinket_stat_bonuses(session.item_types, trinkets, record);
    // Set after the bonuses so that the finished record names the armor worn by its code, whatever
    // the steps above returned. This index is derived from the code, not from the appearance
    // image.
    record.code = session.armor_code;
    record.armor_index = find_armor_index(session.armor_code);
    return record;
}

StatValues compute_effective_values(const Net::ProgressionSnapshotPacket& stored,
                                    const std::optional<ItemStatsRecord>& bonus) {
    StatValues values{};
    for (const ProgressionStatRow& row : progression_stat_table()) {
        const float value = stat_at(stored, row.index);
        // An absent stat passes through raw, with neither bonus nor clamp, so readers of the
        // result must test stat_present before they trust an entry.
        if (!stat_present(stored, row.index)) {
            values[row.index] = value;
            continue;
        }
        // A present stat that is not finite counts as the lowest value of its row, and the bonus
        // is still added to that.
        const float base = std::isfinite(value) ? value : row.min;
        values[row.index] = clamp_to_stat(row, base + bonus_of(bonus, row.index));
    }
    return values;
}

// The presence bits and the base values: the part of the snapshot the effective values read.
constexpr std::size_t kProgressionInputBytes = kProgressionSkillsOffset - kProgressionPresenceOffset;
// The cache declares its array sizes on its own. Both must agree, since the copy and the
// comparison of the input block use this length and would otherwise run past the array.
static_assert(kProgressionInputBytes == EffectiveStatsCache::kProgressionInputBytes);
static_assert(kProgressionStatCount == EffectiveStatsCache::kStatCount);

const std::uint8_t* progression_inputs(const PlayerSession& session) {
    return session.state_images.progression.data() + kProgressionPresenceOffset;
}

// The inputs are compared in full on every read: a read of unchanged inputs costs a few
// comparisons, and no caller has to report a change.
bool cache_holds(const EffectiveStatsCache& cache, const PlayerSession& session, std::uint8_t armor_index,
                 const ArmorUpgradeSlots& upgrades, const TrinketSlots& trinkets) {
    // The registry is compared by address and then by revision, as its contents can change in
    // place; the null test guards that call. The progression block is compared last and byte by
    // byte, so an unchanged NaN counts as equal and does not force a rebuild on each read.
    return cache.valid && cache.has_progression == session.state_images.has_progression &&
           cache.registry == session.item_types &&
           (session.item_types == nullptr || cache.registry_revision == session.item_types->revision()) &&
           cache.armor_index == armor_index && cache.upgrades == upgrades &&
           cache.trinkets_enabled == session.trinkets.enabled && cache.trinkets == trinkets &&
           cache.armor_code == session.armor_code &&
           std::memcmp(cache.progression.data(), progression_inputs(session), kProgressionInputBytes) == 0;
}

// Declared ahead because work_out_pose_results needs it, while its definition follows
// effective_cache.
float stat_value_of(const PlayerSession& session, const EffectiveStatsCache& cache, std::size_t index, float fallback);

// The parts of player_health_pair and effective_stats that depend on the cache's inputs alone.
void work_out_pose_results(EffectiveStatsCache& cache, const PlayerSession& session) {
    // Reads the bonus through stat_value_of, so the cache's bonus must already be filled in. The
    // floor of 1 keeps the range from 0 to the maximum from being empty.
    cache.max_health = std::max(stat_value_of(session, cache, kStatMaxHealth, kDefaultMaximum), 1.0f);
    // The cache object is reused, so defences of the previous inputs have to be cleared before the
    // loop, which only adds.
    cache.value_defences = {};
    cache.value_defence_mask = 0;
    if (!cache.has_progression) return;
    for (std::size_t i = 0; i < kDefenceStats.size(); ++i) {
        const std::size_t stat = kDefenceStats[i];
        const float value = cache.values[stat];
        if (!stat_present(session.state_images.progression, stat) || !std::isfinite(value)) continue;
        cache.value_defences[i] = value;
        // The bit follows the position in kDefenceStats and not the stat number: stat 5 sits at
        // position 1, so it sets bit 1, which is the value 2.
        cache.value_defence_mask = static_cast<std::uint8_t>(cache.value_defence_mask | (1u << i));
    }
}

const EffectiveStatsCache& effective_cache(const PlayerSession& session) {
    const std::uint8_t armor_index = session.state_images.appearance.get(Net::AppearanceStatePacket::armor_index);
    // Worked out on every read, cached or not: a lost upgrade piece or trinket changes these
    // slots, and that is how the cache notices it.
    const auto [upgrades, trinkets] = worn_equipment(session);
    EffectiveStatsCache& cache = session.effective_stats_cache;
    // The returned reference points into the session, and a later call can overwrite what it
    // shows; copy what has to last.
    if (cache_holds(cache, session, armor_index, upgrades, trinkets)) return cache;

    cache.registry = session.item_types;
    cache.registry_revision = session.item_types != nullptr ? session.item_types->revision() : 0;
    cache.armor_code = session.armor_code;
    cache.armor_index = armor_index;
    cache.upgrades = upgrades;
    cache.trinkets_enabled = session.trinkets.enabled;
    cache.trinkets = trinkets;
    std::memcpy(cache.progression.data(), progression_inputs(session), kProgressionInputBytes);
    // Without a registry only the built-in stats of the armor count, and upgrades and trinkets add
    // nothing.
    if (session.item_types != nullptr) {
        cache.bonus = equipment_record(session, upgrades, trinkets);
    } else {
        cache.bonus = profile_of(session.armor_code, nullptr);
    }
    // The order matters: the values need the bonus, and work_out_pose_results reads the bonus, the
    // values and has_progression. The cache is marked valid only when all of them are in place.
    cache.values = compute_effective_values(session.state_images.progression, cache.bonus);
    cache.has_progression = session.state_images.has_progression;
    work_out_pose_results(cache, session);
    cache.valid = true;
    return cache;
}

// PlayerSession::stat_value with the cache already looked at.
float stat_value_of(const PlayerSession& session, const EffectiveStatsCache& cache, std::size_t index, float fallback) {
    // An index out of range returns the fallback untouched, before the stat table is read.
    if (index >= kProgressionStatCount) return fallback;
    const float base =
        session.state_images.has_progression ? present_or(session.state_images.progression, index, fallback) : fallback;
    // Bonus and clamp apply to the fallback too: a fallback of 100 with a bonus of 20 gives 120 if
    // the row's limits allow it. This differs from the cached values, which leave an absent stat
    // raw.
    return clamp_to_stat(progression_stat_table()[index], base + bonus_of(cache.bonus, index));
}

std::pair<float, float> health_pair_of(const PlayerSession& session, const EffectiveStatsCache& cache) {
    // The current health comes from the session if it is finite, then from the stored stat, and
    // otherwise equals the maximum, so a player with no known health counts as full. A health of
    // 150 with a maximum of 120 is reported as 120.
    const float max = cache.max_health;
    float current = max;
    if (std::isfinite(session.health)) {
        current = session.health;
    } else if (session.state_images.has_progression) {
        current = present_or(session.state_images.progression, kStatHealth, max);
    }
    return {std::clamp(current, 0.0f, max), max};
}

// effective_stats: the combat figures, and over them each present, finite defence of the values.
std::array<float, 7> defences_of(const PlayerSession& session, const EffectiveStatsCache& cache) {
    const CombatFigures& figures = session.combat_figures;
    std::array<float, 7> defences{};
    // The three figures fill the first three places, and the other four stay 0 unless the values
    // supply them. The order has to match kDefenceStats, whose positions the mask below uses.
    if (figures.valid) defences = {figures.resistance_edge, figures.resistance_blunt, figures.resistance_point};
    for (std::size_t i = 0; i < defences.size(); ++i) {
        if ((cache.value_defence_mask >> i & 1u) != 0) defences[i] = cache.value_defences[i];
    }
    return defences;
}

void store_health(PlayerSession& session, float health) {
    // Three copies of the health are written together so that they cannot drift apart, and the
    // mark tells the weapon mode tracking that this input changed.
    session.health = health;
    session.combat_figures.health = health;
    session.state_images.life_state.set(Net::PlayerLifeStatePacket::health, health);
    session.mark_weapon_mode();
}

void store_block_b(Net::ProgressionSnapshotPacket& snapshot, const std::uint8_t* values) {
    // The source must hold 4 bytes for each stat and must not overlap the base block, because
    // memcpy does not allow overlap.
    std::memcpy(snapshot.data() + kProgressionBaseStatsOffset, values, 4 * kProgressionStatCount);
}

bool peer_connected(const PlayerSession& session) {
    return session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED;
}

// Checks the arguments of one change; `value` becomes the value the change reports.
bool change_allowed(Net::ProgressionValueKind kind, std::uint16_t index, bool flag, float& value) {
    // Nothing is stored here, so a refusal leaves the player unchanged. A stat value is clamped to
    // its row; a skill ignores the value passed in and reports 1 or 0 from the flag; a guild
    // reports its index.
    switch (kind) {
        case Net::ProgressionValueKind::stat:
            if (index >= kProgressionStatCount || !std::isfinite(value)) return false;
            value = clamp_to_stat(progression_stat_table()[index], value);
            return true;
        case Net::ProgressionValueKind::skill:
            if (index >= kProgressionSkillCount) return false;
            value = flag ? 1.0f : 0.0f;
            return true;
        case Net::ProgressionValueKind::guild:
            if (index >= kGuildCount) return false;
            value = static_cast<float>(index);
            return true;
    }
    // Reached by a kind outside the enumeration, which is refused.
    return false;
}

void apply_change(PlayerSession& session, Net::ProgressionValueKind kind, std::uint16_t index, bool flag, float value) {
    Net::ProgressionSnapshotPacket& snapshot = session.state_images.progression;
    if (kind == Net::ProgressionValueKind::stat) {
        set_stat(snapshot, index, value);
        // Runs after the stat is stored, because it derives health and combat figures from the
        // snapshot. Skills and guilds do not enter those figures and skip it.
        apply_equipped_stats(session);
    } else if (kind == Net::ProgressionValueKind::skill) {
        SkillSet flags = talent_flags(snapshot);
        // The flags span two 64-bit words: index 70 is bit 6 of word 1. The 64-bit constant is
        // needed because shifting a plain int that far is undefined.
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        flags[index / 64] = flag ? (flags[index / 64] | bit) : (flags[index / 64] & ~bit);
        set_talent_flags(snapshot, flags);
    } else {
        snapshot.set(Net::ProgressionSnapshotPacket::guild, static_cast<std::uint8_t>(index));
    }
}

Net::ProgressionValuePacket value_packet(const PlayerSession& session, Net::ProgressionValueKind kind,
                                         std::uint16_t index, bool flag, float value, std::uint32_t sequence,
                                         std::uint64_t now_ms) {
    Net::ProgressionValuePacket packet;
    packet.set(Net::ProgressionValuePacket::player_id, session.player_id);
    packet.set(Net::ProgressionValuePacket::sequence, sequence);
    // Taken from the snapshot, so the caller must have advanced the revision before it builds the
    // packet.
    packet.set(Net::ProgressionValuePacket::snapshot_revision,
               session.state_images.progression.get(Net::ProgressionSnapshotPacket::revision));
    packet.set(Net::ProgressionValuePacket::server_time_ms, now_ms);
    packet.set(Net::ProgressionValuePacket::index, index);
    packet.set(Net::ProgressionValuePacket::kind, static_cast<std::uint8_t>(kind));
    // Bit 0 carries the flag and bit 1 is set in every packet, so the byte is 3 for a set flag and
    // 2 for a cleared one.
    packet.set(Net::ProgressionValuePacket::flags, static_cast<std::uint8_t>((flag ? 1 : 0) | 2));
    packet.set(Net::ProgressionValuePacket::value, value);
    packet.set(Net::ProgressionValuePacket::value_again, value);
    return packet;
}

}  // namespace

WornEquipment worn_equipment(const PlayerSession& session) {
    WornEquipment worn;
    // Without a registry every slot is returned in its default state.
    if (session.item_types == nullptr) return worn;
    worn.upgrades = stored_upgrade_slots(session);
    for (std::uint8_t& value : worn.upgrades) {
        // A slot is cleared when its upgrade is known but its item is not in the inventory. A zero
        // slot is skipped, and a number with no upgrade row stays as it is. Only the returned copy
        // changes, not the session.
        const ArmorUpgradeRow* row = value != 0 ? find_armor_upgrade(value) : nullptr;
        if (row != nullptr && !player_has_item(session.inventory, row->key)) value = 0;
    }
    if (session.trinkets.enabled) worn.trinkets = recheck_trinket_slots(session, session.trinkets.slots);
    return worn;
}

bool stat_present(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat) {
    // The range test comes first and keeps the shift inside the 64-bit mask.
    return stat < kProgressionStatCount && ((presence(snapshot) >> stat) & 1u) != 0;
}

float stat_at(const Net::ProgressionSnapshotPacket& snapshot, std::size_t stat) {
    // Tests neither range nor presence; that is up to the caller. Stats lie 4 bytes apart, so stat
    // 3 starts 12 bytes into the block.
    return Net::load_le<float>(snapshot.data() + kProgressionStatsOffset + 4 * stat);
}

void set_stat(Net::ProgressionSnapshotPacket& snapshot, std::size_t stat, float value) {
    // An index out of range is ignored. Otherwise the value and its presence bit change together,
    // so a stat written here is also seen by the readers that test presence.
    if (stat >= kProgressionStatCount) return;
    Net::store_le<float>(snapshot.data() + kProgressionStatsOffset + 4 * stat, value);
    snapshot.set(Net::ProgressionSnapshotPacket::stat_present, presence(snapshot) | (std::uint64_t{1} << stat));
}

SkillSet talent_flags(const Net::ProgressionSnapshotPacket& snapshot) {
    return {snapshot.get(Net::ProgressionSnapshotPacket::talent_flags_low),
            snapshot.get(Net::ProgressionSnapshotPacket::talent_flags_high)};
}

void set_talent_flags(Net::ProgressionSnapshotPacket& snapshot, const SkillSet& flags) {
    snapshot.set(Net::ProgressionSnapshotPacket::talent_flags_low, flags[0]);
    snapshot.set(Net::ProgressionSnapshotPacket::talent_flags_high, flags[1]);
}

void fill_item_stats_defaults(Net::ProgressionSnapshotPacket& snapshot, std::string_view armor_code,
                              const ItemStatsRecord* record) {
    // Existing values are kept; only gaps are filled, the defences with 0 and the two maxima with
    // 100.
    for (const std::size_t stat : kDefenceStats) {
        if (!stat_present(snapshot, stat)) set_stat(snapshot, stat, 0.0f);
    }
    for (const std::size_t stat : {kStatMaxHealth, kStatMaxMana}) {
        if (!stat_present(snapshot, stat)) set_stat(snapshot, stat, kDefaultMaximum);
    }
    if (const auto profile = profile_of(armor_code, record)) {
        // Bonuses are added only to stats that are present, so each stat the equipment affects is
        // made present here; without that its bonus would not show in the effective values.
        for (std::size_t stat = 0; stat < kProgressionStatCount; ++stat) {
            // A bonus that is not a number still names the stat.
            if (profile->stat_value(stat) == 0.0f || stat_present(snapshot, stat)) continue;
            const bool maximum = stat == kStatMaxHealth || stat == kStatMaxMana;
            set_stat(snapshot, stat, maximum ? kDefaultMaximum : 0.0f);
        }
    }
    // Comes last because it limits health and mana by the maxima filled in above.
    clamp_health_and_mana(snapshot, armor_code, record);
}

void clamp_health_and_mana(Net::ProgressionSnapshotPacket& snapshot, std::string_view armor_code,
                           const ItemStatsRecord* record) {
    const auto profile = profile_of(armor_code, record);
    // An absent mana stays absent, whereas health is always written.
    const bool had_mana = stat_present(snapshot, kStatMana);
    // The bonus widens the limit but is not stored: a stored maximum of 100 with a bonus of 20
    // cuts a health of 130 to 120 and leaves the stored maximum at 100.
    const float max_health =
        clamp_finite(present_or(snapshot, kStatMaxHealth, kDefaultMaximum) + bonus_of(profile, kStatMaxHealth), 1.0f,
                     kHighestMaximum);
    const float health = present_or(snapshot, kStatHealth, kDefaultMaximum);
    set_stat(snapshot, kStatHealth, health < 0.0f ? 0.0f : std::min(health, max_health));
    if (!had_mana) return;
    const float max_mana =
        clamp_finite(present_or(snapshot, kStatMaxMana, kDefaultMaximum) + bonus_of(profile, kStatMaxMana), 0.0f,
                     kHighestMaximum);
    const float stored = stat_at(snapshot, kStatMana);
    // A mana that is present but not finite becomes 0, while such a health falls back to 100
    // above.
    const float mana = std::isfinite(stored) ? stored : 0.0f;
    set_stat(snapshot, kStatMana, mana < 0.0f ? 0.0f : std::min(mana, max_mana));
}

// The armor's own stats with those of the owned upgrade pieces and, while trinkets are handled,
// of the worn trinkets that still pass their re-check.
std::optional<ItemStatsRecord> equipment_stats(const PlayerSession& session) {
    // Empty without a registry even though the cache may hold the armor's built-in stats; callers
    // then pass a null record, and profile_of finds the same built-in row.
    if (session.item_types == nullptr) return std::nullopt;
    return effective_cache(session).bonus;
}

StatValues effective_stat_values(const PlayerSession& session) { return effective_cache(session).values; }

void apply_equipped_stats(PlayerSession& session) {
    Net::ProgressionSnapshotPacket& snapshot = session.state_images.progression;
    const auto record = equipment_stats(session);
    // Has to precede the reading of the values: it may rewrite the stored health and mana, and the
    // changed bytes make the next cache read recompute.
    clamp_health_and_mana(snapshot, session.armor_code, record ? &*record : nullptr);
    const StatValues values = effective_stat_values(session);
    const float max_health = std::max(values[kStatMaxHealth], 1.0f);
    const float health = values[kStatHealth] < 0.0f ? 0.0f : std::min(values[kStatHealth], max_health);
    store_health(session, health);

    CombatFigures& figures = session.combat_figures;
    session.mark_pose();
    const auto copy = [&](std::size_t stat, float& figure) {
        // A figure whose stat is absent keeps its earlier value, since the entry in the values is
        // then only raw bytes.
        if (stat_present(snapshot, stat)) figure = values[stat];
    };
    copy(kStatResistanceBlunt, figures.resistance_blunt);
    copy(kStatResistanceEdge, figures.resistance_edge);
    copy(kStatResistancePoint, figures.resistance_point);
    copy(kStatDexterity, figures.dexterity);
    copy(kStatDamageMultiplier, figures.damage_multiplier);
    copy(kStatStrength, figures.strength);
    if (stat_present(snapshot, kStatMaxHealth)) figures.max_health = max_health;
    figures.changed_ms = snapshot.get(Net::ProgressionSnapshotPacket::server_time_ms);
    // From here on defences_of uses the three resistances of these figures as its starting values.
    figures.valid = true;
}

std::array<float, 7> effective_stats(const PlayerSession& session) {
    return defences_of(session, effective_cache(session));
}

float PlayerSession::stat_value(std::size_t index, float fallback) const {
    return stat_value_of(*this, effective_cache(*this), index, fallback);
}

std::pair<float, float> player_health_pair(const PlayerSession& session) {
    return health_pair_of(session, effective_cache(session));
}

PoseFigures pose_figures(const PlayerSession& session) {
    // One cache lookup serves all three results; calling the separate readers would check the
    // equipment and compare the inputs three times.
    const EffectiveStatsCache& cache = effective_cache(session);
    return {health_pair_of(session, cache), defences_of(session, cache), cache.values};
}

bool player_meets_item_requirements(const PlayerSession& session, std::uint32_t item_id) {
    // Without a registry there are no requirements to test, so every item is allowed.
    if (session.item_types == nullptr) return true;
    const StatValues values = effective_stat_values(session);
    const auto figure = [&](std::size_t stat) {
        // An absent or non-finite stat counts as 0 when it is held against the requirement.
        const bool usable = stat_present(session.state_images.progression, stat) && std::isfinite(values[stat]);
        return usable ? values[stat] : 0.0f;
    };
    return session.item_types->stats_by_id(item_id, figure(kStatStrength), figure(kStatDexterity),
                                           figure(kStatMagicianLevel));
}

void set_weapon_talent_flags(SkillSet& flags, std::uint8_t weapon_kind, std::uint8_t level) {
    // Kinds above 6 or levels above 2 leave the flags as they were.
    if (weapon_kind > 6 || level > 2) return;
    // Kind 0 uses the fist flags, odd kinds the one-handed and other even kinds the two-handed
    // ones. Kind 3 at level 1 starts at 13, so the loop sets flag 14 and clears 13 and 15: exactly
    // one level of a family stays set.
    const std::size_t first = weapon_kind == 0 ? kFistTalent
                                               : (weapon_kind % 2 == 1 ? kOneHandedTalent : kTwoHandedTalent);
    for (std::size_t step = 0; step < 3; ++step) {
        const std::size_t flag = first + step;
        const std::uint64_t bit = std::uint64_t{1} << (flag % 64);
        flags[flag / 64] = step == level ? (flags[flag / 64] | bit) : (flags[flag / 64] & ~bit);
    }
}

Net::ProgressionSnapshotPacket init_progression_snapshot_packet(std::uint32_t npc_id, std::uint32_t revision,
                                                                std::uint8_t skill_level) {
    Net::ProgressionSnapshotPacket packet;
    packet.set(Net::ProgressionSnapshotPacket::player_id, npc_id);
    packet.set(Net::ProgressionSnapshotPacket::revision, revision);
    packet.set(Net::ProgressionSnapshotPacket::catalog, kProgressionCatalog);
    SkillSet flags{};
    // Kinds 0 to 2 reach each of the three families once; higher kinds would only repeat them. A
    // level above 2 sets no flag at all.
    for (std::uint8_t kind = 0; kind <= 2; ++kind) set_weapon_talent_flags(flags, kind, skill_level);
    set_talent_flags(packet, flags);
    return packet;
}

Net::ProgressionSnapshotPacket stored_progression_snapshot(const PlayerSession& session) {
    Net::ProgressionSnapshotPacket snapshot = session.state_images.progression;
    // Works on a copy, so the session's own base block is not touched.
    store_block_b(snapshot, snapshot.data() + kProgressionStatsOffset);
    return snapshot;
}

Net::ProgressionSnapshotPacket effective_progression_snapshot(const PlayerSession& session) {
    // The base block already holds the stored stats at this point, so overwriting the other block
    // gives the receiver both: effective values in the stats block and values without bonuses in
    // the base block.
    Net::ProgressionSnapshotPacket sent = stored_progression_snapshot(session);
    const StatValues values = effective_stat_values(session);
    std::memcpy(sent.data() + kProgressionStatsOffset, values.data(), 4 * kProgressionStatCount);
    return sent;
}

void send_progression_snapshot(ENetPeer* peer, const PlayerSession& session) {
    // A player whose progression was never set has nothing to send, and the request is dropped
    // silently.
    if (peer == nullptr || !session.state_images.has_progression) return;
    Net::send_reliable(peer, effective_progression_snapshot(session));
}

void broadcast_progression_snapshot(PlayerSessionMap& players, const ENetPeer* sender, const PlayerSession& session,
                                    const Net::ProgressionSnapshotPacket& packet) {
    for_each_viewer(players, session, [&](PlayerSession& viewer) {
        // Skips the sender because set_progression_value has already sent it the same packet
        // directly.
        if (viewer.peer != sender) Net::send_reliable(viewer.peer, packet);
    });
}

bool set_progression_value(PlayerSessionMap& players, std::uint32_t player_id, Net::ProgressionValueKind kind,
                           std::uint16_t index, bool flag, std::uint32_t& value_counter, float value,
                           std::uint64_t now_ms) {
    PlayerSession* session = players.find_by_player_id(player_id);
    // All refusals come before the first write, so a false result leaves the snapshot, its
    // revision and the caller's counter untouched. change_allowed may also replace value with the
    // clamped or derived one that is stored and sent.
    if (session == nullptr || !peer_connected(*session) || !change_allowed(kind, index, flag, value)) return false;

    Net::ProgressionSnapshotPacket& snapshot = session->state_images.progression;
    // The header fields go in before the change is applied: apply_equipped_stats copies the server
    // time into the combat figures, and the value packet reads the new revision.
    snapshot.set(Net::ProgressionSnapshotPacket::player_id, player_id);
    snapshot.set(Net::ProgressionSnapshotPacket::revision,
                 next_revision(snapshot.get(Net::ProgressionSnapshotPacket::revision)));
    snapshot.set(Net::ProgressionSnapshotPacket::server_time_ms, now_ms);
    snapshot.set(Net::ProgressionSnapshotPacket::catalog, kProgressionCatalog);
    apply_change(*session, kind, index, flag, value);
    // This is one of the cache's inputs, so switching it on makes the next read work out the
    // maximum health and the defences from the snapshot.
    session->state_images.has_progression = true;
    session->combat_figures.changed_ms = now_ms;
    session->mark_pose();
    // Advances on every accepted change, including stat changes, whose packets do not carry it.
    value_counter = next_revision(value_counter);

    // One stat can move others, as a lower maximum cuts health, so the whole snapshot goes out. A
    // skill or guild changes nothing else and needs only the single value packet.
    if (kind == Net::ProgressionValueKind::stat) {
        const Net::ProgressionSnapshotPacket sent = effective_progression_snapshot(*session);
        Net::send_reliable(session->peer, sent);
        broadcast_progression_snapshot(players, session->peer, *session, sent);
    } else {
        const Net::ProgressionValuePacket packet =
            value_packet(*session, kind, index, flag, value, value_counter, now_ms);
        Net::send_reliable(session->peer, packet);
        send_to_viewers(players, *session, packet);
    }
    return true;
}

void handle_progression_request(PlayerSessionMap& players, ENetPeer* peer, PlayerSession& session,
                                const Net::ProgressionRequestPacket& packet, std::uint64_t now_ms) {
    const std::uint32_t sequence = packet.get(Net::ProgressionRequestPacket::sequence);
    // Old and repeated sequence numbers are dropped, and an invalid packet does not use up its
    // number. The validity test also bounds kind to 3, which the array index below depends on.
    if (sequence <= session.packet_sequences.progression_request || !packet.valid()) return;
    session.packet_sequences.progression_request = sequence;

    const std::uint16_t entry = packet.get(Net::ProgressionRequestPacket::entry);
    const std::uint8_t kind = packet.get(Net::ProgressionRequestPacket::kind);
    // The other kinds ask for a change, which is not made; the client gets its current snapshot
    // back so that its own view is put right. The log is limited per kind with a window of 1000
    // ms.
    if (kind != 3) {
        send_progression_snapshot(peer, session);
        if (session.progression_reject_log[kind].take(now_ms, kRejectLogWindowMs, 1)) {
            log_to_stdout("PROGRESSION_REJECT player=%u request=%u kind=%u entry=%u reason=server-authoritative\n",
                          session.player_id, sequence, static_cast<unsigned>(kind), static_cast<unsigned>(entry));
        }
        return;
    }
    for (const PlayerSession& target : players) {
        // Entry 0 asks for every player, any other entry for the player with that id. The
        // requester's own snapshot may always be sent, others only while they are streamed to this
        // session.
        if (entry != 0 && target.player_id != entry) continue;
        if (&target != &session && !session.streamed_ids.contains(target.player_id)) continue;
        send_progression_snapshot(peer, target);
    }
}

void install_progression_requests(PacketHandlerTable& receive_path, PlayerSessionMap& players) {
    // The handler keeps a reference to the player map, so the map must outlive it.
    receive_path.set_handler(Net::ProgressionRequestPacket::kType,
                             typed_handler<Net::ProgressionRequestPacket>(
                                 [&players](const PacketContext& context, const Net::ProgressionRequestPacket& packet) {
                                     handle_progression_request(players, context.peer, context.session, packet,
                                                                context.now_ms);
                                 }));
}

}  // namespace QELMP::Server

namespace QELMP::Net {

bool ProgressionRequestPacket::valid() const {
    // The flag byte must be 0 or 1 for every kind, including those that make no use of it.
    if (get(ProgressionRequestPacket::flag) > 1) return false;
    const std::uint16_t entry = get(ProgressionRequestPacket::entry);
    switch (get(ProgressionRequestPacket::kind)) {
        case 0: {
            const float value = get(ProgressionRequestPacket::value);
            // The finite test is needed besides the range, and the entry must name an existing
            // stat. The limits sit in the unnamed namespace above and can be reached as Server::
            // names only within this source file.
            return entry < Server::kProgressionStatCount && std::isfinite(value) &&
                   value >= Server::kLowestRequestValue && value <= Server::kHighestRequestValue;
        }
        // The talent flags are two 64-bit words, so their indexes end at 127.
        case 1: return entry < 128;
        case 2: return entry < Server::kGuildCount;
        // The entry is a player id or 0 here, so there is no table size to hold it against; an
        // unknown id simply matches nobody in the handler.
        case 3: return true;
        default: return false;
    }
}

}  // namespace QELMP::Net
