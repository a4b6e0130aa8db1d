#pragma once
// The remote console's keys by name: "default" is the configured key file, every other name a
// file of its own in the key folder beside it ("<name>.key", 64 hexadecimal digits, mode 0600).
// Each name is a principal of its own ("rcon:<name>"). The request threads look keys up while the
// main thread adds them, so one mutex guards the table; no key text is ever printed by the store.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QELMP::Server {

// The folder of the named keys, beside the default key file.
inline constexpr std::string_view kRconKeyFolderName = "rcon-keys";
inline constexpr std::string_view kRconKeyFileSuffix = ".key";

// 64 lowercase hexadecimal digits from /dev/urandom; throws std::runtime_error when it cannot read.
std::string new_rcon_key_text();
// Whether the text is a key: exactly 64 hexadecimal digits of either case.
bool is_rcon_key_text(std::string_view text);
// The key folder for a default key file.
std::filesystem::path rcon_key_folder(const std::filesystem::path& default_key_file);

class RconKeyStore {
public:
    // Takes the default key and reads every "<name>.key" of the folder (a missing folder holds
    // none); throws std::runtime_error naming the first file that is not a key.
    void load(std::string default_key, const std::filesystem::path& folder);
    std::optional<std::string> key_of(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted, "default" among them when loaded
    // A fresh key under a new name, written (owner-only) before it is kept; nothing with `error`
    // when the name is taken, not a key name, or the file cannot be written.
    std::optional<std::string> create(std::string_view name, std::string& error);
    // Forgets the key and removes its file; "default" cannot be removed.
    bool remove(std::string_view name, std::string& error);

private:
    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    std::unordered_map<std::string, std::string> keys_;
};

}  // namespace QELMP::Server
