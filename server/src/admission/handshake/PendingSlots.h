#pragma once
// The pending-handshake slots (`security.maxPendingHandshakes`) while they run short: once half
// of them are taken, an address that already holds its share gets no more, and a connection that
// has not sent its hello within a short deadline is refused, so connections that never send
// anything cannot keep real players out. While most slots are free neither rule applies, and a
// crowd joining from one address (a shared network) is not held back.
#include <cstddef>
#include <cstdint>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// Slots are short once this share of them (a half) is taken.
inline constexpr std::uint32_t kPendingSlotsShortDivisor = 2;
// What one address may hold while slots are short: this share of all slots, and at least the floor.
inline constexpr std::uint32_t kPendingSlotShareDivisor = 32;
inline constexpr std::uint32_t kPendingSlotShareFloor = 2;
// How long a connection may go without a hello while slots are short.
inline constexpr std::uint64_t kHelloDeadlineMs = 3000;

// Whether the slots are short with `pending` of `max_pending` taken.
bool pending_slots_short(std::size_t pending, std::uint32_t max_pending);
// What one address may hold while they are.
std::uint32_t pending_slot_share(std::uint32_t max_pending);

// Whether a new connection from `address` (IPv4 as ENet reports it) may take a pending slot.
bool pending_slot_available(const PlayerSessionMap& sessions, std::uint32_t address, std::uint32_t max_pending);

// A pending session that has sent no hello within kHelloDeadlineMs of connecting is refused with
// "Client hello timed out." while `slots_short`, once. True when it was refused.
bool hello_deadline(PlayerSession& session, std::uint64_t now, bool slots_short);

}  // namespace QELMP::Server
