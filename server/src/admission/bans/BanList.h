#pragma once
// The server's own persistent list of banned client serials. Every change
// rewrites the ban file in full before it returns, so the file always holds
// what is in memory. Main thread only: there is no lock.
#include "core/foundation/Clock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

inline constexpr std::size_t kBanPlayerNameLimit = 64;
inline constexpr std::size_t kBanReasonLimit = 160;
inline constexpr std::size_t kBanIssuerLimit = 64;
inline constexpr std::uintmax_t kBanFileMaxBytes = 4 * 1024 * 1024;

// One ban. The member names are also the member names of the ban file.
struct BanEntry {
    std::string serial;  // 32 hexadecimal digits, lowercase
    std::string playerName;
    std::string reason;
    std::string issuer;
    std::uint64_t createdUnixMs = 0;
    std::uint64_t expiresUnixMs = 0;  // 0: permanent

    bool operator==(const BanEntry&) const = default;
};

// Active while it is permanent or its expiry is still ahead of now.
bool ban_is_active(const BanEntry& entry, std::uint64_t now_ms);

// Cuts a text to at most limit bytes without splitting a UTF-8 character,
// then drops control bytes (below 0x20 and 0x7F).
std::string clip_ban_text(std::string_view text, std::size_t limit);

// Checks for exactly 32 hexadecimal digits of either case; the lowercase form.
std::optional<std::string> normalize_client_serial(std::string_view serial);

class BanList {
public:
    // Binds the list to its file; nothing is read until load_ban_file.
    explicit BanList(std::string file_path, UnixMsClock clock = unix_time_ms);

    const std::string& file_path() const { return path_; }

    // Replaces the list by the file's content; a missing file gives an empty list.
    bool load_ban_file(std::string& error);
    // Writes the whole list under a temporary name, then renames it over the file.
    bool save_ban_file(std::string& error);

    // Adds the serial's ban, replacing every earlier entry of that serial, and saves.
    bool ban(BanEntry entry, std::string& error);
    // Removes every entry of the serial and saves.
    bool unban(std::string_view serial, std::string& error);
    // The serial's first entry that is active at now, if any.
    std::optional<BanEntry> find_active(std::string_view serial, std::uint64_t now_ms) const;
    std::vector<BanEntry> list_active(std::uint64_t now_ms) const;
    // Drops every entry that is not active at now; saves only when something went.
    bool purge_expired(std::uint64_t now_ms, std::string& error);

private:
    // Saves the current list; on failure puts the given copy back.
    bool save_or_restore(std::vector<BanEntry> previous, std::string& error);

    std::string path_;
    UnixMsClock clock_;
    std::vector<BanEntry> entries_;
};

}  // namespace QELMP::Server
