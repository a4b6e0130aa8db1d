#include "protocol/movement/MovementRelay.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/foundation/Log.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/movement/EntryBits.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/players/PlayerNames.h"

namespace QELMP::Server {

namespace {

constexpr double kExtrapolationCapS = 0.12;
constexpr double kPositionTauExtrapolatingS = 0.075;
constexpr double kPositionTauS = 0.045;
constexpr double kAngleTauS = 0.055;
constexpr double kMinStepS = 0.001;
constexpr double kMaxStepS = 0.1;
constexpr double kDefaultStepS = 0.016;
constexpr double kSnapAboveUnits = 500.0;
constexpr double kSnapBelowUnits = 0.01;
constexpr std::uint16_t kAirborneModes = 6780;  // modes 2, 3, 4, 5, 6, 9, 11 and 12
constexpr std::uint8_t kHighestMode = 12;
constexpr std::uint16_t kAgedClearedFlags = 0x000F;
constexpr std::uint16_t kLoopedActionFlags = 0x0007;

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

Vec3 position_of(const Net::PlayerMovementPacket& p) {
    return {p.get(Net::PlayerMovementPacket::x), p.get(Net::PlayerMovementPacket::y),
            p.get(Net::PlayerMovementPacket::z)};
}
Vec3 angles_of(const Net::PlayerMovementPacket& p) {
    return {p.get(Net::PlayerMovementPacket::pitch), p.get(Net::PlayerMovementPacket::yaw),
            p.get(Net::PlayerMovementPacket::roll)};
}
Vec3 velocity_of(const Net::PlayerMovementPacket& p) {
    return {p.get(Net::PlayerMovementPacket::velocity_x), p.get(Net::PlayerMovementPacket::velocity_y),
            p.get(Net::PlayerMovementPacket::velocity_z)};
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

double squared_distance(const Vec3& a, const Vec3& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

bool extrapolates(const Net::PlayerMovementPacket& snapshot) {
    if ((snapshot.get(Net::PlayerMovementPacket::flags) & 0x3) != 0) return true;
    const std::uint8_t mode = snapshot.get(Net::PlayerMovementPacket::movement_mode);
    return mode <= kHighestMode && ((kAirborneModes >> mode) & 1u) != 0;
}

double smoothing_step_s(std::uint64_t last_relay_ms, std::uint64_t now) {
    if (last_relay_ms == 0 || last_relay_ms >= now) return kDefaultStepS;
    return std::clamp(static_cast<double>(now - last_relay_ms) / 1000.0, kMinStepS, kMaxStepS);
}

double wrapped_angle_difference(double target, double current) {
    double d = std::fmod(target - current, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return d;
}

struct RelayPose {
    Vec3 position;
    Vec3 angles;
};

// Moves the sender's smoothed pose toward this pass's target and returns what receivers see.
RelayPose smooth_toward(PlayerSession& sender, std::uint64_t now, std::uint64_t age_ms, bool extrapolate) {
    const Net::PlayerMovementPacket& snapshot = sender.snapshot;
    const Vec3 stored = position_of(snapshot);
    const Vec3 velocity = velocity_of(snapshot);
    const Vec3 angles = angles_of(snapshot);
    const double t = extrapolate ? std::min(static_cast<double>(age_ms) / 1000.0, kExtrapolationCapS) : 0.0;
    const Vec3 target{stored.x + t * velocity.x, stored.y + t * velocity.y, stored.z + t * velocity.z};

    RelaySmoothing& s = sender.relay_smoothing;
    if (!s.valid) {
        s.valid = true;
        s.position = {target.x, target.y, target.z};
        s.angles = {angles.x, angles.y, angles.z};
        s.last_relay_ms = now;
        return {target, angles};
    }

    const double dt = smoothing_step_s(s.last_relay_ms, now);
    Vec3 predicted{s.position[0], s.position[1], s.position[2]};
    if (extrapolate) {
        predicted.x += dt * velocity.x;
        predicted.y += dt * velocity.y;
        predicted.z += dt * velocity.z;
    }
    const Vec3 error{target.x - predicted.x, target.y - predicted.y, target.z - predicted.z};
    const double e = std::sqrt(error.x * error.x + error.y * error.y + error.z * error.z);
    Vec3 smoothed = target;
    if (std::isfinite(e) && e <= kSnapAboveUnits && e >= kSnapBelowUnits) {
        const double k = 1.0 - std::exp(-dt / (extrapolate ? kPositionTauExtrapolatingS : kPositionTauS));
        smoothed = {predicted.x + k * error.x, predicted.y + k * error.y, predicted.z + k * error.z};
    }
    s.position = {smoothed.x, smoothed.y, smoothed.z};

    const double k_angle = 1.0 - std::exp(-dt / kAngleTauS);
    const double stored_angles[3] = {angles.x, angles.y, angles.z};
    for (int i = 0; i < 3; ++i) s.angles[i] += k_angle * wrapped_angle_difference(stored_angles[i], s.angles[i]);
    s.last_relay_ms = now;
    return {smoothed, {s.angles[0], s.angles[1], s.angles[2]}};
}

Net::PlayerMovementPacket build_relay_packet(const PlayerSession& sender, std::uint64_t now, const RelayPose& pose,
                                             bool aged) {
    const Net::PlayerMovementPacket& stored = sender.snapshot;
    Net::PlayerMovementPacket out;
    out.set(Net::PlayerMovementPacket::player_id, sender.player_id);
    out.set(Net::PlayerMovementPacket::sequence, sender.relay_sequence);
    out.set(Net::PlayerMovementPacket::time_ms, now);
    out.set(Net::PlayerMovementPacket::x, static_cast<float>(pose.position.x));
    out.set(Net::PlayerMovementPacket::y, static_cast<float>(pose.position.y));
    out.set(Net::PlayerMovementPacket::z, static_cast<float>(pose.position.z));
    out.set(Net::PlayerMovementPacket::pitch, static_cast<float>(pose.angles.x));
    out.set(Net::PlayerMovementPacket::yaw, static_cast<float>(pose.angles.y));
    out.set(Net::PlayerMovementPacket::roll, static_cast<float>(pose.angles.z));
    if (!aged) {
        out.set(Net::PlayerMovementPacket::velocity, stored.get(Net::PlayerMovementPacket::velocity));
        out.set(Net::PlayerMovementPacket::speed, stored.get(Net::PlayerMovementPacket::speed));
    }
    out.set(Net::PlayerMovementPacket::movement_mode, stored.get(Net::PlayerMovementPacket::movement_mode));
    out.set(Net::PlayerMovementPacket::extra_state, aged ? 0 : stored.get(Net::PlayerMovementPacket::extra_state));
    const std::uint16_t flags = stored.get(Net::PlayerMovementPacket::flags);
    out.set(Net::PlayerMovementPacket::flags, aged ? static_cast<std::uint16_t>(flags & ~kAgedClearedFlags) : flags);
    return out;
}

Net::NameplateStatePacket hidden_nameplate_view(std::uint32_t target_id) {
    Net::NameplateStatePacket packet;
    packet.set(Net::NameplateStatePacket::target_id, target_id);
    packet.set(Net::NameplateStatePacket::flags, 4);  // hidden, no text, id hidden
    packet.set(Net::NameplateStatePacket::reserved_id, -1);
    return packet;
}

bool peer_connected(const ENetPeer* peer) { return peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED; }

// Cells of the receiver index: a cell is at least as wide as the sync distance, so every
// receiver in range of a point lies in the point's cell or one of its 26 neighbours. Cell
// coordinates are clamped, which keeps far-out points in the edge cells without losing any pair.
struct CellKey {
    std::uint32_t dimension = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    auto operator<=>(const CellKey&) const = default;
};

constexpr double kCellCoordinateLimit = 1099511627776.0;  // 2^40

std::int64_t cell_coordinate(double value, double cell_size) {
    return static_cast<std::int64_t>(
        std::clamp(std::floor(value / cell_size), -kCellCoordinateLimit, kCellCoordinateLimit));
}

}  // namespace

bool snapshots_within_sync_distance(const Net::PlayerMovementPacket& a, const Net::PlayerMovementPacket& b,
                                    double sync_distance) {
    const Vec3 pa = position_of(a);
    const Vec3 pb = position_of(b);
    return finite(pa) && finite(pb) && squared_distance(pa, pb) <= sync_distance * sync_distance;
}

void send_player_stream_in(ENetPeer* receiver, PlayerSession& target, std::uint64_t now,
                           const Net::NameplateStatePacket& nameplate_view, const StreamInSources& sources) {
    if (receiver == nullptr) return;
    const StateImages& images = target.state_images;

    Net::PlayerStreamInPacket stream_in;
    stream_in.set(Net::PlayerStreamInPacket::entity_id, target.player_id);
    stream_in.set(Net::PlayerStreamInPacket::server_time_ms, now);
    Net::send_reliable(receiver, stream_in);
    send_player_name(receiver, target);
    Net::send_reliable(receiver, nameplate_view);
    if (target.has_snapshot) {
        Net::PlayerMovementPacket snapshot = target.snapshot;
        ++target.relay_sequence;
        snapshot.set(Net::PlayerMovementPacket::sequence, target.relay_sequence);
        snapshot.set(Net::PlayerMovementPacket::time_ms, now);
        Net::send_reliable(receiver, snapshot);
    }
    if (images.has_equipment) Net::send_reliable(receiver, images.equipment);
    if (images.has_appearance) Net::send_reliable(receiver, images.appearance);
    if (images.has_skin) Net::send_reliable(receiver, images.skin);
    if (images.has_body) Net::send_reliable(receiver, images.body);
    Net::send_reliable(receiver, images.customization);
    if (images.has_interaction) {
        Net::InteractionStatePacket copy = images.interaction;
        copy.bytes[Net::kPacketTypeOffset] = Net::kInteractionStreamInType;
        Net::send_reliable(receiver, copy);
    }
    if (images.has_action_state &&
        (images.action_state.get(Net::ActionStatePacket::action_flags) & kLoopedActionFlags) == kLoopedActionFlags) {
        Net::send_reliable(receiver, images.action_state);
    }
    if (images.has_progression) {
        if (sources.send_progression) {
            sources.send_progression(receiver, target);
        } else {
            Net::send_reliable(receiver, images.progression);
        }
    }
    Net::send_reliable(receiver, images.life_state);
    if (sources.send_magic_state) sources.send_magic_state(receiver, target, now);
    if (sources.send_ranged_state) sources.send_ranged_state(receiver, target, now);
}

void send_player_stream_out(ENetPeer* receiver, std::uint32_t player_id, std::uint64_t now) {
    Net::PlayerStreamOutPacket packet;
    packet.set(Net::PlayerStreamOutPacket::entity_id, player_id);
    packet.set(Net::PlayerStreamOutPacket::server_time_ms, now);
    Net::send_reliable(receiver, packet);
}

void stream_out_departing_player(PlayerSessionMap& sessions, std::uint32_t player_id, std::uint64_t now) {
    for (PlayerSession& other : sessions) {
        if (other.streamed_ids.erase(player_id) != 0 && is_broadcast_eligible(other.peer)) {
            send_player_stream_out(other.peer, player_id, now);
        }
    }
}

void handle_sequence_report(PlayerSession& session, const Net::ClientSequenceReportPacket& packet, std::uint64_t now) {
    const std::uint32_t sequence = packet.get(Net::ClientSequenceReportPacket::sequence);
    if (sequence <= session.packet_sequences.sequence_report) return;
    session.packet_sequences.sequence_report = sequence;
    Net::ClientSequenceReportPacket& record = session.state_images.sequence_report;
    record.set(Net::ClientSequenceReportPacket::player_id, session.player_id);
    record.set(Net::ClientSequenceReportPacket::sequence, sequence);
    record.set(Net::ClientSequenceReportPacket::server_time_ms, now);
    record.set(Net::ClientSequenceReportPacket::health, session.health);
}

struct MovementRelay::Impl {
    // One session as this pass sees it.
    struct Entry {
        PlayerSession* session = nullptr;
        Vec3 position;
        std::uint32_t dimension = 0;
        bool peer_eligible = false;  // connected, user data set: may receive
        bool positioned = false;     // stored snapshot with finite coordinates
        bool joined = false;
    };

    PlayerSessionMap& sessions;
    double sync_distance;
    double squared_sync_distance;
    double cell_size;
    StreamInSources sources;
    std::function<bool(std::uint32_t)> is_disconnecting;
    std::function<void()> batch_flush;
    std::function<std::uint64_t()> stream_in_clock;

    // Working sets of a pass, kept between passes for their capacity.
    std::vector<Entry> entries;
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
    static constexpr std::uint32_t kRoomUnknown = 0xFFFFFFFFu;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_player_id;  // (player id, entry), by id
    std::vector<std::uint32_t> dense_ids;                               // entry by player id - lowest_id, or empty
    std::uint32_t lowest_id = 0;
    bool unique_ids = true;  // no two entries share a player id
    // Per sender entry, a bit for each receiver entry that has it streamed in. Kept across passes:
    // derived again only when the entry list or some receiver's streamed set changed since.
    BitRows watchers;
    // What the watcher rows were derived from, per entry. The relay's own writes to a streamed
    // set move the kept revision along with the rows; any other write leaves it behind.
    struct WatchedSource {
        const PlayerSession* session = nullptr;
        std::uint32_t player_id = 0;
        std::uint64_t revision = 0;
    };
    std::vector<WatchedSource> watched_sources;
    bool sources_unchanged = false;  // every entry as its watched source, found by collect_entries
    // Eligible, positioned receivers sorted by cell and then map order, with their coordinates in
    // parallel arrays for the distance scan.
    struct CellItem {
        CellKey key;
        std::uint32_t entry = 0;
    };
    std::vector<CellItem> cells;
    std::vector<double> cell_x;
    std::vector<double> cell_y;
    std::vector<double> cell_z;
    std::vector<std::uint32_t> cell_entry;
    // The distinct cells in order, the first item of each (and one past the last item), and per
    // distinct cell the item ranges of its neighbourhood, found for the first sender in it.
    std::vector<CellKey> cell_keys;
    std::vector<std::uint32_t> cell_first;
    // A run of items and the box around their positions.
    struct ItemRange {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        Vec3 low;
        Vec3 high;
    };
    static constexpr std::uint32_t kNoRanges = 0xFFFFFFFFu;
    std::vector<std::uint32_t> ranges_of_cell;  // first of its ranges in neighbour_ranges, or kNoRanges
    std::vector<std::uint8_t> range_count_of_cell;
    std::vector<ItemRange> neighbour_ranges;
    std::vector<std::uint32_t> cell_of_entry;  // distinct cell of an indexed receiver, or kNoEntry
    std::vector<ItemRange> scratch_ranges;     // the ranges of a sender outside the index
    std::vector<std::uint64_t> eligible_bits;  // the entries that may receive
    std::vector<std::uint64_t> in_range_bits;  // clear, but while a sender's leaving watchers are found
    std::vector<std::uint32_t> watching_mark;  // the restream's marks
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> in_range_buffer;  // room for every indexed receiver
    std::span<const std::uint32_t> in_range;     // a sender's receivers in range, in cell order
    std::vector<std::uint32_t> stream_ins;
    std::size_t watching_in_range = 0;
    // Per receiver: how many more stream-ins it takes in this pass (kRoomUnknown until asked).
    std::vector<std::uint32_t> stream_in_room;
    std::uint32_t pass_stream_in_room = 0;  // stream-ins this pass may still start
    std::uint64_t pass_stream_ins = 0;      // stream-ins this pass has sent
    std::uint64_t pass_stream_in_ns = 0;    // and the time they took
    std::uint64_t pass_stream_in_budget_ns = 0;
    std::uint64_t last_pass_ms = 0;
    std::vector<std::uint32_t> packet_of_offset;
    // The movement packets of a pass; per receiver entry a bit for each sender whose packet it
    // gets. A sender's receivers share one packet, unless stream-ins in the pass gave them
    // different sequences: then each of its deliveries is listed with its packet.
    std::vector<Net::SharedPacket> movement_packets;
    BitRows deliveries;
    static constexpr std::uint32_t kPacketPerReceiver = 0xFFFFFFFFu;
    std::vector<std::uint32_t> packet_of_sender;
    std::vector<std::vector<std::uint32_t>> listed_packets;  // per receiver, in sender order
    std::vector<const Net::SharedPacket*> receiver_run;      // one receiver's packets, in sender order

    Impl(PlayerSessionMap& map, double distance)
        : sessions(map),
          sync_distance(distance),
          squared_sync_distance(distance * distance),
          // A hair wider than the distance, so rounding in the division cannot split a pair by
          // two cells.
          cell_size(std::max(std::fabs(distance), 1.0) * (1.0 + 1.0 / 1024.0)) {}

    void relay(std::uint64_t now);
    void restream_players(std::uint64_t now);
    void restream_receiver(std::uint32_t r, std::uint64_t now);
    void collect_entries();
    bool watchers_current() const;
    void index_watchers();
    bool erase_streamed(std::uint32_t receiver, std::uint32_t player_id);
    bool insert_streamed(std::uint32_t receiver, std::uint32_t player_id);
    // The marks and delivery rows, one per entry.
    void size_per_entry_sets();
    void index_cells();
    // The item ranges to scan for a sender: where it lies among the distinct cells' neighbourhoods.
    std::pair<const ItemRange*, std::size_t> neighbourhood_of(std::uint32_t index);
    void find_neighbour_ranges(const CellKey& centre, std::vector<ItemRange>& out) const;
    CellKey cell_of(const Entry& entry) const {
        return {entry.dimension, cell_coordinate(entry.position.x, cell_size),
                cell_coordinate(entry.position.y, cell_size), cell_coordinate(entry.position.z, cell_size)};
    }
    // The entry of a player id, or kNoEntry.
    std::uint32_t entry_of_player(std::uint32_t player_id) const {
        if (dense_ids.empty()) return search_entry_of_player(player_id);
        if (player_id < lowest_id || player_id - lowest_id >= dense_ids.size()) return kNoEntry;
        return dense_ids[player_id - lowest_id];
    }
    std::uint32_t search_entry_of_player(std::uint32_t player_id) const;
    void relay_sender(std::uint32_t index, std::uint64_t now);
    void suppress_stale(std::uint32_t index, std::uint64_t now);
    void next_stamp();
    void collect_in_range(std::uint32_t index);
    void fan_out(std::uint32_t index, const Net::PlayerMovementPacket& packet, std::uint64_t now);
    void stream_out_leaving(std::uint32_t index, std::uint64_t now);
    bool take_stream_in_room(std::uint32_t receiver);
    void send_stream_ins(PlayerSession& sender, std::uint64_t now);
    std::uint64_t stream_in_budget_ns(std::uint64_t now);
    void renew_pass_stream_in_room(std::size_t sent, std::uint64_t took_ns);
    std::uint64_t stream_in_clock_ns() const { return stream_in_clock ? stream_in_clock() : steady_now_ns(); }
    void queue_movement(std::uint32_t index, Net::PlayerMovementPacket packet, std::uint32_t base_sequence);
    void deliver_movement();
    void stream_in(ENetPeer* receiver_peer, const PlayerSession& receiver, PlayerSession& target, std::uint64_t now);
};

void MovementRelay::Impl::relay(std::uint64_t now) {
    collect_entries();
    if (!watchers_current()) index_watchers();
    size_per_entry_sets();
    index_cells();
    stream_in_room.assign(entries.size(), kRoomUnknown);
    pass_stream_in_room = kStreamInsPerPass;
    pass_stream_ins = 0;
    pass_stream_in_ns = 0;
    pass_stream_in_budget_ns = stream_in_budget_ns(now);
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const PlayerSession& session = *entries[i].session;
        if (!session.has_snapshot) continue;
        if (is_disconnecting && is_disconnecting(session.player_id)) continue;
        relay_sender(i, now);
    }
    deliver_movement();
}

void MovementRelay::Impl::restream_players(std::uint64_t now) {
    collect_entries();
    size_per_entry_sets();
    for (std::uint32_t r = 0; r < entries.size(); ++r) {
        if (entries[r].joined && entries[r].peer_eligible) restream_receiver(r, now);
    }
}

// The receiver's streamed set is marked once, so the walk over the other players needs no look-up.
void MovementRelay::Impl::restream_receiver(std::uint32_t r, std::uint64_t now) {
    const Entry& receiver = entries[r];
    PlayerSession& session = *receiver.session;
    next_stamp();
    for (const std::uint32_t id : session.streamed_ids) {
        const std::uint32_t other = entry_of_player(id);
        if (other != kNoEntry) watching_mark[other] = stamp;
    }
    for (std::uint32_t o = 0; o < entries.size(); ++o) {
        const Entry& other = entries[o];
        if (o == r || !other.joined) continue;
        const bool in_range = receiver.positioned && other.positioned && receiver.dimension == other.dimension &&
                              squared_distance(receiver.position, other.position) <= squared_sync_distance;
        const bool streamed = watching_mark[o] == stamp;
        if (streamed == in_range) continue;
        const std::uint32_t id = other.session->player_id;
        if (streamed) {
            session.streamed_ids.erase(id);
            send_player_stream_out(session.peer, id, now);
        } else {
            session.streamed_ids.insert(id);
            stream_in(session.peer, session, *other.session, now);
        }
    }
}

void MovementRelay::Impl::collect_entries() {
    entries.clear();
    by_player_id.clear();
    bool ascending = true;
    // The watched sources are compared on the same walk: a second walk over every session costs
    // its cold lines again.
    sources_unchanged = true;
    for (PlayerSession& session : sessions) {
        Entry entry;
        entry.session = &session;
        entry.dimension = session.dimension;
        entry.peer_eligible = is_broadcast_eligible(session.peer);
        entry.joined = session.joined;
        if (session.has_snapshot) {
            entry.position = position_of(session.snapshot);
            entry.positioned = finite(entry.position);
        }
        const auto index = static_cast<std::uint32_t>(entries.size());
        if (sources_unchanged) {
            sources_unchanged = index < watched_sources.size() && watched_sources[index].session == &session &&
                                watched_sources[index].player_id == session.player_id &&
                                watched_sources[index].revision == session.streamed_ids.revision();
        }
        if (!by_player_id.empty() && by_player_id.back().first >= session.player_id) ascending = false;
        by_player_id.emplace_back(session.player_id, index);
        entries.push_back(entry);
    }
    // Player ids come from a counter and sessions are appended as they connect, so the map is
    // normally in id order already.
    if (!ascending) std::sort(by_player_id.begin(), by_player_id.end());
    unique_ids = std::adjacent_find(by_player_id.begin(), by_player_id.end(), [](const auto& a, const auto& b) {
                     return a.first == b.first;
                 }) == by_player_id.end();
    // While the live ids lie close together (the usual case), a table indexed by id finds an
    // entry in one step.
    dense_ids.clear();
    if (by_player_id.empty()) return;
    lowest_id = by_player_id.front().first;
    const std::uint64_t span = static_cast<std::uint64_t>(by_player_id.back().first) - lowest_id + 1;
    if (span > 8 * static_cast<std::uint64_t>(by_player_id.size()) + 1024) return;
    dense_ids.assign(static_cast<std::size_t>(span), kNoEntry);
    for (const auto& [id, entry] : by_player_id) dense_ids[id - lowest_id] = entry;
}

std::uint32_t MovementRelay::Impl::search_entry_of_player(std::uint32_t player_id) const {
    const auto found = std::lower_bound(by_player_id.begin(), by_player_id.end(), player_id,
                                        [](const auto& item, std::uint32_t id) { return item.first < id; });
    return found == by_player_id.end() || found->first != player_id ? kNoEntry : found->second;
}

// With a shared player id a write for one entry's id would stand for two rows, so such an entry
// list is derived afresh on every pass.
bool MovementRelay::Impl::watchers_current() const {
    return unique_ids && sources_unchanged && watched_sources.size() == entries.size();
}

void MovementRelay::Impl::index_watchers() {
    watchers.reset(entries.size(), entries.size());
    watched_sources.resize(entries.size());
    for (std::uint32_t r = 0; r < entries.size(); ++r) {
        const PlayerSession& session = *entries[r].session;
        watched_sources[r] = {&session, session.player_id, session.streamed_ids.revision()};
        for (const std::uint32_t id : session.streamed_ids) {
            const std::uint32_t sender = entry_of_player(id);
            if (sender != kNoEntry && sender != r) set_bit(watchers.row(sender), r);
        }
    }
}

// A write of the pass to a receiver's streamed set; the caller brings the sender's watcher row
// along.
bool MovementRelay::Impl::erase_streamed(std::uint32_t receiver, std::uint32_t player_id) {
    PlayerIdSet& set = entries[receiver].session->streamed_ids;
    const std::uint64_t before = set.revision();
    const bool erased = set.erase(player_id) != 0;
    if (watched_sources[receiver].revision == before) watched_sources[receiver].revision = set.revision();
    return erased;
}

bool MovementRelay::Impl::insert_streamed(std::uint32_t receiver, std::uint32_t player_id) {
    PlayerIdSet& set = entries[receiver].session->streamed_ids;
    const std::uint64_t before = set.revision();
    const bool inserted = set.insert(player_id).second;
    if (watched_sources[receiver].revision == before) watched_sources[receiver].revision = set.revision();
    return inserted;
}

void MovementRelay::Impl::size_per_entry_sets() {
    if (watching_mark.size() < entries.size()) watching_mark.resize(entries.size(), 0);
    // A pass's delivery leaves every row clear again.
    if (deliveries.rows() != entries.size()) deliveries.reset(entries.size(), entries.size());
    packet_of_sender.resize(entries.size());
    if (listed_packets.size() < entries.size()) listed_packets.resize(entries.size());
    in_range_bits.assign(words_for_bits(entries.size()), 0);
}

void MovementRelay::Impl::index_cells() {
    cells.clear();
    eligible_bits.assign(words_for_bits(entries.size()), 0);
    for (std::uint32_t r = 0; r < entries.size(); ++r) {
        const Entry& entry = entries[r];
        if (entry.peer_eligible) set_bit(eligible_bits.data(), r);
        if (entry.peer_eligible && entry.positioned) cells.push_back({cell_of(entry), r});
    }
    // Map order within a cell, as the receivers were visited: the entry index breaks ties, so a
    // plain sort (which needs no buffer) gives the same order as a stable one.
    std::sort(cells.begin(), cells.end(),
              [](const CellItem& a, const CellItem& b) { return a.key != b.key ? a.key < b.key : a.entry < b.entry; });
    const std::size_t count = cells.size();
    cell_x.resize(count);
    cell_y.resize(count);
    cell_z.resize(count);
    cell_entry.resize(count);
    cell_keys.clear();
    cell_first.clear();
    cell_of_entry.assign(entries.size(), kNoEntry);
    for (std::uint32_t k = 0; k < count; ++k) {
        const CellItem& item = cells[k];
        const Vec3& position = entries[item.entry].position;
        cell_x[k] = position.x;
        cell_y[k] = position.y;
        cell_z[k] = position.z;
        cell_entry[k] = item.entry;
        if (cell_keys.empty() || cell_keys.back() != item.key) {
            cell_keys.push_back(item.key);
            cell_first.push_back(k);
        }
        cell_of_entry[item.entry] = static_cast<std::uint32_t>(cell_keys.size() - 1);
    }
    cell_first.push_back(static_cast<std::uint32_t>(count));
    in_range_buffer.resize(count);
    ranges_of_cell.assign(cell_keys.size(), kNoRanges);
    range_count_of_cell.assign(cell_keys.size(), 0);
    neighbour_ranges.clear();
}

// Cells are sorted by (dimension, x, y, z), so the three z-neighbours of a column are adjacent
// distinct cells and their items one run.
void MovementRelay::Impl::find_neighbour_ranges(const CellKey& centre, std::vector<ItemRange>& out) const {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const CellKey low{centre.dimension, centre.x + dx, centre.y + dy, centre.z - 1};
            const CellKey high{centre.dimension, centre.x + dx, centre.y + dy, centre.z + 1};
            const auto first = std::lower_bound(cell_keys.begin(), cell_keys.end(), low);
            auto last = first;
            while (last != cell_keys.end() && *last <= high) ++last;
            if (first == last) continue;
            ItemRange range;
            range.begin = cell_first[static_cast<std::size_t>(first - cell_keys.begin())];
            range.end = cell_first[static_cast<std::size_t>(last - cell_keys.begin())];
            range.low = range.high = {cell_x[range.begin], cell_y[range.begin], cell_z[range.begin]};
            for (std::uint32_t k = range.begin + 1; k < range.end; ++k) {
                range.low = {std::min(range.low.x, cell_x[k]), std::min(range.low.y, cell_y[k]),
                             std::min(range.low.z, cell_z[k])};
                range.high = {std::max(range.high.x, cell_x[k]), std::max(range.high.y, cell_y[k]),
                              std::max(range.high.z, cell_z[k])};
            }
            out.push_back(range);
        }
    }
}

std::pair<const MovementRelay::Impl::ItemRange*, std::size_t> MovementRelay::Impl::neighbourhood_of(
    std::uint32_t index) {
    const std::uint32_t cell = cell_of_entry[index];
    if (cell == kNoEntry) {
        // A sender that may not receive is in no cell of the index.
        scratch_ranges.clear();
        find_neighbour_ranges(cell_of(entries[index]), scratch_ranges);
        return {scratch_ranges.data(), scratch_ranges.size()};
    }
    if (ranges_of_cell[cell] == kNoRanges) {
        const std::size_t start = neighbour_ranges.size();
        find_neighbour_ranges(cell_keys[cell], neighbour_ranges);
        ranges_of_cell[cell] = static_cast<std::uint32_t>(start);
        range_count_of_cell[cell] = static_cast<std::uint8_t>(neighbour_ranges.size() - start);
    }
    return {neighbour_ranges.data() + ranges_of_cell[cell], range_count_of_cell[cell]};
}

void MovementRelay::Impl::relay_sender(std::uint32_t index, std::uint64_t now) {
    PlayerSession& sender = *entries[index].session;
    const std::uint64_t age = sender.snapshot_ms > now ? 0 : now - sender.snapshot_ms;
    if (age >= kStaleSnapshotAgeMs) {
        if (!sender.stale) suppress_stale(index, now);
        return;
    }
    if (sender.stale) {
        sender.stale = false;
        log_to_stdout("[relay] fresh snapshots resumed player=%u\n", sender.player_id);
    }
    const bool aged = age >= kAgedSnapshotAgeMs;
    bool extrapolate = false;
    if (aged) {
        if (sender.last_aged_relay_ms != 0 && now < sender.last_aged_relay_ms + kAgedRelayIntervalMs) return;
        sender.last_aged_relay_ms = now;
    } else {
        sender.last_aged_relay_ms = 0;
        extrapolate = extrapolates(sender.snapshot);
    }
    ++sender.relay_sequence;
    const RelayPose pose = smooth_toward(sender, now, age, extrapolate);
    fan_out(index, build_relay_packet(sender, now, pose, aged), now);
}

void MovementRelay::Impl::suppress_stale(std::uint32_t index, std::uint64_t now) {
    PlayerSession& sender = *entries[index].session;
    sender.stale = true;
    std::uint64_t* watching = watchers.row(index);
    for (std::size_t w = 0; w < watchers.words(); ++w) {
        for_each_bit(std::exchange(watching[w], 0), static_cast<std::uint32_t>(w * kBitsPerWord), [&](std::uint32_t r) {
            const Entry& receiver = entries[r];
            if (erase_streamed(r, sender.player_id) && receiver.peer_eligible) {
                send_player_stream_out(receiver.session->peer, sender.player_id, now);
            }
        });
    }
    const std::uint64_t age = sender.snapshot_ms > now ? 0 : now - sender.snapshot_ms;
    log_to_stdout("[relay] stale relay suppressed player=%u ageMs=%llu\n", sender.player_id,
                  static_cast<unsigned long long>(age));
}

void MovementRelay::Impl::next_stamp() {
    if (++stamp == 0) {
        std::fill(watching_mark.begin(), watching_mark.end(), 0);
        stamp = 1;
    }
}

// Rounding is monotonic, so a coordinate difference computed for an item inside a range's box lies
// between those computed for the box's faces: when the box's farthest corner is in range, each of
// its items passes the item test too, and when its nearest point is out of range, none does. Only
// the other runs are tested item by item.
void MovementRelay::Impl::collect_in_range(std::uint32_t index) {
    in_range = {};
    const Entry& sender = entries[index];
    if (!sender.positioned) return;
    const auto [ranges, range_count] = neighbourhood_of(index);
    std::uint32_t* out = in_range_buffer.data();
    std::size_t found = 0;
    const double x = sender.position.x;
    const double y = sender.position.y;
    const double z = sender.position.z;
    const auto squared = [](double dx, double dy, double dz) { return dx * dx + dy * dy + dz * dz; };
    for (std::size_t n = 0; n < range_count; ++n) {
        const ItemRange& range = ranges[n];
        const double farthest = squared(std::max(std::fabs(x - range.low.x), std::fabs(x - range.high.x)),
                                        std::max(std::fabs(y - range.low.y), std::fabs(y - range.high.y)),
                                        std::max(std::fabs(z - range.low.z), std::fabs(z - range.high.z)));
        if (farthest <= squared_sync_distance) {
            for (std::uint32_t k = range.begin; k < range.end; ++k) {
                const std::uint32_t r = cell_entry[k];
                out[found] = r;
                found += static_cast<std::size_t>(r != index);
            }
            continue;
        }
        const double nearest = squared(x - std::clamp(x, range.low.x, range.high.x),
                                       y - std::clamp(y, range.low.y, range.high.y),
                                       z - std::clamp(z, range.low.z, range.high.z));
        if (nearest > squared_sync_distance) continue;
        for (std::uint32_t k = range.begin; k < range.end; ++k) {
            const std::uint32_t r = cell_entry[k];
            out[found] = r;
            found += static_cast<std::size_t>(
                (squared(x - cell_x[k], y - cell_y[k], z - cell_z[k]) <= squared_sync_distance) & (r != index));
        }
    }
    in_range = {out, found};
}

// What one sender's pass does to each receiver, to the same effect as visiting every receiver in
// map order: receivers that have the sender and are in range get the movement packet, those out
// of range a stream-out, new ones in range the stream-in. Each stream-in advances the sender's
// relay sequence, so a movement packet carries the sequence it would have had after the
// stream-ins of the receivers before it in map order. On each channel a receiver's packets keep
// the senders' map order; the movement packets (channel 0) are queued after all senders.
void MovementRelay::Impl::fan_out(std::uint32_t index, const Net::PlayerMovementPacket& packet, std::uint64_t now) {
    PlayerSession& sender = *entries[index].session;
    collect_in_range(index);
    std::uint64_t* watching = watchers.row(index);
    std::size_t watching_count = 0;
    for (const std::uint32_t r : in_range) watching_count += static_cast<std::size_t>(test_bit(watching, r));
    watching_in_range = watching_count;
    // Receivers in range may all receive, so some eligible watcher is out of range exactly when
    // the counts differ.
    std::size_t eligible_watchers = 0;
    for (std::size_t w = 0; w < watchers.words(); ++w) {
        eligible_watchers += static_cast<std::size_t>(std::popcount(watching[w] & eligible_bits[w]));
    }
    if (eligible_watchers != watching_in_range) stream_out_leaving(index, now);
    stream_ins.clear();
    if (watching_in_range < in_range.size()) {
        for (const std::uint32_t r : in_range) {
            if (!test_bit(watching, r) && take_stream_in_room(r)) stream_ins.push_back(r);
        }
        std::sort(stream_ins.begin(), stream_ins.end());
    }
    const std::uint32_t base_sequence = sender.relay_sequence;
    if (!stream_ins.empty()) send_stream_ins(sender, now);
    if (watching_in_range > 0) queue_movement(index, packet, base_sequence);
    // The new watchers join the sender's row once its packet has gone only to the earlier ones.
    for (const std::uint32_t r : stream_ins) {
        if (entries[r].session->streamed_ids.contains(sender.player_id)) set_bit(watching, r);
    }
}

// Eligible watchers out of range lose the sender, in map order; those that may not receive keep it.
void MovementRelay::Impl::stream_out_leaving(std::uint32_t index, std::uint64_t now) {
    const std::uint32_t id = entries[index].session->player_id;
    std::uint64_t* watching = watchers.row(index);
    for (const std::uint32_t r : in_range) set_bit(in_range_bits.data(), r);
    for (std::size_t w = 0; w < watchers.words(); ++w) {
        const std::uint64_t leaving = watching[w] & eligible_bits[w] & ~in_range_bits[w];
        for_each_bit(leaving, static_cast<std::uint32_t>(w * kBitsPerWord), [&](std::uint32_t r) {
            erase_streamed(r, id);
            send_player_stream_out(entries[r].session->peer, id, now);
        });
        watching[w] &= ~leaving;
    }
    for (const std::uint32_t r : in_range) clear_bit(in_range_bits.data(), r);
}

// A receiver whose stream-in room is spent, or whose peer is backed up, waits for a later pass; so
// does everyone once the pass has spent its room (renewed after each sender's batch).
bool MovementRelay::Impl::take_stream_in_room(std::uint32_t receiver) {
    if (pass_stream_in_room == 0) return false;
    std::uint32_t& room = stream_in_room[receiver];
    if (room == kRoomUnknown) {
        const ENetPeer* peer = entries[receiver].session->peer;
        room = Net::reliable_backlog(peer, kStreamInBacklogLimit) < kStreamInBacklogLimit ? kStreamInsPerReceiverPerPass
                                                                                          : 0;
    }
    if (room == 0) return false;
    --room;
    --pass_stream_in_room;
    return true;
}

// The clock is read around each sender's batch of stream-ins only: tens of nanoseconds a read
// against the microseconds a single stream-in costs.
void MovementRelay::Impl::send_stream_ins(PlayerSession& sender, std::uint64_t now) {
    const std::uint64_t start = stream_in_clock_ns();
    for (const std::uint32_t r : stream_ins) {
        PlayerSession& receiver = *entries[r].session;
        insert_streamed(r, sender.player_id);
        stream_in(receiver.peer, receiver, sender, now);
    }
    const std::uint64_t end = stream_in_clock_ns();
    renew_pass_stream_in_room(stream_ins.size(), end > start ? end - start : 0);
}

// The whole budget within the relay period (and on the first pass), none from the interval limit
// on, in proportion between.
std::uint64_t MovementRelay::Impl::stream_in_budget_ns(std::uint64_t now) {
    const std::uint64_t interval = last_pass_ms != 0 && now > last_pass_ms ? now - last_pass_ms : 0;
    last_pass_ms = now;
    const std::uint64_t full = kStreamInPassBudgetUs * 1000;
    if (interval <= kRelayPeriodMs) return full;
    if (interval >= kStreamInIntervalLimitMs) return 0;
    return full * (kStreamInIntervalLimitMs - interval) / (kStreamInIntervalLimitMs - kRelayPeriodMs);
}

// What is left of the floor, or as many as the pass's own cost per stream-in so far says still
// fit its time budget, whichever is more. A clock that has not moved leaves no bound but the
// receivers' own.
void MovementRelay::Impl::renew_pass_stream_in_room(std::size_t sent, std::uint64_t took_ns) {
    pass_stream_ins += sent;
    pass_stream_in_ns += took_ns;
    const std::uint64_t budget_ns = pass_stream_in_budget_ns;
    const std::uint64_t floor_left = pass_stream_ins < kStreamInsPerPass ? kStreamInsPerPass - pass_stream_ins : 0;
    std::uint64_t fit = 0;
    if (budget_ns > 0 && pass_stream_in_ns == 0) {
        fit = std::numeric_limits<std::uint32_t>::max();
    } else if (pass_stream_in_ns < budget_ns) {
        fit = (budget_ns - pass_stream_in_ns) * pass_stream_ins / pass_stream_in_ns;
    }
    pass_stream_in_room = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max(floor_left, fit), std::numeric_limits<std::uint32_t>::max()));
}

// The movement packets are handed to ENet receiver by receiver after the senders are done, each
// receiver's in sender order, so one peer's queue is worked on at a time. The sender's row of
// watchers holds those it had before this pass's stream-ins.
void MovementRelay::Impl::queue_movement(std::uint32_t index, Net::PlayerMovementPacket packet,
                                         std::uint32_t base_sequence) {
    if (stream_ins.empty() && watching_in_range == in_range.size()) {
        packet_of_sender[index] = static_cast<std::uint32_t>(movement_packets.size());
        movement_packets.emplace_back(Net::kChannelUnreliable, 0, packet);
        for (const std::uint32_t r : in_range) set_bit(deliveries.row(r), index);
        return;
    }
    // Rare: a stream-in happens or was deferred in this pass. Only watching receivers get the
    // packet, one per sequence that is used.
    packet_of_sender[index] = kPacketPerReceiver;
    const std::uint64_t* watching = watchers.row(index);
    packet_of_offset.assign(stream_ins.size() + 1, kNoEntry);
    for (const std::uint32_t r : in_range) {
        if (!test_bit(watching, r)) continue;
        const auto offset =
            static_cast<std::size_t>(std::lower_bound(stream_ins.begin(), stream_ins.end(), r) - stream_ins.begin());
        if (packet_of_offset[offset] == kNoEntry) {
            packet.set(Net::PlayerMovementPacket::sequence, base_sequence + static_cast<std::uint32_t>(offset));
            packet_of_offset[offset] = static_cast<std::uint32_t>(movement_packets.size());
            movement_packets.emplace_back(Net::kChannelUnreliable, 0, packet);
        }
        set_bit(deliveries.row(r), index);
        listed_packets[r].push_back(packet_of_offset[offset]);
    }
}

void MovementRelay::Impl::deliver_movement() {
    std::size_t unflushed = 0;
    const std::size_t words = deliveries.words();
    for (std::uint32_t r = 0; r < entries.size(); ++r) {
        std::uint64_t* row = deliveries.row(r);
        if (std::all_of(row, row + words, [](std::uint64_t word) { return word == 0; })) continue;
        std::vector<std::uint32_t>& listed = listed_packets[r];
        std::size_t next_listed = 0;
        receiver_run.clear();
        for (std::size_t w = 0; w < words; ++w) {
            for_each_bit(std::exchange(row[w], 0), static_cast<std::uint32_t>(w * kBitsPerWord), [&](std::uint32_t s) {
                std::uint32_t packet = packet_of_sender[s];
                if (packet == kPacketPerReceiver) packet = listed[next_listed++];
                receiver_run.push_back(&movement_packets[packet]);
            });
        }
        listed.clear();
        Net::PeerSendRun(entries[r].session->peer).send_all(receiver_run);
        unflushed += receiver_run.size();
        if (unflushed >= kMovementFlushBatch && batch_flush) {
            batch_flush();
            unflushed = 0;
        }
    }
    if (unflushed > 0 && batch_flush) batch_flush();
    movement_packets.clear();
}

void MovementRelay::Impl::stream_in(ENetPeer* receiver_peer, const PlayerSession& receiver, PlayerSession& target,
                                    std::uint64_t now) {
    const Net::NameplateStatePacket view = sources.nameplate_view ? sources.nameplate_view(receiver, target)
                                                                  : hidden_nameplate_view(target.player_id);
    send_player_stream_in(receiver_peer, target, now, view, sources);
}

MovementRelay::MovementRelay(PlayerSessionMap& sessions, double sync_distance)
    : impl_(std::make_unique<Impl>(sessions, sync_distance)) {}

MovementRelay::~MovementRelay() = default;

StreamInSources& MovementRelay::sources() { return impl_->sources; }

void MovementRelay::set_disconnect_check(std::function<bool(std::uint32_t)> is_disconnecting) {
    impl_->is_disconnecting = std::move(is_disconnecting);
}

void MovementRelay::set_batch_flush(std::function<void()> flush) { impl_->batch_flush = std::move(flush); }

void MovementRelay::set_stream_in_clock(std::function<std::uint64_t()> now_ns) {
    impl_->stream_in_clock = std::move(now_ns);
}

double MovementRelay::sync_distance() const { return impl_->sync_distance; }

void MovementRelay::relay_player_movement(std::uint64_t now) { impl_->relay(now); }

void MovementRelay::restream_players(std::uint64_t now) { impl_->restream_players(now); }

void MovementRelay::handle_stream_resync(PlayerSession& session, const Net::StreamResyncRequestPacket& packet,
                                         std::uint64_t now) {
    const std::uint32_t named = packet.get(Net::StreamResyncRequestPacket::player_id);
    const std::uint32_t sequence = packet.get(Net::StreamResyncRequestPacket::sequence);
    ResyncState& resync = session.resync_state;
    if (named != 0 && named != session.player_id) return;
    if (sequence <= resync.last_sequence) return;
    // An accepted sequence is never 0, so a non-zero one means an earlier acceptance.
    if (resync.last_sequence != 0 && (now < resync.last_ms || now - resync.last_ms < kStreamResyncIntervalMs)) return;
    resync.last_sequence = sequence;
    resync.last_ms = now;
    if (!session.has_snapshot) return;

    std::uint32_t sent = 0;
    for (PlayerSession& other : impl_->sessions) {
        if (&other == &session || !peer_connected(other.peer) || !other.has_snapshot ||
            other.dimension != session.dimension ||
            !snapshots_within_sync_distance(session.snapshot, other.snapshot, impl_->sync_distance)) {
            continue;
        }
        session.streamed_ids.insert(other.player_id);
        impl_->stream_in(session.peer, session, other, now);
        ++sent;
    }
    resync.streamed_in += sent;
}

void MovementRelay::stream_in(ENetPeer* receiver_peer, const PlayerSession& receiver, PlayerSession& target,
                              std::uint64_t now) {
    impl_->stream_in(receiver_peer, receiver, target, now);
}

}  // namespace QELMP::Server
