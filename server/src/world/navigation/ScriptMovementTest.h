#pragma once
// The answer of a monster or NPC movement test.
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct ScriptMovementTest {
    bool allowed = false;  // true exactly for the reason "clear"
    std::string reason;
    std::string blockerType;
    std::uint64_t blockerId = 0;  // 0 for none
};

}  // namespace QELMP::Server
