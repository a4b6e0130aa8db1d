// One host's read of N waiting datagrams through ENet's socket layer until the socket is empty,
// as ENet's protocol code reads: the library's own read (one recvmsg a datagram) beside the
// batched read of a host that opted in (one recvmmsg a batch). The sends are outside the timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <enet/enet.h>

#include "protocol/packets/DatagramReceive.h"
#include "support/EnetLoopback.h"

namespace {

void read_waiting_datagrams(benchmark::State& state, bool batched) {
    QELMP::TestNet::ensure_enet();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    ENetHost* host = enet_host_create(&address, 1, 1, 0, 0);
    const int size = 4 << 20;
    ::setsockopt(host->socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    std::optional<QELMP::Net::HostReceiveBatch> batch;
    if (batched) batch.emplace(host);

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(host->address.port);
    const auto count = static_cast<int>(state.range(0));
    const std::vector<std::uint8_t> datagram(static_cast<std::size_t>(state.range(1)), 0x5A);
    std::vector<std::uint8_t> buffer(ENET_PROTOCOL_MAXIMUM_MTU);

    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < count; ++i) {
            ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        state.ResumeTiming();
        int read = 0;
        ENetAddress from{};
        ENetBuffer into{buffer.data(), buffer.size()};
        while (enet_socket_receive(host->socket, &from, &into, 1) > 0) ++read;
        if (read != count) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }
    }
    state.counters["per_datagram"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    batch.reset();
    ::close(sender);
    enet_host_destroy(host);
}

void BM_ReadDatagramsWithTheLibrary(benchmark::State& state) { read_waiting_datagrams(state, false); }
void BM_ReadDatagramsInBatches(benchmark::State& state) { read_waiting_datagrams(state, true); }

// Movement-sized datagrams; one, a few, a batch, ENet's most a service.
BENCHMARK(BM_ReadDatagramsWithTheLibrary)->ArgsProduct({{1, 8, 64, 256}, {60}});
BENCHMARK(BM_ReadDatagramsInBatches)->ArgsProduct({{1, 8, 64, 256}, {60}});

}  // namespace
