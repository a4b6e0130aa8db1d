// The built-in mechanism placements and the two-state door classes. Of the game map's 232
// placements only the old camp's main gate and its winch are carried; every other id has no
// placement, so requests for it are dropped (see docs/development.md).
#include <algorithm>
#include <array>

#include "protocol/worldobjects/MechanismStore.h"

namespace QELMP::MechanismReplication {

namespace {

constexpr std::array<Placement, 2> kBuiltinPlacements = {{
    {kOldCampGate, U"", U"/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c", 118822.37,
     -97583.58, -5075.29, 1},
    {kOldCampGateWinch, U"", U"/game/interactiveobjects/interactive_winch.interactive_winch_c", 118822.37, -97583.58,
     -5075.29, 0},
}};

constexpr std::array<std::u32string_view, 10> kTwoStateDoorClasses = {
    U"/game/interactiveobjects/doors/io_xt_door.io_xt_door_c",
    U"/game/interactiveobjects/doors/io_prison_door.io_prison_door_c",
    U"/game/interactiveobjects/doors/io_oc_room_door.io_oc_room_door_c",
    U"/game/interactiveobjects/doors/io_mf_room_door.io_mf_room_door_c",
    U"/game/interactiveobjects/doors/goblin_cave_door.goblin_cave_door_c",
    U"/game/interactiveobjects/doors/io_nc_mages_door.io_nc_mages_door_c",
    U"/game/interactiveobjects/doors/io_merchant_door.io_merchant_door_c",
    U"/game/interactiveobjects/doors/io_prison_door_02.io_prison_door_02_c",
    U"/game/interactiveobjects/doors/folding_screen_door.folding_screen_door_c",
    U"/game/interactiveobjects/doors/io_oc_room_door_test.io_oc_room_door_test_c",
};

}  // namespace

std::optional<Placement> find_builtin_placement(std::uint64_t id) {
    for (const Placement& placement : kBuiltinPlacements) {
        if (placement.id == id) return placement;
    }
    return std::nullopt;
}

bool is_two_state_door_class(std::u32string_view class_path) {
    return std::find(kTwoStateDoorClasses.begin(), kTwoStateDoorClasses.end(), class_path) !=
           kTwoStateDoorClasses.end();
}

}  // namespace QELMP::MechanismReplication
