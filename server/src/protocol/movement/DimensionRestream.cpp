#include "protocol/movement/DimensionRestream.h"

#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/native/NativeSync.h"
#include "protocol/npcs/NpcBroadcast.h"

namespace QELMP::Server {

// Each viewer gets its players before its NPCs, as one walk over viewers would send them.
void restream_after_dimension_change(const DimensionRestream& restream, std::uint64_t now) {
    if (restream.players != nullptr) restream.players->restream_players(now);
    if (restream.npcs != nullptr) stream_npcs_to_players(*restream.npcs, now);
    if (restream.monster_audience != nullptr && restream.monsters != nullptr) {
        stream_monsters_to_players(*restream.monster_audience, *restream.monsters);
    }
    if (restream.native != nullptr) restream.native->replicate_after_dimension_change(now);
}

}  // namespace QELMP::Server
