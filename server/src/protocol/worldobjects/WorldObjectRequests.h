#pragma once
// The players' world object requests (type 34): a query answers the sender with the stored state,
// a change (or a query of an object not known yet) stores the next state and sends it to every
// joined player; a change also raises "onWorldObjectStateChange". Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/WorldObjectRecords.h"
#include "protocol/worldobjects/WorldObjectStates.h"

namespace QELMP::Server {

class PlayerSessionMap;
class PacketHandlerTable;
struct PlayerSession;

struct WorldObjectRequestServices {
    PlayerSessionMap& sessions;
    WorldObjectStates& objects;
    // Raises a server event in every running resource.
    std::function<void(const std::string&, const ScriptValueList&)> trigger_server_event;
    // How many objects the clients may create in a run.
    std::uint32_t max_client_created = kMaxClientCreatedWorldObjects;
};

class WorldObjectRequests {
public:
    explicit WorldObjectRequests(WorldObjectRequestServices services);

    void install(PacketHandlerTable& receive_path);
    void handle(PlayerSession& session, const Net::WorldObjectStateRequestPacket& request, std::uint64_t now_ms);
    // At quit: the player's rate window and sequence.
    void remove_player(std::uint32_t player_id);

private:
    struct Window {
        std::uint64_t start_ms = 0;
        std::uint32_t accepted = 0;
        std::uint32_t last_sequence = 0;
    };

    WorldObjectRequestServices s_;
    std::unordered_map<std::uint32_t, Window> windows_;
};

}  // namespace QELMP::Server
