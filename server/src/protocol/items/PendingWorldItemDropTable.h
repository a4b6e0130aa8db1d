#pragma once
// World-item drop transactions still open, keyed by the 64-bit drop id: a player's drop waits
// here until the owner resource commits or cancels it. Shutdown and a bounded run wait for none.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace QELMP::Server {

struct PendingDropTransaction {
    std::uint64_t drop_id = 0;
    std::uint32_t player_id = 0;
    std::uint32_t item = 0;  // item wire id
    std::uint32_t count = 0;
    std::uint32_t revision = 0;  // the drop's revision when the transaction opened
    std::string item_code;
    bool weapon = false;  // every copy of the equipped weapon was dropped
    bool armor = false;   // every copy of the worn armor was dropped
    std::uint32_t armor_revision = 0;
    std::uint64_t created_ms = 0;
    std::string owner;  // the resource asked to complete it
};

using PendingWorldItemDropTable = std::unordered_map<std::uint64_t, PendingDropTransaction>;

}  // namespace QELMP::Server
