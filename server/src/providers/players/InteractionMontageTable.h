#pragma once
// The interaction montages whose paths name a crafting station, and the hash by which an
// interaction state packet names its montage. Built-in data; main thread or any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QELMP::Server {

// The montage asset paths of the station rows (montage ids 51 to 147), each distinct path once,
// in row order of their first use.
std::span<const std::u32string_view> station_montage_paths();

// 32-bit FNV-1a over the path as UTF-16 little-endian code units, the low byte of 'A'..'Z'
// lower-cased; 0 becomes 1.
std::uint32_t montage_path_hash(std::u32string_view path);

// The station of the first station row whose path hash is `hash`; empty when none matches or
// the path names no station.
std::string find_montage_station(std::uint32_t hash);

}  // namespace QELMP::Server
