/*
 * Makes, checks and keeps the remote console's named keys, in memory for lookups and as files that
 * outlast the process. Loading fills the table from the default key and the key folder, and it has
 * to come before creating a key because it also sets the folder. Creating writes the file first
 * and the table second, while removing takes the key out of the table first. Table and folder path
 * are shared between threads and are touched only under the mutex.
 */
#include "admission/console/RconKeys.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "admission/permissions/Permissions.h"
#include "core/foundation/AtomicFile.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNamedKeyLength = 64;

bool is_key_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads the text before the first line feed and drops carriage returns, so a file with Windows
// line ends works. An unreadable file yields an empty text, which the key check then refuses.
std::string first_line(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

}  // namespace

std::string new_rcon_key_text() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    char bytes[kNamedKeyLength];
    // A short read also fails here, so no key is built from a partly filled buffer.
    if (!random.read(bytes, sizeof bytes)) throw std::runtime_error("cannot read /dev/urandom");
    static const char digits[] = "0123456789abcdef";
    std::string key(kNamedKeyLength, '0');
    // Each random byte gives one digit from its low four bits: 0xA7 becomes '7'. All 16 digits are
    // equally likely, and 64 of them carry 256 random bits.
    for (std::size_t i = 0; i < kNamedKeyLength; ++i) key[i] = digits[static_cast<unsigned char>(bytes[i]) & 0x0F];
    return key;
}

bool is_rcon_key_text(std::string_view text) {
    return text.size() == kNamedKeyLength && std::all_of(text.begin(), text.end(), is_key_digit);
}

// For "conf/rcon.key" this is "conf/rcon-keys"; a bare file name gives a folder relative to the
// working directory.
fs::path rcon_key_folder(const fs::path& default_key_file) {
    return default_key_file.parent_path() / std::string(kRconKeyFolderName);
}

void RconKeyStore::load(std::string default_key, const fs::path& folder) {
    // Built aside without the lock, so an exception from a bad file leaves the earlier table and
    // folder as they were.
    std::unordered_map<std::string, std::string> keys;
    keys.emplace(std::string(kDefaultRconKeyName), std::move(default_key));
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const fs::path& path = entry.path();
            if (!entry.is_regular_file() || path.extension() != kRconKeyFileSuffix) continue;
            const std::string name = path.stem().string();
            // A file named "default.key" is refused too, since that name belongs to the configured
            // key.
            if (!is_key_name(name) || name == kDefaultRconKeyName) {
                throw std::runtime_error(path.string() + ": not a key name (1 to 32 of a-z, 0-9, '_', '-')");
            }
            std::string key = first_line(path);
            if (!is_rcon_key_text(key)) {
                throw std::runtime_error(path.string() + ": RCON key must contain exactly 64 hexadecimal characters");
            }
            keys.emplace(name, std::move(key));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
    keys_ = std::move(keys);
}

std::optional<std::string> RconKeyStore::key_of(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = keys_.find(std::string(name));
    if (found == keys_.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released even if the key is removed
    // meanwhile.
    return found->second;
}

std::vector<std::string> RconKeyStore::names() const {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : keys_) names.push_back(entry.first);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> RconKeyStore::create(std::string_view name, std::string& error) {
    if (!is_key_name(name)) {
        error = "not a key name (1 to 32 of a-z, 0-9, '_', '-')";
        return std::nullopt;
    }
    // Held from the existence test until the key is stored, so two calls with the same name cannot
    // both succeed. Lookups wait during the file write.
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder_.empty()) {
        error = "the remote console's keys are not loaded";
        return std::nullopt;
    }
    if (keys_.contains(std::string(name))) {
        error = "key " + std::string(name) + " exists";
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    fs::permissions(folder_, fs::perms::owner_all, ec);
    const std::string key = new_rcon_key_text();
    AtomicWriteError failure;
    // Owner-only from the first byte, as the default key file.
    const fs::path path = folder_ / (std::string(name) + std::string(kRconKeyFileSuffix));
    // The table is changed only after this write succeeds, so a key handed to the caller is also
    // there at the next load.
    if (!replace_file_contents(path, key + "\n", 0600, failure)) {
        error = "cannot write " + path.string() + ": " + failure.code.message();
        return std::nullopt;
    }
    keys_.emplace(std::string(name), key);
    return key;
}

bool RconKeyStore::remove(std::string_view name, std::string& error) {
    // The name is checked before it becomes part of a path, so text with a slash in it never
    // reaches the file removal.
    if (name == kDefaultRconKeyName || !is_key_name(name)) {
        error = "key " + std::string(name) + " cannot be removed";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // From here lookups no longer find the key; a name that was not in the table leaves the disk
    // untouched.
    if (keys_.erase(std::string(name)) == 0) {
        error = "no key " + std::string(name);
        return false;
    }
    std::error_code ec;
    fs::remove(folder_ / (std::string(name) + std::string(kRconKeyFileSuffix)), ec);
    return true;
}

}  // namespace QELMP::Server
