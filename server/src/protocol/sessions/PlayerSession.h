#pragma once
// The server's record of one ENet peer of the game port, from its connect event to its quit, and
// the map that holds them all. Main thread only: no lock guards either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <enet/enet.h>

#include "protocol/items/WeaponControl.h"
#include "protocol/movement/MovementGuard.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/EffectiveStatsCache.h"
#include "protocol/players/PoseInputs.h"
#include "protocol/sessions/PlayerIdSet.h"
#include "protocol/sessions/PoseMarks.h"

namespace QELMP::Server {

class ItemTypeRegistry;

// Life states kept in the life-state image.
inline constexpr std::uint8_t kLifeAlive = 0;
inline constexpr std::uint8_t kLifeDowned = 1;
inline constexpr std::uint8_t kLifeDead = 2;

// One script position command awaiting the client.
struct PositionCommand {
    std::string resource;
    std::string action;  // for example "spawn"
    std::uint32_t command_id = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float yaw = 0.0f;
    bool dispatched = false;  // sent, awaiting the acknowledgement
    std::uint64_t dispatch_ms = 0;
    std::uint64_t queued_ms = 0;  // the position-control time-out counts from here until dispatch
};

// A per-player rate window: restarted (start = now, count = 0) when its start is 0 or its length
// has passed since the start; the count then applies to the new window.
struct RateWindow {
    std::uint64_t start_ms = 0;
    std::uint32_t count = 0;

    // Restarts the window when due, then takes one event; false when `limit` events were taken.
    bool take(std::uint64_t now, std::uint64_t length_ms, std::uint32_t limit);
    // Only the restart, for windows whose events are counted after further checks.
    void restart_if_due(std::uint64_t now, std::uint64_t length_ms);
};

// A client's script events counted by the client's own pacing rather than by when they arrive.
// ENet hands a peer's reliable packets over in order: after a lost packet it holds the later ones
// until the retransmission lands, then releases them together, so a fixed window would refuse a
// client that never sent faster than its rate. A token bucket refills at the rate while the
// events are held and its burst takes what the hold released; a client that sends faster than
// the rate for longer than the burst lasts is refused all the same.
struct EventRate {
    std::uint32_t events = 0;  // sustained: this many per window
    std::uint64_t window_ms = 0;
    std::uint32_t burst = 0;  // held at most
};

struct EventBudget {
    std::uint64_t refilled_ms = 0;   // 0: never used, the bucket is full
    std::uint64_t milli_tokens = 0;  // thousandths of an event
    // The refusals not yet reported: their count and the first and last refusal's times.
    std::uint32_t refused = 0;
    std::uint64_t first_refused_ms = 0;
    std::uint64_t last_refused_ms = 0;

    // Refills for the time since the last call, then takes one event; false, counting a
    // refusal, when none is left.
    bool take(std::uint64_t now, const EventRate& rate);
    // Takes one event when there is one and never refuses: for events with a ceiling of their own.
    void spend(std::uint64_t now, const EventRate& rate);

private:
    void refill(std::uint64_t now, const EventRate& rate);
};

// The rings and the amulet the client shows, as the server accepted them.
struct TrinketState {
    std::array<std::uint32_t, 3> slots{};  // wire ids: two rings, then the amulet; 0 = empty
    std::uint32_t revision = 1;            // +1 at every change, never 0
    std::uint32_t last_sequence = 0;       // of the last report taken for checking, 0 = none
    bool enabled = false;
    RateWindow report_window;
};

struct SequencedWindow {
    std::uint32_t last_sequence = 0;
    RateWindow window;
};

struct NameplateGeneration {
    std::uint32_t player_id = 0;
    std::uint64_t generation = 0;
};

struct RelaySmoothing {
    bool valid = false;
    std::uint64_t last_relay_ms = 0;
    std::array<double, 3> position{};
    std::array<double, 3> angles{};
};

struct DerivedVelocity {
    std::uint64_t time_ms = 0;
    float vx = 0.0f;
    float vy = 0.0f;
    float vz = 0.0f;
    float speed = 0.0f;
};

struct ResyncState {
    std::uint64_t last_ms = 0;
    std::uint32_t last_sequence = 0;
    std::uint32_t streamed_in = 0;
};

struct CollisionHold {
    bool active = false;
    std::uint64_t start_ms = 0;
    std::uint64_t blocker_id = 0;
    std::uint64_t last_log_ms = 0;
};

struct CombatTimers {
    std::uint64_t stagger_until_ms = 0;
    std::uint64_t recovery_until_ms = 0;
    std::uint64_t movement_hold_until_ms = 0;
    std::uint64_t last_hit_ms = 0;
    float stagger = 0.0f;  // 0 to 10
};

struct StoredItemStatsReport {  // what the client last reported for one item
    std::uint64_t revision = 0;
    bool flag = false;
};

struct ItemStatsReports {
    RateWindow window;
    std::unordered_map<std::string, StoredItemStatsReport> by_item;
};

// What the type 8 handling keeps between a player's interaction reports.
struct InteractionIntake {
    std::uint32_t last_sequence = 0;  // last accepted interaction sequence
    RateWindow consumable_window;     // consumable-action packets in the last 1000 ms
    std::uint64_t consumable_busy_until_ms = 0;
    std::uint32_t consumable_sequence = 0;  // of the last consumable interaction
    std::uint8_t consumable_repeats = 0;
    std::uint32_t settled_consumable_sequence = 0;  // of the last settled consumable use
    std::uint64_t revive_lock_until_ms = 0;
    std::uint64_t hit_stun_until_ms = 0;
};

// A request with the answer it got.
struct ConsumableExchange {
    Net::ConsumableRequestPacket request;
    Net::ConsumableResultPacket result;
};

// The one use of a player waiting for the scripts' commit and finalize.
struct PendingConsumableUse {
    bool active = false;
    Net::ConsumableRequestPacket request;
    std::string token;
    std::string item_code;
    std::uint32_t interaction_sequence = 0;  // of the animation the use belongs to
    std::uint64_t created_ms = 0;
    std::array<float, 10> projected{};  // the eight values after the use, then the health and mana changes
    bool item_taken = false;
    bool timed_out = false;
    bool commit_begun = false;
    bool committed = false;
    bool values_recorded = false;
    bool finalize_ready = false;  // a finalize event went out for `finalize_id`
    std::uint32_t finalize_id = 0;
    std::array<float, 10> recorded{};
    std::uint32_t recording_number = 0;   // 1 at the first recording, +1 at each later one
    std::uint32_t snapshot_revision = 0;  // progression revision when the values were recorded
};

struct ConsumableIntake {
    std::uint32_t last_request_sequence = 0;
    std::uint64_t last_settled_ms = 0;      // the last effect application; a new use waits 250 ms
    RateWindow window;                      // 10000 ms, 16 requests
    std::deque<ConsumableExchange> recent;  // up to 16, oldest first
    ConsumableExchange last_settled;
    bool has_last_settled = false;
    PendingConsumableUse pending;
    std::uint64_t effect_until_ms = 0;  // the settled use's effect entry is kept until then
};

struct PacketSequences {
    std::uint32_t equipment = 0;
    std::uint32_t appearance = 0;
    std::uint32_t sequence_report = 0;
    std::uint32_t melee_attack = 0;
    std::uint32_t progression_request = 0;
};

// The rate limit of the appearance decision log: at most a few lines per window, the rest counted.
struct AppearanceLogWindow {
    std::uint64_t start_ms = 0;
    std::uint32_t printed = 0;
    std::uint64_t suppressed = 0;
    bool active = false;
};

// The player's combat figures as the effective stats give them, read by combat and by the magic
// and ranged replication.
struct CombatFigures {
    bool valid = false;
    float health = 0.0f;
    float max_health = 0.0f;
    float damage_multiplier = 0.0f;
    float strength = 0.0f;
    float dexterity = 0.0f;
    float resistance_blunt = 0.0f;
    float resistance_edge = 0.0f;
    float resistance_point = 0.0f;
    std::uint64_t changed_ms = 0;  // the snapshot's last change
};

// Who the current melee swing has struck. The players are forgotten when a new swing begins; the
// NPC set carries the swing it belongs to and is emptied when a hit comes from another swing.
struct MeleeHits {
    std::unordered_set<std::uint64_t> targets;  // players: each is hit once per swing
    std::uint32_t npc_swing = 0;                // the swing sequence the NPC set belongs to
    std::unordered_set<std::uint32_t> npcs;
};

// How a player reacted to the melee hits it took: a run of hits from one attacker within 1800 ms
// builds up the count and the poise that turn a light reaction into a heavy one.
struct HitReaction {
    std::uint32_t last_hitter = 0;
    std::uint32_t hit_count = 0;
    std::uint64_t last_hit_ms = 0;
    float poise = 0.0f;  // 0 to 10
    std::uint64_t knockdown_ms = 0;
    std::uint64_t reaction_lock_until_ms = 0;
};

struct Bootstrap {
    std::vector<std::uint64_t> world_object_ids;
    std::size_t next_world_object = 0;
    std::vector<std::uint64_t> drop_ids;
    std::size_t next_drop = 0;
    std::uint64_t started_ms = 0;
    std::uint64_t finished_ms = 0;  // 0 while running
    std::uint32_t prioritised = 0;
};

// The block stance tracker: the raised melee weapon's kind while a block is held.
struct BlockState {
    std::uint32_t sequence = 0;
    std::uint64_t since_ms = 0;
    std::uint8_t weapon_kind = 0;
    bool blocking = false;
};

// What the life-state changes keep besides the life-state image: a death awaiting its events,
// with the state it interrupted, and the flag raised while those events run.
struct LifeTracking {
    bool death_pending = false;
    std::uint8_t state_before_death = 0;
    bool death_events_running = false;
};

struct WeaponMode {
    std::uint32_t code = 0;
    bool recorded = false;
};

struct EnvironmentAck {
    bool valid = false;
    std::uint32_t revision = 0;
    std::uint64_t client_value = 0;
    std::uint64_t received_ms = 0;
    std::uint8_t weather = 0;
    std::uint8_t small_value = 0;  // below 8
    std::uint16_t minute_of_day = 0;
};

// The kept packet images: complete packets of their type, resent as they are at stream-in and
// copied out for script queries. A presence flag says an image holds real state.
struct StateImages {
    Net::ConsumableRequestPacket consumable_request;  // present: consumable_state.pending_use
    Net::ConsumableResultPacket consumable_result;
    Net::InteractionStatePacket interaction;
    Net::InteractionStatePacket attack_interaction;
    Net::EquipmentStatePacket equipment;
    Net::AppearanceStatePacket appearance;
    Net::PlayerSkinPacket skin;
    Net::PlayerBodyPacket body;
    Net::PlayerCustomizationStatePacket customization;  // always sent
    Net::ClientSequenceReportPacket sequence_report;
    Net::ProgressionSnapshotPacket progression;
    Net::PlayerLifeStatePacket life_state;  // always sent; byte 39 is the life state
    Net::ActionStatePacket action_state;
    std::uint32_t action_state_revision = 0;

    // Presence flags, in this order.
    bool has_interaction = false;
    bool has_attack_interaction = false;
    bool has_equipment = false;
    bool has_appearance = false;
    bool has_skin = false;
    bool has_body = false;
    bool body_metrics_valid = false;
    bool has_progression = false;
    bool has_action_state = false;

    // Headers preset, bodies zero, with the non-zero creation defaults.
    StateImages();
};

struct PlayerSession {
    // Connection. The peer is the map's key; its user data holds the player id once admitted.
    ENetPeer* peer = nullptr;

    // Identity and admission.
    const ItemTypeRegistry* item_types = nullptr;  // not owned
    std::uint32_t player_id = 0;                   // from the connection counter; never changes
    std::uint32_t client_feature_level = 0;
    std::string name;  // "Player<id>" until admission
    std::string client_serial;
    std::string hello_name;
    std::string device_serial;
    std::array<std::uint8_t, 64> device_key{};  // P-256 x then y
    std::array<std::uint8_t, 32> challenge{};
    std::uint64_t challenge_nonce = 0;
    std::uint64_t challenge_issued_ms = 0;
    bool hello_accepted = false;
    bool challenge_outstanding = false;
    std::string address_text;
    std::uint64_t handshake_started_ms = 0;  // 0 once the authentication time-out was handled
    std::uint64_t last_packet_ms = 0;
    std::uint64_t joined_ms = 0;  // steady clock, when the join completed: the play time starts here
    bool joined = false;
    bool quitting = false;
    NameplateGeneration nameplate_generation;

    // Dimension.
    std::uint32_t dimension = 0;
    std::uint32_t dimension_revision = 0;  // 0 until the first change
    std::uint32_t dimension_ack_sequence = 0;
    bool dimension_transition_pending = false;

    // Movement and relay.
    std::uint32_t movement_sequence = 0;
    std::uint32_t relay_sequence = 0;
    bool has_snapshot = false;
    std::uint64_t snapshot_ms = 0;
    Net::PlayerMovementPacket snapshot;  // its player id is the sender's own
    MovementBudget movement_budget;
    RelaySmoothing relay_smoothing;
    DerivedVelocity derived_velocity;
    bool stale = false;
    std::uint64_t last_aged_relay_ms = 0;
    ResyncState resync_state;
    std::deque<PositionCommand> position_commands;  // oldest first
    std::uint32_t next_command_id = 0;
    std::uint32_t last_acknowledged_command = 0;
    std::uint64_t last_command_hold_log_ms = 0;
    CollisionHold collision_hold;
    bool frozen = false;
    std::uint64_t movement_pin_until_ms = 0;
    CombatTimers combat_timers;

    // Packet sequences and rate windows.
    std::uint32_t client_event_sequence = 0;
    RateWindow client_event_window;
    EventBudget script_event_budget;
    ItemStatsReports item_stats_reports;
    SequencedWindow world_object_window;
    SequencedWindow pickup_window;
    SequencedWindow drop_window;
    SequencedWindow monster_hit_window;  // highest sequence seen
    InteractionIntake interaction_state;
    ConsumableIntake consumable_state;
    PacketSequences packet_sequences;
    std::array<RateWindow, 3> progression_reject_log;  // per refused request kind 0..2
    std::uint32_t weapon_report_sequence = 0;
    RateWindow equipment_reject_log;  // one "EQUIPMENT_REJECT" line per window
    MeleeHits melee_hits;
    HitReaction hit_reaction;

    // Paced bootstrap after admission.
    Bootstrap bootstrap;

    // Life, inventory and equipment.
    MarkingInput<float> health = 0.0f;  // 100 at admission
    CombatFigures combat_figures;
    std::unordered_map<std::string, std::int32_t> inventory;
    std::string armor_code;
    std::uint32_t appearance_revision = 1;  // the armor revision
    AppearanceLogWindow appearance_log;
    std::uint32_t skin_revision = 0;
    std::uint32_t body_revision = 0;
    std::string weapon_key;
    BlockState block_state;
    LifeTracking life;
    WeaponMode weapon_mode;
    WeaponControl::State weapon_control;
    TrinketState trinkets;
    mutable EffectiveStatsCache effective_stats_cache;  // read through the progression code
    mutable PoseRefreshStamps pose_refresh;             // read through the pose refresh gate
    PoseMarkPlace pose_mark;                            // kept by the map's pose marks
    EnvironmentAck environment_ack;

    // Streaming sets.
    PlayerIdSet streamed_ids;
    PlayerIdSet streamed_npc_ids;
    std::set<std::uint64_t> streamed_monster_ids;

    StateImages state_images;

    std::uint8_t life_state() const { return state_images.life_state.get(Net::PlayerLifeStatePacket::state); }

    // Every write of a pose input (PoseInputs.h: the snapshot, health, dimension, progression
    // image, combat figures, armor, worn pieces and trinkets, the inventory, joined, the player id
    // or the item type registry) calls this, so that the next projectile step refreshes the
    // player's magic and ranged poses. Cheap when already marked.
    void mark_pose() {
        if (pose_mark.owner != nullptr && !pose_mark.fully_marked()) pose_mark.owner->mark(*this);
    }
    // The health is a MarkingInput: its writes mark by themselves.

    // Every write of a weapon mode input (the life state image, the equipment image and its
    // flag, joined, quitting, the player id) calls this, so that the next weapon mode tracking
    // looks at the player; the player's spell-equip changes mark it through the tracking pass.
    void mark_weapon_mode() {
        if (pose_mark.owner != nullptr) pose_mark.owner->mark(*this, PoseRefreshKind::weapon_mode);
    }

    // The effective value of a progression stat: the stored base (else `fallback`) plus the
    // equipment bonus, clamped to the stat's limits. Defined with the progression code.
    float stat_value(std::size_t index, float fallback) const;

    // Moves every member, containers included, and leaves `other` as a default record. Both
    // keep their places in the pose marks, and both are marked for every kind.
    void move_assign(PlayerSession&& other);
};

// Whether the per-session upkeep can find anything due, so that a pass with nothing due touches
// no session. Every write that can make a session's upkeep due notes it here: a new session (its
// handshake), a pending consumable use, a kept consumable effect, a queued position command, a
// kept interaction. The client time-out needs no note: a session's last packet time only moves
// forward, so the earliest silence a scan found stays a safe bound.
class UpkeepWatch {
public:
    void note_due() { due_ = true; }
    bool may_be_due(std::uint64_t now) const { return due_ || now >= silence_due_ms_; }
    // What a scan of every session found: whether any still holds something, and the earliest
    // time a joined session can have been silent for the client time-out.
    void scanned(bool due, std::uint64_t silence_due_ms) {
        due_ = due;
        silence_due_ms_ = silence_due_ms;
    }

private:
    bool due_ = true;
    std::uint64_t silence_due_ms_ = 0;
};

// Sessions keyed by peer (one hash lookup) and kept in a node list in insertion order, which is
// the order of every walk: lookups by player id, broadcasts and per-session passes. Session
// references stay valid until their own node is erased.
class PlayerSessionMap {
public:
    using Nodes = std::list<PlayerSession>;
    using iterator = Nodes::iterator;
    using const_iterator = Nodes::const_iterator;

    // The peer's session, or a default one inserted at the end of the node list.
    PlayerSession& find_or_create(ENetPeer* peer);
    PlayerSession* find(const ENetPeer* peer);
    const PlayerSession* find(const ENetPeer* peer) const;
    // The first session in node order with this player id; pending sessions are found too.
    PlayerSession* find_by_player_id(std::uint32_t player_id);
    // Destroys the peer's session; false when it had none.
    bool erase(const ENetPeer* peer);

    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    std::size_t count_joined() const;
    std::size_t count_pending() const;

    UpkeepWatch& upkeep_watch() { return upkeep_watch_; }
    // The sessions whose pose refreshes may be due (PoseMarks.h).
    PoseMarks& pose_marks() { return *pose_marks_; }
    // Whether some session may have paced bootstrap entries to send: noted where the queues are
    // filled, kept by the bootstrap pass while any session still holds entries.
    bool bootstraps_may_run() const { return bootstraps_may_run_; }
    void note_bootstrap() { bootstraps_may_run_ = true; }
    void bootstraps_checked(bool any_left) { bootstraps_may_run_ = any_left; }

    iterator begin() { return nodes_.begin(); }
    iterator end() { return nodes_.end(); }
    const_iterator begin() const { return nodes_.begin(); }
    const_iterator end() const { return nodes_.end(); }

private:
    // A filed peer and its session, kept by the peer's index in its host (ENet's incomingPeerID,
    // fixed for the host's life), so a received packet finds its session with one array read.
    // The slot is only trusted when it names the same peer; a peer whose slot is taken (another
    // host's peer of that index, or an index beyond the protocol's) is found through the index.
    struct PeerSlot {
        const ENetPeer* peer = nullptr;
        iterator node;
    };
    void file_slot(const ENetPeer* peer, iterator node);
    void clear_slot(const ENetPeer* peer);

    Nodes nodes_;
    std::unordered_map<const ENetPeer*, iterator> index_;
    std::vector<PeerSlot> slots_;
    // Behind a pointer: sessions point to it, and the map may move.
    std::unique_ptr<PoseMarks> pose_marks_ = std::make_unique<PoseMarks>();
    UpkeepWatch upkeep_watch_;
    bool bootstraps_may_run_ = true;
};

// The player id kept in a peer's user data (0 before admission).
std::uint32_t peer_player_id(const ENetPeer* peer);
void set_peer_player_id(ENetPeer* peer, std::uint32_t player_id);

// A peer takes broadcasts while its ENet state is connected and its user data is non-zero.
bool is_broadcast_eligible(const ENetPeer* peer);
// The same for a session, which must also be joined.
bool is_broadcast_eligible(const PlayerSession& session);

// Dotted IPv4 text of the peer's address; "unknown" without a peer or when it cannot be formatted.
std::string peer_address_text(const ENetPeer* peer);

// Ends the record of a peer: the session (if any) is destroyed and the peer's user data cleared.
// Returns the player id when the session was joined, else 0. The player quit ends with this.
std::uint32_t erase_session_of_peer(PlayerSessionMap& sessions, ENetPeer* peer);

}  // namespace QELMP::Server
