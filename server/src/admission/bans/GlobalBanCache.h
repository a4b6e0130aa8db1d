#pragma once
// The signed snapshot of global player bans that the official server list hands out,
// held in memory and mirrored in a cache file so that a restart can use it at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QELMP::Server {

struct GlobalBanEntry {
    std::string id;
    std::string identityDigest;
    std::string ipDigest;
    std::string reason;
    std::uint64_t expiresAt = 0;
};

struct GlobalBanSnapshot {
    std::int32_t version = 2;
    std::uint64_t revision = 0;
    std::uint64_t generatedAt = 0;
    std::uint64_t validUntil = 0;
    std::vector<GlobalBanEntry> entries;
};

struct GlobalBanCheck {
    bool banned = false;
    std::string id;
    std::string reason;
    std::uint64_t expiresAt = 0;
    bool identityMatched = false;
    bool addressMatched = false;
};

// The snapshot key for a listing key text: its sha256_hex, used as 64 ASCII bytes.
std::string global_ban_snapshot_key(const std::string& listingKey);
// Keyed lookup digests, shared with the master list.
std::string global_ban_serial_digest(const std::string& snapshotKey, const std::string& serial);
std::string global_ban_address_digest(const std::string& snapshotKey, const std::string& address);

// Checks signature and document; on failure returns false with the reason in `error`.
bool verify_global_ban_snapshot(const std::string& snapshotKey, std::uint32_t maximumLifetime,
                                const std::string& payload, const std::string& signature, GlobalBanSnapshot& snapshot,
                                std::string& error);

class GlobalBanCache {
public:
    GlobalBanCache(std::string cachePath, std::string snapshotKey, std::uint32_t maximumLifetime);
    ~GlobalBanCache();
    GlobalBanCache(const GlobalBanCache&) = delete;
    GlobalBanCache& operator=(const GlobalBanCache&) = delete;

    // A missing file is not an error; a bad one loads nothing and returns false.
    bool load_cache_file(std::string& error);
    // True when the snapshot is now held; `message` is non-empty when the cache file
    // could not be written (the snapshot is in force all the same).
    bool apply_snapshot(const std::string& payload, const std::string& signature, std::uint64_t now,
                        std::string& message);

    bool is_current(std::uint64_t now) const;
    std::uint64_t revision() const;
    std::uint64_t valid_until() const;
    GlobalBanCheck check(const std::string& serial, const std::string& address, std::uint64_t now) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
