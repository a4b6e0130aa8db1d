// The 25 ms climb and acrobatics passes: each active player's latest animation to the ready
// players in range whenever its sequence changed since the last send to them; a receiver who no
// longer sees an acting player he was sent gets one clearing message.
#include <algorithm>

#include "protocol/native/NativeAnimationTables.h"
#include "protocol/native/NativeSyncImpl.h"

namespace QELMP::Server {

namespace {

constexpr const char* kClimbStateV1 = "qel:climb:state:v1";
constexpr const char* kClimbStateV2 = "qel:climb:state:v2";
constexpr const char* kAcrobaticsState = "qel:acrobatics:state:v1";

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue number(float value) { return ScriptValue::from_double(static_cast<double>(value)); }

using Prepared = NativeFeatureSenders::Prepared;
using Feature = NativeFeatureSenders::Feature;

// What one pass needs of an acting player, copied so that receivers are compared with the same
// position throughout. The messages are mutable because the send callbacks see the player as
// const.
struct ActingPlayer {
    std::uint32_t id = 0;
    std::uint32_t dimension = 0;
    NativeVec3 position{};
    std::int64_t sequence = 0;
    // Encoded once per pass; each send stamps its own sequence.
    mutable Prepared state;     // version 1 (acrobatics: the only version)
    mutable Prepared state_v2;  // climb only
};

// Actor and age come after the attachments, so they are the last two values whatever the count:
// six values without attachments, fourteen with eight. Without attachments both versions have the
// same layout.
ScriptValueList climb_state(const ClimbObservation& o, std::uint32_t actor, std::uint64_t age, bool with_attachments) {
    ScriptValueList out{integer(o.sequence), integer(o.animation), number(o.time), number(o.rate)};
    if (with_attachments) {
        for (const ClimbAttachment& attachment : o.attachments) {
            out.push_back(ScriptValue::from_string(format_climb_attachment(attachment)));
        }
    }
    out.push_back(integer(actor));
    out.push_back(integer(static_cast<std::int64_t>(age)));
    return out;
}

// Ten values in a fixed order. The clearing message is built here too, so both keep the same
// layout.
ScriptValueList acrobatics_state(const AcrobaticsObservation& o, std::uint32_t actor, std::uint64_t age) {
    return {integer(o.sequence),      integer(o.primary),
            integer(o.secondary),     number(o.primary_time),
            number(o.secondary_time), number(o.blend),
            number(o.rate),           ScriptValue::from_bool(o.flag),
            integer(actor),           integer(static_cast<std::int64_t>(age))};
}

// Receivers and clearings, the same for both features. `version` tells whether a receiver's
// record is ready (0: not) and, for climb, whether it takes version 2; `send` sends one message.
template <class Version, class Send, class Clearing>
void send_to_receivers(PlayerSessionMap& sessions, std::vector<ActingPlayer>& acting, double sync_distance,
                       SentRecords<AnimationSent>& sent_records, SentList<AnimationSent>& scratch, Version version,
                       Send send, Clearing clearing) {
    // One sort before the loop gives walk_sent_records the players in ascending id order for every
    // receiver.
    std::sort(acting.begin(), acting.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (PlayerSession& receiver : sessions) {
        if (!receiver.joined || !receiver.has_snapshot) continue;
        // Besides letting the receiver in, the number is handed on to send, which uses it to pick
        // the encoded version.
        const int takes = version(receiver.player_id);
        if (takes == 0) continue;
        const NativeVec3 at = snapshot_position(receiver);
        const std::uint32_t receiver_id = receiver.player_id;
        walk_sent_records(
            sent_records[receiver_id], scratch, acting,
            [&](const ActingPlayer& actor) {
                // A player is not sent his own animation, and distance only counts within the same
                // dimension.
                return actor.id != receiver_id && actor.dimension == receiver.dimension &&
                       within_distance(actor.position, at, sync_distance);
            },
            [&](const ActingPlayer& actor, AnimationSent& entry) {
                // The entry tells what this receiver last got: after 41 was sent, 41 is skipped
                // and 42 goes out. The sent flag keeps a new entry from being taken for a real
                // send.
                if (entry.sent && entry.sequence == actor.sequence) return;
                // The entry changes only when the send succeeds, so a failed one is tried again in
                // the next pass while the player still qualifies.
                if (send(receiver, actor, takes)) entry = {actor.sequence, true};
            },
            [&](std::uint32_t actor, const AnimationSent& entry) {
                // The clearing carries one more than the sequence this receiver was last sent, 42
                // after 41, so it ranks as newer than that state.
                return clearing(receiver, actor, entry.sequence + 1);
            });
    }
}

}  // namespace

void NativeSync::Impl::climb_pass(std::uint64_t now_ms) {
    const auto table = climb_animation_table();
    std::vector<ActingPlayer> acting;
    for (PlayerSession& session : services.sessions) {
        auto* record = climb.find(session.player_id);
        if (record == nullptr) continue;
        const ClimbObservation& o = record->observation;
        // These conditions were met when the observation was taken but may have lapsed since,
        // through age, lost eligibility or a lost skill, so each pass tests them again. The table
        // lookup relies on observe having checked the animation against the table's size.
        const bool active = o.animation != 0 && animation_fresh(record->observation_ms, now_ms) &&
                            eligible(session, now_ms) &&
                            (table[o.animation].needs_climbing_skill == 0 || has_skill(session, "climbing"));
        if (!active) {
            // Only the observation is reset; readiness, last sequence and time gap stay. Since o
            // refers to this same record, it must not be read as the old observation after this.
            // The player is then missing from acting, which leads to the clearing for receivers
            // who were sent him.
            climb.clear_observation(*record);
            continue;
        }
        // Cannot wrap, because animation_fresh has already refused times later than now. The
        // result is at most 500.
        const std::uint64_t age = now_ms - record->observation_ms;
        // Both versions are encoded up front for every active player, so the receiver loop only
        // has to choose between them.
        acting.push_back({session.player_id, session.dimension, snapshot_position(session), o.sequence,
                          NativeFeatureSenders::prepare(Feature::climb, kClimbStateV1,
                                                        climb_state(o, session.player_id, age, false)),
                          NativeFeatureSenders::prepare(Feature::climb, kClimbStateV2,
                                                        climb_state(o, session.player_id, age, true))});
    }
    send_to_receivers(
        services.sessions, acting, services.sync_distance, climb_sent, animation_scratch,
        [this](std::uint32_t id) {
            const auto* record = climb.find(id);
            // 0 for a receiver without a ready record, 2 when he also announced version 2,
            // otherwise 1.
            return record == nullptr || !record->ready ? 0 : record->ready_v2 ? 2 : 1;
        },
        [this](PlayerSession& receiver, const ActingPlayer& actor, int version) {
            return services.senders.send_prepared(receiver, version == 2 ? actor.state_v2 : actor.state);
        },
        [this](PlayerSession& receiver, std::uint32_t actor, std::int64_t sequence) {
            // Animation 0, time 0 and rate 1 are the values of an empty observation, followed by
            // the actor and age 0.
            const ScriptValueList clearing{integer(sequence), integer(0),     number(0.0f),
                                           number(1.0f),      integer(actor), integer(0)};
            // Clearings use the version 1 event for version 2 receivers as well; there are no
            // attachments to carry.
            Prepared message = NativeFeatureSenders::prepare(Feature::climb, kClimbStateV1, clearing);
            return services.senders.send_prepared(receiver, message);
        });
}

void NativeSync::Impl::acrobatics_pass(std::uint64_t now_ms) {
    std::vector<ActingPlayer> acting;
    for (PlayerSession& session : services.sessions) {
        auto* record = acrobatics.find(session.player_id);
        if (record == nullptr) continue;
        const AcrobaticsObservation& o = record->observation;
        // Unlike climbing, where the table decides for each animation, every acrobatics animation
        // needs the skill.
        const bool active = o.primary != 0 && animation_fresh(record->observation_ms, now_ms) &&
                            eligible(session, now_ms) && has_skill(session, "acrobatics");
        if (!active) {
            acrobatics.clear_observation(*record);
            continue;
        }
        // The last member stays empty: there is one acrobatics version, and the send callback
        // below reads only state.
        acting.push_back(
            {session.player_id,
             session.dimension,
             snapshot_position(session),
             o.sequence,
             NativeFeatureSenders::prepare(Feature::acrobatics, kAcrobaticsState,
                                           acrobatics_state(o, session.player_id, now_ms - record->observation_ms)),
             {}});
    }
    // The sent records are separate from the climb ones, but animation_scratch is shared, so the
    // two passes must not overlap.
    send_to_receivers(
        services.sessions, acting, services.sync_distance, acrobatics_sent, animation_scratch,
        [this](std::uint32_t id) {
            const auto* record = acrobatics.find(id);
            return record != nullptr && record->ready ? 1 : 0;
        },
        [this](PlayerSession& receiver, const ActingPlayer& actor, int) {
            return services.senders.send_prepared(receiver, actor.state);
        },
        [this](PlayerSession& receiver, std::uint32_t actor, std::int64_t sequence) {
            // Primary 0 with everything neutral, the same form acrobatics_values_valid demands of
            // a client's own stop.
            const ScriptValueList clearing =
                acrobatics_state(AcrobaticsObservation{sequence, 0, 0, 0.0f, 0.0f, 0.0f, 1.0f, false}, actor, 0);
            Prepared message = NativeFeatureSenders::prepare(Feature::acrobatics, kAcrobaticsState, clearing);
            return services.senders.send_prepared(receiver, message);
        });
}

}  // namespace QELMP::Server
