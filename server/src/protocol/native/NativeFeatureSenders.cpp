/*
 * Turns a script event and its arguments into a client event message and sends it to one player's
 * peer. There are two paths: the send functions encode afresh for one receiver, while prepare
 * encodes once and the prepared senders patch the same bytes for one receiver after another. Both
 * draw on the same counters, so a feature's numbers keep rising whichever path is used.
 * Eligibility is tested before a number is taken, so a refused receiver uses none up.
 */
#include "protocol/native/NativeFeatureSenders.h"

#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/ClientEventRecords.h"

namespace QELMP::Server {

namespace {

using EventHead = Net::ClientEventHeadPacket;
// The byte that send_look_prepared expects directly before an integer's value in the encoded
// arguments.
constexpr std::uint8_t kIntegerTag = static_cast<std::uint8_t>(ScriptValueKind::Integer);

}  // namespace

bool NativeFeatureSenders::send_mount_native_state(std::uint32_t player_id, const std::string& event,
                                                   const ScriptValueList& arguments) {
    PlayerSession* session = receiver(player_id);
    // The && matters here: next() runs only when a receiver was found, so a missing player leaves
    // the server-wide sequence untouched.
    return session != nullptr &&
           send(*session, client_events_.next(), kMountNativeChannel, event, arguments, Net::kChannelReliable);
}

bool NativeFeatureSenders::send_acrobatics_native_state(std::uint32_t player_id, const std::string& event,
                                                        const ScriptValueList& arguments) {
    PlayerSession* session = receiver(player_id);
    // The increment comes before the use, so the first acrobatics message carries 1, not 0.
    return session != nullptr &&
           send(*session, ++acrobatics_sequence_, kAcrobaticsNativeChannel, event, arguments, Net::kChannelReliable);
}

bool NativeFeatureSenders::send_climb_native_state(std::uint32_t player_id, const std::string& event,
                                                   const ScriptValueList& arguments) {
    PlayerSession* session = receiver(player_id);
    return session != nullptr &&
           send(*session, ++climb_sequence_, kClimbNativeChannel, event, arguments, Net::kChannelReliable);
}

// Delivery depends on the channel the caller picks; send() sets the reliable flag only for
// kChannelReliable.
bool NativeFeatureSenders::send_look_native_state(std::uint32_t player_id, const std::string& event,
                                                  const ScriptValueList& arguments, std::uint8_t enet_channel) {
    PlayerSession* session = receiver(player_id);
    return session != nullptr && send(*session, ++look_sequence_, kLookNativeChannel, event, arguments, enet_channel);
}

NativeFeatureSenders::Prepared NativeFeatureSenders::prepare(Feature feature, const std::string& event,
                                                             const ScriptValueList& arguments) {
    // Indexed by the numeric value of Feature, so the order must match the enum: mount 0,
    // acrobatics 1, climb 2, look 3. A new feature needs its entry here too.
    static constexpr const char* kChannels[] = {kMountNativeChannel, kAcrobaticsNativeChannel, kClimbNativeChannel,
                                                kLookNativeChannel};
    Net::ClientEvent message;
    message.flags = Net::kClientEventFlagFromServer;
    message.channel = kChannels[static_cast<std::size_t>(feature)];
    message.event_name = event;
    message.arguments = arguments;
    Prepared prepared{feature, {}};
    // The cleared vector is the failure mark that the prepared senders test, so a half-written
    // message cannot go out.
    if (!Net::encode_event_arguments(message, prepared.bytes)) prepared.bytes.clear();
    return prepared;
}

bool NativeFeatureSenders::send_look_native_state(PlayerSession& receiver, const std::string& event,
                                                  const ScriptValueList& arguments, std::uint8_t enet_channel) {
    return is_broadcast_eligible(receiver) &&
           send(receiver, ++look_sequence_, kLookNativeChannel, event, arguments, enet_channel);
}

// Changes the message it is given: the sequence in the bytes is overwritten for each receiver, and
// the rest stays as prepare left it.
bool NativeFeatureSenders::send_prepared(PlayerSession& receiver, Prepared& message) {
    if (!is_broadcast_eligible(receiver) || message.bytes.empty()) return false;
    std::uint32_t sequence = 0;
    switch (message.feature) {
        case Feature::mount: sequence = client_events_.next(); break;
        case Feature::acrobatics: sequence = ++acrobatics_sequence_; break;
        case Feature::climb: sequence = ++climb_sequence_; break;
        case Feature::look: return false;  // see send_look_prepared
    }
    // The sequence sits in the event head at a fixed place, so it can be replaced without encoding
    // again.
    EventHead::write(message.bytes.data(), EventHead::sequence, sequence);
    return Net::send_packet(receiver.peer, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, message.bytes.data(),
                            message.bytes.size());
}

// Finds the two integers by position instead of parsing. The channel and event names follow the
// header, then comes the first argument's tag. With the 15-byte look channel name and a 10-byte
// event name, the tag is 25 bytes past the header and the value starts at 26.
bool NativeFeatureSenders::send_look_prepared(PlayerSession& receiver, Prepared& message, std::uint64_t counter,
                                              std::uint32_t receiver_revision, std::uint8_t enet_channel) {
    if (!is_broadcast_eligible(receiver) || message.feature != Feature::look || message.bytes.empty()) return false;
    std::uint8_t* bytes = message.bytes.data();
    const std::size_t names =
        EventHead::read(bytes, EventHead::channel_length) + EventHead::read(bytes, EventHead::name_length);
    // Each integer argument is its tag byte and eight bytes.
    const std::size_t first = Net::kClientEventHeaderSize + names + 1;
    // A trailing integer fills the final eight bytes: in a 200-byte message its value starts at
    // 192 and its tag is byte 191.
    const std::size_t last = message.bytes.size() - 8;
    // The size test stands first so that the tag at first - 1 is read only within the buffer. A
    // rejected message is left unchanged and takes no number.
    if (first + 8 > message.bytes.size() || bytes[first - 1] != kIntegerTag || bytes[last - 1] != kIntegerTag) {
        return false;
    }
    EventHead::write(bytes, EventHead::sequence, ++look_sequence_);
    Net::store_le<std::int64_t>(bytes + first, static_cast<std::int64_t>(counter));
    // The revision is widened from 32 to 64 bits because it must fill the whole eight-byte value.
    Net::store_le<std::int64_t>(bytes + last, static_cast<std::int64_t>(receiver_revision));
    const std::uint32_t flags = enet_channel == Net::kChannelReliable ? ENET_PACKET_FLAG_RELIABLE : 0;
    return Net::send_packet(receiver.peer, enet_channel, flags, bytes, message.bytes.size());
}

// An unknown player and an ineligible peer both give null, so callers cannot tell them apart.
PlayerSession* NativeFeatureSenders::receiver(std::uint32_t player_id) {
    PlayerSession* session = sessions_.find_by_player_id(player_id);
    return session != nullptr && is_broadcast_eligible(*session) ? session : nullptr;
}

bool NativeFeatureSenders::send(PlayerSession& session, std::uint32_t sequence, const char* channel,
                                const std::string& event, const ScriptValueList& arguments, std::uint8_t enet_channel) {
    Net::ClientEvent message;
    message.sequence = sequence;
    message.flags = Net::kClientEventFlagFromServer;
    message.channel = channel;
    message.event_name = event;
    message.arguments = arguments;
    std::vector<std::uint8_t> bytes;
    // The caller has already taken the sequence number, so a message that does not encode leaves a
    // gap in the numbering.
    if (!Net::encode_event_arguments(message, bytes)) return false;
    const std::uint32_t flags = enet_channel == Net::kChannelReliable ? ENET_PACKET_FLAG_RELIABLE : 0;
    return Net::send_packet(session.peer, enet_channel, flags, bytes.data(), bytes.size());
}

}  // namespace QELMP::Server
