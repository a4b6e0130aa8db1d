/*
 * Keeps the bans in a vector, in file order, and mirrors them in a JSON file. Serials from the
 * file and from callers both pass through normalize_client_serial, so entries can be compared with
 * a plain ==. ban, unban and purge_expired follow one pattern: copy entries_, change it, then let
 * save_or_restore write the file or put the copy back. The queries read memory only and test
 * expiry against the time they are given, so an expired entry can stay in the list without having
 * any effect.
 */
#include "admission/bans/BanList.h"

#include "core/foundation/AtomicFile.h"
#include "core/foundation/BoundedFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace QELMP::Server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Continuation bytes have the bit form 10xxxxxx: 0x82 & 0xC0 gives 0x80, while the letter 0x41
// gives 0x40 and the lead byte 0xE2 gives 0xC0.
bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Returns the lowercase character, not the digit's value: 'B' gives 66 - 65 + 97 = 98, which is
// 'b'. The int result leaves room for -1 as "not a digit".
int hex_digit_lower(char c) {
    if (c >= '0' && c <= '9') return c;
    if (c >= 'a' && c <= 'f') return c;
    if (c >= 'A' && c <= 'F') return c - 'A' + 'a';
    return -1;
}

// Reads the whole file, refusing anything but a regular file within the limit (also when it
// grows between the size probe and the read).
std::optional<std::string> read_ban_file_text(const std::string& path) {
    std::string text;
    if (read_bounded_file(path, kBanFileMaxBytes, text) != BoundedRead::Ok) return std::nullopt;
    return text;
}

// The fallback stands in only for a missing member; one that is present but empty stays empty. A
// member that is not a string makes get throw, which fails the whole load.
std::string text_member(const json& object, const char* key, const char* fallback, std::size_t limit) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    return clip_ban_text(it->get<std::string>(), limit);
}

// A missing time reads as 0, so an entry without "expiresUnixMs" is a permanent ban.
std::uint64_t time_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    // A negative, fractional or true/false time would otherwise wrap or be
    // converted silently; other wrong types fail in the reader itself.
    if (!it->is_number_unsigned() && (it->is_number() || it->is_boolean()))
        throw std::runtime_error(std::string("ban entry member \"") + key + "\" is not a non-negative integer");
    return it->get<std::uint64_t>();
}

// One element of "bans"; nothing for an element that is dropped.
std::optional<BanEntry> entry_from_json(const json& element) {
    // A non-object, a missing serial or a malformed serial string costs only this element. A
    // serial of another JSON type throws instead and ends the load.
    if (!element.is_object()) return std::nullopt;
    const auto serial_member = element.find("serial");
    if (serial_member == element.end()) return std::nullopt;
    const auto serial = normalize_client_serial(serial_member->get<std::string>());
    if (!serial) return std::nullopt;
    BanEntry entry;
    entry.serial = *serial;
    entry.playerName = text_member(element, "playerName", "", kBanPlayerNameLimit);
    entry.reason = text_member(element, "reason", "Banned", kBanReasonLimit);
    entry.issuer = text_member(element, "issuer", "server", kBanIssuerLimit);
    entry.createdUnixMs = time_member(element, "createdUnixMs");
    entry.expiresUnixMs = time_member(element, "expiresUnixMs");
    return entry;
}

// Throws json::type_error for a text that is not valid UTF-8.
std::string ban_document_text(const std::vector<BanEntry>& entries) {
    json bans = json::array();
    for (const BanEntry& e : entries) {
        bans.push_back({{"createdUnixMs", e.createdUnixMs},
                        {"expiresUnixMs", e.expiresUnixMs},
                        {"issuer", e.issuer},
                        {"playerName", e.playerName},
                        {"reason", e.reason},
                        {"serial", e.serial}});
    }
    // nlohmann::json keeps object members sorted by key, as the file wants them.
    const json document = {{"bans", std::move(bans)}, {"version", 1}};
    return document.dump(2) + "\n";
}

}  // namespace

// The expiry moment itself no longer counts: with an expiry of 5000 the ban is active at 4999 and
// over at 5000.
bool ban_is_active(const BanEntry& entry, std::uint64_t now_ms) {
    return entry.expiresUnixMs == 0 || entry.expiresUnixMs > now_ms;
}

std::string clip_ban_text(std::string_view text, std::size_t limit) {
    if (text.size() > limit) {
        // Back up to the first byte of a character that the cut would split;
        // a UTF-8 character has at most three continuation bytes.
        std::size_t cut = limit;
        // With a limit of 64 and a three-byte character at bytes 63 to 65, text[64] is a
        // continuation byte, so the cut moves back to 63 and the character goes as a whole.
        // text[cut] is in range because the text is longer than the limit.
        for (int step = 0; step < 3 && cut > 0 && is_utf8_continuation(text[cut]); ++step) --cut;
        if (is_utf8_continuation(text[cut])) cut = limit;  // not UTF-8 here: cut at the byte count
        text = text.substr(0, cut);
    }
    // Control bytes go after the cut, so they use up part of the limit and the result can be
    // shorter than the limit allows.
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) clean.push_back(c);
    }
    return clean;
}

// The length is tested first, so a prefix or separator in the text makes it invalid rather than
// being skipped. One bad character rejects the whole serial.
std::optional<std::string> normalize_client_serial(std::string_view serial) {
    if (serial.size() != 32) return std::nullopt;
    std::string lower(serial.size(), '\0');
    for (std::size_t i = 0; i < serial.size(); ++i) {
        const int c = hex_digit_lower(serial[i]);
        if (c < 0) return std::nullopt;
        lower[i] = static_cast<char>(c);
    }
    return lower;
}

// An empty clock is replaced by unix_time_ms, so ban can call clock_ without testing it.
BanList::BanList(std::string file_path, UnixMsClock clock)
    : path_(std::move(file_path)), clock_(clock ? std::move(clock) : UnixMsClock(unix_time_ms)) {}

bool BanList::load_ban_file(std::string& error) {
    // Emptied before anything can fail, so after a false return the list is empty and does not
    // hold the earlier bans.
    entries_.clear();
    try {
        if (!fs::exists(fs::status(path_))) return true;
        const auto text = read_ban_file_text(path_);
        if (!text) {
            error = "ban file is unreadable or exceeds 4 MiB";
            return false;
        }
        // Exceptions are switched off for the parse, so a syntax error comes back as a discarded
        // value and gets the fixed message below. Comments in the file are not accepted.
        const json document = json::parse(*text, nullptr, false, false);
        if (document.is_discarded() || !document.is_object() || !document.contains("bans") ||
            !document.at("bans").is_array()) {
            error = "ban file is not valid JSON";
            return false;
        }
        // Collected aside and moved in at the end: if an element throws halfway, entries_ stays
        // empty instead of holding the first part of the file.
        std::vector<BanEntry> loaded;
        for (const json& element : document.at("bans")) {
            if (auto entry = entry_from_json(element)) loaded.push_back(std::move(*entry));
        }
        entries_ = std::move(loaded);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool BanList::save_ban_file(std::string& error) {
    try {
        const fs::path directory = fs::path(path_).parent_path();
        // A bare file name has an empty parent path, and then there is no folder to create.
        if (!directory.empty() && !fs::exists(directory)) fs::create_directories(directory);
        // The text is built before the file is touched, so an entry that cannot be written as JSON
        // throws while the old file is still whole.
        const std::string text = ban_document_text(entries_);
        // Owner-only, and replaced whole so a crash never leaves a half-written list.
        AtomicWriteError failure;
        if (replace_file_contents(path_, text, 0600, failure)) return true;
        switch (failure.step) {
            case AtomicWriteError::Step::Create: error = "cannot create temporary ban file"; break;
            case AtomicWriteError::Step::Write: error = "cannot write temporary ban file"; break;
            case AtomicWriteError::Step::Rename:
                error = fs::filesystem_error("cannot rename", path_ + ".tmp", path_, failure.code).what();
                break;
            case AtomicWriteError::Step::Sync:
                error = fs::filesystem_error("cannot sync the ban file's folder", path_, failure.code).what();
                break;
        }
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// previous must be a copy taken before the change. Putting it back keeps a change that was
// reported as failed from staying in force in memory.
bool BanList::save_or_restore(std::vector<BanEntry> previous, std::string& error) {
    if (save_ban_file(error)) return true;
    entries_ = std::move(previous);
    return false;
}

// The entry is brought into stored form first: serial in lowercase, texts clipped, gaps filled. A
// bad serial returns before the list or the file is touched.
bool BanList::ban(BanEntry entry, std::string& error) {
    const auto serial = normalize_client_serial(entry.serial);
    if (!serial) {
        error = "invalid client serial";
        return false;
    }
    entry.serial = *serial;
    entry.playerName = clip_ban_text(entry.playerName, kBanPlayerNameLimit);
    entry.reason = clip_ban_text(entry.reason, kBanReasonLimit);
    entry.issuer = clip_ban_text(entry.issuer, kBanIssuerLimit);
    // Tested after clipping, because a reason made only of control bytes is empty by now and needs
    // the default as well.
    if (entry.reason.empty()) entry.reason = "Banned";
    if (entry.issuer.empty()) entry.issuer = "server";
    if (entry.createdUnixMs == 0) entry.createdUnixMs = clock_();

    std::vector<BanEntry> previous = entries_;
    // The new ban takes the place of the serial's first entry; any duplicates
    // (possible in a hand-edited file) go, so no stale entry can outlive it.
    const std::string serial_key = entry.serial;
    // Compares with the copied key, not with entry.serial: entry has been moved from by the time
    // remove_if uses this.
    const auto same_serial = [&](const BanEntry& e) { return e.serial == serial_key; };
    const auto first = std::find_if(entries_.begin(), entries_.end(), same_serial);
    if (first == entries_.end()) {
        entries_.push_back(std::move(entry));
    } else {
        *first = std::move(entry);
        // Starts behind the replaced entry so that the new ban survives. With serials A, B, A, C a
        // new ban of A leaves A, B, C, with the new data in first place.
        entries_.erase(std::remove_if(std::next(first), entries_.end(), same_serial), entries_.end());
    }
    return save_or_restore(std::move(previous), error);
}

bool BanList::unban(std::string_view serial_text, std::string& error) {
    const auto serial = normalize_client_serial(serial_text);
    if (!serial) {
        error = "invalid client serial";
        return false;
    }
    std::vector<BanEntry> previous = entries_;
    const auto removed = std::erase_if(entries_, [&](const BanEntry& e) { return e.serial == *serial; });
    // Nothing was removed, so the file is not rewritten, and the caller can tell this case from a
    // failed save only by the error text.
    if (removed == 0) {
        error = "serial is not banned";
        return false;
    }
    return save_or_restore(std::move(previous), error);
}

// A malformed serial gives the same empty result as one that is not banned. The entry is returned
// by value, so it stays valid when the list changes later.
std::optional<BanEntry> BanList::find_active(std::string_view serial_text, std::uint64_t now_ms) const {
    const auto serial = normalize_client_serial(serial_text);
    if (!serial) return std::nullopt;
    // Every entry counts: an expired duplicate must not hide an active one.
    for (const BanEntry& e : entries_) {
        if (e.serial == *serial && ban_is_active(e, now_ms)) return e;
    }
    return std::nullopt;
}

std::vector<BanEntry> BanList::list_active(std::uint64_t now_ms) const {
    std::vector<BanEntry> active;
    for (const BanEntry& e : entries_) {
        if (ban_is_active(e, now_ms)) active.push_back(e);
    }
    return active;
}

// Uses the same test as the queries, so it removes just the entries they already pass over;
// permanent bans stay. Having nothing to remove counts as success.
bool BanList::purge_expired(std::uint64_t now_ms, std::string& error) {
    std::vector<BanEntry> previous = entries_;
    const auto removed = std::erase_if(entries_, [&](const BanEntry& e) { return !ban_is_active(e, now_ms); });
    if (removed == 0) return true;
    return save_or_restore(std::move(previous), error);
}

}  // namespace QELMP::Server
