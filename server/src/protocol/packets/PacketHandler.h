#pragma once
// What a gameplay handler sees of one received packet, and the table where each subsystem
// registers the handlers of the packet types it serves. The process's receive path judges,
// checks and gates every packet before it reaches a handler; it implements the table, so the
// handlers never depend on it.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <enet/enet.h>

#include "protocol/packets/records/WorldObjectRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/MechanismStore.h"

namespace QELMP::Server {

// One received packet that passed every check, as its handler sees it. `bytes` has exactly the
// type's length (a length within 27..65536 for client events).
struct PacketContext {
    ENetPeer* peer;
    PlayerSession& session;
    std::uint8_t channel;  // the ENet channel the packet arrived on
    std::uint64_t now_ms;  // steady clock, read once for this packet before the traffic guard
    std::span<const std::uint8_t> bytes;
};

using PacketHandler = std::function<void(const PacketContext&)>;

// Wraps a handler of one fixed-length record: the checked bytes are copied once into the record,
// so the handler never reads past the checked length.
template <class Record, class Fn>
PacketHandler typed_handler(Fn fn) {
    return [fn = std::move(fn)](const PacketContext& context) {
        const Record record = Net::record_from<Record>(context.bytes);
        fn(context, record);
    };
}

class PacketHandlerTable {
public:
    // The handler of a joined session's packets of `type`. False (and nothing stored) for a type
    // that clients do not send, and for 1, 32, 39, 59 and 65, which have their own entry points.
    virtual bool set_handler(std::uint8_t type, PacketHandler handler) = 0;
    // The handshake: the hello (type 1) and device proof (type 59) of sessions not yet joined.
    virtual void set_hello_handler(PacketHandler handler) = 0;
    virtual void set_device_proof_handler(PacketHandler handler) = 0;
    // Type 32: `change` applies the requested name (bytes 11..27 up to the first zero byte) and
    // says whether it did; on refusal `resend` sends the player its current name.
    virtual void set_name_change(std::function<bool(PlayerSession&, std::string_view name)> change,
                                 std::function<void(ENetPeer*, PlayerSession&)> resend) = 0;
    // Type 65: judges and applies the request; true when accepted.
    virtual void set_mechanism_handler(
        std::function<bool(const Net::MechanismRequestPacket&, std::uint64_t now, const MechanismRequester&)>
            handler) = 0;

protected:
    ~PacketHandlerTable() = default;
};

}  // namespace QELMP::Server
