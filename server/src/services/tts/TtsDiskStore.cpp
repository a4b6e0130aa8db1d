#include "services/tts/TtsDiskStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/ServerConfig.h"
#include "core/foundation/AtomicFile.h"
#include "core/foundation/Sha256.h"
#include "services/tts/TtsRequestValidation.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBytesPerMiB = 1048576;
constexpr std::uint64_t kSmallFileLimit = 2048;     // index entries and name aliases
constexpr std::uint64_t kAudioFileLimit = 8388608;  // one Ogg Vorbis file
constexpr std::size_t kKeyLength = 64;
constexpr mode_t kFileMode = 0644;

// Numbers the temporary files of every store in the process, so two writers never share one.
std::atomic<std::uint64_t> temporaryCounter{0};

[[noreturn]] void storage_error(const char* code) { throw std::runtime_error(code); }

bool is_cache_key(const std::string& key) { return is_lower_hex(key, kKeyLength); }

bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

bool exists_here(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

fs::path absolute_root(const std::string& directory) {
    fs::path root = fs::absolute(fs::path(directory)).lexically_normal();
    // "a/b/" normalises to "a/b/": drop the empty last component so the root names a directory.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

nlohmann::json parse_document(const std::string& text) { return nlohmann::json::parse(text); }

constexpr std::string_view kOwnersPrefix = "owners-";
constexpr std::string_view kNamesPrefix = "names-";

std::string index_text(const TtsAudio& audio) {
    const nlohmann::json entry = {{"duration", audio.duration}, {"schema", 1}, {"sha256", audio.sha256}};
    return entry.dump();
}

bool starts_with(const fs::path& path, std::string_view prefix) {
    return path.filename().string().rfind(prefix, 0) == 0;
}

// The real (not linked) directories directly under `root` whose names start with `prefix`.
std::vector<fs::path> directories_named(const fs::path& root, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (starts_with(it->path(), prefix) && fs::is_directory(it->symlink_status(statusError)))
            found.push_back(it->path());
    }
    return found;
}

// The regular files directly in `directory` with their times.
std::vector<std::pair<std::string, fs::file_time_type>> files_in(const fs::path& directory) {
    std::vector<std::pair<std::string, fs::file_time_type>> found;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        if (!fs::is_regular_file(it->symlink_status(fileError))) continue;
        const fs::file_time_type time = fs::last_write_time(it->path(), fileError);
        if (!fileError) found.emplace_back(it->path().filename().string(), time);
    }
    return found;
}

// Sets the file's time to now, and always past the last time this process set, so that the order
// of uses holds even within the clock's coarse steps.
void stamp_use(int fd) {
    static std::mutex stampMutex;
    static timespec last{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    {
        std::lock_guard lock(stampMutex);
        if (now.tv_sec < last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_nsec <= last.tv_nsec)) {
            now = last;
            if (++now.tv_nsec == 1000000000) now.tv_sec += 1, now.tv_nsec = 0;
        }
        last = now;
    }
    const timespec times[2] = {now, now};
    ::futimens(fd, times);
}

}  // namespace

TtsDiskStore::TtsDiskStore(const TtsServiceConfig& config)
    : root_(absolute_root(config.dataDirectory)),
      capacity_(std::uint64_t{config.diskCacheMiB} * kBytesPerMiB),
      share_(std::uint64_t{std::min(config.diskCacheMiB, config.diskCachePerResourceMiB)} * kBytesPerMiB) {}

fs::path TtsDiskStore::check_path(std::string_view subdirectory, const std::string& file_name) const {
    // A link anywhere on the way to the root could carry the store's writes elsewhere.
    fs::path prefix;
    for (const fs::path& part : root_) {
        prefix /= part;
        std::error_code ignored;
        if (fs::is_symlink(fs::symlink_status(prefix, ignored))) storage_error("tts-storage-link-rejected");
    }
    fs::create_directories(root_);
    const fs::path directory = root_ / fs::path(subdirectory);
    if (is_link(directory)) storage_error("tts-storage-link-rejected");
    if (!exists_here(directory)) fs::create_directory(directory);
    const fs::path path = directory / file_name;
    if (is_link(path)) storage_error("tts-storage-link-rejected");
    return path;
}

std::string TtsDiskStore::read_file(const fs::path& path, std::uint64_t limit) const {
    // Opened without following a link and checked on the open descriptor, so what is checked
    // is what is read. Non-blocking, so that a FIFO placed here cannot stall the worker.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP) storage_error("tts-storage-link-rejected");
        if (errno == ENOENT || errno == ENOTDIR) storage_error("tts-cache-corrupt");
        storage_error("tts-storage-read-failed");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) storage_error("tts-storage-read-failed");
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) storage_error("tts-cache-corrupt");
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) storage_error("tts-storage-read-failed");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::uint64_t TtsDiskStore::measure() const {
    std::uint64_t used = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) storage_error("tts-storage-link-rejected");
        if (!fs::is_directory(status)) continue;  // files directly under the root are not counted
        for (const fs::directory_entry& inner : fs::directory_iterator(entry.path())) {
            const fs::file_status innerStatus = inner.symlink_status();
            if (fs::is_symlink(innerStatus)) storage_error("tts-storage-link-rejected");
            if (fs::is_regular_file(innerStatus)) used += inner.file_size();
        }
    }
    return used;
}

void TtsDiskStore::write_file(const fs::path& path, std::string_view bytes) const {
    if (fs::exists(fs::status(path))) {
        if (read_file(path, bytes.size()) == bytes) return;
        storage_error("tts-storage-name-conflict");
    }
    if (measure() + bytes.size() > capacity_) storage_error("tts-disk-cache-full");
    const std::string temporary = path.string() + ".partial-" + std::to_string(++temporaryCounter);
    if (is_link(temporary)) storage_error("tts-storage-link-rejected");
    if (exists_here(temporary)) storage_error("tts-storage-temporary-conflict");
    // Exclusive creation keeps the refusal above true even if something appears meanwhile.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) {
        if (errno == EEXIST) storage_error("tts-storage-temporary-conflict");
        if (errno == ELOOP) storage_error("tts-storage-link-rejected");
        storage_error("tts-storage-write-failed");
    }
    try {
        // Synced before the rename: a write-once file that a crash left empty would stay corrupt.
        if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || fd.close() != 0)
            storage_error("tts-storage-write-failed");
        fs::rename(temporary, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::shared_ptr<TtsAudio> TtsDiskStore::load(const std::string& key) const {
    if (!is_cache_key(key)) throw std::invalid_argument("invalid-cache-key");
    const fs::path indexPath = check_path("index", key + ".json");
    if (!exists_here(indexPath)) return nullptr;
    const nlohmann::json entry = parse_document(read_file(indexPath, kSmallFileLimit));
    auto audio = std::make_shared<TtsAudio>();
    audio->sha256 = entry.at("sha256").get<std::string>();
    audio->duration = entry.at("duration").get<double>();
    const bool schemaOk = entry.at("schema") == 1;
    if (!schemaOk || !is_lower_hex(audio->sha256, kKeyLength) || !std::isfinite(audio->duration) ||
        audio->duration <= 0 || audio->duration > 180)
        storage_error("tts-cache-corrupt");
    audio->bytes = read_file(check_path("audio", audio->sha256 + ".ogg"), kAudioFileLimit);
    if (sha256_hex(audio->bytes) != audio->sha256 || audio->bytes.compare(0, 4, "OggS") != 0)
        storage_error("tts-cache-corrupt");
    return audio;
}

std::shared_ptr<TtsAudio> TtsDiskStore::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    return load(key);
}

void TtsDiskStore::write_entry(const std::string& key, const TtsAudio& audio) {
    write_file(check_path("audio", audio.sha256 + ".ogg"), audio.bytes);
    write_file(check_path("index", key + ".json"), index_text(audio));
}

void TtsDiskStore::store(const std::string& key, const TtsAudio& audio) {
    if (!is_cache_key(key) || !is_lower_hex(audio.sha256, kKeyLength) || sha256_hex(audio.bytes) != audio.sha256)
        throw std::invalid_argument("invalid-cache-key");
    std::lock_guard lock(mutex_);
    write_entry(key, audio);
}

void TtsDiskStore::store(const std::string& scope, const std::string& key, const TtsAudio& audio) {
    if (!is_cache_key(key) || !is_lower_hex(audio.sha256, kKeyLength) || sha256_hex(audio.bytes) != audio.sha256)
        throw std::invalid_argument("invalid-cache-key");
    std::lock_guard lock(mutex_);
    const fs::path marker = check_path(std::string(kOwnersPrefix) + sha256_hex(scope), key);
    const fs::path owner = marker.parent_path();
    const fs::path index = check_path("index", key + ".json");
    const std::uint64_t bytes = audio.bytes.size() + index_text(audio).size();
    // The resource's share first: its own least recently used audio makes room.
    if (!exists_here(marker)) {
        while (owned_bytes(owner) + bytes > share_)
            if (!evict_one(&owner, key)) storage_error("tts-disk-cache-full");
    }
    // Then the store's capacity, for what is not on disk yet: anyone's least recently used audio.
    if (!exists_here(index)) {
        while (measure() + bytes > capacity_)
            if (!evict_one(nullptr, key)) break;  // the write below refuses with "tts-disk-cache-full"
    }
    write_entry(key, audio);
    FileDescriptor fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) storage_error(errno == ELOOP ? "tts-storage-link-rejected" : "tts-storage-write-failed");
    stamp_use(fd.get());
}

std::uint64_t TtsDiskStore::entry_bytes(const std::string& key) const {
    const fs::path index = root_ / "index" / (key + ".json");
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(index, ec))) return 0;
    std::uint64_t bytes = fs::file_size(index, ec);
    try {
        const std::string sha = parse_document(read_file(index, kSmallFileLimit)).at("sha256").get<std::string>();
        const fs::path audio = root_ / "audio" / (sha + ".ogg");
        if (is_lower_hex(sha, kKeyLength) && fs::is_regular_file(fs::symlink_status(audio, ec)))
            bytes += fs::file_size(audio, ec);
    } catch (const std::exception&) {
        // A damaged entry counts with its index file only; reading it reports the damage.
    }
    return bytes;
}

std::uint64_t TtsDiskStore::owned_bytes(const fs::path& owner) const {
    std::uint64_t bytes = 0;
    for (const auto& [key, time] : files_in(owner)) bytes += entry_bytes(key);
    return bytes;
}

// Removes the least recently used key that no name points to: of `owner` (its mark only, and the
// entry once no resource holds it), or of the whole store when `owner` is null. False when there
// is none but `keep`.
bool TtsDiskStore::evict_one(const fs::path* owner, const std::string& keep) {
    std::set<std::string> named;
    for (const fs::path& names : directories_named(root_, kNamesPrefix)) {
        for (const auto& [file, time] : files_in(names)) {
            try {
                named.insert(parse_document(read_file(names / file, kSmallFileLimit)).at("key").get<std::string>());
            } catch (const std::exception&) {
                // An unreadable alias pins nothing; loading it reports the damage.
            }
        }
    }
    std::map<std::string, fs::file_time_type> lastUse;
    const auto consider = [&](const std::string& key, fs::file_time_type time) {
        if (key == keep || !is_cache_key(key) || named.contains(key)) return;
        const auto [it, added] = lastUse.emplace(key, time);
        if (!added && time > it->second) it->second = time;
    };
    const std::vector<fs::path> owners = directories_named(root_, kOwnersPrefix);
    if (owner != nullptr) {
        for (const auto& [key, time] : files_in(*owner)) consider(key, time);
    } else {
        for (const auto& [file, time] : files_in(root_ / "index"))
            if (file.size() == kKeyLength + 5 && file.ends_with(".json")) consider(file.substr(0, kKeyLength), time);
        for (const fs::path& each : owners)
            for (const auto& [key, time] : files_in(each))
                if (lastUse.contains(key)) consider(key, time);
    }
    if (lastUse.empty()) return false;
    const auto oldest = std::min_element(lastUse.begin(), lastUse.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string key = oldest->first;
    std::error_code ignored;
    bool held = false;
    for (const fs::path& each : owners) {
        if (owner == nullptr || each == *owner) fs::remove(each / key, ignored);
        else held = held || exists_here(each / key);
    }
    if (!held) remove_entry(key);
    // What could not be removed ends the making of room instead of being chosen again.
    return owner != nullptr ? !exists_here(*owner / key) : !exists_here(root_ / "index" / (key + ".json"));
}

// Removes the key's index entry, and its audio file unless another entry names it too.
void TtsDiskStore::remove_entry(const std::string& key) {
    const fs::path index = root_ / "index" / (key + ".json");
    std::string sha;
    try {
        sha = parse_document(read_file(index, kSmallFileLimit)).at("sha256").get<std::string>();
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove(index, ignored);
    if (!is_lower_hex(sha, kKeyLength)) return;
    for (const auto& [file, time] : files_in(root_ / "index")) {
        try {
            if (parse_document(read_file(root_ / "index" / file, kSmallFileLimit)).at("sha256") == sha) return;
        } catch (const std::exception&) {
        }
    }
    fs::remove(root_ / "audio" / (sha + ".ogg"), ignored);
}

void TtsDiskStore::save_name(const std::string& scope, const std::string& name, const std::string& key) {
    if (!is_valid_tts_name(name) || !is_cache_key(key)) throw std::invalid_argument("invalid-audio-name");
    std::lock_guard lock(mutex_);
    const nlohmann::json alias = {{"key", key}, {"schema", 1}};
    write_file(check_path("names-" + sha256_hex(scope), name + ".json"), alias.dump());
}

std::shared_ptr<TtsAudio> TtsDiskStore::load_name(const std::string& scope, const std::string& name) {
    if (!is_valid_tts_name(name)) throw std::invalid_argument("invalid-audio-name");
    std::lock_guard lock(mutex_);
    const fs::path path = check_path("names-" + sha256_hex(scope), name + ".json");
    if (!exists_here(path)) storage_error("tts-audio-not-found");
    const nlohmann::json alias = parse_document(read_file(path, kSmallFileLimit));
    if (alias.at("schema") != 1) storage_error("tts-cache-corrupt");
    std::shared_ptr<TtsAudio> audio = load(alias.at("key").get<std::string>());
    if (!audio) storage_error("tts-audio-not-found");
    return audio;
}

}  // namespace QELMP::Server
