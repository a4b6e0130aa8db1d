/*
 * Takes players' reports of swings, blocks and timed actions, keeps those that fit what the
 * session already holds, and passes them to viewers and script events. handle_interaction_state is
 * the path: it completes and judges the packet, drops it silently on refusal, otherwise writes
 * server values into it, stores it, sends it and raises events. The session keeps its latest
 * interaction and its latest swing apart, so late packets of a swing still find their match after
 * something newer began. Sequence numbers tie the steps together: judging compares with
 * last_sequence, so it must run before set_start_time raises it.
 */
#include "protocol/players/InteractionState.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "protocol/data/ConsumableTable.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/ViewerSend.h"
#include "world/melee/MeleeAttackAnimations.h"

namespace QELMP::Server {

namespace {

using Packet = Net::InteractionStatePacket;

constexpr std::uint8_t kInteractionKindSwing = 3;
constexpr std::uint8_t kInteractionKindBlock = 4;
constexpr std::uint8_t kInteractionKindAction = 9;
constexpr std::uint8_t kInteractionStart = 20;
constexpr std::uint8_t kInteractionStop = 21;
constexpr std::uint8_t kInteractionCancel = 22;

// The count is kept per session and covers starts and stops alike: the thirteenth consumable
// packet counted before the window restarts is refused.
constexpr std::uint64_t kConsumableWindowMs = 1000;
constexpr std::uint32_t kConsumablePacketsPerWindow = 12;

constexpr std::uint32_t kMaxDurationMs = 10000;
// One bit for each state that begins an interaction: 1, 2, 3, 7, 8, 10, 12, 16, 18 and 20. State 3
// is a begin state because bit 3 is set; state 4 is not, since bit 4 is clear.
constexpr std::uint32_t kBeginStates = 0x15158Eu;
constexpr std::uint16_t kConsumableFlags = 18;
constexpr std::uint64_t kRepeatWindowMs = 2200;
// After a stop, the player stays busy for at most this long before another consumable may start.
constexpr std::uint64_t kStopSlackMs = 250;
constexpr std::uint64_t kMaxHalfRoundTripMs = 150;
constexpr std::uint8_t kKindRevivable = 8;  // the one kind a downed or dead player may report
constexpr std::uint8_t kKindStunned = 7;    // passes during hit-stun with kind 8

constexpr std::uint8_t kActionGeneric = 1;
constexpr std::uint8_t kActionMining = 2;
constexpr std::uint8_t kActionSitting = 3;
constexpr std::uint8_t kActionEating = 4;
constexpr std::uint8_t kActionDrinking = 5;
constexpr std::uint8_t kActionSmoking = 6;

std::uint32_t sequence_of(const Packet& p) { return p.get(Net::InteractionStatePacket::sequence); }
std::uint8_t kind_of(const Packet& p) { return p.get(Net::InteractionStatePacket::kind); }
std::uint8_t state_of(const Packet& p) { return p.get(Net::InteractionStatePacket::state); }
// Code 0 reads as the generic action, so comparisons through this helper treat 0 and 1 as equal.
// The packet itself keeps its 0.
std::uint8_t action_of(const Packet& p) {
    const std::uint8_t action = p.get(Net::InteractionStatePacket::action_code);
    return action == 0 ? kActionGeneric : action;
}
bool is_consumable_code(std::uint8_t action) { return action >= kActionEating && action <= kActionSmoking; }
bool is_consumable_action(const Packet& p) {
    return kind_of(p) == kInteractionKindAction && is_consumable_code(action_of(p));
}
// The range test comes first because state is a client byte: shifting a 32-bit value by 32 or more
// is undefined.
bool is_begin_state(std::uint8_t state) { return state <= 20 && ((kBeginStates >> state) & 1u) != 0; }

std::uint8_t default_category(std::uint8_t action) {
    switch (action) {
        case kActionEating: return Consumables::kCategoryFood;
        case kActionDrinking: return Consumables::kCategoryPotion;
        default: return Consumables::kCategorySmoke;
    }
}

// Eating and drinking each accept two categories, smoking one. Category 0 fits none of them, so
// callers must replace it with a default or let it through before asking.
bool category_fits(std::uint8_t action, std::uint32_t category) {
    switch (action) {
        case kActionEating: return category == 1 || category == 2;
        case kActionDrinking: return category == 3 || category == 4;
        case kActionSmoking: return category == 5;
        default: return false;
    }
}

// Milliseconds, all below kMaxDurationMs. The value becomes both the duration sent to viewers and
// the busy time that holds back the next consumable.
std::uint32_t default_duration_ms(std::uint8_t action) {
    switch (action) {
        case kActionEating: return 3033;
        case kActionDrinking: return 2167;
        default: return 4333;
    }
}

template <class Field>
bool finite_float(const Packet& p, Field field) {
    return std::isfinite(p.get(field));
}

// Null when no interaction is stored. The result points into the session, so storing a new
// interaction changes what an earlier result shows.
const Packet* current_interaction(const PlayerSession& session) {
    return session.state_images.has_interaction ? &session.state_images.interaction : nullptr;
}

// True when the packet belongs to the stored swing, by sequence. Once the packet has been stored
// as the swing it matches itself, so the handler asks before storing.
bool swing_match(const PlayerSession& session, const Packet& packet) {
    const StateImages& images = session.state_images;
    return kind_of(packet) == kInteractionKindSwing && images.has_attack_interaction &&
           sequence_of(images.attack_interaction) == sequence_of(packet);
}

// Steps of the consumable bookkeeping; non-consumable packets pass with all flags clear.
struct ConsumableVerdict {
    // False when the packet reuses the sequence of the current consumable but changes its action,
    // category or item in a way that is not allowed.
    bool ok = true;
    bool stop_of_current = false;
    // A second start of the same sequence that was let through to complete the first; it uses up
    // the one such start allowed.
    bool repeat = false;
    bool new_start = false;
    // False when the packet came too soon or too often, or is a new start from a frozen player.
    bool gate = true;
};

// Judges a consumable packet against the session without storing it; the only thing changed is the
// window count. The caller must have restarted a due window and checked the item id, and must act
// on ok and gate itself.
ConsumableVerdict judge_consumable(PlayerSession& session, const Packet& packet, std::uint64_t now) {
    ConsumableVerdict verdict;
    if (!is_consumable_action(packet)) return verdict;
    InteractionIntake& intake = session.interaction_state;
    // Counted before any check, so refused and malformed consumable packets use up the allowance
    // too.
    ++intake.consumable_window.count;
    const Packet* current = current_interaction(session);
    const std::uint8_t state = state_of(packet);
    const std::uint32_t sequence = sequence_of(packet);
    const bool same = current != nullptr && is_consumable_action(*current) && sequence_of(*current) == sequence;
    if (same) {
        const bool equal_action = action_of(*current) == action_of(packet);
        const std::uint32_t current_item = current->get(Net::InteractionStatePacket::item_id);
        const std::uint32_t item = packet.get(Net::InteractionStatePacket::item_id);
        verdict.stop_of_current = state != kInteractionStart;
        // An exact repeat passes and is not counted as a repeat. Stops land here as well, because
        // the handler has already copied action, item and category from the stored start.
        if (equal_action &&
            current->get(Net::InteractionStatePacket::category) == packet.get(Net::InteractionStatePacket::category) &&
            current_item == item) {
            verdict.ok = true;
        } else {
            const std::uint64_t started = current->get(Net::InteractionStatePacket::start_time_ms);
            // A start that differs from the stored one passes once per sequence, and only to name
            // an item where none was stored or to repeat the same one. A start sent with category
            // 0 also comes here, since the stored copy has its default filled in. Time runs from
            // the first start, which a repeat does not move: after a start at 10000, a repeat is
            // taken up to and including 12200.
            verdict.ok = equal_action && state == kInteractionStart && (current_item == 0 || current_item == item) &&
                         sequence == intake.consumable_sequence && intake.consumable_repeats == 0 && started != 0 &&
                         now <= started + kRepeatWindowMs;
            verdict.repeat = verdict.ok;
        }
    }
    // Only a sequence above the last accepted one is a new start; repeats of the current sequence
    // skip the busy and frozen tests below.
    verdict.new_start = state == kInteractionStart && sequence > intake.last_sequence;
    verdict.gate = intake.consumable_window.count <= kConsumablePacketsPerWindow;
    if (verdict.new_start) {
        // A current consumable whose sequence is marked as settled no longer holds back the next
        // one, even if its busy time has not run out. Zero means that none is marked.
        const bool settled = current != nullptr && intake.settled_consumable_sequence != 0 &&
                             intake.settled_consumable_sequence == sequence_of(*current);
        verdict.gate = verdict.gate && (now >= intake.consumable_busy_until_ms || settled) && !session.frozen;
    }
    return verdict;
}

// Range checks on the client's values, independent of the session. They run before anything is
// stored, so later steps can rely on a nonzero sequence, a state that belongs to its kind and
// finite vector values. The montage floats are not covered here; timing_acceptable tests those.
bool fields_valid(const Packet& packet) {
    const std::uint8_t kind = kind_of(packet);
    const std::uint8_t state = state_of(packet);
    if (sequence_of(packet) == 0 || kind < 1 || kind > 9 || state < 1 || state > 22) return false;
    if (!interaction_state_allowed(kind, state)) return false;
    if (kind == kInteractionKindAction && packet.get(Net::InteractionStatePacket::action_code) >= 10) return false;
    if (is_consumable_action(packet)) {
        const std::uint32_t category = packet.get(Net::InteractionStatePacket::category);
        // Category 0 is allowed and means the action's default, which apply_interaction_defaults
        // fills in later.
        if (category >= 6 || (category != 0 && !category_fits(action_of(packet), category))) return false;
    }
    if (packet.get(Net::InteractionStatePacket::sub_kind) >= 10 ||
        packet.get(Net::InteractionStatePacket::sub_mode) >= 4)
        return false;
    if (packet.get(Net::InteractionStatePacket::duration_ms) > kMaxDurationMs ||
        packet.get(Net::InteractionStatePacket::flags) >= 64) {
        return false;
    }
    return finite_float(packet, Net::InteractionStatePacket::factor) &&
           finite_float(packet, Net::InteractionStatePacket::vector_x) &&
           finite_float(packet, Net::InteractionStatePacket::vector_y) &&
           finite_float(packet, Net::InteractionStatePacket::vector_z);
}

// A nonzero life state or a running revive lock leaves only kind 8, and this is tested before
// hit-stun, so kind 7 is refused then even while the stun runs.
bool condition_allows(const PlayerSession& session, std::uint8_t kind, std::uint64_t now) {
    const InteractionIntake& intake = session.interaction_state;
    if (session.life_state() != 0 || now < intake.revive_lock_until_ms) return kind == kKindRevivable;
    if (intake.hit_stun_until_ms != 0 && now < intake.hit_stun_until_ms) {
        return kind == kKindStunned || kind == kKindRevivable;
    }
    return true;
}

// Must run after apply_interaction_defaults, which puts the server's duration in the packet;
// otherwise the client's own duration would set the busy time.
void update_consumable_timers(InteractionIntake& intake, const Packet& packet, const ConsumableVerdict& verdict,
                              std::uint64_t now) {
    const std::uint32_t sequence = sequence_of(packet);
    if (verdict.new_start) {
        // Eating accepted at 10000 keeps the player busy until 13033.
        intake.consumable_busy_until_ms = now + packet.get(Net::InteractionStatePacket::duration_ms);
        intake.consumable_sequence = sequence;
        intake.consumable_repeats = 0;
    } else if (verdict.stop_of_current) {
        // A stop can only shorten the wait. With a busy time of 13033, a stop at 11000 brings it
        // down to 11250, while a stop at 13000 leaves it at 13033.
        intake.consumable_busy_until_ms = std::min(intake.consumable_busy_until_ms, now + kStopSlackMs);
    } else if (is_consumable_action(packet)) {
        if (sequence != intake.consumable_sequence) {
            intake.consumable_sequence = sequence;
            intake.consumable_repeats = 0;
        }
        if (verdict.repeat) ++intake.consumable_repeats;
    }
}

// Gives the packet the server's start time. The first packet of a sequence gets the present time
// and raises last_sequence; later ones inherit the stored time, so every packet of an interaction
// shows viewers and scripts the same start.
void set_start_time(PlayerSession& session, Packet& packet, bool swing, std::uint64_t now) {
    InteractionIntake& intake = session.interaction_state;
    const std::uint32_t sequence = sequence_of(packet);
    if (sequence > intake.last_sequence) {
        intake.last_sequence = sequence;
        packet.set(Net::InteractionStatePacket::start_time_ms, now);
    } else if (swing) {
        // The swing comes before the current interaction because a late swing packet may arrive
        // when something newer is current, whose start time would be wrong for it.
        packet.set(Net::InteractionStatePacket::start_time_ms,
                   session.state_images.attack_interaction.get(Net::InteractionStatePacket::start_time_ms));
    } else if (const Packet* current = current_interaction(session)) {
        packet.set(Net::InteractionStatePacket::start_time_ms,
                   current->get(Net::InteractionStatePacket::start_time_ms));
    }
}

// Row kind 1 serves sub-kinds 1, 3 and 5, and row kind 2 serves 2, 4 and 6. Other row kinds fit
// only the sub-kind of the same number.
bool row_fits(std::uint8_t row_kind, std::uint8_t sub_kind) {
    if (row_kind == sub_kind) return true;
    if (row_kind == 1) return sub_kind == 1 || sub_kind == 3 || sub_kind == 5;
    if (row_kind == 2) return sub_kind == 2 || sub_kind == 4 || sub_kind == 6;
    return false;
}

// The swing's timing is kept only for a known montage at a plausible position and rate.
bool timing_acceptable(const Packet& packet, const MeleeAttackAnimationRow*& row) {
    if (kind_of(packet) != kInteractionKindSwing || packet.get(Net::InteractionStatePacket::animation_id) == 0)
        return false;
    row = find_melee_attack_animation(packet.get(Net::InteractionStatePacket::animation_id));
    if (row == nullptr || !row_fits(row->weapon_kind, packet.get(Net::InteractionStatePacket::sub_kind))) return false;
    if (packet.get(Net::InteractionStatePacket::timing_valid) == 0) return false;
    const float position = packet.get(Net::InteractionStatePacket::montage_position_s);
    const float rate = packet.get(Net::InteractionStatePacket::play_rate);
    if (!std::isfinite(position) || position < 0.0f || !std::isfinite(rate)) return false;
    // The rate's lower bound also keeps the division away from zero. A montage of 3 s at rate 0.25
    // would last 12 s and is refused; at rate 0.5 it lasts 6 s and passes.
    if (rate < 0.25f || rate > 3.0f || row->duration / rate > 10.0f) return false;
    return position <= row->duration + 0.025f;
}

// Runs for packets of every kind. On success the server sets the start and duration, while the
// client's position and rate are passed on as sent.
void apply_swing_timing(const PlayerSession& session, Packet& packet, std::uint64_t now) {
    const MeleeAttackAnimationRow* row = nullptr;
    if (!timing_acceptable(packet, row)) {
        // Resets the timing fields to neutral values, so that viewers never receive the client's
        // unchecked numbers. Packets that are not swings take this branch too.
        packet.set(Net::InteractionStatePacket::montage_start_ms, 0);
        packet.set(Net::InteractionStatePacket::timing_valid, 0);
        packet.set(Net::InteractionStatePacket::montage_position_s, 0.0f);
        packet.set(Net::InteractionStatePacket::play_rate, 1.0f);
        return;
    }
    const std::uint64_t round_trip = session.peer != nullptr ? session.peer->roundTripTime : 0;
    // Half the round trip estimates how long the packet travelled. A round trip of 120 ms moves
    // the start back by 60 ms; one of 400 ms would give 200 and is held to 150.
    const std::uint64_t lag = std::min<std::uint64_t>(round_trip / 2, kMaxHalfRoundTripMs);
    // The comparison keeps the unsigned subtraction from wrapping, and the fallback of 1 keeps an
    // accepted start distinct from the 0 that marks rejected timing.
    const std::uint64_t start = now > lag ? now - lag : 1;
    packet.set(Net::InteractionStatePacket::timing_valid, 1);
    packet.set(Net::InteractionStatePacket::montage_start_ms, start);
    const double rate = packet.get(Net::InteractionStatePacket::play_rate);
    // Length at the played rate: 1.2 s at rate 0.5 gives 2400 ms. timing_acceptable has already
    // limited this to 10 s.
    packet.set(Net::InteractionStatePacket::duration_ms,
               static_cast<std::uint32_t>(std::lround(row->duration / rate * 1000.0)));
}

// Follows whether the player is blocking. Any packet that is not a block in state 8 with sub-kind
// 1 to 6 ends the stance, whatever its kind, unless its sequence is older.
void track_block_stance(BlockState& block, const Packet& packet, std::uint64_t now) {
    const std::uint32_t sequence = sequence_of(packet);
    // A late packet of an earlier swing must not end a newer block: with a block at sequence 11, a
    // swing packet of sequence 10 changes nothing.
    if (sequence < block.sequence) return;
    const std::uint8_t sub_kind = packet.get(Net::InteractionStatePacket::sub_kind);
    if (kind_of(packet) == kInteractionKindBlock && state_of(packet) == 8 && sub_kind >= 1 && sub_kind <= 6) {
        // Repeats of a running block keep the original time, so since_ms measures the whole stance
        // and not the time since the last packet.
        if (sequence != block.sequence || !block.blocking) block.since_ms = now;
        block.sequence = sequence;
        block.weapon_kind = sub_kind;
        block.blocking = true;
    } else {
        block.sequence = sequence;
        block.blocking = false;
    }
}

std::string_view action_name(std::uint8_t code) {
    static constexpr std::array<std::string_view, 9> kNames = {"generic",   "mining",     "sitting",
                                                               "eating",    "drinking",   "smoking",
                                                               "door_open", "door_close", "winch"};
    const std::uint8_t action = code == 0 ? kActionGeneric : code;
    // Codes 1 to 9 map to positions 0 to 8. Anything above gives "none".
    return action <= kNames.size() ? kNames[action - 1] : std::string_view("none");
}

std::string_view phase_name(std::uint8_t state) {
    switch (state) {
        case kInteractionStart: return "start";
        case kInteractionStop: return "stop";
        case kInteractionCancel: return "cancel";
        default: return "none";
    }
}

}  // namespace

// The table of states each kind may report. Cancel is handled first because it is valid for all
// nine kinds.
bool interaction_state_allowed(std::uint8_t kind, std::uint8_t state) {
    if (state == kInteractionCancel) return kind >= 1 && kind <= 9;
    switch (kind) {
        case 1: return state == 1 || state == 7;
        case 2: return state == 2;
        case 3: return state >= 3 && state <= 6;
        case 4: return state == 8 || state == 9;
        case 5: return state == 10 || state == 11;
        case 6: return state >= 12 && state <= 15;
        case 7: return state == 16 || state == 17;
        case 8: return state == 18 || state == 19;
        case 9: return state == kInteractionStart || state == kInteractionStop;
        default: return false;
    }
}

// Returns the item id when the item's table row has the category asked for, and 0 otherwise.
// Category 0 stands for the action's default; an unknown item or a category that doesn't suit the
// action also gives 0.
std::uint32_t consumable_item_matches(std::uint8_t action, std::uint8_t category_byte, std::uint32_t item_id) {
    if (item_id == 0 || !is_consumable_code(action)) return 0;
    const Consumables::ConsumableRow* row = Consumables::find_consumable(item_id);
    const std::uint8_t category = category_byte == 0 ? default_category(action) : category_byte;
    if (category > 5 || !category_fits(action, category)) return 0;
    return row != nullptr && row->category == category ? item_id : 0;
}

// Replaces the client's details of a consumable with the server's, leaving sequence, state and
// action as they are. Packets whose action code is not a consumable one are left untouched.
void apply_interaction_defaults(Packet& packet) {
    const std::uint8_t action = packet.get(Net::InteractionStatePacket::action_code);
    if (!is_consumable_code(action)) return;
    packet.set(Net::InteractionStatePacket::sub_kind, 0);
    packet.set(Net::InteractionStatePacket::sub_mode, 0);
    packet.set(Net::InteractionStatePacket::aux, 0);
    packet.set(Net::InteractionStatePacket::flags, kConsumableFlags);
    packet.set(Net::InteractionStatePacket::duration_ms, default_duration_ms(action));
    packet.set(Net::InteractionStatePacket::animation_id, 0);
    // Only the low byte counts, so a field of 0x100 reads as 0 and takes the default.
    const std::uint8_t low = static_cast<std::uint8_t>(packet.get(Net::InteractionStatePacket::category) & 0xFFu);
    const std::uint8_t category = low != 0 ? low : default_category(action);
    packet.set(Net::InteractionStatePacket::category, category);
    packet.set(Net::InteractionStatePacket::item_id,
               consumable_item_matches(action, category, packet.get(Net::InteractionStatePacket::item_id)));
    packet.set(Net::InteractionStatePacket::reference, 0);
    packet.set(Net::InteractionStatePacket::vector_x, 0.0f);
    packet.set(Net::InteractionStatePacket::vector_y, 0.0f);
    packet.set(Net::InteractionStatePacket::vector_z, 0.0f);
}

// Decides by sequence and state whether the packet continues or begins something. It reads the
// stored images and last_sequence, so it must run before the packet changes either.
bool classify_interaction_update(const PlayerSession& session, const Packet& packet) {
    const std::uint32_t last = session.interaction_state.last_sequence;
    const std::uint32_t sequence = sequence_of(packet);
    const std::uint8_t state = state_of(packet);
    const bool swing = swing_match(session, packet);
    const std::uint8_t swing_state = swing ? state_of(session.state_images.attack_interaction) : 0;
    const Packet* current = current_interaction(session);
    if (is_begin_state(state)) {
        if (sequence > last) return true;
        if (sequence == last && current != nullptr && kind_of(*current) == kind_of(packet)) {
            // A repeated begin is accepted while the interaction is still in that state, but
            // cannot take it back: once a swing has been stored in state 4, state 3 of the same
            // sequence is refused.
            if (state == state_of(*current)) return true;
            if (swing) return state == swing_state;
        }
        return swing && state == swing_state;
    }
    // Other states need something to follow: the current interaction with the latest sequence and
    // the same kind, or the stored swing. A stop whose start was never accepted fails here.
    if (current != nullptr && sequence == last && kind_of(packet) == kind_of(*current)) return true;
    return swing;
}

void send_interaction_state(PlayerSessionMap& sessions, const PlayerSession& sender, const Packet& packet) {
    send_to_viewers(sessions, sender, packet);
}

// The handler calls this for action packets only. Each raises the general pair of events first,
// then sitting and mining raise their own pair with the same arguments.
void raise_interaction_events(const InteractionServices& services, const Packet& packet) {
    if (!services.trigger_server_event) return;
    const std::uint8_t state = state_of(packet);
    const std::uint8_t action = action_of(packet);
    const std::string name(action_name(packet.get(Net::InteractionStatePacket::action_code)));
    const ScriptValue player = ScriptValue::from_integer(packet.get(Net::InteractionStatePacket::player_id));
    const ScriptValue sequence = ScriptValue::from_integer(sequence_of(packet));
    const ScriptValue started =
        ScriptValue::from_integer(static_cast<std::int64_t>(packet.get(Net::InteractionStatePacket::start_time_ms)));
    const ScriptValueList six{player,
                              ScriptValue::from_string(name),
                              ScriptValue::from_bool(state == kInteractionStart),
                              ScriptValue::from_string(std::string(phase_name(state))),
                              sequence,
                              started};
    const ScriptValueList four{player, ScriptValue::from_string(name), sequence, started};
    // Stop and cancel both raise the Stop events. Scripts can tell them apart only by the phase
    // name in the six-argument events.
    const bool start = state == kInteractionStart;
    services.trigger_server_event("onPlayerInteractionState", six);
    services.trigger_server_event(start ? "onPlayerInteractionStart" : "onPlayerInteractionStop", four);
    if (action == kActionSitting) {
        services.trigger_server_event("onPlayerSittingState", six);
        services.trigger_server_event(start ? "onPlayerSittingStart" : "onPlayerSittingStop", four);
    } else if (action == kActionMining) {
        services.trigger_server_event("onPlayerMiningState", six);
        services.trigger_server_event(start ? "onPlayerMiningStart" : "onPlayerMiningStop", four);
    }
}

// Takes the packet by value, because its fields are rewritten before it is stored and sent.
void handle_interaction_state(const InteractionServices& services, PlayerSession& session, Packet packet,
                              std::uint64_t now) {
    StateImages& images = session.state_images;
    InteractionIntake& intake = session.interaction_state;
    const Packet* current = current_interaction(session);
    const std::uint32_t sequence = sequence_of(packet);

    // A consumable's later packets name what its start named.
    if (current != nullptr && is_consumable_action(*current) && kind_of(packet) == kInteractionKindAction &&
        sequence_of(*current) == sequence && state_of(packet) != kInteractionStart) {
        // A stop may leave these fields empty or different; with the stored values in place it
        // passes the comparison in judge_consumable.
        packet.set(Net::InteractionStatePacket::action_code, current->get(Net::InteractionStatePacket::action_code));
        packet.set(Net::InteractionStatePacket::item_id, current->get(Net::InteractionStatePacket::item_id));
        packet.set(Net::InteractionStatePacket::category, current->get(Net::InteractionStatePacket::category));
    }
    // An item that does not match becomes 0 and the packet goes on without it. This comes before
    // judging because the stored item, with which it is compared, went through the same check.
    if (is_consumable_action(packet)) {
        packet.set(Net::InteractionStatePacket::item_id,
                   consumable_item_matches(action_of(packet),
                                           static_cast<std::uint8_t>(packet.get(Net::InteractionStatePacket::category) &
                                                                     0xFFu),
                                           packet.get(Net::InteractionStatePacket::item_id)));
    }
    intake.consumable_window.restart_if_due(now, kConsumableWindowMs);
    const ConsumableVerdict verdict = judge_consumable(session, packet, now);
    // A refusal sends no reply and leaves images, timers and last_sequence as they were, so the
    // same sequence can still be accepted later.
    if (!fields_valid(packet) || !classify_interaction_update(session, packet) || !verdict.gate || !verdict.ok) return;
    if (!condition_allows(session, kind_of(packet), now)) return;

    // Viewers and scripts get the session's own id, whatever the client wrote.
    packet.set(Net::InteractionStatePacket::player_id, session.player_id);
    apply_interaction_defaults(packet);
    update_consumable_timers(intake, packet, verdict, now);
    // Taken before the swing is stored, so it still tells a continued swing from a new one.
    const bool swing = swing_match(session, packet);
    set_start_time(session, packet, swing, now);
    packet.set(Net::InteractionStatePacket::duration_ms,
               std::min(packet.get(Net::InteractionStatePacket::duration_ms), kMaxDurationMs));
    apply_swing_timing(session, packet, now);
    track_block_stance(session.block_state, packet, now);
    if (kind_of(packet) == kInteractionKindSwing) {
        // The target list belongs to one swing, so it is emptied only when a new sequence arrives;
        // later packets of the same swing keep it.
        if (!swing) session.melee_hits.targets.clear();
        images.attack_interaction = packet;
        images.has_attack_interaction = true;
    }
    // A late packet of an older swing updates the swing image above but must not replace a newer
    // interaction here.
    if (!images.has_interaction || sequence >= sequence_of(images.interaction)) {
        images.interaction = packet;
        images.has_interaction = true;
        services.sessions.upkeep_watch().note_due();  // its end, when timed
    }
    send_interaction_state(services.sessions, session, packet);
    if (kind_of(packet) != kInteractionKindAction) return;
    raise_interaction_events(services, packet);
    // Event handlers may have ended the session's interaction meanwhile; only this one is cleared.
    if (state_of(packet) != kInteractionStart && images.has_interaction &&
        sequence_of(images.interaction) == sequence) {
        images.has_interaction = false;
    }
}

// The registered handler owns the services it was given and passes on the context's time, so all
// steps for one packet work with the same now.
void install_interaction_state(PacketHandlerTable& receive_path, InteractionServices services) {
    receive_path.set_handler(Packet::kType,
                             typed_handler<Packet>(
                                 [services = std::move(services)](const PacketContext& context, const Packet& packet) {
                                     handle_interaction_state(services, context.session, packet, context.now_ms);
                                 }));
}

}  // namespace QELMP::Server
