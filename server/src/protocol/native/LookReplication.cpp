// The 50 ms look pass: fresh look poses to the players who have the looking player streamed in
// and in range; a receiver who was sent a look that no longer qualifies gets one clearing.
#include "protocol/native/NativeSyncImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kLookFreshnessMs = 750;
constexpr std::uint64_t kLookRefreshMs = 250;
constexpr std::uint8_t kWalkingMode = 1;
constexpr const char* kLookState = "qel:look:state:v1";

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue number(double value) { return ScriptValue::from_double(value); }

}  // namespace

void NativeSync::Impl::look_pass(std::uint64_t now_ms) {
    const std::uint64_t pass = ++pass_number;
    actors.clear();
    for (PlayerSession& session : services.sessions) {
        if (!eligible(session, now_ms) || session.dimension_transition_pending ||
            movement_mode(session) != kWalkingMode) {
            look.clear_observation(session.player_id);
            continue;
        }
        const LookRecord* record = look.find(session.player_id);
        if (record == nullptr || record->observation.sequence == 0 || record->observation_ms > now_ms ||
            now_ms - record->observation_ms > kLookFreshnessMs ||
            record->observation.dimension_revision != session.dimension_revision) {
            continue;
        }
        actors.push_back({&session, snapshot_position(session)});
    }

    for (PlayerSession& receiver : services.sessions) {
        if (!receiver.joined || !receiver.has_snapshot) continue;
        const LookRecord* own = look.find(receiver.player_id);
        if (own == nullptr || !own->ready) continue;
        auto& sent = look_sent[receiver.player_id];
        const NativeVec3 at = snapshot_position(receiver);
        if (!receiver.dimension_transition_pending) {
            for (const NativeActor& actor : actors) {
                const PlayerSession& owner = *actor.session;
                if (owner.player_id == receiver.player_id || owner.dimension != receiver.dimension ||
                    !receiver.streamed_ids.contains(owner.player_id) ||
                    !within_distance(actor.position, at, services.sync_distance)) {
                    continue;
                }
                const LookRecord& record = *look.find(owner.player_id);
                const LookObservation& o = record.observation;
                LookSent& entry = sent[owner.player_id];
                entry.seen_pass = pass;
                if (entry.sent && entry.sequence == o.sequence && now_ms < entry.send_ms + kLookRefreshMs &&
                    entry.owner_revision == owner.dimension_revision &&
                    entry.receiver_revision == receiver.dimension_revision) {
                    continue;
                }
                const ScriptValueList state{integer(static_cast<std::int64_t>(++look_messages)),
                                            integer(o.dimension_revision),
                                            integer(o.movement_sequence),
                                            number(o.yaw),
                                            number(o.pitch),
                                            number(o.blend),
                                            integer(owner.player_id),
                                            integer(static_cast<std::int64_t>(record.observation_ms)),
                                            integer(receiver.dimension_revision)};
                if (services.senders.send_look_native_state(receiver.player_id, kLookState, state,
                                                            Net::kChannelUnreliable)) {
                    entry = {o.sequence, now_ms, owner.dimension_revision, receiver.dimension_revision, pass, true};
                }
            }
        }
        for (auto it = sent.begin(); it != sent.end();) {
            if (it->second.seen_pass == pass) {
                ++it;
                continue;
            }
            if (!it->second.sent) {
                it = sent.erase(it);
                continue;
            }
            const ScriptValueList clearing{integer(static_cast<std::int64_t>(++look_messages)),
                                           integer(0),
                                           integer(0),
                                           number(0.0),
                                           number(0.0),
                                           number(0.0),
                                           integer(it->first),
                                           integer(static_cast<std::int64_t>(now_ms)),
                                           integer(receiver.dimension_revision)};
            if (services.senders.send_look_native_state(receiver.player_id, kLookState, clearing,
                                                        Net::kChannelReliable)) {
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace QELMP::Server
