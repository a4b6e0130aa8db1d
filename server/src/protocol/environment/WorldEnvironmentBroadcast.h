#pragma once
// Delivery of the world clock's state to the players: the broadcast to every joined player
// (periodic from the main loop, and at once after every change), and the single packet a newly
// admitted player receives. Main thread only.
#include <cstdint>
#include <functional>

#include <enet/enet.h>

namespace QELMP::Server {

class PlayerSessionMap;
class WorldEnvironmentClock;

// The clock's packet built at `now_ms`, reliable on channel 1 to one peer (the newcomer at
// admission).
void send_world_environment(ENetPeer* peer, const WorldEnvironmentClock& clock, std::uint64_t now_ms);

// broadcast_world_environment: holds the clock, the sessions and the time of the last broadcast.
class WorldEnvironmentBroadcaster {
public:
    using SteadyMsSource = std::function<std::uint64_t()>;

    // `sync_interval_ms` is world.syncIntervalMs. Without a source the steady clock is read.
    WorldEnvironmentBroadcaster(const WorldEnvironmentClock& clock, PlayerSessionMap& sessions,
                                std::uint32_t sync_interval_ms, SteadyMsSource now = {});

    // One packet built at the current steady-clock time, a copy to every broadcast-eligible
    // session; its server time becomes the time of the last broadcast.
    void operator()();
    // The main loop's periodic step: broadcasts when none has been made yet or `pass_time_ms` is
    // a full interval after the last one. Returns whether it did.
    bool broadcast_if_due(std::uint64_t pass_time_ms);

    std::uint64_t last_broadcast_ms() const { return last_environment_broadcast_ms_; }
    // When broadcast_if_due next broadcasts (0: at once).
    std::uint64_t next_due_ms() const {
        return last_environment_broadcast_ms_ == 0 ? 0 : last_environment_broadcast_ms_ + sync_interval_ms_;
    }

private:
    const WorldEnvironmentClock& clock_;
    PlayerSessionMap& sessions_;
    std::uint32_t sync_interval_ms_;
    SteadyMsSource now_;
    std::uint64_t last_environment_broadcast_ms_ = 0;  // 0 before the first
};

}  // namespace QELMP::Server
