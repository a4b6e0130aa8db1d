#pragma once
// The rings and the amulet a player wears. The client reports what it shows on "qel_trinkets";
// the server keeps only owned trinkets of the right kind, confirms the state on
// "qel:trinkets:state:v1" and adds the trinkets' bonuses to the effective stats. Every refusal is
// silent apart from the "[trinkets]" line and the resent, unchanged state. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/items/ArmorStats.h"
#include "protocol/players/Appearance.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

struct ClientEventReceivers;
class ItemTypeRegistry;

using TrinketSlots = std::array<std::uint32_t, 3>;  // ring, ring, amulet

inline constexpr std::size_t kMaxTrinketReportBytes = 512;
inline constexpr std::size_t kAmuletSlot = 2;
// "itat_amulet_ulu_talisman": worn as an amulet although it carries no trinket stats.
inline constexpr std::uint32_t kUluTalismanId = 0x1aa493dfu;
inline constexpr std::string_view kTrinketStateEvent = "qel:trinkets:state:v1";

struct TrinketReport {
    std::uint32_t revision = 0;
    std::uint32_t sequence = 0;
    TrinketSlots slots{};
};

// Id 0 fits every slot 0..2; otherwise a registered trinket whose code has this wire id and
// starts with "itat_ring_" (slots 0 and 1) or "itat_amulet_" (slot 2), or the talisman in slot 2.
bool is_trinket_for_slot(const ItemTypeRegistry* registry, std::uint32_t id, std::size_t slot);
// The inventory count of the item whose registry entry has this wire id; 0 when unknown.
std::int32_t item_count_by_id(const PlayerSession& session, std::uint32_t id);
// The slots with every one emptied that no longer fits its slot or is not owned often enough
// (a trinket worn twice must be held twice).
TrinketSlots recheck_trinket_slots(const PlayerSession& session, const TrinketSlots& slots);
// `base` (zeros when none) plus, column by column, the trinket stats of every fitting slot.
ItemStatsRecord trinket_stat_bonuses(const ItemTypeRegistry* registry, const TrinketSlots& slots,
                                     const std::optional<ItemStatsRecord>& base);

// A report of at most 512 bytes: exactly "schema" 1, "revision" and "sequence" 1..4294967295 and
// three fitting "slots". None for anything else; throws nothing.
std::optional<TrinketReport> parse_trinket_report(std::string_view text, const ItemTypeRegistry* registry);
// Takes a newer sequence (stored even when the report is refused), then the report when its
// revision is current and every trinket in it is owned; a change bumps the revision.
bool accept_trinket_report(PlayerSession& session, const TrinketReport& report);
// Compact JSON: "schema" 1, "revision", "sequence" and "slots".
std::string trinket_state_document(const TrinketState& state, std::uint32_t sequence);
// Rebuilds the effective stats, sends the state document with `sequence` and the effective
// snapshot to the player and its viewers. Nothing while trinkets are disabled or the peer is
// not connected.
void apply_trinket_state(const ArmorChangeServices& services, PlayerSession& session, std::uint32_t sequence);
// Empties worn trinkets that no longer pass and, when any did, applies the new state.
void revalidate_trinket_slots(const ArmorChangeServices& services, PlayerSession& session);

// One report text as the "qel_trinkets" channel hands it on.
void handle_trinket_report(const ArmorChangeServices& services, PlayerSession& session, std::string_view text);
void install_trinket_reports(ClientEventReceivers& receivers, ArmorChangeServices services);

}  // namespace QELMP::Server
