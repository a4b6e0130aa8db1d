/*
 * Builds the packets that describe NPCs and decides which players receive them. Each session's
 * streamed_npc_ids records the NPCs its client has been told about; stream-in adds an id after
 * sending the full state, and stream-out removes it. The update broadcasts go just to sessions
 * holding the id, so a client gets no update for an NPC it was not introduced to.
 * stream_npcs_to_players refreshes these sets for all eligible players in one pass, using a grid
 * of NPC places to avoid comparing every player with every NPC.
 */
#include "protocol/NpcBroadcast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "admission/HandshakeFields.h"
#include "core/WireId.h"
#include "protocol/Appearance.h"
#include "protocol/AppearanceTables.h"
#include "protocol/ItemLookups.h"
#include "protocol/ItemTables.h"
#include "protocol/PacketSend.h"
#include "protocol/Progression.h"
#include "world/NpcAppearance.h"
#include "world/NpcSystem.h"

namespace QELMP::Server {

namespace {

// An NPC is gained within the range but dropped only beyond 1.15 times it, so one moving along the
// border does not flicker. With a range of 100 it appears at 100 and goes past 115.
constexpr double kStreamedHysteresis = 1.15;
constexpr float kStandingSpeed = 0.01f;
constexpr std::uint16_t kNameplateIdShown = 1;
constexpr std::uint16_t kNameplateIdHidden = 5;
constexpr std::uint16_t kActionPlayingFlag = 1;

// Id, revision and update time at offset 7: the head of most NPC packets.
template <class Record>
Record npc_packet_head(const NpcRecord& npc) {
    Record packet;
    packet.template write<std::uint32_t, 7>(npc.id);
    packet.template write<std::uint32_t, 11>(npc.revision);
    packet.template write<std::uint64_t, 15>(npc.updatedMs);
    return packet;
}

// Standing gives 0. With a combat target chaseGait decides and the speed bands are ignored;
// otherwise speed 42 gives 1, 50 gives 2, 92 still gives 2 and 100 gives 3.
std::uint8_t gait(const NpcRecord& npc) {
    if (npc.speed <= kStandingSpeed) return 0;
    if (npc.combatTarget != 0) return npc.chaseGait == 1 ? 2 : 1;
    return npc.speed > 92.0f ? 3 : npc.speed > 42.0f ? 2 : 1;
}

// The NPC as it is now, when it still lives in the record's dimension.
std::optional<NpcRecord> current_npc(const NpcAudience& audience, const NpcRecord& npc) {
    std::optional<NpcRecord> now = audience.npcs.find(npc.id);
    if (!now || now->dimension != npc.dimension) return std::nullopt;
    return now;
}

// The caller's record may be outdated, so the NPC is looked up again and nothing is sent if it is
// gone or has changed dimension. A viewer that has moved to another dimension is skipped even
// while it still holds the id.
template <class Fn>
void for_each_npc_viewer(const NpcAudience& audience, const NpcRecord& npc, Fn&& fn) {
    if (!current_npc(audience, npc)) return;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer.peer) || viewer.dimension != npc.dimension) continue;
        if (viewer.streamed_npc_ids.contains(npc.id)) fn(viewer);
    }
}

// The lookup only decides whether to send; the bytes are those the caller built, not the fresh
// record's.
template <class Record>
void send_to_npc_viewers(const NpcAudience& audience, const NpcRecord& npc, const Record& record) {
    for_each_npc_viewer(audience, npc, [&record](PlayerSession& viewer) { Net::send_reliable(viewer.peer, record); });
}

}  // namespace

Net::PlayerMovementPacket build_npc_movement_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerMovementPacket>(npc);
    // The position sits at the same offsets, 23, 27 and 31, that viewer_sees_npc reads from a
    // player's snapshot.
    packet.write<float, 23>(npc.x);
    packet.write<float, 27>(npc.y);
    packet.write<float, 31>(npc.z);
    packet.write<float, 39>(npc.yaw);
    packet.write<float, 47>(npc.velocity[0]);
    packet.write<float, 51>(npc.velocity[1]);
    packet.write<float, 55>(npc.velocity[2]);
    packet.write<float, 59>(npc.speed);
    packet.write<std::uint8_t, 63>(1);
    packet.write<std::uint8_t, 64>(gait(npc));
    // Uses the same threshold as gait, so a standing NPC has 0 in both fields.
    packet.write<std::uint16_t, 65>(npc.speed > kStandingSpeed ? 3 : 0);
    return packet;
}

// A name that normalize_player_name refuses leaves the field all zero, which reads as an empty
// name.
Net::PlayerNamePacket init_npc_name_packet(const NpcRecord& npc) {
    Net::PlayerNamePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    // The rule leaves at most 16 bytes, so the 17-byte field always ends with a NUL.
    if (const auto name = normalize_player_name(npc.name)) std::memcpy(packet.data() + 11, name->data(), name->size());
    return packet;
}

Net::PlayerSkinPacket init_npc_skin_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerSkinPacket>(npc);
    packet.write<std::uint8_t, 23>(find_skin_index(npc.skin));
    packet.write<std::uint16_t, 25>(1);
    return packet;
}

Net::EquipmentStatePacket build_npc_equipment_packet(const NpcRecord& npc) {
    return make_npc_equipment_packet(NpcEquipmentFields{npc.id, npc.revision, npc.updatedMs, npc.weapon, npc.weaponMode});
}

Net::RangedWeaponStatePacket init_npc_ranged_packet(const NpcRecord& npc) {
    Net::RangedWeaponStatePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    packet.write<std::uint64_t, 19>(npc.updatedMs);
    // A weapon that is not in the ranged table leaves both fields zero. Stream-in skips the packet
    // in that case, but send_npc_ranged_state still sends it.
    if (const RangedWeaponRow* ranged = find_ranged_weapon(npc.weapon)) {
        packet.write<std::uint8_t, 51>(ranged->crossbow != 0 ? 8 : 7);
        packet.write<std::uint32_t, 59>(wire_id(npc.weapon));
    }
    return packet;
}

Net::AppearanceStatePacket build_npc_appearance_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::AppearanceStatePacket>(npc);
    // Index 0 stands for no armor, and the byte at 24 follows it. Stream-in omits this packet for
    // an unarmored NPC, while broadcast_npc_appearance sends the zeros, so taking armor off
    // reaches viewers.
    const std::uint8_t armor = npc.armor.empty() ? 0 : find_armor_index(npc.armor);
    packet.write<std::uint8_t, 23>(armor);
    packet.write<std::uint8_t, 24>(armor != 0 ? 1 : 0);
    packet.write<std::uint16_t, 25>(kAppearanceCatalog);
    packet.write<std::uint8_t, 35>(npc.armorUpgradeSlots[0]);
    packet.write<std::uint8_t, 36>(npc.armorUpgradeSlots[1]);
    packet.write<std::uint8_t, 37>(npc.armorUpgradeSlots[2]);
    return packet;
}

Net::PlayerCustomizationStatePacket build_npc_customization_packet(const NpcRecord& npc) {
    auto packet = npc_packet_head<Net::PlayerCustomizationStatePacket>(npc);
    // Bit 1 says the skin color is set and bit 2 the tattoo, so 3 means both. The values below are
    // written whatever the bits say.
    packet.write<std::uint8_t, 23>(static_cast<std::uint8_t>((npc.skinColorSet != 0 ? 1 : 0) | (npc.tattooSet != 0 ? 2 : 0)));
    packet.write<std::uint8_t, 24>(npc.skinColor[0]);
    packet.write<std::uint8_t, 25>(npc.skinColor[1]);
    packet.write<std::uint8_t, 26>(npc.skinColor[2]);
    packet.write<std::uint16_t, 27>(npc.tattoo);
    packet.write<std::uint16_t, 29>(1);
    return packet;
}

// Uses the same offsets as the player state built in NameplateStateRegistry::ensure_player, and
// 0xFFFFFFFF has the same bytes as the -1 stored there.
Net::NameplateStatePacket build_npc_nameplate_packet(const NpcRecord& npc) {
    Net::NameplateStatePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    packet.write<std::uint32_t, 11>(npc.revision);
    packet.write<std::uint16_t, 15>(npc.nameplateIdVisible != 0 ? kNameplateIdShown : kNameplateIdHidden);
    packet.write<std::uint32_t, 17>(0xFFFFFFFFu);
    return packet;
}

Net::ProgressionSnapshotPacket build_npc_progression_packet(const NpcRecord& npc) {
    // Melee skill carries its own revision, separate from the npc.revision used by the other
    // packets.
    return init_progression_snapshot_packet(npc.id, npc.meleeSkillRevision, npc.meleeSkillTier);
}

Net::PlayerBodyPacket build_npc_body_packet(const NpcRecord& npc) {
    return init_player_body_packet(npc.id, npc.revision, npc.updatedMs, npc.identity);
}

// Tests the straight-line distance, height included, with the border counted as inside: at range
// 100 an offset of (60, 80, 0) gives 10000 <= 10000 and is seen. A viewer without a snapshot sees
// nothing.
bool viewer_sees_npc(const PlayerSession& viewer, const NpcRecord& npc, double range) {
    if (!viewer.has_snapshot || viewer.dimension != npc.dimension) return false;
    const double vx = viewer.snapshot.read<float, 23>();
    const double vy = viewer.snapshot.read<float, 27>();
    const double vz = viewer.snapshot.read<float, 31>();
    for (const double v : {vx, vy, vz, double(npc.x), double(npc.y), double(npc.z)}) {
        // A NaN or infinite coordinate on either side counts as not seen, before it can enter the
        // distance sum.
        if (!std::isfinite(v)) return false;
    }
    const double dx = vx - npc.x, dy = vy - npc.y, dz = vz - npc.z;
    return dx * dx + dy * dy + dz * dz <= range * range;
}

// Announces the NPC first and then sends its whole current state, leaving out parts the NPC does
// not have. It neither checks the viewer nor records the id: the caller must test eligibility
// beforehand and insert into streamed_npc_ids afterwards, or later updates will skip this viewer.
void send_npc_stream_in(const NpcAudience& audience, ENetPeer* viewer, const NpcRecord& npc, std::uint64_t now) {
    Net::PlayerStreamInPacket stream_in;
    stream_in.write<std::uint32_t, 7>(npc.id);
    stream_in.write<std::uint64_t, 11>(now);
    Net::send_reliable(viewer, stream_in);
    if (npc.identityExplicit != 0) Net::send_reliable(viewer, build_npc_body_packet(npc));
    Net::send_reliable(viewer, build_npc_customization_packet(npc));
    Net::send_reliable(viewer, build_npc_progression_packet(npc));
    Net::send_reliable(viewer, init_npc_name_packet(npc));
    Net::send_reliable(viewer, build_npc_movement_packet(npc));
    Net::send_reliable(viewer, init_npc_skin_packet(npc));
    if (!npc.armor.empty()) Net::send_reliable(viewer, build_npc_appearance_packet(npc));
    if (!npc.weapon.empty()) Net::send_reliable(viewer, build_npc_equipment_packet(npc));
    if (find_ranged_weapon(npc.weapon) != nullptr) Net::send_reliable(viewer, init_npc_ranged_packet(npc));
    Net::send_reliable(viewer, build_npc_nameplate_packet(npc));
    // An action is sent just while its playing flag is set, so a newcomer is not shown a finished
    // one.
    if ((npc.action_flags() & kActionPlayingFlag) != 0) Net::send_reliable(viewer, npc.actionState);
    Net::send_reliable(viewer, npc.lifeState);
    // The callback is optional, so it is tested before the call.
    if (audience.send_combat_state) audience.send_combat_state(viewer, npc.id, now);
}

// Introduces one NPC at once to those in range, without waiting for the next streaming pass.
// Viewers that already hold the id are skipped, so a repeated call sends nothing twice.
void broadcast_npc_stream_in(const NpcAudience& audience, const NpcRecord& npc, std::uint64_t now) {
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer) || viewer.streamed_npc_ids.contains(npc.id)) continue;
        if (!viewer_sees_npc(viewer, npc, audience.sync_distance)) continue;
        send_npc_stream_in(audience, viewer.peer, npc, now);
        viewer.streamed_npc_ids.insert(npc.id);
    }
}

void stream_out_npc(PlayerSessionMap& sessions, std::uint32_t npc, std::uint64_t time_ms) {
    Net::PlayerStreamOutPacket packet;
    packet.write<std::uint32_t, 7>(npc);
    packet.write<std::uint64_t, 11>(time_ms);
    for (PlayerSession& session : sessions) {
        // The erase comes first so that a session which cannot receive right now still forgets the
        // NPC. With the tests swapped, its set would keep an id that no longer applies.
        if (session.streamed_npc_ids.erase(npc) != 0 && is_broadcast_eligible(session.peer)) {
            Net::send_reliable(session.peer, packet);
        }
    }
}

// Unlike the broadcasts below, the caller supplies both the packet and the channel it travels on.
void broadcast_npc_movement(const NpcAudience& audience, const NpcRecord& npc, const Net::PlayerMovementPacket& packet,
                            std::uint8_t channel) {
    for_each_npc_viewer(audience, npc, [&](PlayerSession& viewer) {
        Net::send_on_channel_value(viewer.peer, channel, packet);
    });
}

void broadcast_npc_action(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, npc.actionState);
}

void broadcast_npc_interaction(const NpcAudience& audience, const NpcRecord& npc,
                               const Net::InteractionStatePacket& image) {
    send_to_npc_viewers(audience, npc, image);
}

void send_npc_life_state(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, npc.lifeState);
}

void send_npc_equipment(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_equipment_packet(npc));
}

void send_npc_ranged_state(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_ranged_packet(npc));
}

void broadcast_npc_appearance(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_appearance_packet(npc));
}

void broadcast_npc_body(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_body_packet(npc));
}

void broadcast_npc_customization(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_customization_packet(npc));
}

void broadcast_npc_progression(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_progression_packet(npc));
}

void broadcast_npc_name(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_name_packet(npc));
}

void broadcast_npc_skin(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, init_npc_skin_packet(npc));
}

void broadcast_npc_nameplate(const NpcAudience& audience, const NpcRecord& npc) {
    send_to_npc_viewers(audience, npc, build_npc_nameplate_packet(npc));
}

namespace {

// The NPCs' places of one streaming pass, filed by square cells as large as the range, so that
// a viewer looks only at the nine cells around it.
class NpcPlaceIndex {
public:
    NpcPlaceIndex(std::vector<NpcPlace> places, double cell) : places_(std::move(places)), cell_(cell) {
        // The capacity is a power of two, so that masking can replace a modulo, and at least twice
        // the number of places: 20 places need 40 slots and get 64. At least half the slots stay
        // empty, which is what ends the probing loops here and in index_of.
        std::size_t capacity = 16;
        while (capacity < places_.size() * 2) capacity *= 2;
        slots_.assign(capacity, kEmpty);
        for (std::uint32_t i = 0; i < places_.size(); ++i) {
            const NpcPlace& p = places_[i];
            // A place with a non-finite coordinate gets no cell but still gets an id slot, so
            // viewers that already hold the NPC can find it and drop it.
            if (finite_place(p)) cells_[key(cell_of(p.x), cell_of(p.y))].push_back(i);
            std::size_t slot = p.id & (capacity - 1);
            while (slots_[slot] != kEmpty) slot = (slot + 1) & (capacity - 1);
            slots_[slot] = i;
        }
    }

    const std::vector<NpcPlace>& places() const { return places_; }
    // The place's index, or none when the NPC is not in the pass.
    std::optional<std::uint32_t> index_of(std::uint32_t id) const {
        const std::size_t mask = slots_.size() - 1;
        // Linear probing: an empty slot proves the id absent, because the table is filled once and
        // nothing is removed from it.
        for (std::size_t slot = id & mask; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
            if (places_[slots_[slot]].id == id) return slots_[slot];
        }
        return std::nullopt;
    }
    // Visits candidates, not results: the nine cells reach beyond the range and ignore height and
    // dimension, so the caller must still test each one. With cells of 100, a viewer at x 250 is
    // in cell 2, and everything from 150 to 350 lies in cells 1 to 3.
    template <class Fn>
    void for_each_near(double x, double y, Fn&& fn) const {
        const std::int64_t cx = cell_of(x), cy = cell_of(y);
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                const auto found = cells_.find(key(cx + dx, cy + dy));
                if (found == cells_.end()) continue;
                for (const std::uint32_t i : found->second) fn(i);
            }
        }
    }

    static bool finite_place(const NpcPlace& p) {
        return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    }

private:
    std::int64_t cell_of(double v) const {
        // floor keeps cells equally wide across zero: with cells of 100, -50 falls in cell -1,
        // where truncation would put it in 0. The clamp keeps the value within int64, since
        // converting a larger double is undefined.
        return static_cast<std::int64_t>(std::clamp(std::floor(v / cell_), -1e15, 1e15));
    }
    static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
        // Keeps the low 32 bits of both cell numbers. Cells 2^32 apart share a key, which merely
        // adds candidates that the distance test rejects.
        return (static_cast<std::uint64_t>(cx) << 32) ^ (static_cast<std::uint64_t>(cy) & 0xFFFFFFFFu);
    }

    // Marks a free slot; other slot values are indices into places_.
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    std::vector<NpcPlace> places_;
    double cell_;
    // Open addressing by the id's low bits: ids are handed out counting up, so they rarely meet.
    std::vector<std::uint32_t> slots_;
    // Lists indices into places_, which is not changed after construction.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

// A viewer's stored position, when it has a finite one.
struct ViewerPlace {
    bool valid = false;
    double x = 0, y = 0, z = 0;
    std::uint32_t dimension = 0;

    // Reads the same snapshot offsets as viewer_sees_npc. Without a snapshot valid stays false, so
    // sees answers false for every place.
    explicit ViewerPlace(const PlayerSession& viewer) : dimension(viewer.dimension) {
        if (!viewer.has_snapshot) return;
        x = viewer.snapshot.read<float, 23>();
        y = viewer.snapshot.read<float, 27>();
        z = viewer.snapshot.read<float, 31>();
        valid = std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
    }
    // Applies the same rule as viewer_sees_npc to the lighter place, so both ways of streaming in
    // agree at the border.
    bool sees(const NpcPlace& p, double range) const {
        if (!valid || p.dimension != dimension || !NpcPlaceIndex::finite_place(p)) return false;
        const double dx = x - p.x, dy = y - p.y, dz = z - p.z;
        return dx * dx + dy * dy + dz * dz <= range * range;
    }
};

struct StreamChange {
    std::uint32_t id = 0;
    bool in = false;
};

// What one viewer gains and loses in this pass, in id order. `seen` is scratch space of one
// byte per place, left all zero.
std::vector<StreamChange> viewer_stream_changes(const NpcAudience& audience, const NpcPlaceIndex& index,
                                                const PlayerSession& viewer, std::vector<std::uint8_t>& seen) {
    const ViewerPlace at(viewer);
    const double range = audience.sync_distance;
    std::vector<StreamChange> changes;
    std::vector<std::uint32_t> marked;
    marked.reserve(viewer.streamed_npc_ids.size());
    // NPCs already held are looked up by id, not by cell, because the wider drop range can leave
    // the nine cells. With range 100 and the viewer at x 299, an NPC at 410 is 111 away and is
    // kept, yet it lies in cell 4 while the scan ends at cell 3.
    for (const std::uint32_t id : viewer.streamed_npc_ids) {
        const auto i = index.index_of(id);
        // An NPC missing from the pass causes no change here; its id stays in the set until
        // stream_out_npc erases it.
        if (!i) continue;
        seen[*i] = 1;
        marked.push_back(*i);
        if (!at.sees(index.places()[*i], range * kStreamedHysteresis)) changes.push_back({id, false});
    }
    // A viewer without a valid position gains nothing, and the loop above has already listed each
    // held NPC found in the pass as lost.
    if (at.valid) {
        index.for_each_near(at.x, at.y, [&](std::uint32_t i) {
            const NpcPlace& p = index.places()[i];
            // The mark keeps a held NPC from being reported as new again.
            if (seen[i] == 0 && at.sees(p, range)) changes.push_back({p.id, true});
        });
    }
    // Clearing just the marked bytes restores the all-zero state for the next viewer without
    // touching the whole array.
    for (const std::uint32_t i : marked) seen[i] = 0;
    // The set and the grid yield ids in no fixed order, so sorting makes the send order
    // repeatable.
    std::sort(changes.begin(), changes.end(), [](const StreamChange& a, const StreamChange& b) { return a.id < b.id; });
    return changes;
}

}  // namespace

// Only the changes cost more than a look at the places: a viewer scans the NPCs near it and the
// ones it already has, not the whole table.
void stream_npcs_to_players(const NpcAudience& audience, std::uint64_t now) {
    bool any_viewer = false;
    for (const PlayerSession& viewer : audience.sessions) any_viewer = any_viewer || is_broadcast_eligible(viewer);
    // Returns before the places are fetched and indexed, which would be wasted work with nobody to
    // receive them.
    if (!any_viewer) return;
    // Cells must be no smaller than the range for the nine-cell scan to suffice; the minimum of 1
    // also keeps cell_of from dividing by zero.
    const NpcPlaceIndex index(audience.npcs.places(), std::max(audience.sync_distance, 1.0));
    std::vector<std::uint8_t> seen(index.places().size(), 0);
    // One packet serves all stream-outs of the pass; the time stays and only the id is rewritten.
    Net::PlayerStreamOutPacket stream_out;
    stream_out.write<std::uint64_t, 11>(now);
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer)) continue;
        // The changes come as a separate list, so the loop may edit streamed_npc_ids while going
        // through them.
        for (const StreamChange& change : viewer_stream_changes(audience, index, viewer, seen)) {
            if (!change.in) {
                stream_out.write<std::uint32_t, 7>(change.id);
                Net::send_reliable(viewer.peer, stream_out);
                viewer.streamed_npc_ids.erase(change.id);
            } else if (const std::optional<NpcRecord> npc = audience.npcs.find(change.id)) {
                // The index holds places only, so the full record is fetched here. If the NPC has
                // gone by then, nothing is sent and its id is not recorded.
                send_npc_stream_in(audience, viewer.peer, *npc, now);
                viewer.streamed_npc_ids.insert(change.id);
            }
        }
    }
}

}  // namespace QELMP::Server
