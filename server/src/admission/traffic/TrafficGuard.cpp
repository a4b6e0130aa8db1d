/*
 * Judges connections and packets with token buckets and strike windows, and answers allow, drop,
 * disconnect or a temporary block of the address. admit_connection creates the peer record that
 * judge_packet looks up, and release_peer removes it and gives the address its connection slot
 * back. A peer record points straight at its address record, which holds good because addresses
 * with live connections are not dropped from the table. Before admission a packet is charged to
 * both the peer and its address; afterwards the peer has its own packet and byte budgets. Times
 * are milliseconds supplied by the caller, and 0 in a start field means not started.
 */
#include "admission/traffic/TrafficGuard.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QELMP::Server {

namespace {

// The longest quiet time a single refill credits, whatever the bucket's capacity.
constexpr std::uint64_t kMaxRefillCreditMs = 60000;
// Refills add fractions, so a balance that should equal the cost can fall short by a rounding
// error; this slack lets such a take pass.
constexpr double kTakeTolerance = 1.0 / 4503599627370496.0;  // 2^-52
constexpr std::uint64_t kIdleAfterMs = 600000;
constexpr std::uint64_t kPruneIntervalMs = 5000;
constexpr std::uint64_t kViolationWindowMs = 10000;
constexpr std::uint64_t kPeerInvalidWindowMs = 10000;
constexpr std::uint64_t kAddressInvalidWindowMs = 60000;
constexpr std::uint32_t kPeerStrikeLimit = 4;  // the fourth strike in a window disconnects
// Caps the room reserved at construction, not the table; config.maxTrackedAddresses is the bound
// on entries.
constexpr std::size_t kAddressReserveLimit = 4096;
constexpr std::size_t kPeerReserve = 1024;
// Slots of the peer cache in front of the peer table (a power of two): room for a full server's
// peers with few sharing a slot.
constexpr std::size_t kPeerCacheSlots = 4096;

// Both keys are chosen by the network side (source addresses, allocator addresses), so the
// bits are mixed rather than used as they are (splitmix64 finaliser).
struct MixHash {
    std::size_t operator()(std::uint64_t x) const noexcept {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebull;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }
};

std::uint64_t peer_key(const void* peer) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(peer)); }

// Stops at the maximum instead of wrapping; a wrapped sum would put a far-off block end or idle
// limit in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts one strike in a window that opens at the first strike; returns the count inside it.
std::uint32_t count_in_window(std::uint32_t& count, std::uint64_t& start_ms, std::uint64_t now_ms,
                              std::uint64_t window_ms) {
    // The window is fixed, not sliding. With a 10 s window, strikes at 1, 4, 7 and 10 s count to
    // 4, and one at 11 s opens a new window at 1. A clock that went backwards also opens a new
    // one.
    if (start_ms != 0 && now_ms >= start_ms && now_ms - start_ms < window_ms) {
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    } else {
        start_ms = now_ms;
        count = 1;
    }
    return count;
}

// Two seconds' worth of the rate, and at least 2 tokens, so a tiny rate still lets a packet
// through: 50 per second gives 100, 0 gives 2.
double packet_capacity(std::uint32_t rate) { return std::max(2.0 * rate, 2.0); }

constexpr std::uint64_t kRateWindowMs = 1000;

// An admitted peer's take: the bucket starts with its burst and banks quiet time up to
// kAdmittedBacklogMs of the rate on top of it.
bool take_banked(TokenBucket& bucket, std::uint64_t now_ms, double rate_per_second, double burst, double cost) {
    // An unused bucket is filled here first, because try_take would otherwise start it at the full
    // capacity it is given, backlog included.
    if (bucket.lastRefillMs == 0) {
        bucket.tokens = burst;
        bucket.lastRefillMs = now_ms == 0 ? 1 : now_ms;
    }
    const double backlog = rate_per_second * static_cast<double>(kAdmittedBacklogMs) / 1000.0;
    return bucket.try_take(now_ms, rate_per_second, burst + backlog, cost);
}

// Counts what arrived in the current second of the peer.
void count_rate(TrafficGuard::PeerEntry& p, std::size_t length, std::uint64_t now_ms) {
    // Time 0 is stored as 1, since 0 marks a window that has not started. These counts feed the
    // removal report; the verdict itself comes from the buckets.
    if (p.rateWindowStartMs == 0 || now_ms < p.rateWindowStartMs || now_ms - p.rateWindowStartMs >= kRateWindowMs) {
        p.rateWindowStartMs = now_ms == 0 ? 1 : now_ms;
        p.rateWindowPackets = 0;
        p.rateWindowBytes = 0;
    }
    if (p.rateWindowPackets < std::numeric_limits<std::uint32_t>::max()) ++p.rateWindowPackets;
    p.rateWindowBytes += length;
}

}  // namespace

// Refills for the time since the last call, then takes the cost if the balance covers it. At 10
// tokens per second, 250 ms adds 2.5, up to the capacity. A first call starts full, and a clock
// that stands still or goes back adds nothing. A refused take leaves the balance as it is, so a
// refusal does not delay recovery.
bool TokenBucket::try_take(std::uint64_t now_ms, double rate_per_second, double capacity, double cost) {
    if (lastRefillMs == 0) {
        tokens = capacity;
        lastRefillMs = now_ms == 0 ? 1 : now_ms;
    } else if (now_ms > lastRefillMs) {
        const std::uint64_t elapsed = std::min(now_ms - lastRefillMs, kMaxRefillCreditMs);
        tokens = std::min(tokens + rate_per_second * static_cast<double>(elapsed) / 1000.0, capacity);
        lastRefillMs = now_ms;
    }
    if (cost > tokens + kTakeTolerance) return false;
    tokens -= cost;
    return true;
}

struct TrafficGuard::Impl {
    // Turns the configured rates into bucket sizes once. Attempts are configured per minute but
    // refilled per second: 60 a minute becomes 1 a second with a burst of 15, and 20 a minute gets
    // the minimum burst of 8. The byte burst is two seconds of the rate, but at least 32768.
    explicit Impl(SecurityConfig c)
        : config(std::move(c)),
          attemptRate(config.connectionAttemptsPerMinute / 60.0),
          attemptCapacity(std::max<std::uint32_t>(config.connectionAttemptsPerMinute / 4, 8)),
          preAuthCapacity(packet_capacity(config.preAuthPacketsPerSecond)),
          authPacketCapacity(packet_capacity(config.authenticatedPacketsPerSecond)),
          authByteCapacity(std::max(2.0 * config.authenticatedBytesPerSecond, 32768.0)) {
        addresses.max_load_factor(1.0f);
        addresses.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(config.maxTrackedAddresses, kAddressReserveLimit)));
        peers.max_load_factor(1.0f);
        peers.reserve(kPeerReserve);
    }

    bool table_full() const { return addresses.size() >= config.maxTrackedAddresses; }

    // The block is over at the very millisecond stored, so an entry whose value is 0 was not
    // blocked.
    static bool blocked(const AddressEntry& e, std::uint64_t now_ms) { return e.blockedUntilMs > now_ms; }
    // The connection test also protects the address pointers held in peer records; dropping an
    // address in use would leave them dangling.
    static bool idle(const AddressEntry& e, std::uint64_t now_ms) {
        return e.connections == 0 && !blocked(e, now_ms) && saturating_add(e.lastSeenMs, kIdleAfterMs) < now_ms;
    }

    // Also moves the prune timer, so a sweep forced by a full table postpones the next periodic
    // one.
    void erase_idle(std::uint64_t now_ms) {
        lastPruneMs = now_ms;
        std::erase_if(addresses, [now_ms](const auto& kv) { return idle(kv.second, now_ms); });
    }

    // Drops the least recently seen address without a live connection or a running block.
    void evict_oldest(std::uint64_t now_ms) {
        // Scans the whole table, and runs only when a new address finds it full and the idle sweep
        // freed nothing. If every entry is in use or blocked, nothing is erased.
        auto victim = addresses.end();
        for (auto it = addresses.begin(); it != addresses.end(); ++it) {
            const AddressEntry& e = it->second;
            if (e.connections != 0 || blocked(e, now_ms)) continue;
            if (victim == addresses.end() || e.lastSeenMs < victim->second.lastSeenMs) victim = it;
        }
        if (victim != addresses.end()) addresses.erase(victim);
    }

    // Finds or creates the record. Space is made in steps, idle entries first and then a single
    // oldest one; null means the table is still full, and callers must handle it. The pointer
    // survives later insertions, since the map's nodes do not move on rehash.
    AddressEntry* address_entry(std::uint32_t address, std::uint64_t now_ms) {
        if (auto it = addresses.find(address); it != addresses.end()) return &it->second;
        if (table_full()) erase_idle(now_ms);
        if (table_full()) evict_oldest(now_ms);
        if (table_full()) return nullptr;
        AddressEntry fresh;
        fresh.lastSeenMs = now_ms;
        return &addresses.emplace(address, fresh).first->second;
    }

    // Every received packet looks its peer up. A slot holds a peer's key and its entry (the table's
    // nodes stay where they are until erased) and is cleared when that entry goes, so a slot that
    // names the key is always current; one that does not falls back to the table.
    struct PeerSlot {
        std::uint64_t key = 0;
        PeerEntry* entry = nullptr;
    };
    // The mask works as a remainder because the slot count is a power of two. Peers that share a
    // slot overwrite each other there, which costs a table lookup but not a wrong result.
    PeerSlot& slot_of(std::uint64_t key) { return peer_cache[MixHash{}(key) & (kPeerCacheSlots - 1)]; }

    PeerEntry* find_peer(const void* peer) {
        const std::uint64_t key = peer_key(peer);
        PeerSlot& slot = slot_of(key);
        // The entry is tested as well as the key because an empty slot has key 0, which a null
        // peer would match.
        if (slot.entry != nullptr && slot.key == key) return slot.entry;
        auto it = peers.find(key);
        if (it == peers.end()) return nullptr;
        slot = {key, &it->second};
        return slot.entry;
    }

    // Peers must be erased through here, or the cache slot would keep a pointer to a freed node. A
    // slot taken over by another peer is left alone.
    void forget_peer(std::unordered_map<std::uint64_t, PeerEntry, MixHash>::iterator it) {
        PeerSlot& slot = slot_of(it->first);
        if (slot.key == it->first) slot = {};
        peers.erase(it);
    }

    // Starts or extends a block. The maximum below keeps a running block from being shortened, and
    // the block counter rises only when none was running. The rejected connection is counted here,
    // so callers must not count it again.
    TrafficVerdict block(AddressEntry& e, std::uint64_t now_ms) {
        if (!blocked(e, now_ms)) ++stats.blockedAddresses;
        const std::uint64_t span = static_cast<std::uint64_t>(config.temporaryBlockSeconds) * 1000u;
        e.blockedUntilMs = std::max(e.blockedUntilMs, saturating_add(now_ms, span));
        ++stats.rejectedConnections;
        return TrafficVerdict::Block;
    }

    TrafficVerdict disconnect() {
        ++stats.disconnectedPeers;
        return TrafficVerdict::Disconnect;
    }

    // Notes why the hard verdict `v` is given and returns it.
    TrafficVerdict removed(TrafficVerdict v, const char* cause, const char* unit, std::uint64_t count,
                           std::uint64_t window_ms, std::uint64_t limit, const char* limit_unit) {
        removal = Removal{cause, unit, count, window_ms, limit, limit_unit};
        return v;
    }
    TrafficVerdict removed_for_rate(TrafficVerdict v, const PeerEntry& p, bool bytes, const char* cause,
                                    std::uint64_t limit, std::uint64_t now_ms) {
        // The time since the current one-second window opened, so the report gives the count with
        // the span it was gathered in; 0 if the clock went back.
        const std::uint64_t window = now_ms >= p.rateWindowStartMs ? now_ms - p.rateWindowStartMs : 0;
        return removed(v, cause, bytes ? "bytes" : "packets", bytes ? p.rateWindowBytes : p.rateWindowPackets, window,
                       limit, "/s");
    }

    // Clears what was charged before admission so the old limits do not weigh on the new budgets.
    // The invalid-packet count and its window are kept.
    static void reset_for_admission(PeerEntry& p, std::uint64_t now_ms) {
        p.authenticated = 1;
        p.lastSeenMs = now_ms;
        p.packetBucket.reset();
        p.byteBucket.reset();
        p.violationCount = 0;
        p.violationWindowStartMs = 0;
    }

    TrafficVerdict judge_admitted(PeerEntry& p, std::size_t length, std::uint64_t now_ms) {
        // Covers a peer whose first admitted packet is judged before mark_authenticated was called
        // for it.
        if (!p.authenticated) reset_for_admission(p, now_ms);
        // Both takes run every time so each bucket keeps its own account.
        const bool packet_ok =
            take_banked(p.packetBucket, now_ms, config.authenticatedPacketsPerSecond, authPacketCapacity, 1.0);
        const bool bytes_ok = take_banked(p.byteBucket, now_ms, config.authenticatedBytesPerSecond, authByteCapacity,
                                          static_cast<double>(length));
        if (packet_ok && bytes_ok) return TrafficVerdict::Allow;
        ++stats.droppedPackets;
        // In a 10 s window the first three excess packets are dropped and the fourth disconnects.
        if (count_in_window(p.violationCount, p.violationWindowStartMs, now_ms, kViolationWindowMs) < kPeerStrikeLimit)
            return TrafficVerdict::Drop;
        // When both budgets ran out, the packet rate is the cause reported.
        if (!packet_ok)
            return removed_for_rate(disconnect(), p, false, "packet rate", config.authenticatedPacketsPerSecond,
                                    now_ms);
        return removed_for_rate(disconnect(), p, true, "byte rate", config.authenticatedBytesPerSecond, now_ms);
    }

    // The address bucket is shared by the unadmitted peers of one address, so opening more
    // connections does not raise its total rate. Both takes run before the test, so a refusal by
    // one still charges the other.
    TrafficVerdict judge_pending(AddressEntry& a, PeerEntry& p, std::uint64_t now_ms) {
        const bool address_ok = a.packetBucket.try_take(now_ms, config.preAuthPacketsPerSecond, preAuthCapacity, 1.0);
        const bool peer_ok = p.packetBucket.try_take(now_ms, config.preAuthPacketsPerSecond, preAuthCapacity, 1.0);
        if (address_ok && peer_ok) return TrafficVerdict::Allow;
        ++stats.droppedPackets;
        // Before admission the first excess disconnects; the window is still kept.
        count_in_window(p.violationCount, p.violationWindowStartMs, now_ms, kViolationWindowMs);
        return removed_for_rate(disconnect(), p, false, "packet rate before admission", config.preAuthPacketsPerSecond,
                                now_ms);
    }

    // Declared ahead of the rates and capacities because members are initialised in declaration
    // order and those are computed from it.
    SecurityConfig config;
    double attemptRate;
    double attemptCapacity;
    double preAuthCapacity;
    double authPacketCapacity;
    double authByteCapacity;

    std::unordered_map<std::uint32_t, AddressEntry, MixHash> addresses;
    // Keyed by the peer pointer's value; the pointer itself is not followed.
    std::unordered_map<std::uint64_t, PeerEntry, MixHash> peers;
    // Does not change size after construction. Its entries point into the peers table.
    std::vector<PeerSlot> peer_cache = std::vector<PeerSlot>(kPeerCacheSlots);
    Stats stats;
    std::uint64_t lastPruneMs = 0;  // 0: never
    // Overwritten by each new removal, so it has to be read before the next one is judged.
    Removal removal;
};

TrafficGuard::TrafficGuard(SecurityConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

TrafficGuard::~TrafficGuard() = default;

// Takes a connection slot for the peer when the address is neither blocked, at its connection
// limit nor out of attempt tokens. An Allow must be matched by a release_peer, or the slot stays
// taken.
TrafficVerdict TrafficGuard::admit_connection(std::uint32_t address, const void* peer, std::uint64_t now_ms) {
    Impl& g = *impl_;
    // A peer pointer can be used again for a new connection. Releasing the old record first
    // returns its slot; replacing it directly would leave the old address's count too high.
    release_peer(peer, now_ms);
    AddressEntry* a = g.address_entry(address, now_ms);
    if (a == nullptr) {
        ++g.stats.rejectedConnections;
        return TrafficVerdict::Drop;
    }
    a->lastSeenMs = now_ms;
    if (Impl::blocked(*a, now_ms)) {
        ++g.stats.rejectedConnections;
        return TrafficVerdict::Block;
    }
    // Checked before the attempt bucket, so a connection refused here uses no attempt token.
    if (a->connections >= g.config.maxConnectionsPerIp) {
        ++g.stats.rejectedConnections;
        return TrafficVerdict::Drop;
    }
    // Running out of attempts blocks the address; the limits above refuse just the one connection.
    if (!a->attemptBucket.try_take(now_ms, g.attemptRate, g.attemptCapacity, 1.0)) return g.block(*a, now_ms);

    ++a->connections;
    PeerEntry fresh;
    fresh.address = address;
    // Stored so that judging a packet needs no address lookup.
    fresh.address_entry = a;
    fresh.lastSeenMs = now_ms;
    g.peers.insert_or_assign(peer_key(peer), fresh);
    ++g.stats.acceptedConnections;
    return TrafficVerdict::Allow;
}

// The checks run from cheapest to most specific: known peer, blocked address, size, then the rate
// for the peer's stage. A packet whose address differs from the one admitted is treated like one
// from an unknown peer.
TrafficVerdict TrafficGuard::judge_packet(std::uint32_t address, const void* peer, bool authenticated,
                                          std::size_t length, std::uint64_t now_ms) {
    Impl& g = *impl_;
    PeerEntry* p = g.find_peer(peer);
    if (p == nullptr || p->address_entry == nullptr || p->address != address) {
        ++g.stats.droppedPackets;
        return g.removed(g.disconnect(), "untracked peer", "", 0, 0, 0, "");
    }
    AddressEntry& a = *p->address_entry;
    p->lastSeenMs = now_ms;
    a.lastSeenMs = now_ms;
    // Counted before judging, so a removal report includes the packet that caused it.
    count_rate(*p, length, now_ms);
    if (Impl::blocked(a, now_ms)) {
        ++g.stats.droppedPackets;
        return g.removed(TrafficVerdict::Block, "blocked address", "", 0, 0, g.config.temporaryBlockSeconds,
                         " s block");
    }
    // Oversized packets leave here before the rate buckets and take no tokens; the result is a
    // disconnect or a block.
    if (length > g.config.maxPacketBytes) return record_invalid_packet(address, peer, now_ms, true);
    if (authenticated) return g.judge_admitted(*p, length, now_ms);
    return g.judge_pending(a, *p, now_ms);
}

// Charges an invalid packet to its address over a minute and to its peer over 10 s. The address
// comes first, so a block takes precedence over a disconnect. Callers may use it directly for
// packets that fail checks elsewhere.
TrafficVerdict TrafficGuard::record_invalid_packet(std::uint32_t address, const void* peer, std::uint64_t now_ms,
                                                   bool oversized) {
    Impl& g = *impl_;
    ++g.stats.invalidPackets;
    ++g.stats.droppedPackets;
    if (oversized) ++g.stats.oversizedPackets;

    AddressEntry* a = g.address_entry(address, now_ms);
    if (a == nullptr) return g.removed(g.disconnect(), "untracked address", "", 0, 0, 0, "");
    a->lastSeenMs = now_ms;
    // Reaching the limit is enough: with a limit of 20, the twentieth invalid packet in the window
    // blocks the address.
    if (count_in_window(a->invalidCount, a->invalidWindowStartMs, now_ms, kAddressInvalidWindowMs) >=
        g.config.invalidPacketsPerMinute)
        return g.removed(g.block(*a, now_ms), "invalid packets from the address", "invalid packets", a->invalidCount,
                         now_ms - a->invalidWindowStartMs, g.config.invalidPacketsPerMinute, "/min");

    PeerEntry* p = g.find_peer(peer);
    if (p == nullptr) return g.removed(g.disconnect(), "untracked peer", "", 0, 0, 0, "");
    const std::uint32_t strikes =
        count_in_window(p->invalidCount, p->invalidWindowStartMs, now_ms, kPeerInvalidWindowMs);
    if (oversized)
        return g.removed(g.disconnect(), "oversized packet", "", 0, 0,
                         static_cast<std::uint64_t>(g.config.maxPacketBytes), " bytes at most");
    // The report gives the limit as 3, the number of strikes tolerated, while the fourth is the
    // one that disconnects.
    if (strikes >= kPeerStrikeLimit)
        return g.removed(g.disconnect(), "invalid packets", "invalid packets", strikes,
                         now_ms - p->invalidWindowStartMs, kPeerStrikeLimit - 1, " per 10 s");
    return TrafficVerdict::Drop;
}

// Does nothing for an unknown peer, so a second release does not lower the count twice. The
// address record stays, which carries its block, attempt tokens and invalid count over to a
// reconnect.
void TrafficGuard::release_peer(const void* peer, std::uint64_t now_ms) {
    Impl& g = *impl_;
    auto pit = g.peers.find(peer_key(peer));
    if (pit == g.peers.end()) return;
    if (auto ait = g.addresses.find(pit->second.address); ait != g.addresses.end()) {
        AddressEntry& a = ait->second;
        if (a.connections > 0) --a.connections;
        // The ten idle minutes run from the disconnect, not from the last packet.
        a.lastSeenMs = now_ms;
    }
    g.forget_peer(pit);
}

void TrafficGuard::mark_authenticated(const void* peer, std::uint64_t now_ms) {
    PeerEntry* p = impl_->find_peer(peer);
    if (p == nullptr) return;
    Impl::reset_for_admission(*p, now_ms);
    // The bank runs from admission: a link that stalls before the player's first packet has
    // banked its quiet time like any other.
    const std::uint64_t start = now_ms == 0 ? 1 : now_ms;
    // Starts with the burst and a non-zero time, so take_banked sees a running bucket and credits
    // the time from here on.
    p->packetBucket = TokenBucket{impl_->authPacketCapacity, start};
    p->byteBucket = TokenBucket{impl_->authByteCapacity, start};
}

void TrafficGuard::prune(std::uint64_t now_ms) {
    Impl& g = *impl_;
    // A clock that went backwards counts as due; otherwise the unsigned difference would be
    // meaningless. A full table is swept regardless of the interval.
    const bool due = g.lastPruneMs == 0 || now_ms < g.lastPruneMs || now_ms - g.lastPruneMs >= kPruneIntervalMs;
    if (due || g.table_full()) g.erase_idle(now_ms);
}

const TrafficGuard::Removal& TrafficGuard::last_removal() const { return impl_->removal; }

std::size_t TrafficGuard::tracked_addresses() const { return impl_->addresses.size(); }

// Reading resets the counters, so each call returns what was counted since the one before.
TrafficGuard::Stats TrafficGuard::take_stats() { return std::exchange(impl_->stats, Stats{}); }

// Takes the counters even when it prints nothing, which is the case when no connection or packet
// was refused; accepted connections alone produce no line. The address total is the current table
// size, not a count for the interval.
void report_traffic_summary(TrafficGuard& guard, std::FILE* out) {
    const TrafficGuard::Stats s = guard.take_stats();
    const bool refused = s.rejectedConnections != 0 || s.droppedPackets != 0 || s.disconnectedPeers != 0 ||
                         s.blockedAddresses != 0 || s.invalidPackets != 0 || s.oversizedPackets != 0;
    if (!refused) return;
    std::fprintf(out,
                 "TRAFFIC_GUARD acceptedConnections=%llu rejectedConnections=%llu droppedPackets=%llu "
                 "disconnectedPeers=%llu blockedAddresses=%llu invalidPackets=%llu oversizedPackets=%llu "
                 "trackedAddresses=%zu\n",
                 static_cast<unsigned long long>(s.acceptedConnections),
                 static_cast<unsigned long long>(s.rejectedConnections),
                 static_cast<unsigned long long>(s.droppedPackets),
                 static_cast<unsigned long long>(s.disconnectedPeers),
                 static_cast<unsigned long long>(s.blockedAddresses), static_cast<unsigned long long>(s.invalidPackets),
                 static_cast<unsigned long long>(s.oversizedPackets), guard.tracked_addresses());
    std::fflush(out);
}

}  // namespace QELMP::Server
