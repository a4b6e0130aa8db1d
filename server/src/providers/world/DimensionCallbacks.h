#pragma once
// Reading and changing which dimension a player, NPC or monster is in. Only the resource that
// spawned an NPC or monster may move it; a player's move also starts a transition with its
// client ("barrier" on "__qel_dimensions", closed by the client's "ack"), during which the
// player cannot be moved again. Every accepted move re-streams every viewer at once, is logged
// and raises the event of its kind. Refusals send, raise and re-stream nothing; only player
// refusals are logged. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/DimensionRestream.h"
#include "protocol/movement/Dimensions.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MagicReplication;
class MonsterSystem;
class NativeSync;
class NpcSystem;
class RangedReplication;

struct DimensionWiring {
    PlayerSessionMap& sessions;
    // The one sequence of the server's client events; absent: no player can be moved.
    ClientEventSequence* client_event_sequence = nullptr;
    MonsterSystem& monsters;
    const MonsterOwnerTable& monster_owners;
    NpcSystem* npcs = nullptr;
    MagicReplication* magic = nullptr;
    RangedReplication* ranged = nullptr;
    // The mount lease and climb checks; unset: nobody rides or climbs.
    const NativeSync* native = nullptr;
    DimensionRestream restream;
    // The installed dimension getter, as the scripts' host answers it.
    std::function<std::optional<std::uint32_t>(Dimensions::Kind, std::uint64_t)> entity_dimension;
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    std::function<std::uint64_t()> now;
};

// The getter itself: a joined player's, a live NPC's or monster's dimension; none otherwise and
// for player and NPC ids of 2^32 or more.
std::optional<std::uint32_t> find_entity_dimension(const PlayerSessionMap& sessions, const MonsterSystem& monsters,
                                                   const NpcSystem* npcs, Dimensions::Kind kind, std::uint64_t id);

class DimensionCallbacks {
public:
    explicit DimensionCallbacks(DimensionWiring wiring) : wiring_(std::move(wiring)) {}

    std::optional<std::uint32_t> get_entity_dimension(Dimensions::Kind kind, std::uint64_t id) const;
    bool set_entity_dimension(const std::string& resource, Dimensions::Kind kind, std::uint64_t id,
                              std::uint32_t target);

private:
    // Each answers whether the entity is now in `target`; `moved` tells whether it had to move.
    bool move_monster(const std::string& resource, std::uint64_t id, std::uint32_t from, std::uint32_t target,
                      std::uint64_t now, bool& moved);
    bool move_npc(const std::string& resource, std::uint32_t id, std::uint32_t from, std::uint32_t target,
                  std::uint64_t now, bool& moved);
    bool move_player(std::uint32_t id, std::uint32_t from, std::uint32_t target, std::uint64_t now, bool& moved);
    // The first refusal reason of a player move, or null.
    const char* player_refusal(const PlayerSession& session, std::uint64_t now) const;
    void change_combat_dimension(std::uint32_t actor, std::uint32_t target, std::uint64_t now);

    DimensionWiring wiring_;
};

}  // namespace QELMP::Server
