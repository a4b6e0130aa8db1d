#pragma once
// What the magic replication hands in and out: the actor pose it is fed, the resolved spell
// definition, the codes of cast phases, statuses and reasons, and the result record that the
// gameplay code turns into sends and script events.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MagicRecords.h"
#include "world/magic/SpellCatalogue.h"

namespace QELMP::Server {

// Cast phases (u8). A record holds 0, 2, 3 or 6; 7 and 8 appear only in packets.
namespace CastPhase {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kEquip = 1;
inline constexpr std::uint8_t kCastStart = 2;
inline constexpr std::uint8_t kCharging = 3;
inline constexpr std::uint8_t kChanneling = 4;
inline constexpr std::uint8_t kRelease = 5;
inline constexpr std::uint8_t kRecovery = 6;
inline constexpr std::uint8_t kCancel = 7;
inline constexpr std::uint8_t kCompleted = 8;
}  // namespace CastPhase

namespace CastStatus {
inline constexpr std::uint8_t kPending = 0;
inline constexpr std::uint8_t kAccepted = 1;
inline constexpr std::uint8_t kRejected = 2;
inline constexpr std::uint8_t kCompleted = 3;
inline constexpr std::uint8_t kCancelled = 4;
}  // namespace CastStatus

// Rejection reasons of a cast request, 1..16 (0 is none).
namespace CastReason {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kServerDisabled = 1;
inline constexpr std::uint8_t kCatalogMismatch = 2;
inline constexpr std::uint8_t kInvalidSpell = 3;
inline constexpr std::uint8_t kNotImplemented = 4;
inline constexpr std::uint8_t kNotGranted = 5;
inline constexpr std::uint8_t kCircleTooLow = 6;
inline constexpr std::uint8_t kNotEnoughMana = 7;
inline constexpr std::uint8_t kCooldown = 8;
inline constexpr std::uint8_t kInvalidPhase = 9;
inline constexpr std::uint8_t kDuplicateCast = 10;
inline constexpr std::uint8_t kRateLimited = 11;
inline constexpr std::uint8_t kInvalidOrigin = 12;
inline constexpr std::uint8_t kInvalidAim = 13;
inline constexpr std::uint8_t kInvalidTarget = 14;
inline constexpr std::uint8_t kOutOfRange = 15;
inline constexpr std::uint8_t kStaleSnapshot = 16;
}  // namespace CastReason

// More catalogue flag bits (the first two are in SpellCatalogue.h).
inline constexpr std::uint8_t kSpellChargeable = 4;
inline constexpr std::uint8_t kSpellRequiresTarget = 32;
// Effect flag bits.
inline constexpr std::uint8_t kSpellEffectSustained = 1;
inline constexpr std::uint8_t kSpellEffectFreezes = 2;
inline constexpr std::uint8_t kSpellEffectKnocksBack = 4;

// Spells the rules name.
inline constexpr Magic::SpellId kSpellLight = 1;
inline constexpr Magic::SpellId kSpellFireBolt = 2;
inline constexpr Magic::SpellId kSpellFistOfWind = 4;
inline constexpr Magic::SpellId kSpellFireBall = 5;
inline constexpr Magic::SpellId kSpellFireBallMilten = 6;
inline constexpr Magic::SpellId kSpellIceBolt = 7;
inline constexpr Magic::SpellId kSpellIceBlock = 11;
inline constexpr Magic::SpellId kSpellBallLightning = 12;

// A catalogue row as the server casts it: the rune item's stat overrides applied.
struct SpellDefinition {
    Magic::SpellCatalogueRow row;
    std::optional<float> mana_cost_override;
    std::optional<std::uint32_t> duration_override_ms;
    bool valid = false;

    bool has_flag(std::uint8_t bit) const { return (row.flags & bit) != 0; }
    bool has_effect(std::uint8_t bit) const { return (row.effect_flags & bit) != 0; }
    std::uint8_t top_level() const { return row.max_level > 1 ? row.max_level : 1; }
};

// Level L of a cast: the asked level within 1..max(maxLevel, 1).
std::uint8_t spell_level(const SpellDefinition& definition, std::uint8_t asked);
// The mana a start checks against.
float spell_mana_cost(const SpellDefinition& definition, std::uint8_t level);
// The mana a release spends, after `held_ms` since the cast start and with the cast's charge.
float release_mana_cost(const SpellDefinition& definition, std::uint8_t level, std::uint64_t held_ms, float charge);

// What the movement intake and the NPC step feed in for an actor.
struct ActorPose {
    std::uint32_t actor_id = 0;
    std::uint64_t time_ms = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float yaw = 0.0f;
    float health = 40.0f;
    float max_health = 40.0f;
    // Against damage types 1 magic, 2 fire, 3 ice, 4 wind, 5 energy (index 0 is type 1).
    std::array<float, 5> protections{};
    std::uint8_t server_driven = 0;  // 1 for NPC combatants
    std::uint32_t dimension = 0;
};

// Audiences of a magic result.
inline constexpr std::uint8_t kMagicAudienceActor = 0;    // the actor's player alone
inline constexpr std::uint8_t kMagicAudienceViewers = 1;  // the actor's player and its viewers
inline constexpr std::uint8_t kMagicAudienceOther = 2;    // as 1, plus the player named by other id

using MagicPacket =
    std::variant<Net::SpellEquipPacket, Net::SpellCastStatePacket, Net::SpellProjectilePacket,
                 Net::SpellProjectileUpdatePacket, Net::SpellProjectileRemovePacket, Net::SpellProjectileImpactPacket,
                 Net::MagicStateSyncPacket, Net::ConsumableResultPacket>;

struct MagicResult {
    std::uint8_t audience = kMagicAudienceViewers;
    std::uint32_t actor_id = 0;
    std::uint32_t other_id = 0;
    std::uint8_t channel = Net::kChannelReliable;  // channel and packet flags at once
    MagicPacket packet;
    std::uint64_t lock_duration_ms = 0;
    std::optional<std::uint32_t> dimension;  // only players in it receive the packet
};

using MagicResults = std::vector<MagicResult>;

}  // namespace QELMP::Server
