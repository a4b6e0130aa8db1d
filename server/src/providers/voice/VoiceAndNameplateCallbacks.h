#pragma once
// The script callbacks over players' voice settings and nameplates. Voice writes go to the relay,
// whose voice-state sink tells every player and raises "onPlayerVoiceStateChange"; nameplate
// changes resend the fresh view to each viewer that sees the target. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "admission/join/AdmissionServices.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/players/ScriptNameplates.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/voice/ScriptPlayerVoiceState.h"

namespace QELMP::Server {

class NameplateOverrideRegistry;
class NameplateStateRegistry;
class VoiceRelay;

struct VoiceAndNameplateWiring {
    PlayerSessionMap& sessions;
    PlayerPeerIndex& peers;
    VoiceRelay& voice;
    NameplateOverrideRegistry& overrides;
    NameplateStateRegistry& states;
    // Whether the player's disconnection is queued or under way.
    std::function<bool(std::uint32_t player_id)> is_disconnecting;
    std::function<void(const std::string& event, const ScriptValueList& arguments)> raise_event;
    std::function<std::uint64_t()> now_ms;
};

class VoiceAndNameplateCallbacks {
public:
    explicit VoiceAndNameplateCallbacks(VoiceAndNameplateWiring wiring) : wiring_(std::move(wiring)) {}

    std::optional<ScriptPlayerVoiceState> get_player_voice_state(std::uint32_t player);
    bool set_player_voice_state(std::uint32_t player, const ScriptPlayerVoiceState& state);

    std::optional<ScriptPlayerNameplateState> get_player_nameplate_state(std::uint32_t player);
    bool set_player_nameplate_state(const std::string& resource, std::uint32_t player,
                                    const ScriptPlayerNameplateState& state);
    std::optional<ScriptPlayerNameplateView> get_player_nameplate_view(std::uint32_t viewer, std::uint32_t target);
    bool set_player_nameplate_override(const std::string& resource, std::uint32_t viewer, std::uint32_t target,
                                       const ScriptNameplateOverridePatch& patch);

    // The stopped resource's overrides go; each viewer they changed sees the target afresh.
    void remove_resource_overrides(const std::string& resource);

    // The player's session through its peer; nothing unless the peer is connected and admitted.
    PlayerSession* find_session_by_player_id(std::uint32_t player);
    // Sends the viewer the target's nameplate as it sees it now, when the viewer has it streamed in.
    void resend_nameplate_view(std::uint32_t viewer, std::uint32_t target);

private:
    // Both players found, joined, not leaving and without a queued disconnection.
    bool view_pair(std::uint32_t viewer, std::uint32_t target, PlayerSession*& viewer_session,
                   PlayerSession*& target_session);

    VoiceAndNameplateWiring wiring_;
};

}  // namespace QELMP::Server
