/*
 * Runs the use of a consumable item from the player's request to its settled result. A request is
 * checked, the item is taken and a pending use is kept in the session; an event then asks the
 * scripts, whose answers wait in a queue. settle_consumables works through that queue: an accepted
 * commit applies the effects and raises a finalize event, an accepted finalize settles the use,
 * and a refused commit gives the item back. A session has one pending use at a time, and logged
 * results let a repeated request get its earlier answer.
 */
#include "protocol/items/ConsumableUse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "protocol/data/ConsumableTable.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

using Request = Net::ConsumableRequestPacket;
using Result = Net::ConsumableResultPacket;
using Row = Consumables::ConsumableRow;

constexpr const char* kServerSource = "server";
// check_request counts with these two: the seventeenth checked request within ten seconds is the
// first to exceed the allowance.
constexpr std::uint64_t kRequestWindowMs = 10000;
constexpr std::uint32_t kRequestsPerWindow = 16;
constexpr std::uint64_t kUseTimeoutMs = 10000;
constexpr std::uint64_t kEffectSpacingMs = 250;
constexpr std::uint64_t kRetryStepMs = 250;
constexpr std::uint64_t kRetryCeilingMs = 1000;
constexpr std::uint64_t kEffectEntryMs = 1000;
constexpr std::size_t kRecentRequests = 16;
constexpr float kValueCeiling = 100000.0f;
constexpr float kInPlaceTolerance = 0.0001f;

// Interaction image fields.
constexpr std::uint8_t kKindAction = 9;
constexpr std::uint8_t kStateRunning = 20;
constexpr std::uint8_t kActionEating = 4;
constexpr std::uint8_t kActionSmoking = 6;

// Indexes of ConsumableValues.
enum Value : std::size_t {
    kHealth,
    kMaxHealth,
    kMana,
    kMaxMana,
    kStrength,
    kDexterity,
    kAlcohol,
    kSwampweed,
    kHealthChange,
    kManaChange
};

// consumable_animation_elapsed lets only codes 4 to 6 through, so the default branch serves code
// 6.
std::uint32_t built_in_time_ms(std::uint8_t action) {
    switch (action) {
        case 4: return 3033;
        case 5: return 2167;
        default: return 4333;
    }
}

// The effect over time of a row: the table keeps effect code A as the tick count and amounts A and
// B as the per-tick health and mana. Codes A2 and B are not known for any row.
struct EffectOfRow {
    std::uint16_t code = 0;
    float amount_a = 0.0f;
    float amount_b = 0.0f;
};
EffectOfRow effect_of(const Row& row) {
    EffectOfRow e{row.tick_count, row.periodic_health, row.periodic_mana};
    if (e.amount_a == 0.0f) e.code = 0;
    return e;
}

// Reads the snapshot itself, so it gives the player's own value without the equipment bonus that
// session.stat_value includes. A missing snapshot, an absent stat or a non-finite value gives the
// fallback, so callers get a finite number as long as their fallback is finite.
float stored_or(const PlayerSession& session, std::size_t stat, float fallback) {
    const auto& snapshot = session.state_images.progression;
    if (!session.state_images.has_progression || !stat_present(snapshot, stat)) return fallback;
    const float value = stat_at(snapshot, stat);
    return std::isfinite(value) ? value : fallback;
}

// The eight current values in the order of ConsumableValues.
std::array<float, 8> current_values(const PlayerSession& session) {
    const auto [health, max_health] = player_health_pair(session);
    return {health,
            stored_or(session, kStatMaxHealth, max_health),
            stored_or(session, kStatMana, 0.0f),
            stored_or(session, kStatMaxMana, 100.0f),
            stored_or(session, kStatStrength, 10.0f),
            stored_or(session, kStatDexterity, 10.0f),
            stored_or(session, 0, 0.0f),
            stored_or(session, 56, 0.0f)};
}

// Health, maximum health, mana and maximum mana as the player sees them.
std::array<float, 4> health_figures(const PlayerSession& session) {
    const auto [health, max_health] = player_health_pair(session);
    return {health, max_health, session.stat_value(kStatMana, 0.0f), session.stat_value(kStatMaxMana, 100.0f)};
}

std::uint32_t snapshot_revision(const PlayerSession& session) {
    return session.state_images.progression.get(Net::ProgressionSnapshotPacket::revision);
}

bool alive(const PlayerSession& session) { return session.life_state() == 0; }

bool finite_floats(const Request& r) {
    return std::isfinite(r.get(Net::ConsumableRequestPacket::value_a)) &&
           std::isfinite(r.get(Net::ConsumableRequestPacket::value_b)) &&
           std::isfinite(r.get(Net::ConsumableRequestPacket::value_c));
}

// Compares field by field, floats included, to tell a repeated request from a different one under
// the same sequence. A NaN equals nothing, itself included, so a repeat of a request that carries
// one counts as different.
bool equal_requests(const Request& a, const Request& b) {
    return a.get(Net::ConsumableRequestPacket::player_id) == b.get(Net::ConsumableRequestPacket::player_id) &&
           a.get(Net::ConsumableRequestPacket::sequence) == b.get(Net::ConsumableRequestPacket::sequence) &&
           a.get(Net::ConsumableRequestPacket::client_value) == b.get(Net::ConsumableRequestPacket::client_value) &&
           a.get(Net::ConsumableRequestPacket::item_id) == b.get(Net::ConsumableRequestPacket::item_id) &&
           a.get(Net::ConsumableRequestPacket::category) == b.get(Net::ConsumableRequestPacket::category) &&
           a.get(Net::ConsumableRequestPacket::value_a) == b.get(Net::ConsumableRequestPacket::value_a) &&
           a.get(Net::ConsumableRequestPacket::value_b) == b.get(Net::ConsumableRequestPacket::value_b) &&
           a.get(Net::ConsumableRequestPacket::value_c) == b.get(Net::ConsumableRequestPacket::value_c);
}

const Row* definition_of(const Request& r) {
    return Consumables::find_consumable(r.get(Net::ConsumableRequestPacket::item_id));
}

// An unknown item id gives an empty code, which count_of, take_item, give_item_back and tell_count
// treat as no item.
std::string item_code_of(const Request& r) {
    const Row* row = definition_of(r);
    return row != nullptr ? std::string(row->item_code) : std::string();
}

std::int32_t count_of(const PlayerSession& session, const std::string& code) {
    if (code.empty()) return 0;
    const auto it = session.inventory.find(code);
    return it == session.inventory.end() ? 0 : it->second;
}

// Erases the entry at zero, so an item the player has just run out of leaves no key in the
// inventory. Returns false and changes nothing when the code is empty or the count is not
// positive; the caller must then not go on to the effects.
bool take_item(PlayerSession& session, const std::string& code) {
    const auto it = session.inventory.find(code);
    if (code.empty() || it == session.inventory.end() || it->second <= 0) return false;
    if (--it->second == 0) session.inventory.erase(it);
    session.mark_pose();
    return true;
}

bool give_item_back(PlayerSession& session, const std::string& code) {
    if (code.empty()) return false;
    std::int32_t& count = session.inventory[code];
    if (count >= static_cast<std::int32_t>(kValueCeiling)) return false;
    ++count;
    session.mark_pose();
    return true;
}

bool connected(const PlayerSession& session) {
    return session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED;
}

ScriptValue number(double v) { return ScriptValue::from_double(v); }
ScriptValue integer(std::int64_t v) { return ScriptValue::from_integer(v); }
ScriptValue text(const std::string& v) { return ScriptValue::from_string(v); }

}  // namespace

// Works out the values the player would have after the item, without changing the session. Each
// new value is the stored one plus the row's amount, held to its range. The maxima come first
// because health and mana are limited by the new maximum, not the old one. With health 80, a
// stored maximum of 100, 20 more from equipment and a row of +50 health, the sum 130 is cut to 120
// and kHealthChange is 40.
ConsumableValues compute_consumable_limits(const PlayerSession& session, const Row& definition) {
    const std::array<float, 8> now = current_values(session);
    // std::clamp is undefined when the low limit exceeds the high one, so the high limit is first
    // raised to the low one; this matters when a negative bonus pushes it below zero.
    const auto clamp = [](float v, float lo, float hi) { return std::clamp(v, lo, std::max(lo, hi)); };
    ConsumableValues out{};
    out[kMaxHealth] = clamp(now[kMaxHealth] + definition.max_health, 1.0f, kValueCeiling);
    // What equipment adds: the effective maximum less the stored one. The stored maximum is also
    // the fallback, so a stat that cannot be read makes the bonus 0.
    const float health_bonus = session.stat_value(kStatMaxHealth, now[kMaxHealth]) - now[kMaxHealth];
    out[kHealth] =
        clamp(now[kHealth] + definition.health, 0.0f, std::min(out[kMaxHealth] + health_bonus, kValueCeiling));
    out[kMaxMana] = clamp(now[kMaxMana] + definition.max_mana, 1.0f, kValueCeiling);
    const float mana_bonus = session.stat_value(kStatMaxMana, now[kMaxMana]) - now[kMaxMana];
    out[kMana] = clamp(now[kMana] + definition.mana, 0.0f, std::min(out[kMaxMana] + mana_bonus, kValueCeiling));
    out[kStrength] = clamp(now[kStrength] + definition.strength, 0.0f, kValueCeiling);
    out[kDexterity] = clamp(now[kDexterity] + definition.dexterity, 0.0f, kValueCeiling);
    out[kAlcohol] = clamp(now[kAlcohol] + definition.alcohol, 0.0f, kValueCeiling);
    out[kSwampweed] = clamp(now[kSwampweed] + definition.swampweed, 0.0f, kValueCeiling);
    out[kHealthChange] = out[kHealth] - now[kHealth];
    out[kManaChange] = out[kMana] - now[kMana];
    return out;
}

// True once the kept animation has run its full length plus 250 ms. An action of code 4 started at
// 10000 counts as elapsed from 13283 on, since 3033 and 250 are added. It stays true for as long
// as the image is unchanged.
bool consumable_animation_elapsed(const PlayerSession& session, std::uint64_t now) {
    // The kept image decides: the per-session pass that ends the animation only drops its active flag.
    const Net::InteractionStatePacket& image = session.state_images.interaction;
    const std::uint8_t action = image.get(Net::InteractionStatePacket::action_code);
    if (image.get(Net::InteractionStatePacket::kind) != kKindAction ||
        image.get(Net::InteractionStatePacket::state) != kStateRunning || action < kActionEating ||
        action > kActionSmoking) {
        return false;
    }
    const std::uint64_t start = image.get(Net::InteractionStatePacket::start_time_ms);
    // The test for now >= 1 guards the unsigned now - 1, which would wrap at 0; the start must lie
    // strictly in the past.
    return start != 0 && now >= 1 && start <= now - 1 && now >= start + built_in_time_ms(action) + kEffectSpacingMs;
}

struct ConsumableUses::Impl {
    explicit Impl(ConsumableServices s) : services(std::move(s)) {}

    ConsumableServices services;
    std::vector<ConsumableDecision> queue;
    std::uint64_t token_counter = 0;

    bool raise(const std::string& event, const ScriptValueList& arguments) {
        return services.trigger_server_event && services.trigger_server_event(event, arguments);
    }
    void tell_count(const PlayerSession& session, const std::string& code) {
        if (services.send_inventory_set && !code.empty()) {
            services.send_inventory_set(session.player_id, code, count_of(session, code));
        }
    }
    void magic_update(PlayerSession& session) {
        if (services.update_magic_position) services.update_magic_position(session);
    }

    // Echoes the request's identifying fields; settle_consumable fills in time, count and health.
    // Status is 1 for a settled use and 0 for a refusal.
    Result build_result(const Request& request, ConsumableCode code, std::uint8_t status) const {
        Result r;
        r.set(Net::ConsumableResultPacket::player_id, request.get(Net::ConsumableRequestPacket::player_id));
        r.set(Net::ConsumableResultPacket::sequence, request.get(Net::ConsumableRequestPacket::sequence));
        r.set(Net::ConsumableResultPacket::item_id, request.get(Net::ConsumableRequestPacket::item_id));
        r.set(Net::ConsumableResultPacket::category, request.get(Net::ConsumableRequestPacket::category));
        r.set(Net::ConsumableResultPacket::status, status);
        r.set(Net::ConsumableResultPacket::result, static_cast<std::uint8_t>(code));
        return r;
    }

    // Logs the pair as the rules say and sends the result with the current time, count and health.
    void settle_consumable(PlayerSession& session, const Request& request, Result result, bool store,
                           std::uint64_t now) {
        const std::array<float, 4> figures = health_figures(session);
        // Replaces the id echoed from the request, which may be 0 or another player's.
        result.set(Net::ConsumableResultPacket::player_id, session.player_id);
        result.set(Net::ConsumableResultPacket::server_time_ms, now);
        const std::int32_t left = count_of(session, item_code_of(request));
        // The field has 16 bits, so the count is capped before the cast: 70000 is sent as 65535
        // and not as 4464.
        result.set(Net::ConsumableResultPacket::remaining_count,
                   static_cast<std::uint16_t>(std::clamp(left, 0, 65535)));
        result.set(Net::ConsumableResultPacket::health, figures[0]);
        result.set(Net::ConsumableResultPacket::max_health, figures[1]);
        result.set(Net::ConsumableResultPacket::health_extra_a, figures[2]);
        result.set(Net::ConsumableResultPacket::health_extra_b, figures[3]);
        ConsumableIntake& intake = session.consumable_state;
        // A Waiting result is kept among the recent ones even without store, so a repeat of its
        // sequence gets the same answer and the client has to ask again with a new sequence.
        const bool waiting = result.get(Net::ConsumableResultPacket::status) == 0 &&
                             result.get(Net::ConsumableResultPacket::result) ==
                                 static_cast<std::uint8_t>(ConsumableCode::Waiting);
        if (store || waiting) {
            const std::uint32_t sequence = request.get(Net::ConsumableRequestPacket::sequence);
            auto same = std::find_if(intake.recent.begin(), intake.recent.end(), [&](const ConsumableExchange& e) {
                return e.request.get(Net::ConsumableRequestPacket::sequence) == sequence;
            });
            if (same != intake.recent.end()) {
                *same = {request, result};
            } else {
                intake.recent.push_back({request, result});
                if (intake.recent.size() > kRecentRequests) intake.recent.pop_front();
            }
        }
        if (store) {
            intake.last_settled = {request, result};
            intake.has_last_settled = true;
        }
        if (connected(session)) Net::send_reliable(session.peer, result);
    }

    // Answers a request without applying anything. Callers pass store as false for a bad sequence
    // or another player's id, so that such a refusal does not replace a real result in the log.
    // The count goes out after the result, on refusals too.
    void reply(PlayerSession& session, const Request& request, ConsumableCode code, bool store, std::uint64_t now) {
        settle_consumable(session, request, build_result(request, code, 0), store, now);
        tell_count(session, item_code_of(request));
    }

    void resend(PlayerSession& session, const ConsumableExchange& exchange) {
        if (connected(session)) Net::send_reliable(session.peer, exchange.result);
        tell_count(session, item_code_of(exchange.request));
    }

    // Joins process, start time, counter, player and sequence with dashes: process 12, start 5000,
    // first token, player 7 and sequence 3 give 12-5000-1-7-3. The counter tells apart two uses
    // that share player and sequence, and it skips 0 when it wraps.
    std::string make_token(std::uint32_t player, std::uint32_t sequence) {
        if (++token_counter == 0) token_counter = 1;
        return std::to_string(services.process_id) + "-" + std::to_string(services.server_start_ms) + "-" +
               std::to_string(token_counter) + "-" + std::to_string(player) + "-" + std::to_string(sequence);
    }

    // Steps 1 to 3: true when the request was answered (or ignored) by them.
    bool answer_known_sequence(PlayerSession& session, const Request& request, std::uint64_t now) {
        ConsumableIntake& intake = session.consumable_state;
        const std::uint32_t player = request.get(Net::ConsumableRequestPacket::player_id);
        const std::uint32_t sequence = request.get(Net::ConsumableRequestPacket::sequence);
        // Id 0 is accepted as the sender's own.
        if (player != 0 && player != session.player_id)
            return reply(session, request, ConsumableCode::OtherPlayer, false, now), true;
        if (sequence == 0) return reply(session, request, ConsumableCode::BadSequence, false, now), true;
        for (const ConsumableExchange& e : intake.recent) {
            if (e.request.get(Net::ConsumableRequestPacket::sequence) != sequence) continue;
            if (equal_requests(e.request, request)) {
                resend(session, e);
            } else {
                reply(session, request, ConsumableCode::BadSequence, false, now);
            }
            return true;
        }
        // Sequences must rise, though gaps are allowed: after 7, a request numbered 9 goes on to
        // the checks, and 8 is then out of order unless the recent list holds it.
        if (sequence > intake.last_request_sequence) return false;
        const bool equal = sequence == intake.last_request_sequence && intake.has_last_settled &&
                           equal_requests(intake.last_settled.request, request);
        // The use with this sequence is still open, so a repeat gets no answer now. After a
        // time-out the stored result answers an equal repeat, even when later Waiting entries have
        // pushed it out of the recent list.
        if (sequence == intake.last_request_sequence && intake.pending.active) {
            if (intake.pending.timed_out && equal) resend(session, intake.last_settled);
            return true;
        }
        if (equal) {
            resend(session, intake.last_settled);
        } else {
            reply(session, request, ConsumableCode::BadSequence, false, now);
        }
        return true;
    }

    // Step 4's checks in their order; Ok when all pass.
    ConsumableCode check_request(PlayerSession& session, const Request& request, const Row* row, std::uint64_t now) {
        ConsumableIntake& intake = session.consumable_state;
        RateWindow& window = intake.window;
        // A fixed window, not a sliding one: it opens with the first checked request and is
        // replaced by the first one ten seconds or more later. The count goes up before the other
        // checks, so refused requests use up the allowance too, while repeats answered by their
        // sequence do not.
        if (window.count == 0 || now - window.start_ms >= kRequestWindowMs) window = RateWindow{now, 0};
        ++window.count;
        if (!finite_floats(request)) return ConsumableCode::NotFinite;
        if (row == nullptr) return ConsumableCode::NoDefinition;
        if (row->grantable != 1) return ConsumableCode::NotUsable;
        if (row->category != request.get(Net::ConsumableRequestPacket::category)) return ConsumableCode::WrongCategory;
        if (!alive(session)) return ConsumableCode::NotAlive;
        if (session.frozen) return ConsumableCode::Frozen;
        if (window.count > kRequestsPerWindow) return ConsumableCode::TooMany;
        // 0 means that no use has settled yet. After a settle at 20000, requests are refused until
        // 20250.
        if (intake.last_settled_ms != 0 && now < intake.last_settled_ms + kEffectSpacingMs)
            return ConsumableCode::TooMany;
        if (!consumable_animation_elapsed(session, now)) return ConsumableCode::Waiting;
        return ConsumableCode::Ok;
    }

    // Takes a request from its sequence check to the commit event. The item leaves the inventory
    // here, before the scripts answer, so it cannot be spent elsewhere in the meantime; cancel and
    // expire_consumable_use are the ways it comes back. The effects wait until commit runs.
    void handle_request(PlayerSession& session, const Request& request, std::uint64_t now) {
        if (answer_known_sequence(session, request, now)) return;
        ConsumableIntake& intake = session.consumable_state;
        // One use at a time. This sequence does not become the last one, but its Waiting result
        // enters the recent list.
        if (intake.pending.active) return reply(session, request, ConsumableCode::Waiting, false, now);
        // Raised before the checks, so a refused request uses up its sequence as well.
        intake.last_request_sequence = request.get(Net::ConsumableRequestPacket::sequence);
        const Row* row = definition_of(request);
        if (const ConsumableCode code = check_request(session, request, row, now); code != ConsumableCode::Ok) {
            return reply(session, request, code, true, now);
        }
        const std::string code(row->item_code);
        const std::uint32_t interaction_sequence =
            session.state_images.interaction.get(Net::InteractionStatePacket::sequence);
        if (session.interaction_state.settled_consumable_sequence != interaction_sequence &&
            count_of(session, code) <= 0) {
            return reply(session, request, ConsumableCode::NoItem, true, now);
        }
        PendingConsumableUse& pending = intake.pending;
        pending = PendingConsumableUse{};
        pending.active = true;
        services.sessions.upkeep_watch().note_due();
        pending.request = request;
        pending.token = make_token(session.player_id, intake.last_request_sequence);
        pending.item_code = code;
        pending.interaction_sequence = interaction_sequence;
        pending.created_ms = now;
        pending.projected = compute_consumable_limits(session, *row);
        if (!take_item(session, code)) {
            // Nothing was taken, so the pending use is dropped; left active it would block later
            // requests with Waiting.
            pending = PendingConsumableUse{};
            return reply(session, request, ConsumableCode::NoItem, true, now);
        }
        pending.item_taken = true;
        // The stored pair belongs to an earlier request and must not answer for this one, which
        // has no result yet.
        intake.has_last_settled = false;
        mark_interaction(session, request, now);
        tell_count(session, code);
        // What an answer is checked against is in place before the event, so a handler may call
        // complete_use from inside it. If no handler ran, an entry that is not accepted is queued,
        // and settle_consumables then cancels the use and returns the item.
        if (!raise("onPlayerConsumableCommitRequested", commit_arguments(session, *row))) {
            queue.push_back(
                {kServerSource, code, session.player_id, intake.last_request_sequence, 0, false, false, now, 0});
        }
    }

    // Step 7: an elapsed consumable animation that names no item takes the request's.
    void mark_interaction(PlayerSession& session, const Request& request, std::uint64_t now) {
        Net::InteractionStatePacket& image = session.state_images.interaction;
        if (!session.state_images.has_interaction || image.get(Net::InteractionStatePacket::item_id) != 0 ||
            !consumable_animation_elapsed(session, now)) {
            return;
        }
        image.set(Net::InteractionStatePacket::item_id, request.get(Net::ConsumableRequestPacket::item_id));
        image.set(Net::InteractionStatePacket::category, request.get(Net::ConsumableRequestPacket::category));
        session.interaction_state.consumable_sequence = image.get(Net::InteractionStatePacket::sequence);
        session.interaction_state.consumable_repeats = 1;
        if (services.send_interaction_state) services.send_interaction_state(session, image);
    }

    ScriptValueList commit_arguments(const PlayerSession& session, const Row& row) const {
        const PendingConsumableUse& p = session.consumable_state.pending;
        const EffectOfRow effect = effect_of(row);
        ScriptValueList args{integer(session.player_id),
                             text(p.item_code),
                             integer(row.id),
                             integer(p.request.get(Net::ConsumableRequestPacket::sequence)),
                             text(p.token),
                             integer(count_of(session, p.item_code))};
        for (float v : p.projected) args.push_back(number(v));
        for (float v : {static_cast<float>(effect.code), effect.amount_a, effect.amount_b, row.health, row.max_health,
                        row.mana, row.max_mana, row.strength, row.dexterity, row.alcohol, row.swampweed}) {
            args.push_back(number(v));
        }
        // Six arguments and ten projected values come first, so 16 is the place of the effect
        // code. The loop pushed it as a floating value; here it becomes an integer, as
        // finalize_consumable also passes it.
        args[16] = integer(effect.code);
        return args;
    }

    // Sets each value the definition changes; health and mana only for a living player.
    bool apply_consumable_effects(PlayerSession& session, const Row& row, const ConsumableValues& values,
                                  std::uint64_t now) {
        struct Change {
            float amount;
            std::size_t stat;
            std::size_t value;
        };
        const bool living = alive(session);
        // The maxima are set before health and mana, so a row that raises both does not write the
        // new health against the old maximum.
        for (const Change c :
             {Change{row.max_health, kStatMaxHealth, kMaxHealth}, Change{row.max_mana, kStatMaxMana, kMaxMana},
              Change{row.strength, kStatStrength, kStrength}, Change{row.dexterity, kStatDexterity, kDexterity},
              Change{row.alcohol, 0, kAlcohol}, Change{row.swampweed, 56, kSwampweed},
              Change{living ? row.health : 0.0f, kStatHealth, kHealth},
              Change{living ? row.mana : 0.0f, kStatMana, kMana}}) {
            // A stat the row does not touch is not written, so its stored value stays as it is.
            if (c.amount == 0.0f) continue;
            if (!std::isfinite(values[c.value]) ||
                !set_progression_value(services.sessions, session.player_id, Net::ProgressionValueKind::stat,
                                       static_cast<std::uint16_t>(c.stat), false, services.progression_counter,
                                       values[c.value], now)) {
                return false;
            }
        }
        return true;
    }

    // Checks that the player's figures have not moved since record_values. The eight values must
    // agree within 0.0001 and the snapshot must still have the revision noted then; otherwise
    // finalize does not settle on this recording.
    bool effects_in_place(const PlayerSession& session) const {
        const PendingConsumableUse& p = session.consumable_state.pending;
        const std::array<float, 8> now = current_values(session);
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (std::fabs(now[i] - p.recorded[i]) > kInPlaceTolerance) return false;
        }
        return snapshot_revision(session) == p.snapshot_revision;
    }

    // Notes the values that finalize_consumable reports and effects_in_place compares. In commit
    // it has to run after the effects, so that the revision noted is the one the snapshot has with
    // them in it. A player who is not alive gets no health or mana, so both changes are recorded
    // as 0.
    void record_values(PlayerSession& session, const ConsumableValues& values) {
        PendingConsumableUse& p = session.consumable_state.pending;
        p.recorded = values;
        if (!alive(session)) p.recorded[kHealthChange] = p.recorded[kManaChange] = 0.0f;
        p.values_recorded = true;
        p.snapshot_revision = snapshot_revision(session);
    }

    // Raises the finalize event of a committed use; false when no handler ran.
    bool finalize_consumable(PlayerSession& session) {
        PendingConsumableUse& p = session.consumable_state.pending;
        const Row* row = definition_of(p.request);
        if (!p.active || !p.committed || p.token.empty() || row == nullptr) return false;
        // Set before the event, so that complete_finalize accepts an answer given from inside the
        // handler. The id is the recording's number, so an answer to an older recording no longer
        // matches.
        p.finalize_ready = true;
        p.finalize_id = p.recording_number;
        const EffectOfRow effect = effect_of(*row);
        ScriptValueList args{integer(session.player_id),
                             text(p.item_code),
                             integer(row->id),
                             integer(p.request.get(Net::ConsumableRequestPacket::sequence)),
                             text(p.token),
                             integer(count_of(session, p.item_code))};
        for (float v : p.recorded) args.push_back(number(v));
        args.push_back(integer(effect.code));
        args.push_back(number(effect.amount_a));
        args.push_back(number(effect.amount_b));
        args.push_back(integer(p.finalize_id));
        return raise("onPlayerConsumableFinalizeRequested", args);
    }

    // Goes to the list of the running pass and not to the queue, so the entry is not looked at
    // again before a later pass.
    void requeue(std::vector<ConsumableDecision>& kept, ConsumableDecision entry, std::uint64_t due) {
        entry.due_ms = due;
        kept.push_back(std::move(entry));
    }

    // Carries out an accepted use. The limits are worked out again rather than taken from the
    // earlier projection, because the player's stats may have changed while the scripts decided.
    // The flags are raised and the finalize event is sent only after the effects are set.
    void commit(PlayerSession& session, ConsumableDecision& entry, std::vector<ConsumableDecision>& kept,
                std::uint64_t now) {
        PendingConsumableUse& p = session.consumable_state.pending;
        const Row* row = definition_of(p.request);
        // An earlier commit has set values_recorded, so a second entry for the same use does not
        // apply the effects again.
        if (p.values_recorded || row == nullptr) return;
        if (!p.item_taken) {
            // A late commit after the time-out gave the item back: no effect without the item.
            if (!take_item(session, p.item_code)) return;
            p.item_taken = true;
        }
        const ConsumableValues values = compute_consumable_limits(session, *row);
        if (!apply_consumable_effects(session, *row, values, now)) {
            entry.attempts = static_cast<std::uint8_t>(std::min(255, entry.attempts + 1));
            return requeue(kept, entry, now + kRetryStepMs);
        }
        p.projected = values;
        p.commit_begun = p.committed = true;
        record_values(session, values);
        p.recording_number = 1;
        magic_update(session);
        tell_count(session, p.item_code);
        // No handler ran, so the server queues a refusal of its own; finalize takes it as a reason
        // to raise the event again.
        if (!finalize_consumable(session)) {
            requeue(kept,
                    {kServerSource, p.item_code, session.player_id, entry.request_id, p.recording_number, true, false,
                     0, 0},
                    now + kRetryStepMs);
        }
    }

    // Works on a copy, because the pending use is cleared first and the reply still needs its
    // request. After a time-out the client already has its result, so no second one is sent.
    void cancel(PlayerSession& session, std::uint64_t now) {
        PendingConsumableUse p = session.consumable_state.pending;
        session.consumable_state.pending = PendingConsumableUse{};
        if (p.item_taken) give_item_back(session, p.item_code);
        if (!p.timed_out) reply(session, p.request, ConsumableCode::Cancelled, true, now);
    }

    // Handles an answer to the finalize event, or the server's own entry. An accepted one settles
    // the use if the figures still match. A refused one is first put off by 250 ms and then raises
    // the event again; while no handler runs, the waits grow to 500 and 750 ms and then stay at
    // 1000 ms.
    void finalize(PlayerSession& session, ConsumableDecision& entry, std::vector<ConsumableDecision>& kept,
                  std::uint64_t now) {
        PendingConsumableUse& p = session.consumable_state.pending;
        if (!p.committed || entry.finalize_id == 0 || entry.finalize_id != p.recording_number) return;
        if (entry.accepted) {
            if (effects_in_place(session)) return settle(session, now);
            if (p.recording_number == 0xFFFFFFFFu) return;
            const Row* row = definition_of(p.request);
            if (row == nullptr) return;
            record_values(session, compute_consumable_limits(session, *row));
            ++p.recording_number;
            finalize_consumable(session);
            return;
        }
        if (entry.attempts == 0) {
            entry.attempts = 1;
            return requeue(kept, entry, now + kRetryStepMs);
        }
        if (finalize_consumable(session)) return;
        entry.attempts = static_cast<std::uint8_t>(std::min(255, entry.attempts + 1));
        entry.finalize_id = p.recording_number;
        requeue(kept, entry, entry.attempts < 4 ? now + kRetryStepMs * entry.attempts : now + kRetryCeilingMs);
    }

    // Closes a use whose effects stand. The pending use is copied and cleared first, so a handler
    // of the settled event finds the session without an open use. The settle time starts the 250
    // ms gap that check_request keeps.
    void settle(PlayerSession& session, std::uint64_t now) {
        ConsumableIntake& intake = session.consumable_state;
        const PendingConsumableUse p = intake.pending;
        intake.pending = PendingConsumableUse{};
        const Row* row = definition_of(p.request);
        const bool living = alive(session);
        const EffectOfRow effect = row != nullptr ? effect_of(*row) : EffectOfRow{};
        if (living && (effect.amount_a != 0.0f || effect.amount_b != 0.0f)) {
            intake.effect_until_ms = now + kEffectEntryMs;
            services.sessions.upkeep_watch().note_due();
        }
        intake.last_settled_ms = now;
        session.interaction_state.settled_consumable_sequence = p.interaction_sequence;
        magic_update(session);
        tell_count(session, p.item_code);
        const std::array<float, 4> figures = health_figures(session);
        raise("onPlayerConsumableDurablySettled",
              {integer(session.player_id), text(p.item_code),
               integer(p.request.get(Net::ConsumableRequestPacket::item_id)),
               integer(p.request.get(Net::ConsumableRequestPacket::sequence)), integer(p.interaction_sequence),
               text(p.token), integer(count_of(session, p.item_code)), number(figures[0]), number(figures[1]),
               number(figures[2]), number(figures[3]), number(p.recorded[kHealthChange]),
               number(p.recorded[kManaChange]), integer(living ? effect.code : 0)});
        // The client already got TimedOut for this sequence, so no second result is sent; the
        // effects and the event stand.
        if (p.timed_out) return;
        Result result = build_result(p.request, ConsumableCode::Ok, 1);
        result.set(Net::ConsumableResultPacket::health_change, p.recorded[kHealthChange]);
        result.set(Net::ConsumableResultPacket::mana_change, p.recorded[kManaChange]);
        settle_consumable(session, p.request, result, true, now);
    }

    // Passes a queue entry to its step. The session is looked up anew because the player may have
    // left since the entry was made, and sequence and code must match the open use because another
    // may have taken its place. An entry that fits no open use is dropped.
    void carry_out(ConsumableDecision& entry, std::vector<ConsumableDecision>& kept, std::uint64_t now) {
        PlayerSession* session = services.sessions.find_by_player_id(entry.player);
        if (session == nullptr || !connected(*session)) return;
        const PendingConsumableUse& p = session->consumable_state.pending;
        if (!p.active || p.request.get(Net::ConsumableRequestPacket::sequence) != entry.request_id ||
            p.item_code != entry.item_code) {
            return;
        }
        if (entry.finalize) return finalize(*session, entry, kept, now);
        if (entry.accepted) return commit(*session, entry, kept, now);
        // A refusal that arrives after the commit has no force, since the effects are already
        // applied.
        if (!p.committed) cancel(*session, now);
    }

    // Checks shared by both answers: the authority, room in the queue, a pending use of that
    // player with that item code.
    PlayerSession* answerable(const std::string& resource, std::uint32_t player, const std::string& code) {
        if (resource != kConsumableAuthority || queue.size() >= kConsumableDecisionLimit) return nullptr;
        PlayerSession* session = services.sessions.find_by_player_id(player);
        if (session == nullptr || !session->consumable_state.pending.active) return nullptr;
        return session->consumable_state.pending.item_code == code ? session : nullptr;
    }

    // Only the scripts' answers are compared: the server's own entries share the queue but never
    // stand in for an answer.
    bool queue_answer(ConsumableDecision decision) {
        const auto same = std::find_if(queue.begin(), queue.end(), [&](const ConsumableDecision& d) {
            return d.resource != kServerSource && d.player == decision.player && d.request_id == decision.request_id &&
                   (!decision.finalize || d.finalize_id == decision.finalize_id);
        });
        if (same == queue.end()) {
            queue.push_back(std::move(decision));
            return true;
        }
        // A repeat of the same answer reports success without a second entry. A contradicting one
        // is refused and the first stands: while an acceptance is queued, a refusal for the same
        // request returns false.
        return same->item_code == decision.item_code && same->finalize == decision.finalize &&
               same->accepted == decision.accepted;
    }
};

ConsumableUses::ConsumableUses(ConsumableServices services) : impl_(std::make_unique<Impl>(std::move(services))) {}
// Defined here, where Impl is complete, because the deleter of unique_ptr needs the full type.
ConsumableUses::~ConsumableUses() = default;

// The handler keeps the this pointer, so the object must outlive the table's use of it.
void ConsumableUses::install(PacketHandlerTable& path) {
    path.set_handler(Request::kType, typed_handler<Request>([this](const PacketContext& c, const Request& p) {
                         handle_consumable_request(c.session, p, c.now_ms);
                     }));
}

void ConsumableUses::handle_consumable_request(PlayerSession& session, const Request& packet, std::uint64_t now) {
    impl_->handle_request(session, packet, now);
}

// Takes a script's answer to the commit event. True means only that the answer is queued or was
// already there; the effects come in a settle_consumables pass. It is refused when the request is
// not the open one or has already been committed.
bool ConsumableUses::complete_use(const std::string& resource, std::uint32_t player, std::uint32_t request,
                                  const std::string& item_code, bool accepted) {
    PlayerSession* session = impl_->answerable(resource, player, item_code);
    if (session == nullptr) return false;
    const PendingConsumableUse& p = session->consumable_state.pending;
    if (p.request.get(Net::ConsumableRequestPacket::sequence) != request || p.committed) return false;
    return impl_->queue_answer({resource, item_code, player, request, 0, false, accepted, 0, 0});
}

// Takes a script's answer to the finalize event. Unlike complete_use it needs a committed use, and
// the id must be that of the latest event: with that at 2, an answer carrying 1 returns false.
bool ConsumableUses::complete_finalize(const std::string& resource, std::uint32_t player, std::uint32_t request,
                                       std::uint32_t finalize_id, const std::string& item_code, bool accepted) {
    PlayerSession* session = impl_->answerable(resource, player, item_code);
    if (session == nullptr) return false;
    const PendingConsumableUse& p = session->consumable_state.pending;
    if (p.request.get(Net::ConsumableRequestPacket::sequence) != request || !p.committed || finalize_id == 0 ||
        !p.finalize_ready || p.finalize_id != finalize_id) {
        return false;
    }
    return impl_->queue_answer({resource, item_code, player, request, finalize_id, true, accepted, 0, 0});
}

// Runs one pass over the queue. The entries are swapped out first, because handlers called during
// the pass may add answers, and growing the vector under the loop would invalidate its references.
// Entries that are not yet due are kept in their order.
void ConsumableUses::settle_consumables(std::uint64_t now) {
    std::vector<ConsumableDecision> taken;
    taken.swap(impl_->queue);
    std::vector<ConsumableDecision> kept;
    for (ConsumableDecision& entry : taken) {
        if (now < entry.due_ms) {
            kept.push_back(std::move(entry));
            continue;
        }
        impl_->carry_out(entry, kept, now);
    }
    // Answers queued by the handlers of this pass's events come after the entries kept here.
    kept.insert(kept.end(), std::make_move_iterator(impl_->queue.begin()), std::make_move_iterator(impl_->queue.end()));
    impl_->queue = std::move(kept);
}

// Ends the client's wait ten seconds after the request. The use itself stays open: a late
// acceptance may still take the item again and apply the effects, and a late refusal clears it, in
// both cases without a second result.
void ConsumableUses::expire_consumable_use(PlayerSession& session, std::uint64_t now) {
    PendingConsumableUse& p = session.consumable_state.pending;
    if (!p.active || p.timed_out || now < p.created_ms + kUseTimeoutMs) return;
    bool returned = false;
    // Once the effects are applied the item is spent and is not returned. If it cannot be given
    // back, the use is left untouched and the next call tries again.
    if (!p.commit_begun && p.item_taken) {
        if (!give_item_back(session, p.item_code)) return;
        returned = true;
    }
    p.timed_out = true;
    if (returned) p.item_taken = false;
    impl_->reply(session, p.request, ConsumableCode::TimedOut, true, now);
}

void ConsumableUses::run_consumable_effect_ticks(PlayerSession& session, std::uint64_t now, std::size_t) {
    // No row has a known amount per tick, so a settled use's effect entry only runs out.
    ConsumableIntake& intake = session.consumable_state;
    if (intake.effect_until_ms != 0 && now >= intake.effect_until_ms) intake.effect_until_ms = 0;
}

// For a player who leaves with a use open. A committed use has its finalize event raised once
// more; for an uncommitted one the values the item would lead to go out in a snapshot event, and
// nothing is applied to the session.
void ConsumableUses::release_on_quit(PlayerSession& session) {
    PendingConsumableUse& p = session.consumable_state.pending;
    if (!p.active) return;
    if (p.committed) {
        impl_->finalize_consumable(session);
        return;
    }
    const Row* row = definition_of(p.request);
    if (p.item_code.empty() || row == nullptr) return;
    const std::array<float, 4> figures = health_figures(session);
    ConsumableValues limits = compute_consumable_limits(session, *row);
    if (!alive(session)) {
        // A player who is not alive keeps only what the worn equipment lends.
        const std::array<float, 8> now = current_values(session);
        const float health_bonus = session.stat_value(kStatMaxHealth, now[kMaxHealth]) - now[kMaxHealth];
        const float mana_bonus = session.stat_value(kStatMaxMana, now[kMaxMana]) - now[kMaxMana];
        // Current health is among the limits, so the item does not heal a dead player: at health 0
        // the figure stays 0 whatever the row adds.
        limits[kHealth] = std::min({limits[kMaxHealth] + health_bonus, kValueCeiling, figures[0]});
        limits[kMana] = std::min({limits[kMaxMana] + mana_bonus, kValueCeiling, figures[2]});
        limits[kHealthChange] = limits[kManaChange] = 0.0f;
    }
    ScriptValueList args{integer(session.player_id),
                         text(kConsumableAuthority),
                         integer(p.request.get(Net::ConsumableRequestPacket::sequence)),
                         text(p.item_code),
                         number(figures[0]),
                         number(stored_or(session, kStatMaxHealth, 100.0f)),
                         number(figures[2]),
                         number(stored_or(session, kStatMaxMana, figures[3])),
                         number(stored_or(session, kStatStrength, 10.0f)),
                         number(stored_or(session, kStatDexterity, 10.0f)),
                         number(stored_or(session, 0, 0.0f)),
                         number(stored_or(session, 56, 0.0f))};
    for (float v : limits) args.push_back(number(v));
    impl_->raise("onPlayerConsumableDetachedSnapshot", args);
}

std::size_t ConsumableUses::queued() const { return impl_->queue.size(); }

}  // namespace QELMP::Server
