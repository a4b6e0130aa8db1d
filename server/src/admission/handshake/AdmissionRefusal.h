#pragma once
// Every refusal of a client on its way in goes out here: the reject packet to the client and one
// log line that says who was refused and why, so an operator can answer "why can't I join?".
#include <enet/enet.h>

#include <string_view>

#include "protocol/packets/records/SessionRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// Sends the reject and prints "ADMISSION_REFUSED address=<ip> name=<hello name or -> reason=<code>
// (<reason>) message="<text>"" on standard output.
void refuse_admission(const PlayerSession& session, ENetPeer* peer, Net::RejectReason reason, std::string_view message);

}  // namespace QELMP::Server
