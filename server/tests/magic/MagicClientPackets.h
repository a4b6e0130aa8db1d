/*
 * Writes the fields at fixed offsets into the bytes that build_packet returns for a type and a
 * length, in the host's byte order. Both packets carry the same catalogue hash. No counter is kept
 * here, so the caller supplies increasing sequence numbers.
 */
#pragma once
// What a test client sends to cast: the spell held ready (type 19) and a cast request (type 20)
// of a phase, from an origin along a direction.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/TestClient.h"

namespace QELMP::Test {

inline constexpr std::uint32_t kSpellCatalogHash = 0x674149A3u;

// Spell 0 puts the spell in hand away, although the flags stay 3.
inline std::vector<std::uint8_t> spell_equip(std::uint32_t sequence, std::uint16_t spell) {
    std::vector<std::uint8_t> bytes = build_packet(19, 33);
    std::memcpy(bytes.data() + 11, &sequence, 4);
    std::memcpy(bytes.data() + 23, &spell, 2);
    bytes[25] = 1;
    const std::uint16_t flags = 3;  // equipped, ready in hand
    std::memcpy(bytes.data() + 27, &flags, 2);
    std::memcpy(bytes.data() + 29, &kSpellCatalogHash, 4);
    return bytes;
}

inline std::vector<std::uint8_t> cast_request(std::uint32_t cast, std::uint32_t sequence, std::uint8_t phase,
                                              std::uint16_t spell = 2, std::array<float, 3> origin = {},
                                              std::array<float, 3> direction = {1.0f, 0.0f, 0.0f}) {
    std::vector<std::uint8_t> bytes = build_packet(20, 82);
    std::memcpy(bytes.data() + 11, &cast, 4);
    std::memcpy(bytes.data() + 15, &sequence, 4);
    std::memcpy(bytes.data() + 27, &spell, 2);
    bytes[29] = phase;
    bytes[30] = 2;
    bytes[31] = 1;
    std::memcpy(bytes.data() + 34, &kSpellCatalogHash, 4);
    std::memcpy(bytes.data() + 42, origin.data(), 12);
    std::memcpy(bytes.data() + 54, direction.data(), 12);
    // The aim point lies 1000 direction lengths from the origin: the defaults give (1000, 0, 0). A
    // direction that is not of unit length moves it nearer or farther.
    const std::array<float, 3> aim{origin[0] + direction[0] * 1000.0f, origin[1] + direction[1] * 1000.0f,
                                   origin[2] + direction[2] * 1000.0f};
    std::memcpy(bytes.data() + 66, aim.data(), 12);
    return bytes;
}

}  // namespace QELMP::Test
