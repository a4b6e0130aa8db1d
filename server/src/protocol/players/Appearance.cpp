/*
 * Turns a request for an armor and its upgrade pieces into a commit on the session, and keeps the
 * stored packet, the stats snapshot and the viewers in step with it. A request passes the field
 * checks, then ownership and revision, and reaches apply_armor_change, which also runs without a
 * request when slots are cleared. The stored appearance packet is the record of the worn slots,
 * and answers are copies of it with their own client_ack. The slot word carries three slots and a
 * "given" bit in one integer between these steps. The body packet of an actor is built here too,
 * apart from that path.
 */
#include "protocol/players/Appearance.h"

#include <limits>

#include "core/foundation/Log.h"
#include "core/foundation/WireId.h"
#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/items/Trinkets.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/ViewerSend.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kLogWindowMs = 10000;
constexpr std::uint32_t kLogLinesPerWindow = 8;
// Three values of three digits and two commas: 3 * 3 + 2 = 11, as in "084,084,084".
constexpr std::size_t kMaxSlotText = 11;

// Indexes count from 1, so index 1 is armors[0]. Index 0 and an index past the table both give an
// empty code, which elsewhere means no armor; a caller must therefore check the range itself, as
// handle_appearance_state does through armor_upgrade_slots_valid.
std::string_view armor_code_of_index(std::uint32_t armor_index) {
    const auto armors = armor_table();
    return armor_index >= 1 && armor_index <= armors.size() ? armors[armor_index - 1].code : std::string_view{};
}

ArmorUpgradeSlots request_slots(const Net::AppearanceStatePacket& packet) {
    const auto slots = packet.span(Net::AppearanceStatePacket::upgrade_slots);
    return {slots[0], slots[1], slots[2]};
}

// The casts keep one byte each, so bit 24 drops out: 0x01030201 gives the slots 1, 2, 3.
ArmorUpgradeSlots slots_of_word(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16)};
}

// 0 is an empty slot and fits anywhere. A piece belongs to one armor and one position, so the same
// piece can't fill two slots.
bool slot_fits(std::uint32_t armor_index, std::size_t position, std::uint8_t value) {
    if (value == 0) return true;
    const ArmorUpgradeRow* row = find_armor_upgrade(value);
    return row != nullptr && row->armor_index == armor_index && row->position == position;
}

// Owned and usable: the item's wire id is its code's.
bool may_wear(const PlayerSession& session, std::string_view code) {
    return player_has_item(session.inventory, code) && player_meets_item_requirements(session, wire_id(code));
}

bool peer_connected(const PlayerSession& session) {
    return session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED;
}

// Writes the stored packet anew from the session's revision, which must already be advanced. The
// sequence and the revision field both carry that number; client_ack is left to
// send_appearance_state, since it differs by receiver.
void store_appearance(PlayerSession& session, std::uint8_t armor_index, const ArmorUpgradeSlots& slots,
                      std::uint64_t now_ms) {
    Net::AppearanceStatePacket& stored = session.state_images.appearance;
    stored = Net::AppearanceStatePacket{};
    stored.set(Net::AppearanceStatePacket::player_id, session.player_id);
    stored.set(Net::AppearanceStatePacket::sequence, session.appearance_revision);
    stored.set(Net::AppearanceStatePacket::server_time_ms, now_ms);
    stored.set(Net::AppearanceStatePacket::armor_index, armor_index);
    stored.set(Net::AppearanceStatePacket::flags, armor_index != 0 ? 1 : 0);
    stored.set(Net::AppearanceStatePacket::catalog, kAppearanceCatalog);
    stored.set(Net::AppearanceStatePacket::revision, session.appearance_revision);
    const auto stored_slots = stored.span(Net::AppearanceStatePacket::upgrade_slots);
    for (std::size_t k = 0; k < slots.size(); ++k) stored_slots[k] = slots[k];
    session.state_images.has_appearance = true;
    session.mark_pose();
}

void add_stats(ItemStatsRecord& record, const std::array<float, kItemStatCount>& stats) {
    for (std::size_t i = 0; i < kItemStatCount; ++i) record.stats[i] += stats[i];
}

}  // namespace

// The snapshot follows the new armor: its armor fields, a new revision at the commit time and
// the equipped stats.
void rebuild_progression(PlayerSession& session, std::uint64_t now_ms) {
    // A reference into the session: the stored snapshot is edited in place. session.armor_code
    // must already name the new armor, as the item stats are filled from it.
    Net::ProgressionSnapshotPacket& snapshot = session.state_images.progression;
    const auto record = equipment_stats(session);
    fill_item_stats_defaults(snapshot, session.armor_code, record ? &*record : nullptr);
    snapshot.set(Net::ProgressionSnapshotPacket::revision,
                 next_revision(snapshot.get(Net::ProgressionSnapshotPacket::revision)));
    snapshot.set(Net::ProgressionSnapshotPacket::server_time_ms, now_ms);
    session.combat_figures.changed_ms = now_ms;
    session.mark_pose();
    apply_equipped_stats(session);
}

bool armor_upgrade_slots_valid(std::uint32_t armor_index, const ArmorUpgradeSlots& slots) {
    if (armor_index > armor_table().size()) return false;
    // The position counts as well as the value, so pieces that suit the armor still fail when they
    // are given in the wrong order.
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (!slot_fits(armor_index, k, slots[k])) return false;
    }
    return true;
}

bool appearance_change_allowed(std::uint32_t client_revision, std::uint32_t server_revision,
                               std::string_view armor_code) {
    // The client must have built its request on the current state: revision 7 against a server at
    // 8 is refused. Two zeros match but are refused as well.
    if (client_revision != server_revision || client_revision == 0) return false;
    return armor_code.empty() || find_armor_index(armor_code) != 0;
}

ArmorUpgradeSlots stored_upgrade_slots(const PlayerSession& session) {
    return request_slots(session.state_images.appearance);
}

std::uint32_t upgrade_slot_word(const ArmorUpgradeSlots& slots) {
    // Slots 1, 2, 3 become 0x01030201. Three empty slots become 0x01000000 and not 0, which keeps
    // "clear the slots" apart from "no slots given".
    return kUpgradeSlotsGiven | slots[0] | (std::uint32_t{slots[1]} << 8) | (std::uint32_t{slots[2]} << 16);
}

std::string format_armor_upgrade_slots(const ArmorUpgradeSlots& slots) {
    return std::to_string(slots[0]) + "," + std::to_string(slots[1]) + "," + std::to_string(slots[2]);
}

std::uint32_t parse_armor_upgrade_slots(std::string_view text) {
    if (text.size() > kMaxSlotText) return 0;
    ArmorUpgradeSlots slots{};
    std::size_t field = 0;
    std::size_t start = 0;
    while (true) {
        // After the last comma find returns npos, and the minimum turns that into the end of the
        // text, so the last field is read like the others.
        const std::size_t end = std::min(text.find(',', start), text.size());
        // Refuses a fourth field and an empty one: "1,2,3," and "1,,3" both end here, and so does
        // an empty text.
        if (field == slots.size() || end == start) return 0;
        std::uint32_t value = 0;
        for (const char c : text.substr(start, end - start)) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so the value can't overflow however many digits follow, and
            // it fits the byte it is stored in. Leading zeros are accepted.
            if (value > kArmorUpgradeCount) return 0;
        }
        slots[field++] = static_cast<std::uint8_t>(value);
        if (end == text.size()) break;
        start = end + 1;
    }
    // "1,2" leaves only two fields filled and gives 0. A good text can't give 0, because "0,0,0"
    // still has bit 24 set.
    return field == slots.size() ? upgrade_slot_word(slots) : 0;
}

ItemStatsRecord apply_armor_upgrade_bonuses(const ItemTypeRegistry* registry, std::uint32_t armor_index,
                                            const ArmorUpgradeSlots& slots,
                                            const std::optional<ItemStatsRecord>& base) {
    ItemStatsRecord record = base.value_or(ItemStatsRecord{});
    if (!armor_upgrade_slots_valid(armor_index, slots)) return record;
    for (const std::uint8_t value : slots) {
        const ArmorUpgradeRow* row = find_armor_upgrade(value);
        // The slots have passed the check above, so a value without a row can only be 0, an empty
        // slot.
        if (row == nullptr) continue;
        std::optional<ItemStatsRecord> piece;
        if (registry != nullptr) piece = registry->stats_record(wire_id(row->key));
        add_stats(record, piece ? piece->stats : row->stats);
    }
    return record;
}

ItemStatsRecord armor_stats_with_upgrades(std::string_view armor_code, const ArmorUpgradeSlots& slots,
                                          const ItemTypeRegistry* registry) {
    std::optional<ItemStatsRecord> base;
    if (registry != nullptr) {
        // With a registry the built-in table is not consulted for the armor: if the registry has
        // no record, the sum starts from zeros. The pieces differ, since each of them falls back
        // to its own table row.
        base = registry->stats_record(wire_id(armor_code));
    } else if (const ArmorStatsRow* row = find_armor_stats(armor_code)) {
        base = to_record(*row);
    }
    return apply_armor_upgrade_bonuses(registry, find_armor_index(armor_code), slots, base);
}

bool apply_armor_change(const ArmorChangeServices& services, PlayerSession& session, std::string_view armor_code,
                        std::uint32_t client_ack, std::uint32_t slot_word) {
    if (!peer_connected(session)) return false;
    // An empty code takes the armor off and needs neither a table entry nor ownership.
    if (!armor_code.empty() && (find_armor_index(armor_code) == 0 || !may_wear(session, armor_code))) return false;
    ArmorUpgradeSlots slots{};
    if ((slot_word & kUpgradeSlotsGiven) != 0) {
        slots = slots_of_word(slot_word);
    } else if (armor_code == session.armor_code) {
        // The comparison is with the armor worn so far, so this choice has to come before
        // session.armor_code is overwritten.
        slots = stored_upgrade_slots(session);
    }
    const std::uint8_t armor_index = find_armor_index(armor_code);
    if (!armor_upgrade_slots_valid(armor_index, slots)) return false;
    // Kept slots are tested again like given ones. A stored piece that the player has lost refuses
    // the whole commit unless the slot word drops it, which is what revalidate_upgrade_slots does.
    for (const std::uint8_t value : slots) {
        const ArmorUpgradeRow* row = find_armor_upgrade(value);
        if (row != nullptr && !may_wear(session, row->key)) return false;
    }

    // No refusal follows from here on. A new test belongs above this line, because a false result
    // promises an unchanged session. The time is read once so that the packet and the snapshot
    // carry the same commit time.
    const std::uint64_t now_ms = services.clock();
    session.armor_code = std::string(armor_code);
    session.mark_pose();
    // Must come before store_appearance, which copies this number into the packet. The new armor
    // code in turn has to be in place before rebuild_progression computes stats from it.
    session.appearance_revision = next_revision(session.appearance_revision);
    store_appearance(session, armor_index, slots, now_ms);
    rebuild_progression(session, now_ms);
    // Calling an empty std::function throws, hence the tests. The hooks run after the rebuild, so
    // they find the new armor and stats in the session.
    if (services.update_magic) services.update_magic(session);
    if (services.update_ranged) services.update_ranged(session);

    send_appearance_state(session.peer, session, client_ack);
    // Viewers get 0 as the acknowledgement, because the sequence number belongs to the requesting
    // client alone.
    for_each_viewer(services.players, session,
                    [&session](PlayerSession& viewer) { send_appearance_state(viewer.peer, session, 0); });
    // Taken after the rebuild, and once, so that the player and the viewers are given the same
    // figures.
    const Net::ProgressionSnapshotPacket snapshot = effective_progression_snapshot(session);
    Net::send_reliable(session.peer, snapshot);
    broadcast_progression_snapshot(services.players, session.peer, session, snapshot);
    return true;
}

void revalidate_upgrade_slots(const ArmorChangeServices& services, PlayerSession& session) {
    // A copy: the stored packet changes only through the commit below.
    ArmorUpgradeSlots slots = stored_upgrade_slots(session);
    bool changed = false;
    for (std::uint8_t& value : slots) {
        const ArmorUpgradeRow* row = find_armor_upgrade(value);
        if (row != nullptr && !player_has_item(session.inventory, row->key)) {
            value = 0;
            changed = true;
        }
    }
    // The word has bit 24 set even when every slot is now 0. Without that bit the commit would see
    // the same armor and keep the stored slots. The 0 before it acknowledges no request.
    if (changed) apply_armor_change(services, session, session.armor_code, 0, upgrade_slot_word(slots));
    revalidate_trinket_slots(services, session);
}

void send_appearance_state(ENetPeer* peer, const PlayerSession& session, std::uint32_t client_ack) {
    // Works on a copy, so one receiver's acknowledgement does not stay in the stored packet.
    Net::AppearanceStatePacket packet = session.state_images.appearance;
    packet.set(Net::AppearanceStatePacket::client_ack, client_ack);
    Net::send_reliable(peer, packet);
}

void log_appearance_decision(PlayerSession& session, const Net::AppearanceStatePacket& packet, std::string_view verdict,
                             std::string_view reason, bool owned, std::uint64_t now_ms) {
    AppearanceLogWindow& window = session.appearance_log;
    // A window that starts at 5000 covers times up to 14999, and 15000 opens the next. A clock
    // that has gone back also opens a new one; testing for that first keeps the unsigned
    // subtraction from wrapping. The suppressed count is not reset here, so it lasts until a line
    // is printed.
    if (!window.active || now_ms < window.start_ms || now_ms - window.start_ms >= kLogWindowMs) {
        window.active = true;
        window.start_ms = now_ms;
        window.printed = 0;
    }
    if (window.printed >= kLogLinesPerWindow) {
        // Stops at the maximum instead of wrapping to 0.
        if (window.suppressed != std::numeric_limits<std::uint64_t>::max()) ++window.suppressed;
        return;
    }
    ++window.printed;
    // armorIndex and expected come from the request, canonicalIndex and actual from the session.
    // After a commit the session's values are already the new ones. The %.*s form takes the length
    // along, as a string_view need not end in a zero byte.
    log_to_stdout(
        "APPEARANCE_%.*s player=%u seq=%u armorIndex=%u canonicalIndex=%u expected=%u actual=%u owned=%u reason=%.*s "
        "suppressed=%llu\n",
        static_cast<int>(verdict.size()), verdict.data(), session.player_id,
        packet.get(Net::AppearanceStatePacket::sequence),
        static_cast<unsigned>(packet.get(Net::AppearanceStatePacket::armor_index)),
        static_cast<unsigned>(session.state_images.appearance.get(Net::AppearanceStatePacket::armor_index)),
        packet.get(Net::AppearanceStatePacket::revision), session.appearance_revision, owned ? 1u : 0u,
        static_cast<int>(reason.size()), reason.data(), static_cast<unsigned long long>(window.suppressed));
    window.suppressed = 0;
}

void handle_appearance_state(const ArmorChangeServices& services, ENetPeer* peer, PlayerSession& session,
                             const Net::AppearanceStatePacket& packet, std::uint64_t now_ms) {
    const std::string_view invalid = packet.invalid_field(session.player_id, session.packet_sequences.appearance);
    const std::uint32_t armor_index = packet.get(Net::AppearanceStatePacket::armor_index);
    const std::string_view armor_code = armor_code_of_index(armor_index);
    const ArmorUpgradeSlots slots = request_slots(packet);
    // Worked out before any rejection because each log line shows it. The slot check comes first
    // and also bounds the armor index; an index past the table, whose code is empty, thus counts
    // as not owned.
    bool owned = armor_upgrade_slots_valid(armor_index, slots) &&
                 (armor_index == 0 || player_has_item(session.inventory, armor_code));
    for (const std::uint8_t value : slots) {
        if (const ArmorUpgradeRow* row = find_armor_upgrade(value))
            owned = owned && player_has_item(session.inventory, row->key);
    }
    // A request with a bad field gets a log line but no answer, and its sequence number is not
    // recorded.
    if (!invalid.empty()) {
        log_appearance_decision(session, packet, "REJECT", invalid, owned, now_ms);
        return;
    }

    const std::uint32_t sequence = packet.get(Net::AppearanceStatePacket::sequence);
    const std::uint32_t revision = packet.get(Net::AppearanceStatePacket::revision);
    // Recorded before the decision, so a refused request uses up its number too and the client
    // needs a newer one to try again.
    session.packet_sequences.appearance = sequence;
    // The refusal sends the stored state back, which gives the client the current armor and
    // revision to build its next request on.
    if (!owned || !appearance_change_allowed(revision, session.appearance_revision, armor_code)) {
        send_appearance_state(peer, session, 0);
        // A stale revision takes precedence in the log: 4 against 5 is logged as "revision" even
        // when the armor is not owned either. "ownership" is logged only when the revisions agree.
        const bool current = revision != 0 && revision == session.appearance_revision;
        log_appearance_decision(session, packet, "REJECT", current ? "ownership" : "revision", owned, now_ms);
        return;
    }
    // Asking for what is already worn is acknowledged without a commit, so the revision stays and
    // viewers are sent nothing.
    if (armor_code == session.armor_code && slots == stored_upgrade_slots(session)) {
        send_appearance_state(peer, session, sequence);
        log_appearance_decision(session, packet, "ACCEPT", "unchanged", true, now_ms);
        return;
    }
    // Can still fail after the checks above, because the commit also asks for a connected peer and
    // for the item requirements.
    if (apply_armor_change(services, session, armor_code, sequence, upgrade_slot_word(slots))) {
        log_appearance_decision(session, packet, "ACCEPT", "commit", owned, now_ms);
        return;
    }
    // A commit refused by the armor's or a piece's requirements leaves the client's view stale.
    send_appearance_state(peer, session, 0);
    log_appearance_decision(session, packet, "REJECT", "commit-failed", owned, now_ms);
}

void install_appearance_requests(PacketHandlerTable& receive_path, ArmorChangeServices services) {
    receive_path.set_handler(
        Net::AppearanceStatePacket::kType,
        typed_handler<Net::AppearanceStatePacket>(
            [services = std::move(services)](const PacketContext& context, const Net::AppearanceStatePacket& packet) {
                handle_appearance_state(services, context.peer, context.session, packet, context.now_ms);
            }));
}

Net::PlayerBodyPacket init_player_body_packet(std::uint32_t actor_id, std::uint32_t revision, std::uint64_t time_ms,
                                              std::string_view appearance_name) {
    Net::PlayerBodyPacket packet;
    packet.set(Net::PlayerBodyPacket::player_id, actor_id);
    packet.set(Net::PlayerBodyPacket::revision, revision);
    packet.set(Net::PlayerBodyPacket::server_time_ms, time_ms);
    std::uint8_t identity = 0;
    std::uint8_t head = 0;
    // The two hero names keep body index 0 and look up a head only. "default" skips both lookups
    // and stays at 0 and 0. Other names are looked up as a body and as a head, except that
    // "head_default" has its head fixed at 0.
    if (appearance_name == "hero" || appearance_name == "nameless_hero") {
        head = find_head_index(appearance_name);
    } else if (appearance_name != "default") {
        identity = find_identity_index(appearance_name);
        head = appearance_name == "head_default" ? 0 : find_head_index(appearance_name);
    }
    packet.set(Net::PlayerBodyPacket::body_index, identity);
    packet.set(Net::PlayerBodyPacket::head_index, head);
    packet.set(Net::PlayerBodyPacket::format, 5);
    return packet;
}

std::pair<std::string, std::string> make_appearance_name_pair(std::string body, std::string head) {
    return {std::move(body), std::move(head)};
}

}  // namespace QELMP::Server

namespace QELMP::Net {

// Returns the name of the first check that fails, which the caller logs as the reason, or an empty
// view when all pass.
std::string_view AppearanceStatePacket::invalid_field(std::uint32_t sender_id, std::uint32_t last_sequence) const {
    const std::uint32_t sequence = get(AppearanceStatePacket::sequence);
    // 0 is refused as a sequence. A last_sequence of 0 means that none has been recorded yet, so
    // any other number may be the first.
    if (sequence == 0 || (last_sequence != 0 && !Server::sequence_is_newer(sequence, last_sequence))) return "sequence";
    if (get(AppearanceStatePacket::player_id) != sender_id) return "player";
    // The acknowledgement is filled in by the server, so a request has to leave it at 0.
    if (get(AppearanceStatePacket::client_ack) != 0) return "client-ack";
    if (get(AppearanceStatePacket::catalog) != Server::kAppearanceCatalog) return "catalog";
    const std::uint8_t flags = get(AppearanceStatePacket::flags);
    if (flags > 1) return "flags";
    const std::uint8_t armor_index = get(AppearanceStatePacket::armor_index);
    // The flag and the index must agree: index 3 with flag 0 is refused, and so is index 0 with
    // flag 1.
    if (armor_index > Server::armor_table().size() || (flags == 1) != (armor_index != 0)) return "index-flags";
    const auto slots = span(AppearanceStatePacket::upgrade_slots);
    if (!Server::armor_upgrade_slots_valid(armor_index, {slots[0], slots[1], slots[2]})) return "upgrade-slots";
    return {};
}

}  // namespace QELMP::Net
