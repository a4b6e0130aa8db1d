#pragma once
// A player's voice settings on the voice relay, as scripts read and write them whole.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace QELMP::Server {

// The words of the mode and range preset, each at the index of its wire code.
inline constexpr std::array<std::string_view, 4> kVoiceModeNames = {"disabled", "proximity", "channel", "global"};
inline constexpr std::array<std::string_view, 4> kVoicePresetNames = {"whisper", "normal", "shout", "custom"};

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
