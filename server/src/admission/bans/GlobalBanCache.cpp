/*
 * Checks signed ban snapshots, holds the accepted one in memory and answers whether a serial or an
 * address is on it. Both ways in, load_cache_file and apply_snapshot, go through
 * verify_global_ban_snapshot before Impl::install replaces the held state. Entries carry keyed
 * digests instead of plain serials and addresses, so check computes the same digests from its
 * arguments and compares those. A mutex guards the held state, while parsing and file work run
 * outside it. The validity window is tested again at each check, so a snapshot that runs out stops
 * banning without any further call.
 */
#include "admission/bans/GlobalBanCache.h"

#include "admission/listing/ServerIdentity.h"
#include "core/foundation/AtomicFile.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/Sha256.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace QELMP::Server {
namespace {

using nlohmann::json;

// 2 MiB, applied to the signed payload and to the cache file around it.
constexpr std::size_t kMaxDocumentBytes = 2097152;
constexpr std::size_t kMaxEntries = 10000;
constexpr std::size_t kMaxReasonBytes = 320;
constexpr std::size_t kBanIdLength = 24;
// How far the master list's clock may run ahead of ours.
constexpr std::uint64_t kClockSkewSeconds = 60;
// Lookup labels; the master list computes the entry digests with the same ones.
constexpr const char* kSerialLabel = "identity:";
// The two labels keep the digest inputs apart, so a serial and an address with the same text do
// not share a digest.
constexpr const char* kAddressLabel = "ip:";

bool is_digest_or_empty(const std::string& text) { return text.empty() || is_lower_hex_64(text); }

// Refuses control bytes instead of dropping them, since one malformed reason rejects the whole
// snapshot. Bytes from 0x80 up pass, so UTF-8 text is allowed; the limit counts bytes, not
// characters.
bool is_valid_reason(const std::string& reason) {
    if (reason.size() > kMaxReasonBytes) return false;
    for (const char c : reason) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// Readers for members that may be missing (empty or 0) but must not have the wrong type.
std::string read_text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// The type is tested by hand because the JSON library's own conversion would accept a negative or
// fractional number and change its value.
std::uint64_t read_unsigned(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    if (!it->is_number_unsigned())
        throw std::runtime_error(std::string("type must be an unsigned number for '") + key + "', but is " +
                                 it->type_name());
    return it->get<std::uint64_t>();
}

std::int64_t read_integer(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    if (!it->is_number_integer())
        throw std::runtime_error(std::string("type must be an integer for '") + key + "', but is " + it->type_name());
    // A number above INT64_MAX would turn negative in the conversion. It is reported as -1, which
    // matches neither of the versions the callers compare with.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return -1;
    return it->get<std::int64_t>();
}

// A wrong member type throws, while a wrong value returns false. One of the two digests may be
// empty but not both, as such an entry could never match anyone.
bool read_entry(const json& object, GlobalBanEntry& entry) {
    entry.id = read_text(object, "id");
    entry.identityDigest = read_text(object, "identityDigest");
    entry.ipDigest = read_text(object, "ipDigest");
    entry.reason = read_text(object, "reason");
    entry.expiresAt = read_unsigned(object, "expiresAt");
    return is_lower_hex(entry.id, kBanIdLength) && is_digest_or_empty(entry.identityDigest) &&
           is_digest_or_empty(entry.ipDigest) && !(entry.identityDigest.empty() && entry.ipDigest.empty()) &&
           is_valid_reason(entry.reason);
}

// Fills snapshot step by step and may leave it half filled on failure, so the caller passes a
// scratch object.
bool read_document(const json& document, std::uint32_t maximumLifetime, GlobalBanSnapshot& snapshot,
                   std::string& error) {
    if (!document.is_object() || read_text(document, "schema") != "qelmp-global-player-bans" ||
        read_integer(document, "version") != 2) {
        error = "Unsupported global player-ban snapshot schema";
        return false;
    }
    snapshot.version = 2;
    snapshot.revision = read_unsigned(document, "revision");
    snapshot.generatedAt = read_unsigned(document, "generatedAt");
    snapshot.validUntil = read_unsigned(document, "validUntil");
    // The order matters: validUntil must be known to be greater before the unsigned subtraction,
    // or the difference would wrap. With a maximum lifetime of 3600 and generatedAt 1000, a
    // validUntil of 4600 passes and 4601 is refused.
    if (snapshot.generatedAt == 0 || snapshot.validUntil <= snapshot.generatedAt ||
        snapshot.validUntil - snapshot.generatedAt > maximumLifetime) {
        error = "Global player-ban snapshot has an invalid lifetime";
        return false;
    }
    const auto entries = document.find("entries");
    // The count is checked before reserve, so the list's size cannot ask for more memory than
    // kMaxEntries entries need.
    if (entries == document.end() || !entries->is_array() || entries->size() > kMaxEntries) {
        error = "Global player-ban snapshot has an invalid entry list";
        return false;
    }
    snapshot.entries.clear();
    snapshot.entries.reserve(entries->size());
    for (const json& element : *entries) {
        if (!element.is_object()) {
            error = "Global player-ban snapshot contains an invalid entry";
            return false;
        }
        GlobalBanEntry entry;
        // One malformed entry rejects the whole snapshot, so a list is never taken over in part.
        if (!read_entry(element, entry)) {
            error = "Global player-ban snapshot contains malformed data";
            return false;
        }
        snapshot.entries.push_back(std::move(entry));
    }
    return true;
}

// With generatedAt 1000 and validUntil 4600, the snapshot is current from 940, thanks to the 60
// seconds of skew, up to 4599. The end gets no such allowance.
bool is_current_at(const GlobalBanSnapshot& snapshot, std::uint64_t now) {
    return snapshot.generatedAt <= now + kClockSkewSeconds && now < snapshot.validUntil;
}

// The payload is stored as a JSON string, not as a nested object. The signature covers its exact
// bytes, and writing it out again as an object could change member order or spacing and break the
// check on the next load.
std::string cache_document(const std::string& payload, const std::string& signature) {
    json document = {
        {"payload", payload}, {"schema", "qelmp-global-player-ban-cache"}, {"signature", signature}, {"version", 1}};
    return document.dump() + "\n";
}

// Written in full under a temporary name and synced before the rename, so the cache file
// always holds a complete document: the old one or the new one.
bool write_cache_file(const std::filesystem::path& path, const std::string& text, std::string& error) {
    try {
        // A cache path without a folder part skips this step, as there is nothing to create.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    AtomicWriteError failure;
    if (replace_file_contents(path, text, 0644, failure)) return true;
    switch (failure.step) {
        case AtomicWriteError::Step::Create: error = "Cannot create global player-ban cache"; break;
        case AtomicWriteError::Step::Write: error = "Cannot write global player-ban cache"; break;
        case AtomicWriteError::Step::Rename:
        case AtomicWriteError::Step::Sync: error = failure.code.message(); break;
    }
    return false;
}

bool read_small_file(const std::filesystem::path& path, std::string& text, std::string& error) {
    const BoundedRead read = read_bounded_file(path.string(), kMaxDocumentBytes, text);
    if (read == BoundedRead::Missing || read == BoundedRead::Unreadable) {
        error = "Cannot open global player-ban cache";
        return false;
    }
    if (read == BoundedRead::NotRegular) {
        error = "Global player-ban cache is not a regular file";
        return false;
    }
    if (read == BoundedRead::TooLarge || text.empty()) {
        error = "Global player-ban cache is empty or too large";
        return false;
    }
    return true;
}

}  // namespace

std::string global_ban_snapshot_key(const std::string& listingKey) { return sha256_hex(listingKey); }

// The serial enters the digest byte for byte, so letter case matters: the caller must pass it in
// the form the master list used.
std::string global_ban_serial_digest(const std::string& snapshotKey, const std::string& serial) {
    return hmac_sha256_hex(snapshotKey, kSerialLabel + serial);
}

std::string global_ban_address_digest(const std::string& snapshotKey, const std::string& address) {
    return hmac_sha256_hex(snapshotKey, kAddressLabel + address);
}

// Checks the signature before the payload is parsed, so the JSON reader sees only text signed with
// this key. It does not look at the current time; that is left to the callers and to check.
bool verify_global_ban_snapshot(const std::string& snapshotKey, std::uint32_t maximumLifetime,
                                const std::string& payload, const std::string& signature, GlobalBanSnapshot& snapshot,
                                std::string& error) {
    if (!is_lower_hex_64(signature)) {
        error = "Global player-ban signature is malformed";
        return false;
    }
    if (!constant_time_equals(hmac_sha256_hex(snapshotKey, payload), signature)) {
        error = "Global player-ban signature verification failed";
        return false;
    }
    if (payload.empty() || payload.size() > kMaxDocumentBytes) {
        error = "Global player-ban snapshot is empty or too large";
        return false;
    }
    json document;
    try {
        document = json::parse(payload);
    } catch (const json::exception& e) {
        // Syntax errors and numbers no double can hold (1e400) alike: the list's payload may end
        // this snapshot, never the process.
        error = std::string("Invalid global player-ban JSON: ") + e.what();
        return false;
    }
    try {
        // Parsed into a local object and moved out only on success, so the caller's snapshot is
        // unchanged after a failure.
        GlobalBanSnapshot parsed;
        if (!read_document(document, maximumLifetime, parsed, error)) return false;
        snapshot = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// cachePath, snapshotKey and maximumLifetime are set in the constructor and only read afterwards,
// so they need no lock. The mutex covers the members declared after it.
struct GlobalBanCache::Impl {
    std::filesystem::path cachePath;
    std::string snapshotKey;
    std::uint32_t maximumLifetime = 0;

    mutable std::mutex mutex;
    GlobalBanSnapshot snapshot;
    std::string payload;
    std::string signature;
    bool loaded = false;

    // The caller must hold the mutex. The members are replaced together, so payload and signature
    // always belong to the held snapshot.
    void install(GlobalBanSnapshot&& fresh, const std::string& newPayload, const std::string& newSignature) {
        snapshot = std::move(fresh);
        payload = newPayload;
        signature = newSignature;
        loaded = true;
    }
};

GlobalBanCache::GlobalBanCache(std::string cachePath, std::string snapshotKey, std::uint32_t maximumLifetime)
    : impl_(std::make_unique<Impl>()) {
    impl_->cachePath = std::move(cachePath);
    impl_->snapshotKey = std::move(snapshotKey);
    impl_->maximumLifetime = maximumLifetime;
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
GlobalBanCache::~GlobalBanCache() = default;

bool GlobalBanCache::load_cache_file(std::string& error) {
    try {
        std::error_code status_error;
        const auto status = std::filesystem::status(impl_->cachePath, status_error);
        // Tested before the error code, because status can set that code for a missing file too,
        // and a missing file is not a failure here.
        if (status.type() == std::filesystem::file_type::not_found) return true;
        if (status_error) {
            error = status_error.message();
            return false;
        }
        std::string text;
        if (!read_small_file(impl_->cachePath, text, error)) return false;
        json document;
        try {
            document = json::parse(text);
        } catch (const json::exception& e) {
            error = e.what();
            return false;
        }
        if (!document.is_object() || read_text(document, "schema") != "qelmp-global-player-ban-cache" ||
            read_integer(document, "version") != 1) {
            error = "Unsupported global player-ban cache schema";
            return false;
        }
        const std::string payload = read_text(document, "payload");
        const std::string signature = read_text(document, "signature");
        GlobalBanSnapshot snapshot;
        // The cached payload goes through the same signature check as a fresh one, so an edited
        // cache file is refused.
        if (!verify_global_ban_snapshot(impl_->snapshotKey, impl_->maximumLifetime, payload, signature, snapshot,
                                        error))
            return false;
        std::lock_guard lock(impl_->mutex);
        // Installed without a look at the time. A snapshot past its end bans nobody, because check
        // tests the window, but its revision still sets the lowest one that apply_snapshot
        // accepts.
        impl_->install(std::move(snapshot), payload, signature);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool GlobalBanCache::apply_snapshot(const std::string& payload, const std::string& signature, std::uint64_t now,
                                    std::string& message) {
    message.clear();
    GlobalBanSnapshot snapshot;
    if (!verify_global_ban_snapshot(impl_->snapshotKey, impl_->maximumLifetime, payload, signature, snapshot, message))
        return false;
    if (!is_current_at(snapshot, now)) {
        message = "Global player-ban snapshot is outside its validity window";
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        // An equal revision passes, so the same list can be renewed with a later validUntil: with
        // revision 7 held, 6 is refused while 7 and 8 are taken. The comparison and the install
        // share one lock, so no other install can come between them.
        if (impl_->loaded && snapshot.revision < impl_->snapshot.revision) {
            message = "Global player-ban snapshot revision moved backwards";
            return false;
        }
        impl_->install(std::move(snapshot), payload, signature);
    }
    // The lock is released by now, so a slow disk does not hold up check. A failed write only sets
    // the message, since the snapshot is already in force in memory.
    std::string error;
    if (!write_cache_file(impl_->cachePath, cache_document(payload, signature), error))
        message = "Snapshot accepted, but cache persistence failed: " + error;
    return true;
}

bool GlobalBanCache::is_current(std::uint64_t now) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loaded && is_current_at(impl_->snapshot, now);
}

// Gives the held revision even when the snapshot has run out; 0 means that none is loaded, or that
// the snapshot itself carries 0.
std::uint64_t GlobalBanCache::revision() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loaded ? impl_->snapshot.revision : 0;
}

std::uint64_t GlobalBanCache::valid_until() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loaded ? impl_->snapshot.validUntil : 0;
}

GlobalBanCheck GlobalBanCache::check(const std::string& serial, const std::string& address, std::uint64_t now) const {
    std::lock_guard lock(impl_->mutex);
    GlobalBanCheck result;
    // Without a current snapshot the answer is "not banned", so an outdated list keeps nobody out.
    if (!impl_->loaded || !is_current_at(impl_->snapshot, now)) return result;
    // The digests are computed once, ahead of the loop. An empty serial or address gets no digest
    // and so can match no entry.
    const std::string serialDigest = serial.empty() ? std::string()
                                                    : global_ban_serial_digest(impl_->snapshotKey, serial);
    const std::string addressDigest = address.empty() ? std::string()
                                                      : global_ban_address_digest(impl_->snapshotKey, address);
    for (const GlobalBanEntry& entry : impl_->snapshot.entries) {
        // An expiresAt of 0 means no end. Otherwise the entry stops counting at that very second:
        // with 2000 it still applies at 1999 but not at 2000.
        if (entry.expiresAt != 0 && entry.expiresAt <= now) continue;
        const bool identity = !serialDigest.empty() && !entry.identityDigest.empty() &&
                              constant_time_equals(serialDigest, entry.identityDigest);
        const bool addressMatch = !addressDigest.empty() && !entry.ipDigest.empty() &&
                                  constant_time_equals(addressDigest, entry.ipDigest);
        if (!identity && !addressMatch) continue;
        // The first matching entry in list order decides the id, reason and expiry. Both flags
        // describe this entry alone, even if a later one would match the other value.
        result.banned = true;
        result.id = entry.id;
        result.reason = entry.reason;
        result.expiresAt = entry.expiresAt;
        result.identityMatched = identity;
        result.addressMatched = addressMatch;
        return result;
    }
    return result;
}

}  // namespace QELMP::Server
