/*
 * Fills four slots of the path's ReceiveHooks with lambdas that call one shared TrafficGuard. They
 * hold the guard, the session map and the hooks themselves by reference, so no state is copied and
 * those objects must stay where they are for as long as the hooks can run.
 */
#include "admission/TrafficGuardHooks.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "admission/TrafficGuard.h"
#include "core/PlayerSession.h"
#include "core/ReceivePath.h"

namespace QELMP::Server {

namespace {

// A clock set in the hooks wins over the steady clock. It is looked up at each call, so one put in
// after the install counts too.
std::uint64_t hook_now(const ReceiveHooks& hooks) {
    if (hooks.clock) return hooks.clock();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

void install_traffic_guard(ReceivePath& path, PlayerSessionMap& sessions, TrafficGuard& guard) {
    ReceiveHooks& hooks = path.hooks();
    hooks.admit_connection = [&guard](std::uint32_t address, ENetPeer* peer, std::uint64_t now) {
        return guard.admit_connection(address, peer, now);
    };
    hooks.judge_packet = [&guard](std::uint32_t address, ENetPeer* peer, bool joined, std::size_t length,
                                  std::uint64_t now, PlayerSession*) {
        return guard.judge_packet(address, peer, joined, length, now);
    };
    hooks.record_invalid_packet = [&guard](std::uint32_t address, ENetPeer* peer, std::uint64_t now,
                                           bool oversized) {
        return guard.record_invalid_packet(address, peer, now, oversized);
    };
    // Every way a session ends goes through the quit, so the address's connection count
    // cannot leak however the peer left.
    hooks.handle_player_quit = [&guard, &sessions, &hooks,
                                quit = std::move(hooks.handle_player_quit)](ENetPeer* peer) -> std::uint32_t {
        guard.release_peer(peer, hook_now(hooks));
        // quit is what the slot held before, moved into the lambda before the slot is overwritten,
        // so this call cannot come back to itself.
        return quit ? quit(peer) : erase_session_of_peer(sessions, peer);
    };
}

}  // namespace QELMP::Server
