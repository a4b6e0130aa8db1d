/*
 * Carries out a refusal that the caller has already decided: it sends the reject, counts the
 * reason in the metrics and prints the log line, in that order. It changes nothing in the session,
 * so stopping a repeated refusal is up to the caller.
 */
#include "admission/handshake/AdmissionRefusal.h"

#include <string>

#include "core/foundation/Log.h"
#include "core/foundation/Metrics.h"
#include "protocol/packets/PacketSend.h"

namespace QELMP::Server {

namespace {

const char* reason_text(Net::RejectReason reason) {
    switch (reason) {
        case Net::RejectReason::ClientIncompatible: return "client incompatible";
        case Net::RejectReason::HandshakeFailed: return "handshake failed";
        case Net::RejectReason::Banned: return "banned";
        case Net::RejectReason::Kicked: return "kicked";
        case Net::RejectReason::ServerFull: return "server full";
        case Net::RejectReason::WrongPassword: return "wrong password";
        case Net::RejectReason::ShuttingDown: return "shutting down";
    }
    // Reached for a value outside the enumeration; the log line still shows its number.
    return "unknown";
}

// Ban reasons come from operators and from the official list: one line stays one line.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Compared as unsigned, because where char is signed the bytes from 0x80 up would be
        // negative and count as control characters. This way UTF-8 text survives, while line
        // breaks and quotes become '?'.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"') c = '?';
    }
    return out;
}

}  // namespace

void refuse_admission(const PlayerSession& session, ENetPeer* peer, Net::RejectReason reason,
                      std::string_view message) {
    send_reject(peer, static_cast<std::uint8_t>(reason), message);
    Metrics::figures().players.record_refusal(static_cast<std::uint8_t>(reason));
    // The name the hello gave once it passed its checks; before that none is known.
    const std::string name = !session.hello_name.empty() ? session.hello_name : session.joined ? session.name : "";
    // Only the logged copy of the message is cleaned; the client was sent the text as given. The
    // temporary strings live until the call ends, so their c_str pointers stay valid.
    log_to_stdout("ADMISSION_REFUSED address=%s name=%s reason=%u (%s) message=\"%s\"\n", session.address_text.c_str(),
                  name.empty() ? "-" : printable(name).c_str(), static_cast<unsigned>(reason), reason_text(reason),
                  printable(message).c_str());
}

}  // namespace QELMP::Server
