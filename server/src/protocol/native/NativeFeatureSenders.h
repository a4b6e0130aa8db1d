#pragma once
// The server's messages on the native feature channels (mount sync, acrobatics, climb, look):
// client events marked as sent by the server. The mount notices take their numbers from the
// server-wide client event sequence; the other features number their own messages.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr const char* kMountNativeChannel = "qel_mount_native";
inline constexpr const char* kAcrobaticsNativeChannel = "qel_acrobatics_native";
inline constexpr const char* kClimbNativeChannel = "qel_climb_native";
inline constexpr const char* kLookNativeChannel = "qel_look_native";

class NativeFeatureSenders {
public:
    NativeFeatureSenders(PlayerSessionMap& sessions, ClientEventSequence& client_events)
        : sessions_(sessions), client_events_(client_events) {}

    // Each sends to the joined session with that player id whose peer is eligible, reliable on
    // channel 1 (the look sender on `enet_channel`: 1 reliable, 0 unreliable), with the next
    // value of the feature's message sequence. True when the packet was handed to the peer.
    bool send_mount_native_state(std::uint32_t player_id, const std::string& event, const ScriptValueList& arguments);
    bool send_acrobatics_native_state(std::uint32_t player_id, const std::string& event,
                                      const ScriptValueList& arguments);
    bool send_climb_native_state(std::uint32_t player_id, const std::string& event, const ScriptValueList& arguments);
    bool send_look_native_state(std::uint32_t player_id, const std::string& event, const ScriptValueList& arguments,
                                std::uint8_t enet_channel);

    // A state encoded once for many receivers; each send stamps the feature's next sequence
    // into it. Mount, acrobatics and climb messages go reliable on channel 1.
    enum class Feature : std::uint8_t { mount, acrobatics, climb, look };
    struct Prepared {
        Feature feature = Feature::climb;
        std::vector<std::uint8_t> bytes;  // empty: the message does not encode
    };
    static Prepared prepare(Feature feature, const std::string& event, const ScriptValueList& arguments);
    // To a session the caller already holds (a pass over the session map), when it is joined and
    // its peer eligible.
    bool send_prepared(PlayerSession& receiver, Prepared& message);
    bool send_look_native_state(PlayerSession& receiver, const std::string& event, const ScriptValueList& arguments,
                                std::uint8_t enet_channel);
    // A prepared look state whose first and last arguments are integers: they are rewritten
    // with the look message counter and the receiver's dimension revision before the send.
    bool send_look_prepared(PlayerSession& receiver, Prepared& message, std::uint64_t counter,
                            std::uint32_t receiver_revision, std::uint8_t enet_channel);

private:
    // The joined session with that id whose peer is eligible, or null.
    PlayerSession* receiver(std::uint32_t player_id);
    bool send(PlayerSession& session, std::uint32_t sequence, const char* channel, const std::string& event,
              const ScriptValueList& arguments, std::uint8_t enet_channel);

    PlayerSessionMap& sessions_;
    ClientEventSequence& client_events_;
    std::uint32_t acrobatics_sequence_ = 0;
    std::uint32_t climb_sequence_ = 0;
    std::uint32_t look_sequence_ = 0;
};

}  // namespace QELMP::Server
