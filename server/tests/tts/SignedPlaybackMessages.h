#pragma once
// The speech playback messages a test client has received, each checked as a game client checks
// it (the signature over the signing prefix line and the text, against the catalog's public key)
// and then parsed.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "services/tts/TtsLabels.h"
#include "services/tts/TtsSigningKey.h"
#include "support/ReceivedEvents.h"
#include "support/TestClient.h"

namespace QELMP::Test {

struct SignedPlaybackMessage {
    bool verified = false;
    nlohmann::json message;
};

inline std::vector<SignedPlaybackMessage> signed_playback_messages(const TestClient& client,
                                                                   const std::string& public_key) {
    std::vector<SignedPlaybackMessage> found;
    for (const Net::ClientEvent& event : received_events(client, "__qelmp_tts", "qel:tts:state:v1")) {
        if (event.arguments.size() != 2) continue;
        const std::string text = event.arguments[0].as_string();
        const std::string signature = event.arguments[1].as_string();
        found.push_back(
            {Server::verify_tts_signature(public_key, std::string(Server::kTtsSigningPrefix) + text, signature),
             nlohmann::json::parse(text)});
    }
    return found;
}

}  // namespace QELMP::Test
