#include "providers/admission/TrafficGuardHooks.h"

#include <cstdint>

#include "admission/traffic/TrafficGuard.h"
#include "core/sessions/ReceivePath.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

void install_traffic_guard(ReceivePath& path, TrafficGuard& guard) {
    ReceiveHooks& hooks = path.hooks();
    hooks.admit_connection = [&guard](std::uint32_t address, ENetPeer* peer, std::uint64_t now) {
        return guard.admit_connection(address, peer, now);
    };
    hooks.judge_packet = [&guard](std::uint32_t address, ENetPeer* peer, bool joined, std::size_t length,
                                  std::uint64_t now,
                                  PlayerSession*) { return guard.judge_packet(address, peer, joined, length, now); };
    hooks.record_invalid_packet = [&guard](std::uint32_t address, ENetPeer* peer, std::uint64_t now, bool oversized) {
        return guard.record_invalid_packet(address, peer, now, oversized);
    };
}

}  // namespace QELMP::Server
