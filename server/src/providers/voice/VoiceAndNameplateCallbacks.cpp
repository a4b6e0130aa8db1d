/*
 * Lets scripts read and change players' voice settings and nameplates. Voice writes are checked,
 * merged into the relay's current state and handed back to the relay. Nameplates have two layers,
 * a player's own state and per-viewer overrides; a change to either ends in resend_nameplate_view,
 * which builds the view anew for one viewer and target. View and override calls share view_pair as
 * their gate, while the plain state calls only need a joined session.
 */
#include "providers/voice/VoiceAndNameplateCallbacks.h"

#include <array>
#include <cmath>
#include <string_view>

#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/NameplateView.h"
#include "protocol/players/Nameplates.h"
#include "protocol/sessions/PlayerPredicates.h"
#include "protocol/voice/VoicePackets.h"
#include "protocol/voice/VoiceRelay.h"

namespace QELMP::Server {

namespace {

// The upper bound is inclusive: a volume of 2.0 is accepted and 2.1 is refused.
constexpr double kMaxVoiceVolume = 2.0;

// A code past the table reads as the fallback word, so with four words a code of 4 or more never
// indexes out of bounds. The fallback itself is not checked and must be below 4.
std::string_view word_of(const std::array<std::string_view, 4>& words, std::uint8_t code, std::uint8_t fallback) {
    return words[code < words.size() ? code : fallback];
}

// The match is exact, case included, and the position in the table is the code. An unknown word
// gives nullopt, which makes the voice write fail instead of choosing a default.
std::optional<std::uint8_t> code_of(const std::array<std::string_view, 4>& words, const std::string& word) {
    for (std::size_t code = 0; code < words.size(); ++code) {
        if (words[code] == word) return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

bool joined(const PlayerSession* session) { return session != nullptr && session->joined; }

// The session's nameplate registration token; 0, which the registry never issues, when the
// registration belongs to another id.
std::uint64_t nameplate_token(const PlayerSession& session) {
    const NameplateGeneration& registration = session.nameplate_generation;
    return registration.player_id == session.player_id ? registration.generation : 0;
}

}  // namespace

std::optional<ScriptPlayerVoiceState> VoiceAndNameplateCallbacks::get_player_voice_state(std::uint32_t player) {
    const PlayerSession* session = wiring_.sessions.find_by_player_id(player);
    const auto packet = wiring_.voice.find_voice_state(player);
    // The session and the relay's state are separate records, and both must be there: a joined
    // player for whom the relay has no state gives nullopt too.
    if (!joined(session) || !packet) return std::nullopt;
    const Net::PlayerVoiceState voice = Net::PlayerVoiceState::from(*packet);
    ScriptPlayerVoiceState state;
    state.enabled = (voice.flags & Net::kVoiceFlagEnabled) != 0;
    state.talking = (voice.flags & Net::kVoiceFlagTalking) != 0;
    state.serverMuted = (voice.flags & Net::kVoiceFlagServerMuted) != 0;
    state.pushToTalk = (voice.flags & Net::kVoiceFlagPushToTalk) != 0;
    state.mode = word_of(kVoiceModeNames, voice.mode, Net::kVoiceModeProximity);
    state.rangePreset = word_of(kVoicePresetNames, voice.preset, Net::kVoicePresetNormal);
    state.channel = voice.channel;
    state.range = voice.range;
    state.volume = voice.gain;
    return state;
}

bool VoiceAndNameplateCallbacks::set_player_voice_state(std::uint32_t player, const ScriptPlayerVoiceState& state) {
    const PlayerSession* session = wiring_.sessions.find_by_player_id(player);
    const auto current = wiring_.voice.find_voice_state(player);
    const auto mode = code_of(kVoiceModeNames, state.mode);
    const auto preset = code_of(kVoicePresetNames, state.rangePreset);
    // The null test on the session stands before the joined test, so the short circuit protects
    // the dereference. Nothing has been written yet, so a refusal leaves the old state whole.
    if (!session || !mode || !preset || !current || !session->joined) return false;
    // The finite test is needed because NaN compares false with every bound and would otherwise
    // pass both range checks.
    if (!std::isfinite(state.range) || state.range <= 0.0) return false;
    if (!std::isfinite(state.volume) || state.volume < 0.0 || state.volume > kMaxVoiceVolume) return false;
    // Starting from the current state keeps the fields that are not assigned below, such as the
    // player id.
    Net::PlayerVoiceState next = Net::PlayerVoiceState::from(*current);
    next.mode = *mode;
    next.preset = *preset;
    // Only the relay knows whether the player talks.
    next.flags = static_cast<std::uint16_t>(
        (next.flags & Net::kVoiceFlagTalking) | (state.enabled ? Net::kVoiceFlagEnabled : 0) |
        (state.serverMuted ? Net::kVoiceFlagServerMuted : 0) | (state.pushToTalk ? Net::kVoiceFlagPushToTalk : 0));
    next.channel = state.channel;
    next.range = static_cast<float>(state.range);
    next.gain = static_cast<float>(state.volume);
    // The relay's sink tells the players and the scripts.
    wiring_.voice.apply_script_voice_state(player, next.packet(), wiring_.now_ms());
    return true;
}

std::optional<ScriptPlayerNameplateState> VoiceAndNameplateCallbacks::get_player_nameplate_state(std::uint32_t player) {
    const PlayerSession* session = wiring_.sessions.find_by_player_id(player);
    const Net::NameplateStatePacket* stored = wiring_.states.find(player);
    if (!joined(session) || stored == nullptr) return std::nullopt;
    // The id bit is stored inverted: it is set when the id is hidden, so idVisible is true when
    // the bit is clear. The setter applies the same inversion.
    const auto flags = stored->get(Net::NameplateStatePacket::flags);
    return ScriptPlayerNameplateState{(flags & kNameplateVisible) != 0, (flags & kNameplateCustomText) != 0,
                                      nameplate_stored_text(*stored), (flags & kNameplateIdHidden) == 0};
}

bool VoiceAndNameplateCallbacks::set_player_nameplate_state(const std::string& resource, std::uint32_t player,
                                                            const ScriptPlayerNameplateState& state) {
    if (!joined(wiring_.sessions.find_by_player_id(player))) return false;
    // A custom text that is empty counts as none: hasText with "" clears the custom-text flag and
    // stores an empty string, and skips the text validation.
    const bool has_text = state.hasText && !state.text.empty();
    if (has_text && !valid_nameplate_text(state.text, false)) return false;
    const Net::NameplateStatePacket& stored = wiring_.states.ensure_player(player);
    const std::string text = has_text ? state.text : std::string{};
    // For example, a visible plate with no text and idVisible false becomes kNameplateVisible |
    // kNameplateIdHidden.
    const auto flags =
        static_cast<std::uint16_t>((state.visible ? kNameplateVisible : 0) | (has_text ? kNameplateCustomText : 0) |
                                   (state.idVisible ? 0 : kNameplateIdHidden));
    // Writing the state a player already has succeeds, but sends no packets and raises no event.
    if (stored.get(Net::NameplateStatePacket::flags) == flags && nameplate_stored_text(stored) == text) return true;
    wiring_.states.store(player, flags, text);
    // The ids are collected first, so the session map is no longer being iterated while the
    // resends look sessions up again. Viewers who do not see the target are filtered out in
    // resend_nameplate_view.
    std::vector<std::uint32_t> viewers;
    for (const PlayerSession& session : wiring_.sessions) viewers.push_back(session.player_id);
    for (const std::uint32_t viewer : viewers) resend_nameplate_view(viewer, player);
    // The event comes last, after the new state is stored and the views are sent, so a handler
    // that reads the nameplate gets the new values. The text argument is empty when the plate has
    // no custom text.
    wiring_.raise_event("onPlayerNameplateChange",
                        {ScriptValue::from_integer(player), ScriptValue::from_string(text),
                         ScriptValue::from_bool(state.visible), ScriptValue::from_string(resource)});
    return true;
}

// The out pointers are assigned even when the answer is false and may then be null, so callers use
// them only after true. Viewer and target may be the same player; both pointers then name one
// session.
bool VoiceAndNameplateCallbacks::view_pair(std::uint32_t viewer, std::uint32_t target, PlayerSession*& viewer_session,
                                           PlayerSession*& target_session) {
    viewer_session = find_session_by_player_id(viewer);
    target_session = find_session_by_player_id(target);
    for (const PlayerSession* session : {viewer_session, target_session}) {
        if (!joined(session) || session->quitting) return false;
    }
    // This calls is_disconnecting without testing that it is set, and an empty std::function
    // throws when called, so the wiring must supply it.
    return !wiring_.is_disconnecting(viewer) && !wiring_.is_disconnecting(target);
}

std::optional<ScriptPlayerNameplateView> VoiceAndNameplateCallbacks::get_player_nameplate_view(std::uint32_t viewer,
                                                                                               std::uint32_t target) {
    PlayerSession* viewer_session = nullptr;
    PlayerSession* target_session = nullptr;
    if (!view_pair(viewer, target, viewer_session, target_session)) return std::nullopt;
    if (viewer != target) {
        const auto view = resolve_nameplate_view(wiring_.overrides, wiring_.states, *viewer_session, *target_session);
        if (!view) return std::nullopt;
        // The fields are filled by position, so this order must follow the declaration of
        // ScriptPlayerNameplateView.
        return ScriptPlayerNameplateView{
            view->visible,          view->custom_text,        view->text, view->id_visible, view->text_override,
            view->visible_override, view->id_visible_override};
    }
    // The player itself: its own state, which no override changes.
    const Net::NameplateStatePacket& stored = wiring_.states.ensure_player(target);
    const auto flags = stored.get(Net::NameplateStatePacket::flags);
    const bool has_text = (flags & kNameplateCustomText) != 0;
    // The three override fields are left at their defaults here. Without custom text the view
    // shows the session's name, whereas get_player_nameplate_state returns the stored text.
    ScriptPlayerNameplateView own;
    own.visible = (flags & kNameplateVisible) != 0;
    own.hasText = has_text;
    own.text = has_text ? nameplate_stored_text(stored) : target_session->name;
    own.idVisible = (flags & kNameplateIdHidden) == 0;
    return own;
}

bool VoiceAndNameplateCallbacks::set_player_nameplate_override(const std::string& resource, std::uint32_t viewer,
                                                               std::uint32_t target,
                                                               const ScriptNameplateOverridePatch& patch) {
    PlayerSession* viewer_session = nullptr;
    PlayerSession* target_session = nullptr;
    if (!view_pair(viewer, target, viewer_session, target_session)) return false;
    const NameplatePatchResult result =
        wiring_.overrides.apply_patch(resource, viewer, nameplate_token(*viewer_session), target,
                                      nameplate_token(*target_session), patch, wiring_.now_ms());
    // The resend follows changed and the answer follows ok, so a patch reported as ok but
    // unchanged returns true without sending anything.
    if (result.changed) resend_nameplate_view(viewer, target);
    return result.ok;
}

void VoiceAndNameplateCallbacks::remove_resource_overrides(const std::string& resource) {
    // The removal finishes before the first pass of the loop, so each view is rebuilt without the
    // resource's overrides.
    for (const auto& [viewer, target] : wiring_.overrides.remove_resource(resource)) {
        resend_nameplate_view(viewer, target);
    }
}

// The lookup goes from id to peer to session, unlike sessions.find_by_player_id, which the voice
// and nameplate state calls use. A missing index entry, a null peer and a peer that is not
// admitted all give null.
PlayerSession* VoiceAndNameplateCallbacks::find_session_by_player_id(std::uint32_t player) {
    const auto found = wiring_.peers.find(player);
    if (found == wiring_.peers.end() || found->second == nullptr) return nullptr;
    PlayerSession* session = wiring_.sessions.find(found->second);
    return session != nullptr && has_admitted_peer(*session) ? session : nullptr;
}

void VoiceAndNameplateCallbacks::resend_nameplate_view(std::uint32_t viewer, std::uint32_t target) {
    PlayerSession* viewer_session = nullptr;
    PlayerSession* target_session = nullptr;
    if (!view_pair(viewer, target, viewer_session, target_session)) return;
    // The set is the viewer's, not the target's: a target that the viewer has not streamed in gets
    // no packet. The same test holds when a player is its own viewer.
    if (!viewer_session->streamed_ids.contains(target)) return;
    // The peer is usable here because view_pair accepts only sessions found through an admitted
    // peer.
    send_nameplate_view(viewer_session->peer,
                        build_nameplate_view(wiring_.overrides, wiring_.states, *viewer_session, *target_session));
}

}  // namespace QELMP::Server
