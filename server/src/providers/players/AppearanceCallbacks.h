#pragma once
// The game-state side of the scripts' look operations: the customization record (skin colour
// and tattoo), the skin, and the body and head. A change rewrites the session's record with a
// new revision and sends it to the player and its viewers; skin, body and head changes then
// raise their script events. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class AppearanceCallbacks {
public:
    using Clock = std::function<std::uint64_t()>;
    using RaiseEvent = std::function<void(const std::string&, const ScriptValueList&)>;

    AppearanceCallbacks(PlayerSessionMap& sessions, Clock clock, RaiseEvent raise);

    std::optional<Net::PlayerCustomizationStatePacket> get_player_customization(std::uint32_t player) const;
    // True without sending when mode, colour and tattoo equal the stored ones. No event.
    bool set_player_customization(const std::string& resource, std::uint32_t player,
                                  const Net::PlayerCustomizationStatePacket& record);

    std::optional<std::string> get_player_skin(std::uint32_t player) const;
    // Sent also when unchanged; "onPlayerSkinChange" only on a change.
    bool set_player_skin(const std::string& resource, std::uint32_t player, const std::string& skin);

    std::optional<std::pair<std::string, std::string>> get_player_body_and_head(std::uint32_t player) const;
    // Sent also when unchanged; "onPlayerBodyChange" and "onPlayerFaceChange" on a body change,
    // "onPlayerHeadChange" on a head change.
    bool set_player_appearance(const std::string& resource, std::uint32_t player, const std::string& body,
                               const std::string& head);

private:
    PlayerSessionMap& sessions_;
    Clock clock_;
    RaiseEvent raise_;
};

}  // namespace QELMP::Server
