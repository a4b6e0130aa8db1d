#pragma once
// The movement relay: every 16 ms each player's stored snapshot goes, smoothed and extrapolated,
// to the other players of its dimension within the synchronisation distance; the same pass
// streams players in (with their full state) and out of each receiver's view. Also the client's
// stream resync request (type 31) and sequence report (type 13), and the stream-out of a player
// who leaves. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <enet/enet.h>

#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr std::uint64_t kRelayPeriodMs = 16;
inline constexpr std::uint64_t kStaleSnapshotAgeMs = 10001;
inline constexpr std::uint64_t kAgedSnapshotAgeMs = 1001;
inline constexpr std::uint64_t kAgedRelayIntervalMs = 250;
inline constexpr std::uint64_t kStreamResyncIntervalMs = 200;

// Stream-in pacing. A crowd that comes into view at once would put N·(N-1) stream-ins of about a
// dozen reliable packets each into one pass; ENet's send then walks every peer's long queue of
// window-blocked reliable commands on each service and the server never catches up. So a receiver
// takes at most this many new stream-ins per pass, and none while its peer still holds this many
// reliable commands unsent or unacknowledged; and a pass streams in only while its stream-ins so
// far took less than its time budget, and at least kStreamInsPerPass of them whatever they took.
// The bounds keep a pass short while a crowd is streamed in: a pass that runs long leaves the
// host's socket unread, the kernel drops the clients' acknowledgements, ENet's retransmission
// timers back off for seconds and the receivers' backlogs never drain. A count alone does not do:
// what lets a small crowd stream in quickly drowns a large town. The pass measures its stream-ins'
// own cost a sender's batch at a time and takes as many more as that cost says still fit. Most of
// a stream-in's cost comes later, though (ENet building, sending and acknowledging its reliable
// commands), so the budget is kStreamInPassBudgetUs only while the relay keeps its period and
// shrinks to nothing as the time since the last pass grows to kStreamInIntervalLimitMs: a server
// already past saturation streams in at the floor. A deferred player stays out of the receiver's
// streamed set (and gets no movement there) until a later pass streams it in, whole and in order.
inline constexpr std::uint32_t kStreamInsPerReceiverPerPass = 4;
inline constexpr std::size_t kStreamInBacklogLimit = 128;
inline constexpr std::uint32_t kStreamInsPerPass = 256;
inline constexpr std::uint64_t kStreamInPassBudgetUs = 4000;
inline constexpr std::uint64_t kStreamInIntervalLimitMs = 40;

// The movement packets of a pass can leave in batches of about this many sends, each batch as soon
// as it is queued (see set_batch_flush): ENet's command blocks of a batch are still in cache when
// they are sent and freed, and the next batch reuses them. Sending a crowd's whole pass at the next
// host service walked tens of thousands of blocks that had long left the cache, twice.
inline constexpr std::size_t kMovementFlushBatch = 512;

// What a stream-in sends besides the session's own stored packets. Each sender writes straight
// to the receiver's peer, reliable on channel 1. An unset sender means its service is absent
// from this server and contributes nothing.
struct StreamInSources {
    // The receiver's (viewer's) nameplate view of the target. Unset: no nameplate service, so no
    // one is registered and the view is the hidden one (flags 4, revision 0).
    std::function<Net::NameplateStatePacket(const PlayerSession& viewer, const PlayerSession& target)> nameplate_view;
    // The progression snapshot with its effective values; called only when the session holds
    // one. Unset: the stored image as it is.
    std::function<void(ENetPeer* receiver, const PlayerSession& target)> send_progression;
    // The magic state (spell equip, state sync, cast states, live spell projectiles) and the
    // ranged state (weapon state, live arrows and bolts) of the target.
    std::function<void(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now)> send_magic_state;
    std::function<void(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now)> send_ranged_state;
};

// True when the three coordinates of both stored snapshots are finite and their squared 3-D
// distance is at most the squared sync distance.
bool snapshots_within_sync_distance(const Net::PlayerMovementPacket& a, const Net::PlayerMovementPacket& b,
                                    double sync_distance);

// The full state of one player to one receiver, reliable on channel 1 and in this order: stream-in,
// name, nameplate view, the stored snapshot (with the next relay sequence and `now`), equipment,
// appearance, skin and body when held, customization, the interaction as type 10 when held, a
// looped action, progression when held, life state, then the magic and the ranged state.
void send_player_stream_in(ENetPeer* receiver, PlayerSession& target, std::uint64_t now,
                           const Net::NameplateStatePacket& nameplate_view, const StreamInSources& sources);

// One stream-out (type 5) of `player_id` at `now`, reliable on channel 1.
void send_player_stream_out(ENetPeer* receiver, std::uint32_t player_id, std::uint64_t now);

// The leaving player is taken out of every session's streamed set; each admitted peer that had it
// streamed in gets a stream-out. For the player quit.
void stream_out_departing_player(PlayerSessionMap& sessions, std::uint32_t player_id, std::uint64_t now);

// Type 13: a sequence above the last reported one (unsigned) updates the session's kept record
// (player id, sequence, `now`, health). Nothing is sent.
void handle_sequence_report(PlayerSession& session, const Net::ClientSequenceReportPacket& packet, std::uint64_t now);

class MovementRelay {
public:
    MovementRelay(PlayerSessionMap& sessions, double sync_distance);
    ~MovementRelay();
    MovementRelay(const MovementRelay&) = delete;
    MovementRelay& operator=(const MovementRelay&) = delete;

    StreamInSources& sources();
    // Whether the player's disconnection is queued; such players are not relayed. Unset: none is.
    void set_disconnect_check(std::function<bool(std::uint32_t player_id)> is_disconnecting);
    // Called after each batch of about kMovementFlushBatch movement sends and after the last one of
    // a pass; the server hands what is queued to the socket there. Unset: the packets wait in the
    // peers' queues for the next host service.
    void set_batch_flush(std::function<void()> flush);
    // The clock the stream-in budget is measured by, in nanoseconds. Unset: the steady clock.
    void set_stream_in_clock(std::function<std::uint64_t()> now_ns);
    double sync_distance() const;

    // One relay pass at `now` over every session with a stored snapshot, in map order.
    void relay_player_movement(std::uint64_t now);

    // Type 31 from `session`: an accepted request streams every other player in range in to the
    // requester again, with its full state.
    void handle_stream_resync(PlayerSession& session, const Net::StreamResyncRequestPacket& packet, std::uint64_t now);

    // Every joined receiver with an admitted peer against every other joined player at once, with
    // no stream-in pacing: players now out of range (or in another dimension) are streamed out,
    // players now in range streamed in with their full state. After a move between dimensions.
    void restream_players(std::uint64_t now);

    // The receiver's nameplate view of the target followed by the target's full state.
    void stream_in(ENetPeer* receiver_peer, const PlayerSession& receiver, PlayerSession& target, std::uint64_t now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
