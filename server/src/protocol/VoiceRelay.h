#pragma once
// The voice relay: players' voice travels over its own ENet host, apart from the game host.
#include <cstdint>
#include <memory>

#include "core/ServerConfig.h"

namespace QELMP::Server {

class VoiceRelay {
public:
    // Stores the voice section and the player limit; opens no socket and starts no thread.
    VoiceRelay(VoiceConfig config, std::int64_t maxPlayers);
    ~VoiceRelay();  // stops the relay
    VoiceRelay(const VoiceRelay&) = delete;
    VoiceRelay& operator=(const VoiceRelay&) = delete;

    // Asks every voice peer to disconnect and destroys the relay's host; without a host it does
    // nothing. May be called again.
    void stop();

    bool started() const;

private:
    friend bool start_voice_relay(VoiceRelay& relay);
    friend void service_voice_relay(VoiceRelay& relay, std::uint64_t nowMs);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the relay; false, after a line on standard error, when its address does not resolve or
// its host cannot be created. With voice disabled it prints "Voice relay: disabled" and succeeds.
bool start_voice_relay(VoiceRelay& relay);

// One servicing of the relay's own host; called once per main-loop pass.
void service_voice_relay(VoiceRelay& relay, std::uint64_t nowMs);

}  // namespace QELMP::Server
