#pragma once
// The one path by which the server sends a resource's named event with script values to game
// clients: the event's channel is the resource name, flags 1, and every event takes the next
// value of the server-wide client event sequence. One encoding and one reliable packet on
// channel 1 per call, also when it goes to every admitted peer. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// Not sent as a client event: it drives a player's mount-sync lease.
inline constexpr const char* kMountSpawnTrialEvent = "qel:mountSpawnTrial:v2";

class ClientEventSink {
public:
    ClientEventSink(PlayerSessionMap& sessions, ClientEventSequence& sequence)
        : sessions_(sessions), sequence_(sequence) {}

    // Player 0 addresses every admitted peer (true also when there is none); another id the
    // first session with that id, which must have an admitted peer: a client still in the
    // handshake gets nothing (false), nor when the send is refused. False, sending nothing, when
    // the event does not encode; its sequence stays used. The mount spawn trial takes no
    // sequence: it goes to the mount-sync trial (false while none is installed).
    bool trigger_client_event(std::uint32_t player_id, const std::string& resource, const std::string& event,
                              const ScriptValueList& arguments);

    // (player, calling resource, arguments) -> whether the trial was accepted.
    using MountSpawnTrial =
        std::function<bool(std::uint32_t player_id, const std::string& resource, const ScriptValueList& arguments)>;
    void set_mount_spawn_trial(MountSpawnTrial trial) { mount_trial_ = std::move(trial); }

private:
    PlayerSessionMap& sessions_;
    ClientEventSequence& sequence_;
    MountSpawnTrial mount_trial_;
};

}  // namespace QELMP::Server
