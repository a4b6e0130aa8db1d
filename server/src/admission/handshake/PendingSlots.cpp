/*
 * Decides who may take or keep a pending-handshake slot, counting afresh from the session map on
 * each request instead of keeping a counter. The hello deadline applies only while its caller
 * reports the slots as short.
 */
#include "admission/handshake/PendingSlots.h"

#include <algorithm>
#include <string_view>

#include "admission/handshake/AdmissionRefusal.h"
#include "protocol/packets/records/SessionRecords.h"

namespace QELMP::Server {

namespace {

constexpr std::string_view kHelloTimedOut = "Client hello timed out.";

}  // namespace

bool pending_slots_short(std::size_t pending, std::uint32_t max_pending) {
    // Integer division rounds down: with 5 slots they are short from 2 pending on, and with 1 slot
    // always.
    return pending >= max_pending / kPendingSlotsShortDivisor;
}

std::uint32_t pending_slot_share(std::uint32_t max_pending) {
    // 128 slots give a share of 4; below 96 slots the share is 2.
    return std::max(kPendingSlotShareFloor, max_pending / kPendingSlotShareDivisor);
}

bool pending_slot_available(const PlayerSessionMap& sessions, std::uint32_t address, std::uint32_t max_pending) {
    std::size_t pending = 0;
    std::size_t from_address = 0;
    for (const PlayerSession& session : sessions) {
        if (session.joined) continue;
        ++pending;
        // A session without a peer still takes a slot but counts for no address.
        if (session.peer != nullptr && session.peer->address.host == address) ++from_address;
    }
    if (pending >= max_pending) return false;
    return !pending_slots_short(pending, max_pending) || from_address < pending_slot_share(max_pending);
}

bool hello_deadline(PlayerSession& session, std::uint64_t now, bool slots_short) {
    if (!slots_short || session.joined || session.hello_accepted || session.handshake_started_ms == 0) return false;
    if (now < session.handshake_started_ms + kHelloDeadlineMs) return false;
    refuse_admission(session, session.peer, Net::RejectReason::HandshakeFailed, kHelloTimedOut);
    // The handshake's own time-out has nothing left to end.
    session.handshake_started_ms = 0;
    return true;
}

}  // namespace QELMP::Server
