/*
 * Decides for each eligible viewer whether a monster image starts, continues or ends that viewer's
 * sight of the monster. The viewer's streamed_monster_ids holds the state between calls, and
 * comparing it with the present visibility picks one of the cases; a viewer that neither had nor
 * sees the monster gets nothing.
 */
#include "protocol/MonsterBroadcast.h"

#include <cmath>

#include "protocol/PacketSend.h"
#include "world/MonsterStateImage.h"

namespace QELMP::Server {

bool viewer_sees_monster(const PlayerSession& viewer, std::uint32_t dimension, float x, float y, float z,
                         double sync_distance) {
    if (!viewer.has_snapshot || viewer.dimension != dimension) return false;
    const double vx = viewer.snapshot.read<float, 23>();
    const double vy = viewer.snapshot.read<float, 27>();
    const double vz = viewer.snapshot.read<float, 31>();
    // A NaN or infinite coordinate on either side counts as not seen.
    for (const double v : {vx, vy, vz, double(x), double(y), double(z)}) {
        if (!std::isfinite(v)) return false;
    }
    const double dx = vx - x, dy = vy - y, dz = vz - z;
    // Squares are compared, which avoids a root. With a distance of 100, an offset of 60, 80, 0
    // gives 10000 against 10000 and is still seen.
    return dx * dx + dy * dy + dz * dz <= sync_distance * sync_distance;
}

Net::MonsterStatePacket monster_stream_out_copy(const Net::MonsterStatePacket& packet) {
    Net::MonsterStatePacket copy = packet;
    const std::uint16_t flags = MonsterImage::flags(packet);
    // Masking with the dead bit drops every other flag, the present bit included.
    copy.write<std::uint16_t, MonsterImage::kFlags>(
        static_cast<std::uint16_t>((flags & MonsterImage::kFlagDead) | MonsterImage::kFlagSpawned));
    return copy;
}

void broadcast_monster_state(const MonsterAudience& audience, std::optional<std::uint32_t> dimension,
                             const Net::MonsterStatePacket& packet, std::uint8_t channel) {
    const std::uint64_t id = MonsterImage::id(packet);
    const bool present = MonsterImage::present(packet) && dimension.has_value();
    const float x = MonsterImage::x(packet), y = MonsterImage::y(packet), z = MonsterImage::z(packet);
    const auto nameplate = audience.nameplates.find(id);
    // Viewers that keep the monster all get the same bytes: one packet for all of them.
    std::optional<Net::SharedPacket> update;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer)) continue;
        // `present` is false without a dimension, so the dereference is reached only when there is
        // one.
        const bool visible = present && viewer_sees_monster(viewer, *dimension, x, y, z, audience.sync_distance);
        const bool streamed = viewer.streamed_monster_ids.contains(id);
        if (streamed && visible) {
            if (!update) update.emplace(channel, channel, packet);
            update->send_to(viewer.peer);
        } else if (streamed) {
            viewer.streamed_monster_ids.erase(id);
            Net::send_reliable(viewer.peer, monster_stream_out_copy(packet));
        } else if (visible) {
            viewer.streamed_monster_ids.insert(id);
            Net::send_reliable(viewer.peer, packet);
            // The nameplate goes out only on streaming in, after the image that introduces the
            // monster.
            if (nameplate != audience.nameplates.end()) Net::send_reliable(viewer.peer, nameplate->second);
        }
    }
}

}  // namespace QELMP::Server
