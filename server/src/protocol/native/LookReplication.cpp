// The 50 ms look pass: fresh look poses to the players who have the looking player streamed in
// and in range; a receiver who was sent a look that no longer qualifies gets one clearing.
#include <algorithm>
#include <optional>

#include "protocol/native/NativeSyncImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kLookFreshnessMs = 750;
// An unchanged pose is repeated after this time, since the poses travel on an unreliable channel
// and one may get lost.
constexpr std::uint64_t kLookRefreshMs = 250;
constexpr std::uint8_t kWalkingMode = 1;
constexpr const char* kLookState = "qel:look:state:v1";

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue number(double value) { return ScriptValue::from_double(value); }

// Holds pointers into the session and the tracker record, so it is only good for the pass that
// built it.
struct LookingPlayer {
    std::uint32_t id = 0;
    const PlayerSession* session = nullptr;
    const LookRecord* record = nullptr;
    NativeVec3 position{};
    // Encoded at its first send of the pass; the counter and the receiver's revision are
    // stamped in at each send.
    mutable std::optional<NativeFeatureSenders::Prepared> state;
};

}  // namespace

void NativeSync::Impl::look_pass(std::uint64_t now_ms) {
    std::vector<LookingPlayer> looking;
    for (PlayerSession& session : services.sessions) {
        // Here the stored pose is wiped, so it cannot reappear when the player qualifies again; he
        // has to send a new one.
        if (!eligible(session, now_ms) || session.dimension_transition_pending ||
            movement_mode(session) != kWalkingMode) {
            look.clear_observation(session.player_id);
            continue;
        }
        const LookRecord* record = look.find(session.player_id);
        // The test for a time later than now must precede the subtraction, which would wrap
        // otherwise. A pose failing here is skipped but stays stored, and one taken under another
        // dimension revision does not count.
        if (record == nullptr || record->observation.sequence == 0 || record->observation_ms > now_ms ||
            now_ms - record->observation_ms > kLookFreshnessMs ||
            record->observation.dimension_revision != session.dimension_revision) {
            continue;
        }
        looking.push_back({session.player_id, &session, record, snapshot_position(session), {}});
    }
    std::sort(looking.begin(), looking.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    for (PlayerSession& receiver : services.sessions) {
        if (!receiver.joined || !receiver.has_snapshot) continue;
        const LookRecord* own = look.find(receiver.player_id);
        // Only players who announced the feature themselves receive looks.
        if (own == nullptr || !own->ready) continue;
        const NativeVec3 at = snapshot_position(receiver);
        const std::uint32_t receiver_id = receiver.player_id;
        const std::uint32_t receiver_revision = receiver.dimension_revision;
        // While the receiver's own dimension change is pending nobody is visible to him, so looks
        // he was sent get cleared.
        auto visible = [&](const LookingPlayer& o) {
            return !receiver.dimension_transition_pending && o.id != receiver_id &&
                   o.session->dimension == receiver.dimension && receiver.streamed_ids.contains(o.id) &&
                   within_distance(o.position, at, services.sync_distance);
        };
        auto send = [&](const LookingPlayer& o, LookSent& entry) {
            const LookObservation& pose = o.record->observation;
            const std::uint32_t owner_revision = o.session->dimension_revision;
            // Skips the send only if nothing changed and the last one is recent: sent at 1000 ms,
            // the same pose goes out again from 1250 ms. A new dimension revision on either side
            // forces a send at once.
            if (entry.sent && entry.sequence == pose.sequence && now_ms < entry.send_ms + kLookRefreshMs &&
                entry.owner_revision == owner_revision && entry.receiver_revision == receiver_revision) {
                return;
            }
            // Encoded on first need, so a player nobody is due to receive costs no encoding. The
            // first and last values are 0 here because they differ for each send.
            if (!o.state) {
                o.state = NativeFeatureSenders::prepare(
                    NativeFeatureSenders::Feature::look, kLookState,
                    {integer(0), integer(pose.dimension_revision), integer(pose.movement_sequence), number(pose.yaw),
                     number(pose.pitch), number(pose.blend), integer(o.id),
                     integer(static_cast<std::int64_t>(o.record->observation_ms)), integer(0)});
            }
            // The counter advances even when the send fails, leaving a gap but never reusing a
            // number. The entry is written only on success, so a failed send is due again in the
            // next pass.
            if (services.senders.send_look_prepared(receiver, *o.state, ++look_messages, receiver_revision,
                                                    Net::kChannelUnreliable)) {
                entry = {pose.sequence, now_ms, owner_revision, receiver_revision, true};
            }
        };
        // Takes its number from the same counter as the poses, so it ranks above those sent before
        // it. It goes out reliably because, unlike a pose, it is not refreshed.
        auto clear = [&](std::uint32_t owner, const LookSent&) {
            const ScriptValueList clearing{integer(static_cast<std::int64_t>(++look_messages)),
                                           integer(0),
                                           integer(0),
                                           number(0.0),
                                           number(0.0),
                                           number(0.0),
                                           integer(owner),
                                           integer(static_cast<std::int64_t>(now_ms)),
                                           integer(receiver_revision)};
            return services.senders.send_look_native_state(receiver, kLookState, clearing, Net::kChannelReliable);
        };
        // Sent records are kept for each receiver, so the same look can be due for one and already
        // sent to another.
        walk_sent_records(look_sent[receiver_id], look_scratch, looking, visible, send, clear);
    }
}

}  // namespace QELMP::Server
