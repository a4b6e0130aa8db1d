#pragma once
// The game's own item values as far as the server knows them: {item code, property, value}. No
// item and property pair occurs twice. Besides the known rows, the table carries the rows the
// item type registry needs to exist (universal properties of every item but the armor upgrade
// pieces, the trinkets' profiles, the weapons' damage kinds), valued kMissingNativeItemValue.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QELMP::Server {

struct NativeItemValueRow {
    std::string code;  // lower case
    std::uint8_t property = 0;
    double value = 0.0;
};

std::span<const NativeItemValueRow> native_item_value_table();

// The 21 amulets and 25 rings.
std::span<const std::string_view> trinket_code_list();

}  // namespace QELMP::Server
