// The relay's forwarding step: N authenticated players stand in one area and all talk; each
// timed pass receives a batch of their audio frames and sends every frame to the N - 1 others.
// Real ENet on loopback: one client host holds the N voice connections.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "protocol/VoiceRelay.h"

using namespace QELMP;

namespace {

constexpr std::size_t kFramesPerPass = 100;    // stays well inside the relay socket's receive buffer
constexpr std::uint64_t kFramePeriodMs = 20;   // one Opus frame per talker every 20 ms
constexpr std::size_t kPayloadBytes = 60;      // a typical 20 ms Opus frame of speech

using Bench::QuietStdout;
using Bench::steady_ms;

struct Area {
    std::size_t players = 0;
    std::vector<Server::VoicePosition> positions;  // index: player id - 1
    std::unique_ptr<Server::VoiceRelay> relay;
    ENetHost* clients = nullptr;
    std::vector<ENetPeer*> peers;                  // index: player id - 1
    std::vector<std::uint32_t> sequences;
    std::size_t authenticated = 0;
    std::size_t audio_received = 0;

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
            enet_packet_destroy(event.packet);
        }
    }

    bool pump_until(const std::function<bool()>& done) {
        const std::uint64_t until = steady_ms() + 20000;
        while (!done()) {
            if (steady_ms() > until) return false;
            Server::service_voice_relay(*relay, steady_ms());
            drain_clients();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void send(std::size_t index, std::uint8_t channel, const std::uint8_t* data, std::size_t size, std::uint32_t flags) {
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
    const std::size_t batch = std::min(players, kFramesPerPass);
    enet_initialize();
    QuietStdout quiet;
    Area area;
    if (!area.set_up(players)) {
        state.SkipWithError("voice area set-up failed");
        return;
    }

    // The relay's clock advances one frame period per round of N frames, so every talker keeps
    // talking and stays within the per-second frame limit, as in real speech.
    std::uint64_t now = steady_ms();
    std::size_t next_talker = 0;
    auto send_batch = [&] {
        for (std::size_t k = 0; k < batch; ++k) {
            area.send_audio(next_talker);
            next_talker = (next_talker + 1) % players;
        }
        enet_host_flush(area.clients);
        now += kFramePeriodMs * batch / players;
    };

    // One untimed round turns everybody's talking state on.
    for (std::size_t sent = 0; sent < players; sent += batch) {
        send_batch();
        Server::service_voice_relay(*area.relay, now);
        area.drain_clients();
    }
    if (area.audio_received == 0) {
        state.SkipWithError("no audio was forwarded");
        return;
    }

    for (auto _ : state) {
        state.PauseTiming();
        area.drain_clients();
        send_batch();
        state.ResumeTiming();
        Server::service_voice_relay(*area.relay, now);
    }

    const double forwards = static_cast<double>(batch * (players - 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * forwards));
    state.counters["frames_per_pass"] = static_cast<double>(batch);
    state.counters["per_forward"] =
        benchmark::Counter(forwards, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Time to forward one frame of every one of the N talkers (a 20 ms round of speech).
    state.counters["per_round"] = benchmark::Counter(static_cast<double>(batch) / static_cast<double>(players),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_VoiceForwarding)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
