/*
 * Decides for each viewer whether a monster's image is a stream-in, an update or a stream-out, and
 * sends it accordingly. The shared state is the viewer's set of streamed monster ids, which both
 * paths below change together with the packet they send. One path takes a single new image to all
 * viewers; the other compares all listed monsters with all viewers, so that movement alone can
 * bring a monster into or out of view. A stream-in sends the image first and then the nameplate,
 * if the table has one, and later nameplate changes go only to viewers that have the monster in
 * their set.
 */
#include "protocol/monsters/MonsterBroadcast.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

namespace QELMP::Server {

bool viewer_sees_monster(const PlayerSession& viewer, std::uint32_t dimension, float x, float y, float z,
                         double sync_distance) {
    if (!viewer.has_snapshot || viewer.dimension != dimension) return false;
    const double vx = viewer.snapshot.get(Net::PlayerMovementPacket::x);
    const double vy = viewer.snapshot.get(Net::PlayerMovementPacket::y);
    const double vz = viewer.snapshot.get(Net::PlayerMovementPacket::z);
    // A NaN or infinite coordinate on either side hides the monster, whatever the sync distance
    // is.
    for (const double v : {vx, vy, vz, double(x), double(y), double(z)}) {
        if (!std::isfinite(v)) return false;
    }
    const double dx = vx - x, dy = vy - y, dz = vz - z;
    // Squares are compared, which avoids a root, and the edge counts as inside: at a sync distance
    // of 5000, an offset of (3000, 4000, 0) gives 25,000,000 on both sides and is visible.
    return dx * dx + dy * dy + dz * dz <= sync_distance * sync_distance;
}

Net::MonsterStatePacket monster_stream_out_copy(const Net::MonsterStatePacket& packet) {
    Net::MonsterStatePacket copy = packet;
    const std::uint16_t flags = MonsterImage::flags(packet);
    // Of the old flags only the dead bit survives, if it was set; the spawn bit is set even if the
    // image lacked it.
    copy.set(Net::MonsterStatePacket::flags,
             static_cast<std::uint16_t>((flags & MonsterImage::kFlagDead) | MonsterImage::kFlagSpawned));
    return copy;
}

void broadcast_monster_state(const MonsterAudience& audience, std::optional<std::uint32_t> dimension,
                             const Net::MonsterStatePacket& packet, std::uint8_t channel) {
    const std::uint64_t id = MonsterImage::id(packet);
    // Without a dimension nobody sees the monster, so each eligible viewer that had it gets the
    // stream-out. This also guards the dereference of `dimension` in the loop.
    const bool present = MonsterImage::present(packet) && dimension.has_value();
    const float x = MonsterImage::x(packet), y = MonsterImage::y(packet), z = MonsterImage::z(packet);
    const auto nameplate = audience.nameplates.find(id);
    // Viewers that keep the monster all get the same bytes: one packet for all of them.
    std::optional<Net::SharedPacket> update;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer)) continue;
        const bool visible = present && viewer_sees_monster(viewer, *dimension, x, y, z, audience.sync_distance);
        const bool streamed = viewer.streamed_monster_ids.contains(id);
        if (streamed && visible) {
            if (!update) update.emplace(channel, channel, packet);
            update->send_to(viewer.peer);
        } else if (streamed) {
            // Once the id is out of the set this viewer gets no further updates of the monster.
            // The stream-out is therefore reliable even if `channel` is not: a lost one would not
            // be made good by a later image.
            viewer.streamed_monster_ids.erase(id);
            Net::send_reliable(viewer.peer, monster_stream_out_copy(packet));
        } else if (visible) {
            viewer.streamed_monster_ids.insert(id);
            Net::send_reliable(viewer.peer, packet);
            if (nameplate != audience.nameplates.end()) Net::send_reliable(viewer.peer, nameplate->second);
        }
    }
}

void send_monster_state(ENetPeer* peer, const Net::MonsterStatePacket& packet) { Net::send_reliable(peer, packet); }

std::string monster_nameplate_name(const Net::MonsterNameplatePacket& nameplate) {
    // The length is bounded by the field size, so a name that fills the field without a NUL is
    // still read correctly.
    const auto field = nameplate.span(Net::MonsterNameplatePacket::name);
    const auto* name = reinterpret_cast<const char*>(field.data());
    return std::string(name, strnlen(name, field.size()));
}

void broadcast_monster_nameplate(PlayerSessionMap& sessions, const Net::MonsterNameplatePacket& nameplate) {
    const std::uint64_t id = nameplate.get(Net::MonsterNameplatePacket::monster_id);
    for (PlayerSession& viewer : sessions) {
        if (is_broadcast_eligible(viewer) && viewer.streamed_monster_ids.contains(id)) {
            Net::send_reliable(viewer.peer, nameplate);
        }
    }
}

namespace {

// `image` points into the vector returned by list_states, so an entry is valid only while that
// vector lives unchanged.
struct StreamedMonster {
    const Net::MonsterStatePacket* image;
    std::uint64_t id;
    std::uint32_t dimension;
    double x, y, z;
};

bool finite_point(double x, double y, double z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

}  // namespace

// Monsters and each viewer's set are both in id order, so one merge walk per viewer replaces a
// set look-up per pair.
void stream_monsters_to_players(const MonsterAudience& audience, const MonsterSystem& monsters) {
    const std::vector<Net::MonsterStatePacket> images = monsters.list_states();
    std::vector<StreamedMonster> list;
    list.reserve(images.size());
    for (const Net::MonsterStatePacket& image : images) {
        const std::uint64_t id = MonsterImage::id(image);
        const auto dimension = monsters.find_dimension(id);
        // A monster without a dimension is passed over and stays in the viewers' sets;
        // broadcast_monster_state, called with no dimension, is what streams it out.
        if (!dimension) continue;
        list.push_back(
            {&image, id, *dimension, MonsterImage::x(image), MonsterImage::y(image), MonsterImage::z(image)});
    }
    const double range = audience.sync_distance * audience.sync_distance;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer)) continue;
        const double vx = viewer.snapshot.get(Net::PlayerMovementPacket::x);
        const double vy = viewer.snapshot.get(Net::PlayerMovementPacket::y);
        const double vz = viewer.snapshot.get(Net::PlayerMovementPacket::z);
        // Without a usable position nothing is visible, so the walk below streams out every listed
        // monster this viewer still has.
        const bool can_see = viewer.has_snapshot && finite_point(vx, vy, vz);
        auto& streamed = viewer.streamed_monster_ids;
        auto cursor = streamed.begin();
        // The cursor only moves forward, which is why both sides must ascend by id. With the set
        // {3, 7} and monsters 3, 5 and 7, it matches 3, moves on to 7 and finds 5 missing, then
        // matches 7.
        for (const StreamedMonster& m : list) {
            while (cursor != streamed.end() && *cursor < m.id) ++cursor;
            const bool in_set = cursor != streamed.end() && *cursor == m.id;
            const double dx = vx - m.x, dy = vy - m.y, dz = vz - m.z;
            const bool visible = can_see && viewer.dimension == m.dimension && finite_point(m.x, m.y, m.z) &&
                                 dx * dx + dy * dy + dz * dz <= range;
            if (in_set && !visible) {
                // Erasing invalidates the old iterator; the returned one is the next larger id,
                // where the walk goes on.
                cursor = streamed.erase(cursor);
                Net::send_reliable(viewer.peer, monster_stream_out_copy(*m.image));
            } else if (!in_set && visible) {
                // The merge has already found the insert position. Stepping past the new id puts
                // the cursor back on the next larger one.
                cursor = streamed.insert(cursor, m.id);
                ++cursor;
                Net::send_reliable(viewer.peer, *m.image);
                const auto nameplate = audience.nameplates.find(m.id);
                if (nameplate != audience.nameplates.end()) Net::send_reliable(viewer.peer, nameplate->second);
            }
        }
    }
}

}  // namespace QELMP::Server
