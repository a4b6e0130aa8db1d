/*
 * Runs a voice server on its own ENet host and passes audio frames from a speaker to the players
 * who may hear them. A player first gets a single-use ticket from issue_ticket(), then connects
 * and presents it; talk states and audio count only after that. Network input is handled inside
 * service(), which needs regular calls with the current time: it drains ENet events, then ends
 * what has expired, gone idle or fallen silent. Voice states are kept by player id and outlive a
 * connection, and their changes reach the sink through commit_change(). The shared maps have no
 * locks, so calls must not overlap.
 */
#include "protocol/voice/VoiceRelay.h"

#include <enet/enet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundation/BindFailure.h"
#include "core/foundation/Log.h"
#include "core/foundation/Sha256.h"

namespace QELMP::Server {

namespace {

using Net::PlayerVoiceState;

// The pace of check_players(). Since handle_authenticated() also asks on each packet, this timed
// check matters for players who are connected but send nothing.
constexpr std::uint64_t kPlayerCheckIntervalMs = 250;
constexpr std::uint64_t kTalkingHoldMs = 240;  // silence after the last frame that ends talking
constexpr std::uint64_t kRateWindowMs = 1000;
constexpr std::uint64_t kThrottleLogIntervalMs = 5000;
// ENet refuses to create a host with more peers than this, so start() caps its sum here.
constexpr std::size_t kMaxHostPeers = 4095;
constexpr std::size_t kMaxWaitingDataBytes = 98304;
// Floor of a proximity range, applied when a script sets one and again when distance is judged: a
// range of 0 still reaches 50 units.
constexpr double kMinimumRange = 50.0;
constexpr float kMaxGain = 2.0f;

// Fills `out` from the operating system's random source: getrandom, retried when interrupted,
// else /dev/urandom.
bool read_os_random(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // getrandom may return fewer bytes than asked, so the loop carries on from where it
        // stopped.
        const ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Any error other than an interruption, such as a kernel without the call, leads to
            // the /dev/urandom attempt below.
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled == size) return true;

    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Starts over and overwrites whatever getrandom had already delivered.
    filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, out + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        // End of file counts as failure too; without this a read returning 0 would loop forever.
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // True only for a completely filled buffer, so a caller must not use the bytes after false.
    return filled == size;
}

// Skips 0 on wrap-around: 0xFFFFFFFF is followed by 1, so a revision made here is never 0.
std::uint32_t next_revision(std::uint32_t revision) {
    ++revision;
    return revision == 0 ? 1 : revision;
}

// Time since `since`, never negative even if a caller's clock went backwards.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// These two spellings keep ENET_HOST_ANY and skip the address lookup.
bool is_any_address(const std::string& bind) { return bind == "*" || bind == "0.0.0.0"; }

// Compares by signed distance so that the order survives wrap-around. With last 0xFFFFFFFF and
// sequence 0 the difference is 1, which is newer; a repeat gives 0 and an older number a negative
// value, and both are refused.
bool newer_sequence(std::uint32_t sequence, std::uint32_t last) {
    return static_cast<std::int32_t>(sequence - last) >= 1;
}

// NaN would pass through std::clamp unchanged, so callers test isfinite first.
float clamp_gain(float gain) { return std::clamp(gain, 0.0f, kMaxGain); }

// Builds the value from the highest byte down, which gives the same result on any host byte order:
// bytes 01 02 followed by six zeros give 0x0201.
std::uint64_t read_u64_le(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

void send_one(ENetPeer* peer, std::uint8_t channel, const std::uint8_t* data, std::size_t size, std::uint32_t flags) {
    ENetPacket* packet = enet_packet_create(data, size, flags);
    // ENet takes over the packet only when the send succeeds. After a failure, for instance on a
    // peer that is already disconnecting, it is still ours to destroy.
    if (packet != nullptr && enet_peer_send(peer, channel, packet) < 0) enet_packet_destroy(packet);
}

// A packet that several peers may share: ENet counts the references and frees it once sent.
class SharedPacket {
public:
    // Keeps only the pointer, and the ENet packet is made on the first send. The bytes must
    // therefore outlive this object.
    SharedPacket(const std::uint8_t* data, std::size_t size, std::uint32_t flags)
        : data_(data), size_(size), flags_(flags) {}
    ~SharedPacket() {
        // A zero count means that no send succeeded, so ENet never took the packet. This look at
        // packet_ is valid only if the host is not serviced or flushed during the object's life,
        // since ENet may free a sent packet then.
        if (packet_ != nullptr && packet_->referenceCount == 0) enet_packet_destroy(packet_);
    }
    SharedPacket(const SharedPacket&) = delete;
    // A copy would share packet_ and could destroy it twice.
    SharedPacket& operator=(const SharedPacket&) = delete;

    void send(ENetPeer* peer, std::uint8_t channel) {
        // Nothing is allocated when no listener qualifies, and all later sends reuse the same
        // packet.
        if (packet_ == nullptr) packet_ = enet_packet_create(data_, size_, flags_);
        if (packet_ != nullptr) enet_peer_send(peer, channel, packet_);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint32_t flags_;
    ENetPacket* packet_ = nullptr;
};

}  // namespace

// All state of the relay. A null host means it is not running; the host is a raw pointer that only
// stop() destroys.
struct VoiceRelay::Impl {
    struct Ticket {
        std::uint32_t player_id = 0;
        std::uint64_t expiry_ms = 0;
        Net::VoiceTicketSecret secret{};
        // Compared directly with ENet's peer->address.host, so the issuer must supply it in the
        // same byte order.
        std::uint32_t game_address_host = 0;
    };

    struct Connection {
        std::uint64_t connect_time = 0;
        std::uint64_t last_receive = 0;
        // Start of the current rate window; window_frames and window_bytes count what was admitted
        // since then.
        std::uint64_t window_start = 0;
        std::uint64_t last_audio = 0;  // 0 while the player is not sending
        std::uint64_t last_throttle_log = 0;
        std::uint32_t player_id = 0;  // 0 before authentication
        std::uint32_t window_frames = 0;
        std::uint32_t window_bytes = 0;
        std::uint32_t last_audio_sequence = 0;
        std::uint32_t last_talk_sequence = 0;
        bool authenticated = false;
        // While false, the first frame may carry any sequence number; last_audio_sequence means
        // nothing until then. talk_sequence_seen does the same for talk states.
        bool audio_sequence_seen = false;
        bool transmitting = false;
        bool talk_sequence_seen = false;
        // A disconnect was asked for: nothing more from this peer is handled.
        bool closing = false;
    };

    // The speaker's position, asked once per forwarded frame and only when a listener needs it.
    struct SpeakerPosition {
        // Kept apart from the optional so that a speaker without a position is also asked about
        // only once per frame.
        bool fetched = false;
        std::optional<VoicePosition> position;
    };

    VoiceConfig config;
    std::int64_t max_players = 0;
    ENetHost* host = nullptr;
    PlayerKnownCheck player_check;
    PositionProvider position_provider;
    VoiceStateSink state_sink;

    std::unordered_map<std::uint64_t, Ticket> tickets;
    // No ticket expires before this; a ticket taken out early leaves it a safe bound.
    std::uint64_t earliest_ticket_expiry_ms = std::numeric_limits<std::uint64_t>::max();
    // No open connection goes idle, and no talker falls silent, before these. A connection's
    // receive and audio times only move forward; what starts a clock or shortens a limit (a
    // connection, an authentication, a first frame) lowers them, and each walk recomputes them.
    std::uint64_t earliest_idle_ms = 0;
    std::uint64_t earliest_silence_ms = 0;
    // Leads from a player to the id of that player's one open ticket. It must change together with
    // tickets.
    std::unordered_map<std::uint32_t, std::uint64_t> player_tickets;
    // Keyed by ENet's peer slots, which are reused for later connections. An entry appears on
    // connect and goes on the disconnect event or in remove_player().
    std::unordered_map<ENetPeer*, Connection> connections;
    // Authenticated players only. It is both the list of possible listeners and the test for a
    // player who is already connected.
    std::unordered_map<std::uint32_t, ENetPeer*> voice_players;
    // Entries are made on demand and survive a disconnect, so settings are still there after a
    // reconnect. remove_player() and stop() erase them.
    std::unordered_map<std::uint32_t, PlayerVoiceState> voice_states;
    // One counter for the whole relay, so the sequences of a single player's talking packets may
    // have gaps.
    std::uint32_t talking_sequence = 0;
    std::uint64_t next_player_check = 0;
    // No peer slot is in use (found after each servicing of the host): until a datagram comes,
    // servicing the host would only walk every slot, so it is skipped.
    bool host_quiet = false;

    Impl(const VoiceConfig& voice_config, std::int64_t players) : config(voice_config), max_players(players) {}

    // Taken from the host and not from the config; 0 while the relay is not running.
    std::uint16_t bound_port() const { return host != nullptr ? host->address.port : 0; }

    // ------------------------------------------------------------ lifecycle

    bool start() {
        if (!config.enabled) {
            log_to_stdout("Voice relay: disabled\n");
            // A disabled relay counts as a successful start, so callers need started() to learn
            // whether a host exists.
            return true;
        }
        if (host != nullptr) return true;

        ENetAddress address{};
        address.host = ENET_HOST_ANY;
        address.port = config.port;
        if (!is_any_address(config.bind) && enet_address_set_host(&address, config.bind.c_str()) != 0) {
            log_to_stream(stderr, "Voice relay cannot resolve bind address: %s\n", config.bind.c_str());
            return false;
        }
        const std::uint64_t players = max_players > 0 ? static_cast<std::uint64_t>(max_players) : 0;
        // Room for every player plus connections that have not shown a ticket yet: 100 players and
        // 16 pending give 116 peers. A zero or negative max_players adds nothing.
        const std::size_t peers =
            static_cast<std::size_t>(std::min<std::uint64_t>(players + config.maxPendingHandshakes, kMaxHostPeers));
        // Cleared first so that a failure which sets no errno is not reported with the reason of
        // some earlier call.
        errno = 0;
        host = enet_host_create(&address, peers, Net::kVoiceChannelCount, 0, 0);
        if (host == nullptr) {
            const int error = errno;
            log_to_stream(stderr, "Voice relay failed to bind %s:%u: %s\n", config.bind.c_str(),
                          static_cast<unsigned>(config.port), bind_failure_reason(error, config.port).c_str());
            return false;
        }
        // ENet itself enforces these limits: connections from one address, bytes in one packet,
        // and bytes waiting for delivery.
        host->duplicatePeers = std::min<std::size_t>(config.maxConnectionsPerIp, kMaxHostPeers);
        host->maximumPacketSize = Net::kVoiceMaxPacketBytes;
        host->maximumWaitingData = kMaxWaitingDataBytes;
        log_to_stdout("Voice relay: listening on %s:%u codec=Opus transport=zpl-c/enet\n", config.bind.c_str(),
                      static_cast<unsigned>(bound_port()));
        return true;
    }

    void stop() {
        if (host == nullptr) return;
        for (std::size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer* peer = &host->peers[i];
            // Only queues the notice. The flush below sends it, and it has to run before the host
            // is destroyed; no answer from the clients is awaited.
            if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect(peer, 0);
        }
        enet_host_flush(host);
        enet_host_destroy(host);
        host = nullptr;
        host_quiet = false;
        // Voice states go without a word to the sink. Config and callbacks stay, so start() can be
        // called again.
        tickets.clear();
        player_tickets.clear();
        connections.clear();
        voice_players.clear();
        voice_states.clear();
        talking_sequence = 0;
        next_player_check = 0;
    }

    // ------------------------------------------------------------ tickets

    void drop_ticket_of(std::uint32_t player_id) {
        const auto found = player_tickets.find(player_id);
        if (found == player_tickets.end()) return;
        // Both maps are updated together, so neither is left pointing at a ticket that is gone.
        tickets.erase(found->second);
        player_tickets.erase(found);
    }

    std::optional<Net::VoiceTicketPacket> issue_ticket(std::uint32_t player_id, std::uint32_t game_address_host,
                                                       std::uint64_t now) {
        // Player id 0 is refused because a Connection uses 0 for a peer that has not
        // authenticated.
        if (player_id == 0 || !config.enabled || host == nullptr) return std::nullopt;
        // A new ticket replaces the old one, which stops working at once, even if the random
        // source then fails.
        drop_ticket_of(player_id);

        // Eight bytes become the ticket id and the other 32 the secret.
        std::uint8_t random[8 + 32];
        if (!read_os_random(random, sizeof random)) {
            log_to_stream(stderr, "Voice relay failed to generate a secure ticket for player=%u\n", player_id);
            return std::nullopt;
        }
        std::uint64_t id = read_u64_le(random);
        if (id == 0) id = 1;
        // Ids must be unique and not 0. On a clash the next free number is taken, wrapping past 0
        // to 1; the secret is random in any case.
        while (tickets.count(id) != 0) {
            ++id;
            if (id == 0) id = 1;
        }

        Ticket ticket;
        ticket.player_id = player_id;
        ticket.expiry_ms = now + config.ticketTtlMs;
        std::memcpy(ticket.secret.data(), random + 8, ticket.secret.size());
        ticket.game_address_host = game_address_host;
        tickets[id] = ticket;
        // Lowers the bound so that expire_tickets() does not skip its walk past this ticket's
        // expiry.
        earliest_ticket_expiry_ms = std::min(earliest_ticket_expiry_ms, ticket.expiry_ms);
        player_tickets[player_id] = id;
        // Gives the player a voice state before any voice connection exists.
        ensure_state(player_id, now);

        Net::VoiceTicketFields fields;
        fields.player_id = player_id;
        fields.ticket_id = id;
        fields.expiry_ms = ticket.expiry_ms;
        // Clients learn the relay's port from the ticket, so this has to be the port the host is
        // really on.
        fields.relay_port = bound_port();
        fields.ticket_format = 1;
        fields.secret = ticket.secret;
        return fields.packet();
    }

    // Every pass; the walk only once some ticket can have expired.
    void expire_tickets(std::uint64_t now) {
        // With an expiry of 5000 nothing happens at 5000 and the ticket goes at 5001. This matches
        // judge_ticket(), which still accepts a ticket at its exact expiry time.
        if (now <= earliest_ticket_expiry_ms) return;
        // Reset to the maximum, then lowered again by each ticket that stays.
        earliest_ticket_expiry_ms = std::numeric_limits<std::uint64_t>::max();
        for (auto it = tickets.begin(); it != tickets.end();) {
            if (it->second.expiry_ms < now) {
                const auto owner = player_tickets.find(it->second.player_id);
                // The player's entry is removed only if it names this very ticket, so a newer one
                // would be left alone.
                if (owner != player_tickets.end() && owner->second == it->first) player_tickets.erase(owner);
                it = tickets.erase(it);
            } else {
                earliest_ticket_expiry_ms = std::min(earliest_ticket_expiry_ms, it->second.expiry_ms);
                ++it;
            }
        }
    }

    // ------------------------------------------------------------ voice states

    PlayerVoiceState default_state(std::uint32_t player_id, std::uint64_t now) const {
        PlayerVoiceState state;
        state.player_id = player_id;
        state.revision = 1;
        state.changed_ms = now;
        state.mode = Net::kVoiceModeProximity;
        state.preset = Net::kVoicePresetNormal;
        // Voice starts enabled with push-to-talk on.
        state.flags = Net::kVoiceFlagEnabled | Net::kVoiceFlagPushToTalk;
        state.channel = 0;
        // Taken from the config without limits; effective_range() applies the floor and the
        // maximum when the range is used.
        state.range = config.defaultRange;
        state.gain = 1.0f;
        return state;
    }

    PlayerVoiceState& ensure_state(std::uint32_t player_id, std::uint64_t now) {
        auto found = voice_states.find(player_id);
        // Creating a state does not call the sink; only commit_change() reports. The returned
        // reference stays valid while other players are added, but not once this entry is erased.
        if (found == voice_states.end()) found = voice_states.emplace(player_id, default_state(player_id, now)).first;
        return found->second;
    }

    // Commits a change: revision, change time, then the sink with a copy (the sink may call
    // back into the relay).
    Net::PlayerVoiceStatePacket commit_change(PlayerVoiceState& state, std::uint64_t now) {
        state.revision = next_revision(state.revision);
        state.changed_ms = now;
        // Taken before the sink runs, since the sink may remove this player and with it the state.
        // The caller then still gets a sound image, and must not touch `state` afterwards.
        const Net::PlayerVoiceStatePacket image = state.packet();
        if (state_sink) state_sink(image);
        return image;
    }

    Net::PlayerVoiceStatePacket apply_client_state(std::uint32_t player_id, const Net::PlayerVoiceStatePacket& image,
                                                   std::uint64_t now) {
        // Of the client's packet only two flags and the gain are used; its player id, mode,
        // preset, channel and range are ignored.
        const PlayerVoiceState packet = PlayerVoiceState::from(image);
        PlayerVoiceState& state = ensure_state(player_id, now);
        constexpr std::uint16_t kRelayBits = Net::kVoiceFlagTalking | Net::kVoiceFlagServerMuted;
        constexpr std::uint16_t kClientBits = Net::kVoiceFlagEnabled | Net::kVoiceFlagPushToTalk;
        // Keeps the relay's bits and takes the rest from the client. With flags 5 (enabled and
        // server-muted) and a client sending 8 (push-to-talk), (5 & 6) | (8 & 9) gives 12: voice
        // is now off, but the mute stays.
        state.flags = static_cast<std::uint16_t>((state.flags & kRelayBits) | (packet.flags & kClientBits));
        // NaN or infinity keeps the current gain; finite values are limited to 0 to 2.
        state.gain = clamp_gain(std::isfinite(packet.gain) ? packet.gain : state.gain);
        return commit_change(state, now);
    }

    float preset_range(std::uint8_t preset, float requested) const {
        switch (preset) {
            case Net::kVoicePresetWhisper: return config.whisperRange;
            case Net::kVoicePresetNormal: return config.defaultRange;
            case Net::kVoicePresetShout: return config.shoutRange;
            // Only the custom preset uses the requested number; the named ones take theirs from
            // the config, whatever the script sent.
            default: return std::isfinite(requested) ? requested : config.defaultRange;
        }
    }

    Net::PlayerVoiceStatePacket apply_script_state(std::uint32_t player_id, const Net::PlayerVoiceStatePacket& image,
                                                   std::uint64_t now) {
        const PlayerVoiceState request = PlayerVoiceState::from(image);
        PlayerVoiceState& state = ensure_state(player_id, now);
        // An unknown mode falls back to proximity and an unknown preset to normal, so the stored
        // values stay within 0 to 3.
        state.mode = request.mode < 4 ? request.mode : Net::kVoiceModeProximity;
        state.preset = request.preset < 4 ? request.preset : Net::kVoicePresetNormal;
        state.flags = static_cast<std::uint16_t>(request.flags & 15u);
        state.channel = request.channel;
        const float range = preset_range(state.preset, request.range);
        // Keeps the upper limit from falling below the floor when the config's maximum is under
        // 50.
        const float upper = std::max(static_cast<float>(kMinimumRange), config.maxRange);
        // Applies to preset ranges too. With a maximum of 500, a custom range of 20 is stored as
        // 50 and one of 9000 as 500.
        state.range = range < kMinimumRange ? static_cast<float>(kMinimumRange) : std::min(range, upper);
        state.gain = clamp_gain(std::isfinite(request.gain) ? request.gain : state.gain);
        return commit_change(state, now);
    }

    void set_talking(std::uint32_t player_id, bool on, std::uint64_t now) {
        const auto found = voice_states.find(player_id);
        if (found == voice_states.end()) return;
        PlayerVoiceState& state = found->second;
        // Returns when nothing changes, so the call made for each audio frame costs no revision,
        // sink call or packet while the player keeps talking.
        if (((state.flags & Net::kVoiceFlagTalking) != 0) == on) return;
        if (on) {
            state.flags |= Net::kVoiceFlagTalking;
        } else {
            state.flags &= static_cast<std::uint16_t>(~Net::kVoiceFlagTalking);
        }
        // The sink may erase the state, so the code below uses player_id and no longer `state`.
        commit_change(state, now);

        Net::VoiceTalkingPacket talking;
        talking.player_id = player_id;
        talking.sequence = ++talking_sequence;
        talking.talking = on ? 1 : 0;
        const auto bytes = talking.encode();
        // Reliable, because a lost packet would leave a client showing the wrong talking state
        // until the next change.
        SharedPacket packet(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        // Goes to every authenticated player still connected, the talker included and with no
        // regard to range.
        for (const auto& [listener, peer] : voice_players) {
            if (peer->state == ENET_PEER_STATE_CONNECTED) packet.send(peer, Net::kVoiceControlChannel);
        }
    }

    // ------------------------------------------------------------ hearing

    double effective_range(float range) const {
        if (range < kMinimumRange) return kMinimumRange;
        return std::min(static_cast<double>(range), static_cast<double>(config.maxRange));
    }

    bool hears(const PlayerVoiceState& speaker, std::uint32_t listener_id, SpeakerPosition& speaker_position) {
        const auto found = voice_states.find(listener_id);
        if (found == voice_states.end()) return false;
        const PlayerVoiceState& listener = found->second;
        // Turning voice off or being server-muted stops listening as well as speaking.
        if ((listener.flags & Net::kVoiceFlagEnabled) == 0 || (listener.flags & Net::kVoiceFlagServerMuted) != 0) {
            return false;
        }
        // The speaker's mode decides. The listener's own mode matters only for channel speech, so
        // a proximity listener still hears a global speaker.
        switch (speaker.mode) {
            case Net::kVoiceModeGlobal: return true;
            case Net::kVoiceModeChannel:
                // Channel 0 means no channel, so two players both on 0 do not hear each other.
                return listener.mode == Net::kVoiceModeChannel && speaker.channel != 0 &&
                       speaker.channel == listener.channel;
            case Net::kVoiceModeProximity: return within_range(speaker, listener_id, speaker_position);
            default: return false;
        }
    }

    bool within_range(const PlayerVoiceState& speaker, std::uint32_t listener_id, SpeakerPosition& speaker_position) {
        // Without a position provider, proximity speech reaches nobody.
        if (!position_provider) return false;
        if (!speaker_position.fetched) {
            speaker_position.position = position_provider(speaker.player_id);
            speaker_position.fetched = true;
        }
        if (!speaker_position.position) return false;
        const std::optional<VoicePosition> listener = position_provider(listener_id);
        // An unknown position or another dimension means not heard, however close the coordinates
        // are.
        if (!listener || listener->dimension != speaker_position.position->dimension) return false;
        const double dx = listener->x - speaker_position.position->x;
        const double dy = listener->y - speaker_position.position->y;
        const double dz = listener->z - speaker_position.position->z;
        // The edge counts as heard: offsets of 30, 40 and 0 give a distance of 50, which a range
        // of 50 just reaches.
        return std::sqrt(dx * dx + dy * dy + dz * dz) <= effective_range(speaker.range);
    }

    // ------------------------------------------------------------ connections

    void disconnect(ENetPeer* peer) {
        // The later form lets packets already queued, such as a refusal, go out first. The entry
        // stays in connections, marked closing, until ENet reports the disconnect.
        enet_peer_disconnect_later(peer, 0);
        const auto found = connections.find(peer);
        if (found != connections.end()) found->second.closing = true;
    }

    void on_connect(ENetPeer* peer, std::uint64_t now) {
        Connection connection;
        connection.connect_time = now;
        connection.last_receive = now;
        connection.window_start = now;
        // Overwrites the whole entry, so a reused peer slot starts with fresh counters and
        // unauthenticated.
        connections[peer] = connection;
        // Until it authenticates, a connection has only the ticket lifetime to do so.
        earliest_idle_ms = std::min(earliest_idle_ms, now + config.ticketTtlMs);
    }

    void on_disconnect(ENetPeer* peer, std::uint64_t now) {
        const auto found = connections.find(peer);
        // After remove_player() the entry is already gone and there is nothing left to clean up.
        if (found == connections.end()) return;
        const std::uint32_t player_id = found->second.player_id;
        connections.erase(found);
        if (player_id == 0) return;
        const auto mapped = voice_players.find(player_id);
        // Checks the peer so that an entry now belonging to another connection of the same player
        // is kept.
        if (mapped != voice_players.end() && mapped->second == peer) voice_players.erase(mapped);
        set_talking(player_id, false, now);
    }

    void remove_player(std::uint32_t player_id, std::uint64_t now) {
        drop_ticket_of(player_id);
        const auto mapped = voice_players.find(player_id);
        if (mapped != voice_players.end()) {
            ENetPeer* peer = mapped->second;
            // Both entries go before set_talking(), so the leaving player is not sent the notice
            // and the later disconnect event finds nothing to do.
            connections.erase(peer);
            voice_players.erase(mapped);
            set_talking(player_id, false, now);
            enet_peer_disconnect_later(peer, 0);
        }
        // Comes last because set_talking() needs the state to clear its flag and report the
        // change.
        voice_states.erase(player_id);
    }

    // ------------------------------------------------------------ received packets

    void handle_packet(ENetPeer* peer, std::uint8_t channel, const std::uint8_t* data, std::size_t size,
                       std::uint64_t now) {
        const auto found = connections.find(peer);
        if (found == connections.end()) {
            disconnect(peer);
            return;
        }
        Connection& connection = found->second;
        // Packets that were already on their way when the disconnect was asked for are dropped
        // here.
        if (connection.closing) return;
        if (size == 0 || size > Net::kVoiceMaxPacketBytes) {
            disconnect(peer);
            return;
        }
        // Any packet of allowed size restarts the idle clock, heartbeats included, which is how a
        // silent listener stays connected.
        connection.last_receive = now;
        const std::optional<std::uint8_t> kind = Net::voice_packet_kind(data, size);
        if (!kind) {
            disconnect(peer);
            return;
        }
        if (!connection.authenticated) {
            authenticate(peer, connection, channel, *kind, data, size, now);
        } else {
            handle_authenticated(peer, connection, channel, *kind, data, size, now);
        }
    }

    std::uint8_t judge_ticket(const Net::VoiceAuthPacket& auth, std::uint32_t source_host, std::uint64_t now) {
        const auto found = tickets.find(auth.ticket_id);
        if (found == tickets.end()) return Net::kVoiceAuthRejected;
        const Ticket& ticket = found->second;
        // Compared in constant time, so the duration does not show how much of a guessed secret
        // was right.
        const bool secret_matches =
            constant_time_equals(ticket.secret.data(), ticket.secret.size(), auth.secret.data(), auth.secret.size());
        // The ticket travels in clear on the game connection: only that connection's address may use it.
        if (ticket.player_id != auth.player_id || !secret_matches || ticket.game_address_host != source_host) {
            // The same answer as for an unknown ticket, so a client cannot tell which part was
            // wrong.
            return Net::kVoiceAuthRejected;
        }
        // Seen only when the ticket ran out since the last expire_tickets() walk; after that walk
        // it is gone and the answer is a rejection.
        if (ticket.expiry_ms < now) return Net::kVoiceAuthExpired;
        if (voice_players.count(auth.player_id) != 0) return Net::kVoiceAuthAlreadyConnected;
        // An unset check counts every player as known.
        if (player_check && !player_check(auth.player_id)) return Net::kVoiceAuthRejected;
        return Net::kVoiceAuthAccepted;
    }

    void authenticate(ENetPeer* peer, Connection& connection, std::uint8_t channel, std::uint8_t kind,
                      const std::uint8_t* data, std::size_t size, std::uint64_t now) {
        // Anything other than a well-formed Auth packet on the control channel ends the connection
        // without an answer.
        const auto auth = channel == Net::kVoiceControlChannel &&
                                  kind == static_cast<std::uint8_t>(Net::VoicePacketKind::Auth)
                              ? Net::VoiceAuthPacket::decode(data, size)
                              : std::nullopt;
        if (!auth) {
            disconnect(peer);
            return;
        }
        const std::uint8_t result = judge_ticket(*auth, peer->address.host, now);
        if (result == Net::kVoiceAuthAccepted) {
            connection.authenticated = true;
            // The limit changes from ticket lifetime to idle timeout here. If the new one is
            // shorter, the old bound would come too late.
            earliest_idle_ms = std::min(earliest_idle_ms, connection.last_receive + config.idleTimeoutMs);
            if (connection.last_audio != 0) {
                earliest_silence_ms = std::min(earliest_silence_ms, connection.last_audio + kTalkingHoldMs);
            }
            connection.player_id = auth->player_id;
            voice_players[auth->player_id] = peer;
            // Only an accepted ticket is used up. After "already connected", for example, the same
            // ticket can be tried on a new connection until it expires.
            drop_ticket_of(auth->player_id);
            ensure_state(auth->player_id, now);
        }
        Net::VoiceAuthResultPacket answer;
        answer.player_id = auth->player_id;
        answer.server_time_ms = now;
        answer.result = result;
        // The field has 16 bits, so an interval of 70000 is sent as 65535 instead of wrapping to
        // 4464.
        answer.heartbeat_interval_ms =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(config.heartbeatIntervalMs, 0xFFFF));
        const auto bytes = answer.encode();
        send_one(peer, Net::kVoiceControlChannel, bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        log_to_stdout("VOICE_AUTH player=%u result=%u\n", auth->player_id, static_cast<unsigned>(result));
        // Follows the send, so the client can still receive the reason for the refusal.
        if (result != Net::kVoiceAuthAccepted) disconnect(peer);
    }

    void handle_authenticated(ENetPeer* peer, Connection& connection, std::uint8_t channel, std::uint8_t kind,
                              const std::uint8_t* data, std::size_t size, std::uint64_t now) {
        if (player_check && !player_check(connection.player_id)) {
            disconnect(peer);
            return;
        }
        switch (static_cast<Net::VoicePacketKind>(kind)) {
            // Heartbeats are taken on either channel; talk states and audio each insist on their
            // own.
            case Net::VoicePacketKind::Heartbeat: handle_heartbeat(peer, data, size, now); return;
            case Net::VoicePacketKind::TalkState: handle_talk_state(peer, connection, channel, data, size, now); return;
            case Net::VoicePacketKind::Audio:
                if (channel == Net::kVoiceAudioChannel) {
                    handle_audio(peer, connection, data, size, now);
                    return;
                }
                break;
            default: break;
        }
        // Reached by audio on the wrong channel, a second Auth, the kinds only the relay sends,
        // and unknown kinds.
        disconnect(peer);
    }

    void handle_heartbeat(ENetPeer* peer, const std::uint8_t* data, std::size_t size, std::uint64_t now) {
        const auto heartbeat = Net::VoiceHeartbeatPacket::decode(data, size);
        if (!heartbeat) {
            disconnect(peer);
            return;
        }
        Net::VoiceHeartbeatReplyPacket reply;
        reply.echo = heartbeat->echo;
        reply.server_time_ms = now;
        const auto bytes = reply.encode();
        send_one(peer, Net::kVoiceControlChannel, bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    }

    void handle_talk_state(ENetPeer* peer, Connection& connection, std::uint8_t channel, const std::uint8_t* data,
                           std::size_t size, std::uint64_t now) {
        const auto state = Net::VoiceTalkStatePacket::decode(data, size);
        if (!state || channel != Net::kVoiceControlChannel || state->player_id != connection.player_id ||
            !state->valid()) {
            disconnect(peer);
            return;
        }
        // A late or repeated state is skipped without a disconnect, so an old "start" cannot undo
        // a newer "stop".
        if (connection.talk_sequence_seen && !newer_sequence(state->sequence, connection.last_talk_sequence)) return;
        connection.talk_sequence_seen = true;
        connection.last_talk_sequence = state->sequence;
        connection.transmitting = state->transmitting != 0;
        if (!connection.transmitting) {
            // Takes the connection out of end_silent_talkers() and makes the next forwarded frame
            // log a new start. Beginning to transmit does not set the talking flag; the first
            // forwarded frame does that.
            connection.last_audio = 0;
            set_talking(connection.player_id, false, now);  // last: the sink may reach back into the relay
        }
    }

    // Counts the frame in the sender's window; false when the window is already full.
    bool admit_to_rate_window(Connection& connection, std::size_t size, std::uint64_t now) {
        // The window starts with the first frame that comes a second or more after the last start,
        // and does not slide. A burst at the end of one window and another at the start of the
        // next can both pass.
        if (elapsed(now, connection.window_start) >= kRateWindowMs) {
            connection.window_start = now;
            connection.window_frames = 0;
            connection.window_bytes = 0;
        }
        if (connection.window_frames >= config.maxFramesPerSecond ||
            static_cast<std::uint64_t>(connection.window_bytes) + size > config.maxBytesPerSecond) {
            if (connection.last_throttle_log == 0 ||
                elapsed(now, connection.last_throttle_log) >= kThrottleLogIntervalMs) {
                connection.last_throttle_log = now;
                log_to_stdout("VOICE_THROTTLED player=%u frames=%u bytes=%u\n", connection.player_id,
                              connection.window_frames, connection.window_bytes);
            }
            // Refused frames are not counted, so they use up nothing of the allowance.
            return false;
        }
        connection.window_frames += 1;
        connection.window_bytes += static_cast<std::uint32_t>(size);
        return true;
    }

    void handle_audio(ENetPeer* peer, Connection& connection, const std::uint8_t* data, std::size_t size,
                      std::uint64_t now) {
        const auto audio = Net::VoiceAudioPacket::decode(data, size);
        if (!audio) {
            disconnect(peer);
            return;
        }
        if (connection.audio_sequence_seen && !newer_sequence(audio->sequence, connection.last_audio_sequence)) return;
        // Noted before the tests below, so a frame they drop cannot be sent again under the same
        // number.
        connection.audio_sequence_seen = true;
        connection.last_audio_sequence = audio->sequence;
        if (!connection.transmitting) return;
        if (!admit_to_rate_window(connection, size, now)) return;

        const std::uint32_t speaker = connection.player_id;
        const auto state = voice_states.find(speaker);
        if (state == voice_states.end()) return;
        const PlayerVoiceState& speaker_state = state->second;
        // Such frames are dropped but the connection stays. As last_audio is no longer renewed, a
        // player muted while speaking loses the talking flag once the hold time has passed.
        if (speaker_state.mode == Net::kVoiceModeDisabled || (speaker_state.flags & Net::kVoiceFlagEnabled) == 0 ||
            (speaker_state.flags & Net::kVoiceFlagServerMuted) != 0) {
            return;
        }
        // Runs before set_talking(), because the sink called there may erase the state that
        // speaker_state refers to.
        forward_audio(speaker_state, data, size);
        if (connection.last_audio == 0) {
            log_to_stdout("VOICE_AUDIO_START player=%u bytes=%zu sequence=%u\n", speaker, size, audio->sequence);
        }
        connection.last_audio = now;
        earliest_silence_ms = std::min(earliest_silence_ms, now + kTalkingHoldMs);
        set_talking(speaker, true, now);  // last: the sink may reach back into the relay
    }

    void forward_audio(const PlayerVoiceState& speaker, const std::uint8_t* data, std::size_t size) {
        // The received size is at most this buffer's, as handle_packet() and decode() have both
        // checked. It is declared before the SharedPacket, which points into it.
        std::uint8_t frame[Net::kVoiceMaxPacketBytes];
        std::memcpy(frame, data, size);
        // Replaces whatever id the client wrote with the authenticated one, so nobody can speak
        // under another player's id.
        Net::VoiceAudioHeadRecord::write(frame, Net::VoiceAudioHeadRecord::speaker_id, speaker.player_id);
        // A lost frame is not sent again; by then it would be too late to play.
        SharedPacket packet(frame, size, 0);  // unreliable
        SpeakerPosition speaker_position;
        for (const auto& [listener, peer] : voice_players) {
            if (listener == speaker.player_id) continue;
            if (hears(speaker, listener, speaker_position)) packet.send(peer, Net::kVoiceAudioChannel);
        }
    }

    // ------------------------------------------------------------ service pass

    void check_players(std::uint64_t now) {
        if (!player_check || now < next_player_check) return;
        next_player_check = now + kPlayerCheckIntervalMs;
        // Collected first, because remove_player() erases from voice_players and would break the
        // loop over it.
        std::vector<std::uint32_t> gone;
        for (const auto& entry : voice_players) {
            if (!player_check(entry.first)) gone.push_back(entry.first);
        }
        for (const std::uint32_t player_id : gone) remove_player(player_id, now);
    }

    void drop_idle_connections(std::uint64_t now) {
        if (now <= earliest_idle_ms) return;
        earliest_idle_ms = std::numeric_limits<std::uint64_t>::max();
        for (auto& [peer, connection] : connections) {
            // Closing connections are left out of the new bound, so they do not cause further
            // walks while they wait for ENet's event.
            if (connection.closing) continue;
            const std::uint64_t limit = connection.authenticated ? config.idleTimeoutMs : config.ticketTtlMs;
            // With last_receive 1000 and a limit of 500 the bound is 1500: at 1500 the connection
            // stays, at 1501 it is dropped.
            if (elapsed(now, connection.last_receive) > limit) {
                connection.closing = true;
                enet_peer_disconnect_later(peer, 0);
            } else {
                earliest_idle_ms = std::min(earliest_idle_ms, connection.last_receive + limit);
            }
        }
    }

    // A talker found silent is told once: only a new frame starts its clock again.
    void end_silent_talkers(std::uint64_t now) {
        if (now <= earliest_silence_ms) return;
        earliest_silence_ms = std::numeric_limits<std::uint64_t>::max();
        std::vector<std::uint32_t> silent;
        for (const auto& [peer, connection] : connections) {
            if (!connection.authenticated || connection.last_audio == 0) continue;
            // A last frame at 5000 keeps the player talking up to 5240 and ends it at 5241.
            // last_audio is not cleared, so a later walk may collect the same player again, and
            // set_talking() then returns at once.
            if (elapsed(now, connection.last_audio) > kTalkingHoldMs) {
                silent.push_back(connection.player_id);
            } else {
                earliest_silence_ms = std::min(earliest_silence_ms, connection.last_audio + kTalkingHoldMs);
            }
        }
        // Done after the loop, as the sink may change connections while it runs.
        for (const std::uint32_t player_id : silent) set_talking(player_id, false, now);
    }

    bool socket_readable() const {
        pollfd descriptor{static_cast<int>(host->socket), POLLIN, 0};
        // A timeout of 0 makes this a pure look that never waits.
        return ::poll(&descriptor, 1, 0) != 0;  // a failed poll services the host as before
    }

    bool no_slot_in_use() const {
        if (!connections.empty() || host->connectedPeers != 0) return false;
        // connectedPeers alone is not enough: a slot that is still connecting or disconnecting
        // needs servicing for its resends and timeouts.
        return std::all_of(host->peers, host->peers + host->peerCount,
                           [](const ENetPeer& peer) { return peer.state == ENET_PEER_STATE_DISCONNECTED; });
    }

    void service(std::uint64_t now) {
        if (host == nullptr) return;
        check_players(now);
        const bool skipHost = host_quiet && !socket_readable();
        ENetEvent event;
        // The host is tested on each round because a callback may have called stop(); ENet must
        // not be touched after that.
        while (!skipHost && host != nullptr && enet_host_service(host, &event, 0) > 0) {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT: on_connect(event.peer, now); break;
                case ENET_EVENT_TYPE_RECEIVE:
                    handle_packet(event.peer, event.channelID, event.packet->data, event.packet->dataLength, now);
                    // A received packet belongs to the receiver and must be freed here, after the
                    // handler has finished with its data.
                    enet_packet_destroy(event.packet);
                    break;
                case ENET_EVENT_TYPE_DISCONNECT: on_disconnect(event.peer, now); break;
                case ENET_EVENT_TYPE_NONE: break;
            }
        }
        if (host == nullptr) return;
        // These three run even when the host was skipped, so tickets still expire while nobody is
        // connected.
        expire_tickets(now);
        drop_idle_connections(now);
        end_silent_talkers(now);
        if (skipHost || host == nullptr) return;
        // Sends the replies and notices queued during this pass now instead of at the next one.
        enet_host_flush(host);
        host_quiet = no_slot_in_use();
    }
};

// ---------------------------------------------------------------- public face

VoiceRelay::VoiceRelay(const VoiceConfig& config, std::int64_t max_players)
    : impl_(std::make_unique<Impl>(config, max_players)) {}

// Impl does not release the ENet host by itself, so without this call the socket would stay open.
VoiceRelay::~VoiceRelay() { stop(); }

// These may be left unset: all players then count as known, proximity speech reaches nobody, and
// changes are not reported.
void VoiceRelay::set_player_known_check(PlayerKnownCheck check) { impl_->player_check = std::move(check); }
void VoiceRelay::set_position_provider(PositionProvider provider) { impl_->position_provider = std::move(provider); }
void VoiceRelay::set_voice_state_sink(VoiceStateSink sink) { impl_->state_sink = std::move(sink); }

bool VoiceRelay::start() { return impl_->start(); }

std::optional<Net::VoiceTicketPacket> VoiceRelay::issue_ticket(std::uint32_t player_id, std::uint32_t game_address_host,
                                                               std::uint64_t now) {
    return impl_->issue_ticket(player_id, game_address_host, now);
}

void VoiceRelay::service(std::uint64_t now) { impl_->service(now); }
void VoiceRelay::remove_player(std::uint32_t player_id, std::uint64_t now) { impl_->remove_player(player_id, now); }

Net::PlayerVoiceStatePacket VoiceRelay::apply_client_voice_state(std::uint32_t player_id,
                                                                 const Net::PlayerVoiceStatePacket& packet,
                                                                 std::uint64_t now) {
    return impl_->apply_client_state(player_id, packet, now);
}

Net::PlayerVoiceStatePacket VoiceRelay::apply_script_voice_state(std::uint32_t player_id,
                                                                 const Net::PlayerVoiceStatePacket& request,
                                                                 std::uint64_t now) {
    return impl_->apply_script_state(player_id, request, now);
}

// Returns a copy, or nothing for a player with no state yet; unlike the apply functions it does
// not create one.
std::optional<Net::PlayerVoiceStatePacket> VoiceRelay::find_voice_state(std::uint32_t player_id) const {
    const auto found = impl_->voice_states.find(player_id);
    if (found == impl_->voice_states.end()) return std::nullopt;
    return found->second.packet();
}

std::vector<Net::PlayerVoiceStatePacket> VoiceRelay::voice_state_list() const {
    std::vector<Net::PlayerVoiceStatePacket> list;
    // The order follows the hash map, so callers must not rely on it.
    list.reserve(impl_->voice_states.size());
    for (const auto& entry : impl_->voice_states) list.push_back(entry.second.packet());
    return list;
}

void VoiceRelay::stop() { impl_->stop(); }
bool VoiceRelay::started() const { return impl_->host != nullptr; }
// Counts ENet connections, including those that have not authenticated.
bool VoiceRelay::has_connected_peers() const { return impl_->host != nullptr && impl_->host->connectedPeers != 0; }
// Meant for waiting on input. The descriptor still belongs to the host and is closed by stop(), so
// a caller must neither close it nor keep it beyond that.
int VoiceRelay::socket_descriptor() const {
    return impl_->host != nullptr ? static_cast<int>(impl_->host->socket) : -1;
}
std::uint16_t VoiceRelay::port() const { return impl_->bound_port(); }

bool start_voice_relay(VoiceRelay& relay) { return relay.start(); }

std::optional<Net::VoiceTicketPacket> issue_voice_ticket(VoiceRelay& relay, std::uint32_t player_id,
                                                         std::uint32_t game_address_host, std::uint64_t now) {
    return relay.issue_ticket(player_id, game_address_host, now);
}

void service_voice_relay(VoiceRelay& relay, std::uint64_t now) { relay.service(now); }

}  // namespace QELMP::Server
