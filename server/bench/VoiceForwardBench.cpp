// The relay's forwarding step: N authenticated players stand in one area and all talk; each
// timed pass receives a batch of their audio frames and sends every frame to the N - 1 others.
// Real ENet on loopback: one client host holds the N voice connections. The figures count the
// copies the listeners actually received, not the ones handed to ENet.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "protocol/voice/VoiceRelay.h"

using namespace QELMP;

namespace {

constexpr std::size_t kFramesPerPass = 100;   // stays well inside the relay socket's receive buffer
constexpr std::uint64_t kFramePeriodMs = 20;  // one Opus frame per talker every 20 ms
constexpr std::size_t kPayloadBytes = 60;     // a typical 20 ms Opus frame of speech

using Bench::QuietStdout;
using Bench::steady_ms;

struct Area {
    std::size_t players = 0;
    std::vector<Server::VoicePosition> positions;  // index: player id - 1
    std::unique_ptr<Server::VoiceRelay> relay;
    ENetHost* clients = nullptr;
    std::vector<ENetPeer*> peers;  // index: player id - 1
    std::vector<std::uint32_t> sequences;
    std::size_t authenticated = 0;
    std::size_t audio_received = 0;
    std::size_t talking_received = 0;

    ~Area() {
        relay.reset();
        if (clients != nullptr) enet_host_destroy(clients);
    }

    void drain_clients() {
        ENetEvent event;
        while (enet_host_service(clients, &event, 0) > 0) {
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            const auto kind = Net::voice_packet_kind(event.packet->data, event.packet->dataLength);
            if (kind == static_cast<std::uint8_t>(Net::VoicePacketKind::AuthResult)) ++authenticated;
            if (kind == static_cast<std::uint8_t>(Net::VoicePacketKind::Audio)) ++audio_received;
            if (kind == static_cast<std::uint8_t>(Net::VoicePacketKind::Talking)) ++talking_received;
            enet_packet_destroy(event.packet);
        }
    }

    // Services both ends every millisecond until `done`; the relay's clock is the steady clock,
    // or `relay_now` held still.
    bool pump_until(const std::function<bool()>& done, std::optional<std::uint64_t> relay_now = std::nullopt) {
        const std::uint64_t until = steady_ms() + 20000;
        while (!done()) {
            if (steady_ms() > until) return false;
            Server::service_voice_relay(*relay, relay_now.value_or(steady_ms()));
            drain_clients();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void send(std::size_t index, std::uint8_t channel, const std::uint8_t* data, std::size_t size,
              std::uint32_t flags) {
        ENetPacket* packet = enet_packet_create(data, size, flags);
        if (enet_peer_send(peers[index], channel, packet) < 0) enet_packet_destroy(packet);
    }

    void send_audio(std::size_t index) {
        Net::VoiceAudioPacket head;
        head.sequence = ++sequences[index];
        std::uint8_t payload[kPayloadBytes] = {};
        std::size_t size = 0;
        const auto bytes = head.encode(payload, sizeof payload, &size);
        send(index, Net::kVoiceAudioChannel, bytes.data(), size, 0);
    }

    bool set_up(std::size_t count) {
        players = count;
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> coordinate(0.0, 1000.0);  // all within the default 1800
        for (std::size_t i = 0; i < count; ++i) positions.push_back({coordinate(random), coordinate(random), 0.0, 0});
        sequences.assign(count, 0);

        Server::VoiceConfig config;
        config.bind = "127.0.0.1";
        config.port = 0;
        config.maxConnectionsPerIp = 4095;  // every client comes from 127.0.0.1
        relay = std::make_unique<Server::VoiceRelay>(config, static_cast<std::int64_t>(count));
        relay->set_player_known_check([](std::uint32_t) { return true; });
        relay->set_position_provider([this](std::uint32_t id) -> std::optional<Server::VoicePosition> {
            if (id == 0 || id > positions.size()) return std::nullopt;
            return positions[id - 1];
        });
        relay->set_voice_state_sink([](const Net::PlayerVoiceStatePacket&) {});
        if (!Server::start_voice_relay(*relay)) return false;

        clients = enet_host_create(nullptr, count, Net::kVoiceChannelCount, 0, 0);
        if (clients == nullptr) return false;
        const int big = 16 * 1024 * 1024;  // the listeners' side only absorbs traffic
        ::setsockopt(clients->socket, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = relay->port();
        for (std::size_t i = 0; i < count; ++i) peers.push_back(enet_host_connect(clients, &address, 2, 0));
        if (!pump_until([&] {
                return std::all_of(peers.begin(), peers.end(),
                                   [](ENetPeer* p) { return p->state == ENET_PEER_STATE_CONNECTED; });
            })) {
            return false;
        }
        // The listeners here are serviced once per timed pass, so the relay sees every round
        // trip grow from the set-up's 1 ms to a whole pass. ENet's packet throttle reads that as
        // congestion and, within one pass, falls to zero: it then discards nearly every
        // unreliable copy at flush and lets one MTU of reliable data fly per peer. Measure the
        // forwarding, not that reaction: no throttle deceleration on either end (the configure
        // command reaches the relay's peers too), and a throttle that fell while hundreds of
        // handshakes were under way climbs back to full at its next good round trip.
        for (ENetPeer* peer : peers) {
            enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
        }

        const std::uint32_t own_host = address.host;
        for (std::size_t i = 0; i < count; ++i) {
            const auto id = static_cast<std::uint32_t>(i + 1);
            const auto ticket = Server::issue_voice_ticket(*relay, id, own_host, steady_ms());
            if (!ticket) return false;
            const auto fields = Net::VoiceTicketFields::from(*ticket);
            Net::VoiceAuthPacket auth;
            auth.player_id = id;
            auth.ticket_id = fields.ticket_id;
            auth.secret = fields.secret;
            const auto bytes = auth.encode();
            send(i, Net::kVoiceControlChannel, bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
            if (i % kFramesPerPass == kFramesPerPass - 1) enet_host_flush(clients);
            if (i % kFramesPerPass == kFramesPerPass - 1) Server::service_voice_relay(*relay, steady_ms());
        }
        enet_host_flush(clients);
        if (!pump_until([&] { return authenticated == count; })) return false;

        for (std::size_t i = 0; i < count; ++i) {
            Net::VoiceTalkStatePacket talk;
            talk.player_id = static_cast<std::uint32_t>(i + 1);
            talk.sequence = 1;
            talk.transmitting = 1;
            const auto bytes = talk.encode();
            send(i, Net::kVoiceControlChannel, bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        }
        enet_host_flush(clients);
        const std::uint64_t settle = steady_ms() + 200;
        return pump_until([&] { return steady_ms() >= settle; });
    }
};

void BM_VoiceForwarding(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    const std::size_t frames = state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : kFramesPerPass;
    const std::size_t batch = std::min(players, frames);
    enet_initialize();
    QuietStdout quiet;
    Area area;
    if (!area.set_up(players)) {
        state.SkipWithError("voice area set-up failed");
        return;
    }

    // The relay's clock advances one frame period per round of N frames, so every talker keeps
    // talking and stays within the per-second frame limit, as in real speech.
    const std::uint64_t start = steady_ms();
    std::uint64_t now = start;
    std::size_t next_talker = 0;
    std::uint64_t frames_sent = 0;
    auto send_batch = [&] {
        for (std::size_t k = 0; k < batch; ++k) {
            area.send_audio(next_talker);
            next_talker = (next_talker + 1) % players;
        }
        enet_host_flush(area.clients);
        frames_sent += batch;
        now = start + kFramePeriodMs * frames_sent / players;  // exact, also when N does not divide it
    };

    // Untimed rounds turn everybody's talking state on. Each talker's start is broadcast reliably
    // to all N peers, and the listeners' acknowledgements of a whole round overflow the relay's
    // socket buffer and take the next frames with them: pause between rounds (at the same relay
    // time, so nobody stops talking) until all N * N talking packets have arrived.
    const std::size_t talking_expected = players * players;
    for (int round = 0; round < 20 && area.talking_received < talking_expected; ++round) {
        for (std::size_t sent = 0; sent < players; sent += batch) {
            send_batch();
            Server::service_voice_relay(*area.relay, now);
            area.drain_clients();
            const std::uint64_t settle = steady_ms() + 50;
            area.pump_until([&] { return steady_ms() >= settle; }, now);
        }
    }
    if (area.talking_received < talking_expected) {
        state.SkipWithError("not every talker's start reached every listener");
        return;
    }

    std::size_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = area.audio_received;
        area.drain_clients();
        delivered += area.audio_received - before;
        send_batch();
        state.ResumeTiming();
        Server::service_voice_relay(*area.relay, now);
    }
    const std::size_t before = area.audio_received;
    area.drain_clients();
    delivered += area.audio_received - before;

    const double forwards = static_cast<double>(batch * (players - 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.counters["frames_per_pass"] = static_cast<double>(batch);
    // Share of the copies the hearing rule asked for that reached a listener.
    state.counters["delivered"] = static_cast<double>(delivered) / (static_cast<double>(state.iterations()) * forwards);
    state.counters["per_forward"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Time to forward one frame of every one of the N talkers (a 20 ms round of speech).
    state.counters["per_round"] =
        benchmark::Counter(static_cast<double>(batch) / static_cast<double>(players),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: players, frames per pass. The same number of copies per pass at 500 as at 200
// (40 frames) separates the listener count from the size of ENet's send queue.
BENCHMARK(BM_VoiceForwarding)
    ->Args({50, 100})
    ->Args({200, 100})
    ->Args({500, 100})
    ->Args({500, 40})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
