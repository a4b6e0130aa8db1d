#pragma once
// What one viewer sees of a target's nameplate: the target's own nameplate state, changed by the
// overrides that resources set for the (viewer, target) pair, sent as a fresh type 57 packet.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <enet/enet.h>

#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/Nameplates.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr std::size_t kNameplateTextMaxBytes = 96;
inline constexpr std::size_t kNameplateTextMaxCodePoints = 48;

// At most 96 bytes of well-formed UTF-8 and 48 code points, without control characters, '&',
// '<', '>', zero-width and direction marks or the byte order mark; empty only when allowed.
bool valid_nameplate_text(std::string_view text, bool allow_empty);

// The custom text of a stored nameplate state, up to its first NUL.
std::string nameplate_stored_text(const Net::NameplateStatePacket& state);

struct NameplateView {
    bool visible = true;
    bool custom_text = false;
    std::string text;
    bool id_visible = true;
    std::optional<std::string> text_override;
    std::optional<bool> visible_override;
    std::optional<bool> id_visible_override;
};

// None when the viewer is the target or either is not registered under its session's id and
// token. Creates the target's nameplate state when it has none.
std::optional<NameplateView> resolve_nameplate_view(const NameplateOverrideRegistry& overrides,
                                                    NameplateStateRegistry& states, const PlayerSession& viewer,
                                                    const PlayerSession& target);

// The view as a packet with the next nameplate revision; without a view, the hidden one (flags 4).
Net::NameplateStatePacket build_nameplate_view(const NameplateOverrideRegistry& overrides,
                                               NameplateStateRegistry& states, const PlayerSession& viewer,
                                               const PlayerSession& target);

// The 118 bytes, reliable on channel 1.
void send_nameplate_view(ENetPeer* peer, const Net::NameplateStatePacket& packet);

}  // namespace QELMP::Server
