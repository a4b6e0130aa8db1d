/*
 * Sends the clock's packet to one peer or to every eligible session. The broadcaster keeps the
 * time each broadcast was built for, and broadcast_if_due measures the interval from it, so a
 * direct call also puts off the next periodic one.
 */
#include "protocol/environment/WorldEnvironmentBroadcast.h"

#include <chrono>
#include <utility>

#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/EnvironmentRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Server {

namespace {

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

void send_world_environment(ENetPeer* peer, const WorldEnvironmentClock& clock, std::uint64_t now_ms) {
    Net::send_reliable(peer, clock.build_packet(now_ms));
}

WorldEnvironmentBroadcaster::WorldEnvironmentBroadcaster(const WorldEnvironmentClock& clock, PlayerSessionMap& sessions,
                                                         std::uint32_t sync_interval_ms, SteadyMsSource now)
    : clock_(clock), sessions_(sessions), sync_interval_ms_(sync_interval_ms), now_(std::move(now)) {
    if (!now_) now_ = steady_ms;
}

void WorldEnvironmentBroadcaster::operator()() {
    const std::uint64_t now = now_();
    // Built once, before the loop, so that the receivers share one server time.
    const Net::WorldEnvironmentPacket packet = clock_.build_packet(now);
    for (const PlayerSession& session : sessions_) {
        if (is_broadcast_eligible(session)) Net::send_reliable(session.peer, packet);
    }
    last_environment_broadcast_ms_ = now;
}

bool WorldEnvironmentBroadcaster::broadcast_if_due(std::uint64_t pass_time_ms) {
    // With an interval of 5000 and a last broadcast at 12000, a pass at 16999 sends nothing and
    // one at 17000 does.
    if (last_environment_broadcast_ms_ != 0 && pass_time_ms < last_environment_broadcast_ms_ + sync_interval_ms_) {
        return false;
    }
    (*this)();
    return true;
}

}  // namespace QELMP::Server
