#pragma once
// The one path by which the server sends a resource's named event with script values to game
// clients: the event's channel is the resource name, and every event takes the next value of
// the server-wide client event sequence. Main thread only.
#include <cstdint>
#include <string>

#include "core/PlayerSession.h"
#include "protocol/ScriptValue.h"

namespace QELMP::Server {

class ClientEventSink {
public:
    explicit ClientEventSink(PlayerSessionMap& sessions) : sessions_(sessions) {}

    // Player 0 addresses every admitted peer (true also when there is none); another id the first
    // session with that id whose peer is connected (false when there is none or the send is
    // refused). False, sending nothing, when the event does not encode; its sequence stays used.
    bool trigger_client_event(std::uint32_t player_id, const std::string& resource, const std::string& event,
                              const ScriptValueList& arguments);

    std::uint32_t last_sequence() const { return sequence_; }

private:
    PlayerSessionMap& sessions_;
    std::uint32_t sequence_ = 0;
};

}  // namespace QELMP::Server
