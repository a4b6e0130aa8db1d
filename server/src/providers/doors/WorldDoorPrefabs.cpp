// The door rows of the world object model table: the prefabs a resource may place as world doors,
// with their engine class paths as the table writes them.
#include <array>

#include "protocol/worldobjects/WorldDoorStore.h"

namespace QELMP::Server {

namespace {

struct DoorPrefab {
    std::string_view name;
    std::string_view class_path;
};

constexpr std::array<DoorPrefab, 7> kDoorPrefabs = {{
    {"io_oc_room_door", "/Game/InteractiveObjects/Doors/IO_OC_Room_Door.IO_OC_Room_Door_C"},
    {"io_mf_room_door", "/Game/InteractiveObjects/Doors/IO_MF_Room_Door.IO_MF_Room_Door_C"},
    {"io_nc_mages_door", "/Game/InteractiveObjects/Doors/IO_NC_Mages_Door.IO_NC_Mages_Door_C"},
    {"io_merchant_door", "/Game/InteractiveObjects/Doors/IO_Merchant_Door.IO_Merchant_Door_C"},
    {"io_prison_door", "/Game/InteractiveObjects/Doors/IO_Prison_Door.IO_Prison_Door_C"},
    {"io_prison_door_02", "/Game/InteractiveObjects/Doors/IO_Prison_Door_02.IO_Prison_Door_02_C"},
    {"io_xt_door", "/Game/InteractiveObjects/Doors/IO_XT_Door.IO_XT_Door_C"},
}};

constexpr std::array<std::string_view, kDoorPrefabs.size()> kDoorPrefabNames = [] {
    std::array<std::string_view, kDoorPrefabs.size()> names{};
    for (std::size_t i = 0; i < kDoorPrefabs.size(); ++i) names[i] = kDoorPrefabs[i].name;
    return names;
}();

}  // namespace

std::span<const std::string_view> door_prefab_names() { return kDoorPrefabNames; }

// The mechanism store compares class paths exactly, in lower case.
std::optional<std::u32string> door_class_path(std::string_view prefab) {
    for (const DoorPrefab& row : kDoorPrefabs) {
        if (row.name != prefab) continue;
        std::u32string path;
        path.reserve(row.class_path.size());
        for (const char c : row.class_path) {
            path.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
        return path;
    }
    return std::nullopt;
}

}  // namespace QELMP::Server
