#pragma once
// The crafting station that an interaction animation stands for, named by its montage asset path.
#include <string>
#include <string_view>

namespace QELMP::Server {

// The first rule whose text is a substring of the path (case-sensitive) decides: "AlchemyLab"
// alchemy, "Anvil" anvil, "Barrel" water_barrel, "Campfire" and "Cook_Pan" cooking_pan,
// "Cauldron" cauldron, "Forge" and "SmithFire" forge, "Lactern" lectern, "Whetstone" whetstone,
// "Workbench" workbench; no rule gives an empty text.
std::string classify_station(std::u32string_view montage_path);

}  // namespace QELMP::Server
