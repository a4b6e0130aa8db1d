/*
 * Works out how one player sees another's nameplate and turns the result into a packet.
 * resolve_nameplate_view starts from the target's stored state and lays the pair's overrides over
 * it, and build_nameplate_view encodes the outcome as flags and text. Both sides must hold a
 * current registration in the override registry; otherwise the packet hides the nameplate.
 * Building is not free of side effects: it uses up a revision and may create the target's state.
 */
#include "protocol/players/NameplateView.h"

#include <cstring>

#include "core/foundation/Utf8.h"
#include "protocol/packets/PacketSend.h"

namespace QELMP::Server {

namespace {

// Tab and newline fall under the first range, so a nameplate has a single line. Accented letters
// pass: 0xE9 is allowed, while 0x85 lies in the second control range.
bool forbidden_code_point(std::uint32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '&' || c == '<' || c == '>' || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The token must match as well as the id: register_player hands out a new one each time, so a
// session that still holds an older token does not count as registered.
bool registered(const NameplateOverrideRegistry& overrides, const PlayerSession& session) {
    if (session.player_id == 0) return false;
    const std::optional<NameplateRegistration> entry = overrides.find_player(session.player_id);
    return entry && entry->player_id == session.player_id &&
           session.nameplate_generation.player_id == session.player_id &&
           entry->token == session.nameplate_generation.generation;
}

}  // namespace

std::string nameplate_stored_text(const Net::NameplateStatePacket& state) {
    const auto* text = reinterpret_cast<const char*>(state.data() + kNameplateTextOffset);
    // The length is capped at 96 bytes, so the read stays within bounds even if no NUL is found.
    return std::string(text, strnlen(text, kNameplateTextMaxBytes));
}

// Both limits apply. 48 two-byte letters make 96 bytes and pass; 49 ASCII letters fail on code
// points, and 25 four-byte characters fail on bytes.
bool valid_nameplate_text(std::string_view text, bool allow_empty) {
    if (text.size() > kNameplateTextMaxBytes) return false;
    if (text.empty()) return allow_empty;
    std::size_t code_points = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The decoder moves `at` forward; malformed UTF-8 gives no code point and refuses the
        // whole text.
        const std::optional<std::uint32_t> c = next_utf8_code_point(text, at);
        if (!c || forbidden_code_point(*c)) return false;
        if (++code_points > kNameplateTextMaxCodePoints) return false;
    }
    return true;
}

std::optional<NameplateView> resolve_nameplate_view(const NameplateOverrideRegistry& overrides,
                                                    NameplateStateRegistry& states, const PlayerSession& viewer,
                                                    const PlayerSession& target) {
    // Comes before the registration checks, so the state is created even when the result is none.
    const Net::NameplateStatePacket& state = states.ensure_player(target.player_id);
    const std::uint16_t flags = state.get(Net::NameplateStatePacket::flags);
    NameplateView view;
    view.visible = (flags & kNameplateVisible) != 0;
    view.custom_text = (flags & kNameplateCustomText) != 0;
    view.id_visible = (flags & kNameplateIdHidden) == 0;
    view.text = view.custom_text ? nameplate_stored_text(state) : target.name;
    if (viewer.player_id == target.player_id || !registered(overrides, viewer) || !registered(overrides, target)) {
        return std::nullopt;
    }
    const NameplateOverridePair* pair =
        overrides.find_pair(NameplateOverrideRegistry::pair_key(viewer.player_id, target.player_id));
    if (pair == nullptr) return view;
    // The three slots are independent and may belong to different resources. The *_override fields
    // are filled only from a present slot, which lets a caller tell an override from the target's
    // own value.
    if (pair->text.present) {
        view.text = pair->text.text;
        view.custom_text = true;
        view.text_override = pair->text.text;
    }
    if (pair->visible.present) {
        view.visible = pair->visible.value;
        view.visible_override = pair->visible.value;
    }
    if (pair->id_visible.present) {
        view.id_visible = pair->id_visible.value;
        view.id_visible_override = pair->id_visible.value;
    }
    return view;
}

Net::NameplateStatePacket build_nameplate_view(const NameplateOverrideRegistry& overrides,
                                               NameplateStateRegistry& states, const PlayerSession& viewer,
                                               const PlayerSession& target) {
    const std::optional<NameplateView> view = resolve_nameplate_view(overrides, states, viewer, target);
    Net::NameplateStatePacket packet;
    packet.set(Net::NameplateStatePacket::target_id, target.player_id);
    packet.set(Net::NameplateStatePacket::revision, states.next_revision());
    packet.set(Net::NameplateStatePacket::reserved_id, -1);
    std::uint16_t flags = kNameplateIdHidden;
    if (view && view->custom_text) {
        flags = 0;
        // Text that fails the check leaves the flags at 0, so the packet has neither the visible
        // nor the custom-text bit.
        if (valid_nameplate_text(view->text, false)) {
            flags = static_cast<std::uint16_t>((view->visible ? kNameplateVisible : 0) | kNameplateCustomText |
                                               (view->id_visible ? 0 : kNameplateIdHidden));
            // The check above limits the copy to 96 bytes.
            std::memcpy(packet.data() + kNameplateTextOffset, view->text.data(), view->text.size());
        }
    } else if (view) {
        // The view's text is the target's plain name in this case and is not put into the packet.
        flags = static_cast<std::uint16_t>((view->visible ? kNameplateVisible : 0) |
                                           (view->id_visible ? 0 : kNameplateIdHidden));
    }
    packet.set(Net::NameplateStatePacket::flags, flags);
    return packet;
}

void send_nameplate_view(ENetPeer* peer, const Net::NameplateStatePacket& packet) { Net::send_reliable(peer, packet); }

}  // namespace QELMP::Server
