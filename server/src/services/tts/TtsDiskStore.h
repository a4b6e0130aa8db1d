#pragma once
// The write-once disk store of generated speech. A cache key maps to an index entry, the entry to
// a content-addressed Ogg Vorbis file, and a resource's audio name to a cache key. Files are never
// changed. What a resource stores counts against its share (diskCachePerResourceMiB) and the
// store's capacity (diskCacheMiB); making room removes the least recently used audio that no name
// points to, the resource's own first, so that one resource cannot fill the store for the others.
//
// Layout under the root: "index/<key>.json", "audio/<sha256>.ogg",
// "names-<sha256 of the resource name>/<name>.json" and "owners-<sha256 of the resource
// name>/<key>" (an empty file whose time is the resource's last use of the key). Errors are exceptions whose message is
// a kebab-case code (std::invalid_argument for a malformed argument, std::runtime_error for a storage condition);
// file-system and JSON reader errors pass through as they are.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "services/tts/TtsAudio.h"

namespace QELMP::Server {

struct TtsServiceConfig;

class TtsDiskStore {
public:
    // Fixes the root (dataDirectory, made absolute and normalised) and the capacity
    // (diskCacheMiB MiB); touches no file.
    explicit TtsDiskStore(const TtsServiceConfig& config);

    // The audio of the key, or empty when the key has no index entry.
    std::shared_ptr<TtsAudio> find(const std::string& key);
    // Writes the audio file, then the index entry; what is already there is left as it is. Nothing
    // is removed to make room.
    void store(const std::string& key, const TtsAudio& audio);
    // The same for the resource `scope`: the key becomes one of its own (or is used once more),
    // and least recently used audio is removed while its share or the capacity would be exceeded.
    void store(const std::string& scope, const std::string& key, const TtsAudio& audio);
    // Binds a resource's audio name to a key, once and for all.
    void save_name(const std::string& scope, const std::string& name, const std::string& key);
    // The audio a resource's name points to; never empty ("tts-audio-not-found" instead).
    std::shared_ptr<TtsAudio> load_name(const std::string& scope, const std::string& name);

    const std::filesystem::path& root() const { return root_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t share() const { return share_; }

private:
    std::filesystem::path check_path(std::string_view subdirectory, const std::string& file_name) const;
    std::string read_file(const std::filesystem::path& path, std::uint64_t limit) const;
    void write_file(const std::filesystem::path& path, std::string_view bytes) const;
    std::uint64_t measure() const;
    std::shared_ptr<TtsAudio> load(const std::string& key) const;
    void write_entry(const std::string& key, const TtsAudio& audio);
    std::uint64_t entry_bytes(const std::string& key) const;
    std::uint64_t owned_bytes(const std::filesystem::path& owner) const;
    bool evict_one(const std::filesystem::path* owner, const std::string& keep);
    void remove_entry(const std::string& key);

    std::filesystem::path root_;
    std::uint64_t capacity_;
    std::uint64_t share_;
    std::mutex mutex_;
};

}  // namespace QELMP::Server
