#pragma once
// The write-once disk store of generated speech. A cache key maps to an index entry, the entry to
// a content-addressed Ogg Vorbis file, and a resource's audio name to a cache key. Files are never
// changed or removed by the server and nothing is evicted: a full store refuses further writes.
//
// Layout under the root: "index/<key>.json", "audio/<sha256>.ogg" and
// "names-<sha256 of the resource name>/<name>.json". Errors are exceptions whose message is a
// kebab-case code (std::invalid_argument for a malformed argument, std::runtime_error for a
// storage condition); file-system and JSON reader errors pass through as they are.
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
    // Writes the audio file, then the index entry; what is already there is left as it is.
    void store(const std::string& key, const TtsAudio& audio);
    // Binds a resource's audio name to a key, once and for all.
    void save_name(const std::string& scope, const std::string& name, const std::string& key);
    // The audio a resource's name points to; never empty ("tts-audio-not-found" instead).
    std::shared_ptr<TtsAudio> load_name(const std::string& scope, const std::string& name);

    const std::filesystem::path& root() const { return root_; }
    std::uint64_t capacity() const { return capacity_; }

private:
    std::filesystem::path check_path(std::string_view subdirectory, const std::string& file_name) const;
    std::string read_file(const std::filesystem::path& path, std::uint64_t limit) const;
    void write_file(const std::filesystem::path& path, std::string_view bytes) const;
    std::uint64_t measure() const;
    std::shared_ptr<TtsAudio> load(const std::string& key) const;

    std::filesystem::path root_;
    std::uint64_t capacity_;
    std::mutex mutex_;
};

}  // namespace QELMP::Server
