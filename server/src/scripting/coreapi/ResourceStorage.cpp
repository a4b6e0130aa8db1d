#include "scripting/coreapi/ResourceStorage.h"

#include "core/foundation/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace QELMP::Server {

namespace {

// New files get the usual mode, less the process umask.
constexpr mode_t kFileMode = 0666;
constexpr std::size_t kCopyChunk = 65536;

// The storage folder, opened without following links, and the names of one
// key's file and its companions inside it.
struct StorageFiles {
    FileDescriptor folder;
    std::string file;
    std::string temporary;
    std::string backup;
};

bool key_byte(char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

bool strict_json(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end(), false); }

// A name passes when nothing is there or a regular file that is no link.
bool usable_name(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISREG(status.st_mode);
}

// Everything below works relative to the opened storage folder, so no link
// swapped in after the checks redirects a read or a write.
std::optional<StorageFiles> resource_storage_paths(const std::filesystem::path& resource_folder, std::string_view key,
                                                   ResourceStorageKind kind) {
    if (!valid_resource_storage_key(key)) return std::nullopt;
    FileDescriptor folder = open_resource_storage_folder(resource_folder);
    if (!folder.valid()) return std::nullopt;

    StorageFiles files;
    files.folder = std::move(folder);
    files.file = "data-" + std::string(key) + (kind == ResourceStorageKind::Data ? ".json" : ".lua");
    files.temporary = files.file + ".tmp";
    files.backup = files.file + ".bak";
    for (const std::string* name : {&files.file, &files.temporary, &files.backup}) {
        if (!usable_name(files.folder.get(), *name)) return std::nullopt;
    }
    return files;
}

// Reads at most limit + 1 bytes, so an oversize file is told by the length.
std::optional<std::string> read_at_most(int fd, std::uint64_t limit) {
    std::string content;
    char buffer[kCopyChunk];
    while (content.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// Regular files directly in the folder (links followed, subfolders not
// entered) stay within the count and total size.
bool folder_within_limits(int folder) {
    const int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return false;
    }
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool within = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) within = false;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, 0) != 0) {
            // A link to nothing, or an entry removed meanwhile, is no file.
            if (errno == ENOENT) continue;
            within = false;
            break;
        }
        if (!S_ISREG(status.st_mode)) continue;
        ++files;
        bytes += static_cast<std::uint64_t>(status.st_size);
        if (files > kMaxResourceStorageFiles || bytes > kMaxResourceStorageBytes) {
            within = false;
            break;
        }
    }
    ::closedir(listing);
    return within;
}

// Copies the current file, when there is one, over the backup and syncs it: the backup is on
// disk before the rename replaces the file it keeps.
bool back_up_current(const StorageFiles& files) {
    const FileDescriptor in(::openat(files.folder.get(), files.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return errno == ENOENT;
    FileDescriptor out(::openat(files.folder.get(), files.backup.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!out.valid()) return false;
    char buffer[kCopyChunk];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        if (!write_all(out.get(), {buffer, static_cast<std::size_t>(got)})) return false;
    }
    return sync_descriptor(out.get()) && out.close() == 0;
}

}  // namespace

bool valid_resource_storage_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxResourceStorageKeyBytes) return false;
    for (const char byte : key) {
        if (!key_byte(byte)) return false;
    }
    return true;
}

std::optional<std::string> read_resource_data(const std::filesystem::path& resource_folder, std::string_view key) {
    const auto files = resource_storage_paths(resource_folder, key, ResourceStorageKind::Data);
    if (!files) return std::nullopt;
    const FileDescriptor in(::openat(files->folder.get(), files->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > kMaxResourceDocumentBytes) {
        return std::nullopt;
    }
    auto content = read_at_most(in.get(), kMaxResourceDocumentBytes);
    if (!content || content->size() > kMaxResourceDocumentBytes || !strict_json(*content)) return std::nullopt;
    return content;
}

bool write_resource_storage_file(const std::filesystem::path& resource_folder, std::string_view key,
                                 std::string_view content, ResourceStorageKind kind) {
    if (content.empty() || content.size() > kMaxResourceDocumentBytes) return false;
    if (kind == ResourceStorageKind::Data && !strict_json(content)) return false;
    const auto files = resource_storage_paths(resource_folder, key, kind);
    if (!files || !folder_within_limits(files->folder.get())) return false;
    // The shared replace writes and syncs the ".tmp" companion, removes it again when any step
    // fails (a leftover would count toward the folder's file cap), and syncs the folder after the
    // rename so that neither the old content nor a lost file comes back after a power loss.
    ReplaceOptions options;
    options.mode = kFileMode;
    options.exactMode = false;
    options.beforeRename = [&files] { return back_up_current(*files); };
    AtomicWriteError error;
    return replace_file_at(files->folder.get(), files->file, content, options, error);
}

LuaFunctionBody read_resource_data_function(std::filesystem::path resource_folder) {
    return [folder = std::move(resource_folder)](LuaCall& call) {
        const auto content = read_resource_data(folder, call.text(1));
        if (!content) return call.results(false);
        return call.results(*content);
    };
}

LuaFunctionBody write_resource_data_function(std::filesystem::path resource_folder) {
    return [folder = std::move(resource_folder)](LuaCall& call) {
        return call.results(write_resource_storage_file(folder, call.text(1), call.text(2), ResourceStorageKind::Data));
    };
}

LuaFunctionBody write_resource_text_function(std::filesystem::path resource_folder) {
    return [folder = std::move(resource_folder)](LuaCall& call) {
        return call.results(write_resource_storage_file(folder, call.text(1), call.text(2), ResourceStorageKind::Text));
    };
}

void install_resource_data_functions(lua_State* L, const std::filesystem::path& resource_folder) {
    bind_lua_function(L, "readResourceData", read_resource_data_function(resource_folder));
    bind_lua_function(L, "writeResourceData", write_resource_data_function(resource_folder));
    bind_lua_function(L, "writeResourceText", write_resource_text_function(resource_folder));
}

}  // namespace QELMP::Server
