#pragma once
// A player's voice settings on the voice relay, as scripts read and write them whole.
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct ScriptPlayerVoiceState {
    bool enabled = false;
    bool talking = false;  // read only; ignored on write
    bool serverMuted = false;
    bool pushToTalk = false;
    std::string mode;         // "disabled", "proximity", "channel" or "global"
    std::string rangePreset;  // "whisper", "normal", "shout" or "custom"
    std::uint32_t channel = 0;
    double range = 0;   // engine units
    double volume = 0;  // 0 to 2
};

}  // namespace QELMP::Server
