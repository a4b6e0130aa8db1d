#pragma once
// The gate of the magic and ranged pose refreshes: a refresh is due when a pose input of the
// session changed, or the actor record changed (the replication changes health and mana itself),
// since the refresh last ran; once two runs in a row found both unchanged, a third would write
// nothing new and is skipped. A refresh that stores no pose (magic while disabled) leaves the
// snapshot out, so a movement report alone does not make it due. Main thread only.
#include <cstdint>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// What a refresh reads: the whole pose, or everything but the snapshot (its position, angles and
// time).
enum class PoseReads : std::uint8_t { pose, all_but_snapshot };

// True when every input the pose refreshes read is as `kept` holds it.
bool pose_inputs_match(const PoseInputs& kept, const PlayerSession& session, PoseReads reads = PoseReads::pose);
void take_pose_inputs(PoseInputs& kept, const PlayerSession& session);
// The name of the first input that differs from `kept`, or null: the same comparisons as
// pose_inputs_match, for the check of the pose marks.
const char* pose_input_difference(const PoseInputs& kept, const PlayerSession& session,
                                  PoseReads reads = PoseReads::pose);
// Why a gate over this stamp would let the refresh run ("first run", an input's name, "record
// revision", "second run"), or null when it would skip.
const char* pose_refresh_due_input(const PoseRefreshStamp& stamp, const PlayerSession& session,
                                   std::uint64_t record_revision, PoseReads reads = PoseReads::pose);

class PoseRefreshGate {
public:
    // `record_revision` reads the actor record's revision (0 when there is none).
    template <class RecordRevision>
    PoseRefreshGate(PoseRefreshStamp& stamp, const PlayerSession& session, RecordRevision&& record_revision,
                    PoseReads reads = PoseReads::pose)
        : stamp_(stamp), session_(session) {
        if (stamp.runs == 0 || !pose_inputs_match(stamp.inputs, session, reads)) return;
        unchanged_ = record_revision() == stamp.record_revision;
    }

    bool due() const { return !unchanged_ || stamp_.runs < 2; }

    // After the refresh ran, with the record's revision it left. `settled`: the run left the
    // record as a second run over the same inputs would (a refresh that writes twice, or one
    // whose writes repeat to the same effect), so the next due is the next change.
    void ran(std::uint64_t record_revision_after, bool settled = false);

private:
    PoseRefreshStamp& stamp_;
    const PlayerSession& session_;
    bool unchanged_ = false;
};

}  // namespace QELMP::Server
