#pragma once
// A uniform grid of actor capsules (players, monsters, NPCs) for movement and hit tests.
#include <cstdint>

namespace QELMP::Server {

class ColliderGrid {
public:
    // Makes the grid empty with the given cell size in engine units.
    void init(float cellSize);
    float cell_size() const { return cellSize_; }

private:
    float cellSize_ = 0.0f;
};

}  // namespace QELMP::Server
