#pragma once
// The wire id of a name (items, animations, weapons, custom keys): the 32-bit FNV-1a hash of
// the text's bytes as stored, without case folding. 0 is kept free to mean "no item" on the
// wire, so a hash of 0 becomes 1. Every table and lookup that names things by id uses this.
#include <cstdint>
#include <string_view>

namespace QELMP::Server {

constexpr std::uint32_t wire_id(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return hash == 0 ? 1u : hash;
}

}  // namespace QELMP::Server
