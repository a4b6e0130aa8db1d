/*
 * Stores the cell size as given, without checking it.
 */
#include "world/ColliderGrid.h"

namespace QELMP::Server {

void ColliderGrid::init(float cellSize) { cellSize_ = cellSize; }

}  // namespace QELMP::Server
