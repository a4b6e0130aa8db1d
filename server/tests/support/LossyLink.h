#pragma once
// A lossy, delayed network between test clients and a server, on loopback and without touching
// the machine's firewall: a UDP proxy on a port of 127.0.0.1 that the clients connect to instead
// of the server. Each client address is a flow with its own socket toward the server, so the
// server sees one peer per client as on a real network. Each direction of a flow drops datagrams
// with its own seeded random sequence (the same traffic meets the same losses on every run) and
// holds the rest for the delay plus a uniform jitter; jitter may reorder datagrams, as a real
// network does. One thread; what it holds is bounded by the traffic of the last delay (or of a
// stall).
#include <cstdint>
#include <memory>

namespace QELMP::Test {

struct LinkDirection {
    double loss = 0.0;            // fraction of datagrams dropped, 0..1
    std::uint32_t delay_ms = 0;   // added to every datagram that passes
    std::uint32_t jitter_ms = 0;  // plus or minus, uniform; at most the delay
};

struct LinkShape {
    LinkDirection to_server;
    LinkDirection to_client;
    std::uint64_t seed = 1;

    // The same loss, delay and jitter both ways: `round_trip_ms` is split between them.
    static LinkShape symmetric(double loss, std::uint32_t round_trip_ms, std::uint32_t jitter_ms = 0,
                               std::uint64_t seed = 1) {
        const LinkDirection way{loss, round_trip_ms / 2, jitter_ms};
        return LinkShape{way, way, seed};
    }
};

struct LinkCounts {
    std::uint64_t passed_to_server = 0;
    std::uint64_t dropped_to_server = 0;
    std::uint64_t passed_to_client = 0;
    std::uint64_t dropped_to_client = 0;
    std::uint64_t flows = 0;
};

class LossyLink {
public:
    // Forwards to the server at 127.0.0.1:`server_port`; throws when no socket can be made.
    LossyLink(std::uint16_t server_port, LinkShape shape);
    ~LossyLink();
    LossyLink(const LossyLink&) = delete;
    LossyLink& operator=(const LossyLink&) = delete;

    // Changes the loss, delay and jitter of every flow from now on (the seed stays): a test joins
    // over a clean link, then makes it lossy.
    void reshape(LinkShape shape);
    // A stalled link holds every datagram of every flow, both ways; ending the stall lets what it
    // held go at once, in the order it came (a roaming client, a congested uplink).
    void stall(bool held);

    // The port the clients connect to.
    std::uint16_t port() const;
    LinkCounts counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Test
