#pragma once
// Script navigation and sight blockers: polygons in the ground plane with a height range.
#include <cstdint>
#include <string>
#include <vector>

namespace QELMP::Server {

// One polygon corner, engine units.
struct ScriptAiNavigationPoint {
    double x = 0;
    double y = 0;
};

struct ScriptAiNavigationBlocker {
    std::uint64_t id = 0;  // never 0 for a real blocker
    std::string owner;     // the resource that created it
    bool enabled = true;
    std::vector<ScriptAiNavigationPoint> polygon;
    double min_z = 0;
    double max_z = 0;
    bool blocks_sight = true;
};

}  // namespace QELMP::Server
