/*
 * Starts and stops a player's animation for a script. Both actions check in the same order, first
 * that the player is known, then the arguments, then that the session is active, and the first
 * failure is logged with its reason and ends the call. Only then is the action state in the
 * session's StateImages rebuilt, so a refused call changes nothing. A copy of the rebuilt state
 * goes to the player and the viewers, and the success log is written from that same copy.
 */
#include "providers/players/AnimationActions.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/foundation/Log.h"
#include "protocol/data/AnimationAliasTable.h"
#include "protocol/packets/ViewerSend.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/ActionState.h"

namespace QELMP::Server {

namespace {

// An inclusive limit: 2.0 seconds becomes 2000 ms, well within the 16-bit value the blend-out is
// converted to.
constexpr double kMaxBlendOutSeconds = 2.0;

// A string_view need not end in a null byte, so the views are printed with an explicit length. The
// casts are there because the precision of "%.*s" must be an int.
void log_animation_reject(const std::string& resource, std::string_view operation, std::uint32_t player,
                          std::string_view reason) {
    log_to_stream(stderr, "[lua][%s][animation][reject] operation=%.*s player=%u reason=%.*s\n", resource.c_str(),
                  static_cast<int>(operation.size()), operation.data(), player, static_cast<int>(reason.size()),
                  reason.data());
}

// Joined, not leaving, and on a peer that takes packets.
PlayerSession* active_session(const PlayerActionServices& services, std::uint32_t player) {
    // An unknown player and an inactive one both give null here. The actions therefore look the id
    // up themselves first, to log "player-not-found" apart from "player-session-not-active".
    PlayerSession* session = services.sessions.find_by_player_id(player);
    if (session == nullptr || !session->joined || session->quitting || !is_broadcast_eligible(session->peer)) {
        return nullptr;
    }
    return session;
}

void send_to_player_and_viewers(PlayerSessionMap& sessions, const PlayerSession& session,
                                const Net::ActionStatePacket& packet) {
    send_action_state(session.peer, packet);
    send_to_viewers(sessions, session, packet);
}

}  // namespace

bool start_animation_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                            const ScriptValueList& arguments) {
    constexpr std::string_view kOperation = "start";
    if (services.sessions.find_by_player_id(player) == nullptr) {
        log_animation_reject(resource, kOperation, player, "player-not-found");
        return false;
    }
    // Exactly three arguments: the alias, whether to loop, and the blend-out in seconds as an
    // integer or a double. The size test must come first, because the later tests index into the
    // list.
    if (arguments.size() != 3 || !arguments[0].is_string() || !arguments[1].is_boolean() ||
        (arguments[2].if_integer() == nullptr && arguments[2].if_double() == nullptr)) {
        log_animation_reject(resource, kOperation, player, "invalid-arguments");
        return false;
    }
    const std::string& alias = arguments[0].as_string();
    const AnimationAlias* row = find_animation_alias(alias);
    if (row == nullptr) {
        // Logged directly instead of through log_animation_reject, so that the line can also show
        // the alias that was not found.
        log_to_stream(
            stderr,
            "[lua][%s][animation][reject] operation=start player=%u reason=unknown-animation-alias alias=%.*s\n",
            resource.c_str(), player, static_cast<int>(alias.size()), alias.data());
        return false;
    }
    // A script may pass 1 or 0.25; both become seconds as a double before the range check.
    const std::int64_t* whole = arguments[2].if_integer();
    const double blend_out = whole != nullptr ? static_cast<double>(*whole) : *arguments[2].if_double();
    // Written as a negated range so that NaN is refused too, since every comparison with it is
    // false. The conversion to 16 bits below relies on this check.
    if (!(blend_out >= 0.0 && blend_out <= kMaxBlendOutSeconds)) {
        log_animation_reject(resource, kOperation, player, "blend-out-of-range");
        return false;
    }
    PlayerSession* session = active_session(services, player);
    if (session == nullptr) {
        log_animation_reject(resource, kOperation, player, "player-session-not-active");
        return false;
    }
    // Rounded to the nearest millisecond, not cut off: 0.25 gives 250 and 0.2506 gives 251.
    const auto blend_out_ms = static_cast<std::uint16_t>(std::lround(blend_out * 1000.0));
    const bool looped = arguments[1].as_boolean();
    StateImages& images = session->state_images;
    // The revision and the has_action_state flag live in the session beside the packet, so a later
    // start or stop works on the same state.
    build_action_start(images.action_state, images.action_state_revision, images.has_action_state, player,
                       services.now_ms(), row->catalog_index, blend_out_ms, looped);
    // Sends and log share this copy, so the logged revision and start time are the ones that were
    // sent.
    const Net::ActionStatePacket packet = images.action_state;
    send_to_player_and_viewers(services.sessions, *session, packet);
    log_to_stdout("[lua][%s][animation][start] player=%u revision=%u alias=%.*s catalogVersion=%u catalogIndex=%u "
                  "looped=%u blendOutMs=%u serverStartTimeMs=%llu\n",
                  resource.c_str(), player, packet.get(Net::ActionStatePacket::revision),
                  static_cast<int>(row->alias.size()), row->alias.data(), 1u, static_cast<unsigned>(row->catalog_index),
                  looped ? 1u : 0u, static_cast<unsigned>(blend_out_ms),
                  static_cast<unsigned long long>(packet.get(Net::ActionStatePacket::server_time_ms)));
    return true;
}

bool stop_animation_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                           const ScriptValueList& arguments) {
    constexpr std::string_view kOperation = "stop";
    if (services.sessions.find_by_player_id(player) == nullptr) {
        log_animation_reject(resource, kOperation, player, "player-not-found");
        return false;
    }
    // Stopping takes no arguments, and extra ones are refused instead of ignored.
    if (!arguments.empty()) {
        log_animation_reject(resource, kOperation, player, "unexpected-arguments");
        return false;
    }
    PlayerSession* session = active_session(services, player);
    if (session == nullptr) {
        log_animation_reject(resource, kOperation, player, "player-session-not-active");
        return false;
    }
    StateImages& images = session->state_images;
    // `changed` goes only into the log. The packet is sent and the call succeeds even when it is
    // false.
    const bool changed = build_action_state(images.action_state, images.action_state_revision, images.has_action_state,
                                            player, services.now_ms());
    const Net::ActionStatePacket packet = images.action_state;
    send_to_player_and_viewers(services.sessions, *session, packet);
    // Read from the packet after the rebuild, so the log names what the state now holds. An index
    // without a table row is logged as "none" with its number still shown.
    const std::uint16_t index = packet.get(Net::ActionStatePacket::animation_index);
    const AnimationAlias* row = find_animation_by_index(index);
    const std::string_view alias = row != nullptr ? row->alias : std::string_view("none");
    log_to_stdout("[lua][%s][animation][stop] player=%u revision=%u alias=%.*s catalogVersion=%u catalogIndex=%u "
                  "blendOutMs=%u changed=%u serverStartTimeMs=%llu\n",
                  resource.c_str(), player, packet.get(Net::ActionStatePacket::revision),
                  static_cast<int>(alias.size()), alias.data(), 1u, static_cast<unsigned>(index),
                  static_cast<unsigned>(packet.get(Net::ActionStatePacket::blend_out_ms)), changed ? 1u : 0u,
                  static_cast<unsigned long long>(packet.get(Net::ActionStatePacket::server_time_ms)));
    return true;
}

}  // namespace QELMP::Server
