#pragma once
// What every player has streamed in is recomputed at once after any entity moved to another
// dimension, instead of waiting for the paced relay and the 100 ms passes: the other players, the
// NPCs (kept out to 1.15 times the distance once streamed in), the monsters, then the mount,
// climb and acrobatics states so that new viewers get them now. Main thread only.
#include <cstdint>

namespace QELMP::Server {

class MonsterSystem;
class MovementRelay;
class NativeSync;
struct MonsterAudience;
struct NpcAudience;

// Each part that is null is left out.
struct DimensionRestream {
    MovementRelay* players = nullptr;
    const NpcAudience* npcs = nullptr;
    const MonsterAudience* monster_audience = nullptr;
    const MonsterSystem* monsters = nullptr;
    NativeSync* native = nullptr;
};

void restream_after_dimension_change(const DimensionRestream& restream, std::uint64_t now);

}  // namespace QELMP::Server
