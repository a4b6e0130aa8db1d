#pragma once
// A player's worn armor with its upgrade pieces (type 33). The client asks for a change, the
// server checks it field by field, against the inventory and against the armor revision, commits
// it, rebuilds the effective stats and answers with its authoritative packet; the same commit
// serves the scripts' equipment actions and the revalidation after items leave the inventory.
// Every decision on a request is logged under a per-player rate limit. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <enet/enet.h>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class ItemTypeRegistry;
class PacketHandlerTable;

// Bit 24 of a slot word: the slots in bits 0..23 are given (top, middle, bottom from bit 0).
inline constexpr std::uint32_t kUpgradeSlotsGiven = 1u << 24;
inline constexpr std::uint16_t kAppearanceCatalog = 2;

// What follows a commit besides the packets. The magic and ranged hooks hand the player's pose
// and equipment stats to those replications; an unset hook does nothing.
struct ArmorChangeServices {
    PlayerSessionMap& players;
    std::function<std::uint64_t()> clock;
    std::function<void(PlayerSession&)> update_magic = {};
    std::function<void(PlayerSession&)> update_ranged = {};
    // ResourceManager::trigger_client_event (resource, player, event, arguments): carries the
    // trinket state that follows a re-check. Unset: the state is not sent.
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        trigger_client_event = {};
};

// Each slot k is 0 or a piece that fits armor `armor_index` at position k; false for an index
// above 26.
bool armor_upgrade_slots_valid(std::uint32_t armor_index, const ArmorUpgradeSlots& slots);
// Both revisions equal and non-zero, and the code empty or an armor of the table.
bool appearance_change_allowed(std::uint32_t client_revision, std::uint32_t server_revision,
                               std::string_view armor_code);

ArmorUpgradeSlots stored_upgrade_slots(const PlayerSession& session);
// The stored snapshot follows the worn armor's stats: its item stat fields, a new revision at
// `now_ms` and the equipped stats.
void rebuild_progression(PlayerSession& session, std::uint64_t now_ms);
// The slots with bit 24 set.
std::uint32_t upgrade_slot_word(const ArmorUpgradeSlots& slots);
// "top,middle,bottom" in decimal.
std::string format_armor_upgrade_slots(const ArmorUpgradeSlots& slots);
// The slot word (bit 24 set) of exactly three comma-separated decimal values 0..84 in at most
// 11 characters; 0 for anything else.
std::uint32_t parse_armor_upgrade_slots(std::string_view text);

// `base` (zeros when none) plus the stats of each fitting piece: the registry's record of the
// piece when it has one, else the table's own. Slots that do not fit leave the base unchanged.
ItemStatsRecord apply_armor_upgrade_bonuses(const ItemTypeRegistry* registry, std::uint32_t armor_index,
                                            const ArmorUpgradeSlots& slots, const std::optional<ItemStatsRecord>& base);
// The armor's stats (the registry's when there is one, else the built-in table's) with the pieces.
ItemStatsRecord armor_stats_with_upgrades(std::string_view armor_code, const ArmorUpgradeSlots& slots,
                                          const ItemTypeRegistry* registry);

// The commit of an armor and its slots (see kUpgradeSlotsGiven; without it the slots are kept
// for the same armor and cleared for another). False, changing nothing, when the player is not
// connected or does not own, or may not use, the armor or a piece.
bool apply_armor_change(const ArmorChangeServices& services, PlayerSession& session, std::string_view armor_code,
                        std::uint32_t client_ack, std::uint32_t slot_word);
// Clears the slots whose pieces the player no longer owns and commits when any was cleared;
// then the worn trinkets are re-checked the same way.
void revalidate_upgrade_slots(const ArmorChangeServices& services, PlayerSession& session);

// The stored packet with client_ack replaced.
void send_appearance_state(ENetPeer* peer, const PlayerSession& session, std::uint32_t client_ack);
// One "APPEARANCE_ACCEPT" or "APPEARANCE_REJECT" line, at most 8 per player in 10000 ms; the
// rest are counted and the next printed line reports the count.
void log_appearance_decision(PlayerSession& session, const Net::AppearanceStatePacket& packet, std::string_view verdict,
                             std::string_view reason, bool owned, std::uint64_t now_ms);

void handle_appearance_state(const ArmorChangeServices& services, ENetPeer* peer, PlayerSession& session,
                             const Net::AppearanceStatePacket& packet, std::uint64_t now_ms);
void install_appearance_requests(PacketHandlerTable& receive_path, ArmorChangeServices services);

// The body packet of an NPC from its record's actor id, revision, time and appearance name.
Net::PlayerBodyPacket init_player_body_packet(std::uint32_t actor_id, std::uint32_t revision, std::uint64_t time_ms,
                                              std::string_view appearance_name);
// (body, head) as the appearance query of the scripts reports them.
std::pair<std::string, std::string> make_appearance_name_pair(std::string body, std::string head);

}  // namespace QELMP::Server
