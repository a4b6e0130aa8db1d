/*
 * Keeps the server's record of worn trinkets in line with what the client reports and what the
 * player holds. A report text passes through parsing, the sequence test and acceptance, and the
 * state that results is then sent back whether or not the report was accepted. A second way in
 * starts on the server: revalidation empties slots the player no longer qualifies for. Both share
 * the session's trinket state, where the revision rises with each change of slots and the last
 * sequence marks the newest report taken. Slots must be changed before apply_trinket_state runs,
 * because it rebuilds the stats and announces whatever the session holds then.
 */
#include "protocol/items/Trinkets.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/foundation/Log.h"
#include "core/foundation/WireId.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/clientevents/ClientJson.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

constexpr const char* kCoreResource = "core";
constexpr std::string_view kRingPrefix = "itat_ring_";
constexpr std::string_view kAmuletPrefix = "itat_amulet_";

// A null peer and any ENet state other than connected, such as disconnecting, both count as gone.
bool peer_connected(const PlayerSession& session) {
    return session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED;
}

// The registered trinket with this wire id (its own code's, not an alias's), or null.
const ItemTypeEntry* trinket_entry(const ItemTypeRegistry* registry, std::uint32_t id) {
    if (registry == nullptr) return nullptr;
    const ItemTypeEntry* entry = registry->find_by_wire_id(id);
    if (entry == nullptr || !entry->effective_trinket || wire_id(entry->code) != id) return nullptr;
    return entry;
}

// A JSON integer 0..4294967295 (no fraction, no sign, no boolean).
std::optional<std::uint32_t> read_u32(const nlohmann::json& value) {
    // nlohmann stores a parsed non-negative integer as unsigned, so -1, 1.0 and true all fail
    // here, before the range test.
    if (!value.is_number_unsigned()) return std::nullopt;
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// A missing key, a wrong type and 0 give the same empty result. Zero has to stay out because
// last_sequence 0 stands for no report yet, and a state document with sequence 0 answers no
// report.
std::optional<std::uint32_t> read_nonzero_u32(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    const auto value = read_u32(*found);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

}  // namespace

bool is_trinket_for_slot(const ItemTypeRegistry* registry, std::uint32_t id, std::size_t slot) {
    // Tested before the empty id, so even id 0 is refused for slot 3 and above.
    if (slot > kAmuletSlot) return false;
    if (id == 0) return true;
    // The talisman is settled ahead of the registry lookup: trinket_entry demands trinket stats
    // and would turn it away.
    if (id == kUluTalismanId) return slot == kAmuletSlot;
    const ItemTypeEntry* entry = trinket_entry(registry, id);
    if (entry == nullptr) return false;
    return std::string_view(entry->code).starts_with(slot == kAmuletSlot ? kAmuletPrefix : kRingPrefix);
}

// The inventory is keyed by code, so the id is first turned into its entry's code. Without a
// registry every count is 0, which makes recheck_trinket_slots empty all slots, the talisman's
// included.
std::int32_t item_count_by_id(const PlayerSession& session, std::uint32_t id) {
    if (session.item_types == nullptr) return 0;
    const ItemTypeEntry* entry = session.item_types->find_by_wire_id(id);
    if (entry == nullptr) return 0;
    const auto held = session.inventory.find(entry->code);
    return held == session.inventory.end() ? 0 : held->second;
}

TrinketSlots recheck_trinket_slots(const PlayerSession& session, const TrinketSlots& slots) {
    TrinketSlots kept{};
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const std::uint32_t id = slots[k];
        if (id == 0 || !is_trinket_for_slot(session.item_types, id, k)) continue;
        std::int32_t worn_before = 0;
        // Counts copies among the slots already kept, so earlier slots win. With one copy of a
        // ring reported in slots 0 and 1, slot 0 passes (1 > 0) and slot 1 is emptied (1 > 1
        // fails).
        for (std::size_t earlier = 0; earlier < k; ++earlier) worn_before += kept[earlier] == id ? 1 : 0;
        if (item_count_by_id(session, id) > worn_before) kept[k] = id;
    }
    return kept;
}

ItemStatsRecord trinket_stat_bonuses(const ItemTypeRegistry* registry, const TrinketSlots& slots,
                                     const std::optional<ItemStatsRecord>& base) {
    // Adds to a copy of the base and touches nothing but its stat columns. Ownership is not tested
    // here; the slots are expected to have passed recheck_trinket_slots.
    ItemStatsRecord record = base.value_or(ItemStatsRecord{});
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k] == 0 || !is_trinket_for_slot(registry, slots[k], k)) continue;
        // The talisman fits the amulet slot but lends nothing.
        const ItemTypeEntry* entry = trinket_entry(registry, slots[k]);
        if (entry == nullptr) continue;
        for (std::size_t i = 0; i < kItemStatCount; ++i) record.stats[i] += entry->effective_trinket->stats[i];
    }
    return record;
}

std::optional<TrinketReport> parse_trinket_report(std::string_view text, const ItemTypeRegistry* registry) {
    nlohmann::json parsed;
    if (!Net::parse_client_json(text, kMaxTrinketReportBytes, parsed)) return std::nullopt;
    // Exactly four members, together with the four names looked up below, leaves no room for an
    // unknown key.
    if (!parsed.is_object() || parsed.size() != 4) return std::nullopt;
    const auto schema = parsed.find("schema");
    // An empty optional also differs from 1, so a schema of the wrong type is refused by the same
    // comparison.
    if (schema == parsed.end() || read_u32(*schema) != 1u) return std::nullopt;
    const auto revision = read_nonzero_u32(parsed, "revision");
    const auto sequence = read_nonzero_u32(parsed, "sequence");
    const auto slots = parsed.find("slots");
    if (!revision || !sequence || slots == parsed.end() || !slots->is_array() || slots->size() != 3) {
        return std::nullopt;
    }
    TrinketReport report{*revision, *sequence, {}};
    for (std::size_t k = 0; k < report.slots.size(); ++k) {
        const auto id = read_u32((*slots)[k]);
        // One slot that does not fit refuses the whole report; nothing is stored in part.
        if (!id || !is_trinket_for_slot(registry, *id, k)) return std::nullopt;
        report.slots[k] = *id;
    }
    return report;
}

bool accept_trinket_report(PlayerSession& session, const TrinketReport& report) {
    TrinketState& state = session.trinkets;
    if (!state.enabled || report.sequence == 0) return false;
    // While last_sequence is 0 the first report is taken whatever its number.
    if (state.last_sequence != 0 && !sequence_is_newer(report.sequence, state.last_sequence)) return false;
    // Stored ahead of the revision and ownership tests, so a refused report uses up its sequence
    // and a repeat of it is ignored.
    state.last_sequence = report.sequence;
    // The client built this report on another state. With the server at revision 5, a report made
    // for revision 4 is refused and the reply brings the client up to 5.
    if (report.revision != state.revision) return false;
    // Every slot kept means every trinket fits and is held as often as it is worn.
    if (recheck_trinket_slots(session, report.slots) != report.slots) return false;
    // Reporting the slots already worn is accepted without raising the revision.
    if (report.slots != state.slots) {
        state.slots = report.slots;
        state.revision = next_revision(state.revision);
        session.mark_pose();
    }
    return true;
}

// Holds numbers alone, so the text is joined directly and needs no escaping.
std::string trinket_state_document(const TrinketState& state, std::uint32_t sequence) {
    return "{\"schema\":1,\"revision\":" + std::to_string(state.revision) +
           ",\"sequence\":" + std::to_string(sequence) + ",\"slots\":[" + std::to_string(state.slots[0]) + "," +
           std::to_string(state.slots[1]) + "," + std::to_string(state.slots[2]) + "]}";
}

void apply_trinket_state(const ArmorChangeServices& services, PlayerSession& session, std::uint32_t sequence) {
    if (!session.trinkets.enabled || !peer_connected(session)) return;
    // The rebuild goes first so that the snapshot sent below already carries the bonuses of the
    // current slots.
    rebuild_progression(session, services.clock());
    if (services.update_magic) services.update_magic(session);
    if (services.update_ranged) services.update_ranged(session);

    if (services.trigger_client_event) {
        services.trigger_client_event(kCoreResource, session.player_id, std::string(kTrinketStateEvent),
                                      {ScriptValue::from_string(trinket_state_document(session.trinkets, sequence))});
    }
    const Net::ProgressionSnapshotPacket snapshot = effective_progression_snapshot(session);
    Net::send_reliable(session.peer, snapshot);
    broadcast_progression_snapshot(services.players, session.peer, session, snapshot);
}

void revalidate_trinket_slots(const ArmorChangeServices& services, PlayerSession& session) {
    TrinketState& state = session.trinkets;
    if (!state.enabled) return;
    const TrinketSlots kept = recheck_trinket_slots(session, state.slots);
    if (kept == state.slots) return;
    state.slots = kept;
    // Raising the revision makes accept_trinket_report refuse a report the client sent before it
    // learned of this change.
    state.revision = next_revision(state.revision);
    session.mark_pose();
    // Sequence 0 marks a change the server made itself, as no accepted report can carry it.
    apply_trinket_state(services, session, 0);
}

void handle_trinket_report(const ArmorChangeServices& services, PlayerSession& session, std::string_view text) {
    const std::optional<TrinketReport> report = parse_trinket_report(text, session.item_types);
    if (!report) return;
    const TrinketState& state = session.trinkets;
    // accept_trinket_report answers false both for an old sequence and for a refused new one.
    // Testing the sequence here first lets old ones end without a reply while a refused new one
    // still gets the current state.
    if (state.last_sequence != 0 && !sequence_is_newer(report->sequence, state.last_sequence)) return;
    const bool accepted = accept_trinket_report(session, *report);
    apply_trinket_state(services, session, report->sequence);
    log_to_stdout("[trinkets] player=%u accepted=%u revision=%u slots=%u,%u,%u\n", session.player_id,
                  accepted ? 1u : 0u, state.revision, state.slots[0], state.slots[1], state.slots[2]);
}

void install_trinket_reports(ClientEventReceivers& receivers, ArmorChangeServices services) {
    // The closure owns its services, so the caller's object may go once this returns.
    receivers.trinket_report = [services = std::move(services)](PlayerSession& session, const std::string& text,
                                                                std::uint64_t) {
        handle_trinket_report(services, session, text);
    };
}

}  // namespace QELMP::Server
