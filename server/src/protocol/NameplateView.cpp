/*
 * Works out how one player's nameplate looks to one particular viewer and packs that into a state
 * packet. resolve_nameplate_view starts from the target's own state and lays the overrides for
 * that pair over it, and build_nameplate_view turns the outcome into flags and text. Custom text
 * is checked as strict UTF-8 without control, markup or invisible characters before it enters a
 * packet.
 */
#include "protocol/NameplateView.h"

#include <cstring>

#include "protocol/PacketSend.h"

namespace QELMP::Server {

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point starting at `text[at]`, advancing `at`; none for a malformed, overlong,
// surrogate or out-of-range sequence.
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!continuation(byte)) return std::nullopt;
        value = (value << 6) | (byte & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000)) return std::nullopt;  // overlong
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    at += length;
    return value;
}

// Covers control characters, the markup characters, zero-width and direction marks, direction
// embeddings and isolates, and the byte order mark.
bool forbidden_code_point(std::uint32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '&' || c == '<' || c == '>' ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

// The generation must match as well as the id, so a session holding an outdated token does not
// count as registered.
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
    // Text that fills the whole field has no terminator, so the length is bounded by the field
    // size.
    return std::string(text, strnlen(text, kNameplateTextMaxBytes));
}

// Both limits apply: bytes are tested first, then code points are counted, so a three-byte
// character uses three of one and one of the other.
bool valid_nameplate_text(std::string_view text, bool allow_empty) {
    if (text.size() > kNameplateTextMaxBytes) return false;
    if (text.empty()) return allow_empty;
    std::size_t code_points = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<std::uint32_t> c = next_code_point(text, at);
        if (!c || forbidden_code_point(*c)) return false;
        if (++code_points > kNameplateTextMaxCodePoints) return false;
    }
    return true;
}

std::optional<NameplateView> resolve_nameplate_view(const NameplateOverrideRegistry& overrides,
                                                    NameplateStateRegistry& states, const PlayerSession& viewer,
                                                    const PlayerSession& target) {
    // ensure_player runs before the registration checks, so the target's state is set up even when
    // no view is returned.
    const Net::NameplateStatePacket& state = states.ensure_player(target.player_id);
    const std::uint16_t flags = state.read<std::uint16_t, 15>();
    NameplateView view;
    view.visible = (flags & kNameplateVisible) != 0;
    view.custom_text = (flags & kNameplateCustomText) != 0;
    view.id_visible = (flags & kNameplateIdHidden) == 0;
    view.text = view.custom_text ? nameplate_stored_text(state) : target.name;
    // A player has no view of its own nameplate, and both sides must hold a current registration.
    if (viewer.player_id == target.player_id || !registered(overrides, viewer) || !registered(overrides, target)) {
        return std::nullopt;
    }
    const NameplateOverridePair* pair =
        overrides.find_pair(NameplateOverrideRegistry::pair_key(viewer.player_id, target.player_id));
    if (pair == nullptr) return view;
    // Each field is overridden on its own; one that is not present keeps the target's value, and
    // its *_override member stays unset.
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
    packet.write<std::uint32_t, 7>(target.player_id);
    // Every call takes a new revision, even when there is no view.
    packet.write<std::uint32_t, 11>(states.next_revision());
    packet.write<std::int32_t, 17>(-1);
    // Without a view the packet says not visible, with the id hidden.
    std::uint16_t flags = kNameplateIdHidden;
    if (view && view->custom_text) {
        flags = 0;
        // The check also bounds the copy below, as valid text is never longer than
        // kNameplateTextMaxBytes. Text that fails leaves all flags at 0 and is not copied.
        if (valid_nameplate_text(view->text, false)) {
            flags = static_cast<std::uint16_t>((view->visible ? kNameplateVisible : 0) | kNameplateCustomText |
                                               (view->id_visible ? 0 : kNameplateIdHidden));
            std::memcpy(packet.data() + kNameplateTextOffset, view->text.data(), view->text.size());
        }
    } else if (view) {
        flags = static_cast<std::uint16_t>((view->visible ? kNameplateVisible : 0) |
                                           (view->id_visible ? 0 : kNameplateIdHidden));
    }
    packet.write<std::uint16_t, 15>(flags);
    return packet;
}

void send_nameplate_view(ENetPeer* peer, const Net::NameplateStatePacket& packet) { Net::send_reliable(peer, packet); }

}  // namespace QELMP::Server
