#pragma once
// Files a setting names, read whole with a size bound: a device, a pipe or a folder under the
// name is refused before anything is read, and no file is read past its bound (also when it
// grows between the look and the read).
#include <cstdint>
#include <string>

namespace QELMP::Server {

// The bounds of the small files settings name; the larger ones (bans, the ban cache, the
// navigation artifact) keep theirs beside their readers.
inline constexpr std::uintmax_t kKeyFileMaxBytes = 4096;    // rcon.keyFile, listing.keyFile
inline constexpr std::uintmax_t kTokenFileMaxBytes = 8192;  // metrics.tokenFile

enum class BoundedRead { Ok, Missing, NotRegular, TooLarge, Unreadable };

// Reads the whole file at `path` into `text` when it is a regular file of at most `maxBytes`.
BoundedRead read_bounded_file(const std::string& path, std::uintmax_t maxBytes, std::string& text);

// What read_bounded_file would find, from the file's metadata alone (a link is followed).
BoundedRead probe_bounded_file(const std::string& path, std::uintmax_t maxBytes);

// "is not a regular file", "is larger than N bytes", ... for messages naming the file first.
std::string bounded_read_problem(BoundedRead result, std::uintmax_t maxBytes);

}  // namespace QELMP::Server
