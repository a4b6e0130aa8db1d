/*
 * Spreads a change of item stats through the running world. It first asks whether a connected
 * client is too old for item stats; a broadcast then updates the NPCs, sends the changed documents
 * to the clients and refreshes the players affected. The steps share the item type registry, the
 * revision of the change and a flag saying that trinkets lend stats, which sending the documents
 * may set and refreshing the players reads.
 */
#include "providers/items/ItemStatsCallbacks.h"

#include <stdexcept>

#include "core/foundation/WireId.h"
#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/items/ItemStatsReports.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/items/Trinkets.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/Progression.h"
#include "protocol/sessions/PlayerSession.h"
#include "resources/ResourceManager.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

constexpr const char* kItemStatsEvent = "qel:itemTypeStats:v1";
constexpr const char* kCoreResource = "core";
constexpr std::uint64_t kTrinketProfileBits = 0xFFEull;  // properties 1..11

bool active(const PlayerSession& session) { return session.joined && !session.quitting; }

// The null test has to come first, as a session may have no peer.
bool peer_connected(const PlayerSession& session) {
    return session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED;
}

// Only an exact match counts: with a change at revision 7, an entry last changed at 6 is left
// alone.
bool changed_at(const ItemTypeEntry* entry, std::uint64_t revision) {
    return entry != nullptr && entry->revision == revision;
}

// The player wears the armor, or one of its upgrade pieces, that changed at this revision.
bool wears_changed_item(const ItemTypeRegistry& registry, const PlayerSession& session, std::uint64_t revision) {
    if (changed_at(registry.find_by_code(session.armor_code), revision)) return true;
    for (const std::uint8_t slot : stored_upgrade_slots(session)) {
        const ArmorUpgradeRow* row = find_armor_upgrade(slot);
        if (row != nullptr && changed_at(registry.find_by_code(row->key), revision)) return true;
    }
    return false;
}

// Whether the change touched a ring or amulet profile.
bool changes_trinket(const ItemTypeRegistry& registry, const ItemStats::Result& result) {
    for (const std::uint64_t position : result.changed) {
        const ItemTypeEntry* entry = registry.entry_at(position);
        if (entry != nullptr && entry->native_trinket) return true;
    }
    return false;
}

}  // namespace

std::string ItemStatsCallbacks::item_stats_blocker_callback() const {
    for (const PlayerSession& session : wiring_.sessions) {
        // Players who are still joining or already quitting do not block item stats.
        if (active(session) && session.client_feature_level <= kLastClientLevelWithoutItemStats) {
            return "connected-client-does-not-support-item-stats";
        }
    }
    return {};
}

void ItemStatsCallbacks::broadcast_item_stats_callback(const ItemStats::Result& result) {
    // The documents must go out before the wearers are updated, because `send_documents` can set
    // the trinket flag that `update_wearers` tests.
    resend_npcs(result);
    const bool all_sent = send_documents(result);
    update_wearers(result, changes_trinket(wiring_.resources.item_stats_registry(), result));
    // Thrown last, so a failed send is reported to the caller without holding back the NPC and
    // wearer updates.
    if (!all_sent) throw std::runtime_error("item-stats-broadcast-pending");
}

// The NPCs that wear a changed armor or upgrade piece, re-evaluated: players in range who do not
// see them yet get them, their viewers their new movement image and life state.
void ItemStatsCallbacks::resend_npcs(const ItemStats::Result& result) {
    if (wiring_.npcs == nullptr) return;
    const std::uint64_t now = wiring_.now_ms();
    // The NPCs take the new stats even when there is no audience to tell; only the sending below
    // depends on one.
    const std::vector<NpcRecord> changed = wiring_.npcs->apply_item_stats(result, now);
    if (wiring_.npc_audience == nullptr) return;
    const NpcAudience& audience = *wiring_.npc_audience;
    for (const NpcRecord& npc : changed) {
        // Goes first, so players who are new to the NPC have been sent it before its movement and
        // life state follow.
        broadcast_npc_stream_in(audience, npc, now);
        broadcast_npc_movement(audience, npc, build_npc_movement_packet(npc), Net::kChannelReliable);
        send_npc_life_state(audience, npc);
    }
}

// The hook inside captures `this`, so the returned services must not outlive this object.
ArmorChangeServices ItemStatsCallbacks::trinket_services() const {
    return ArmorChangeServices{
        .players = wiring_.sessions,
        .clock = wiring_.now_ms,
        .trigger_client_event =
            [this](const std::string& resource, std::uint32_t player, const std::string& event,
                   const ScriptValueList& arguments) {
                return wiring_.resources.trigger_client_event(resource, player, event, arguments);
            },
    };
}

bool ItemStatsCallbacks::send_documents(const ItemStats::Result& result) {
    const ItemTypeRegistry& registry = wiring_.resources.item_stats_registry();
    // Below, the send stands to the left of `&&`, so one failure does not stop the remaining
    // documents from being sent.
    bool all_sent = true;
    for (const std::uint64_t position : result.changed) {
        const ItemTypeEntry* entry = registry.entry_at(position);
        // A changed position without an entry is skipped and does not count as a failed send.
        if (entry == nullptr) continue;
        // At least one of bits 1 to 11 must be set: a mask of 0x2 qualifies, 0x1 does not. Nothing
        // here sets the flag back to false.
        if ((entry->families & ItemFamily::kTrinket) != 0 && entry->native_trinket &&
            (entry->overrides.mask & kTrinketProfileBits) != 0) {
            wiring_.item_stat_profiles = true;
        }
        // Player 0: every admitted peer, whatever its client level.
        all_sent =
            wiring_.resources.trigger_client_event(kCoreResource, 0, kItemStatsEvent,
                                                   {ScriptValue::from_string(item_type_stats_document(*entry))}) &&
            all_sent;
    }
    return all_sent;
}

// Once trinkets lend stats, every player able to show them has them handled (again, when a
// trinket changed). Players who wear a changed armor or upgrade piece get their snapshot rebuilt
// and sent again.
void ItemStatsCallbacks::update_wearers(const ItemStats::Result& result, bool any_trinket) {
    const ItemTypeRegistry& registry = wiring_.resources.item_stats_registry();
    for (PlayerSession& session : wiring_.sessions) {
        if (!active(session) || !peer_connected(session)) continue;
        if (wiring_.item_stat_profiles && session.client_feature_level > kLastClientLevelWithoutItemStats &&
            (!session.trinkets.enabled || any_trinket)) {
            // Read before the flag is set, because it decides the sequence passed on: 0 on first
            // enabling, the last known one after that.
            const bool was_enabled = session.trinkets.enabled;
            session.trinkets.enabled = true;
            session.mark_pose();
            apply_trinket_state(trinket_services(), session, was_enabled ? session.trinkets.last_sequence : 0);
        }
        // A player whose worn armor has no stats record needs no new snapshot and is passed over.
        if (!registry.stats_record(wire_id(session.armor_code))) continue;
        if (!wears_changed_item(registry, session, result.revision)) continue;
        // The rebuild has to come before the effective snapshot is taken. That one packet then
        // serves both the player and the broadcast, so both carry the same values.
        rebuild_progression(session, wiring_.now_ms());
        const Net::ProgressionSnapshotPacket sent = effective_progression_snapshot(session);
        Net::send_reliable(session.peer, sent);
        broadcast_progression_snapshot(wiring_.sessions, session.peer, session, sent);
    }
}

}  // namespace QELMP::Server
