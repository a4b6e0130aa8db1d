#pragma once
// World-item drop transactions still in progress, keyed by the 64-bit drop id. The world-item drop
// handling keeps an entry until its drop is completed; shutdown and a bounded run wait for none.
#include <cstdint>
#include <unordered_map>

namespace QELMP::Server {

struct PendingWorldItemDrop {
    std::uint64_t dropId = 0;
};

using PendingWorldItemDropTable = std::unordered_map<std::uint64_t, PendingWorldItemDrop>;

}  // namespace QELMP::Server
