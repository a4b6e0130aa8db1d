/*
 * Builds the reject packet, cutting an overlong message so that its text field keeps a final zero
 * byte.
 */
#include "protocol/packets/records/SessionRecords.h"

#include <cstring>

namespace QELMP::Net {

RejectPacket make_reject_packet(std::uint8_t reason, std::string_view message) {
    RejectPacket packet;
    packet.set(RejectPacket::reason, reason);
    const std::size_t n = message.size() < kRejectMessageMaxBytes ? message.size() : kRejectMessageMaxBytes;
    // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (n > 0) std::memcpy(packet.data() + kRejectMessageOffset, message.data(), n);
    return packet;
}

}  // namespace QELMP::Net
