/*
 * Keeps SQLite's files inside a databases folder by holding that folder open and reaching names
 * relative to its descriptor. open_sqlite_database_file checks the names, works out the byte
 * allowance and registers the descriptor under the folder's real path. The hooks given to SQLite's
 * VFS later look up the same path text in that registry, so both sides must spell the folder
 * alike. The registry is shared by the process behind a mutex and holds weak references, so the
 * returned SqliteDatabaseFile must outlive every open and removal SQLite makes there.
 */
#include "services/database/SqliteFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/foundation/AtomicFile.h"
#include "services/ResourceStorageFolder.h"

namespace QELMP::Server {
namespace {

// The process umask narrows this when the folder is made.
constexpr mode_t kFolderMode = 0777;

struct ConfinedFolder {
    FileDescriptor fd;
};

// Real folder path to its descriptor. Entries whose last connection has gone are replaced when
// the folder is registered again.
struct FolderRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<ConfinedFolder>> folders;
};

FolderRegistry& registry() {
    static FolderRegistry instance;
    return instance;
}

std::shared_ptr<ConfinedFolder> find_folder(const std::string& path) {
    FolderRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.folders.find(path);
    // An expired entry gives null just as an absent one does, and the hooks then fall back on the
    // plain system call.
    return found == r.folders.end() ? nullptr : found->second.lock();
}

std::shared_ptr<ConfinedFolder> register_folder(const std::string& path, FileDescriptor fd) {
    FolderRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    std::weak_ptr<ConfinedFolder>& entry = r.folders[path];
    // A second connection to the same folder shares the descriptor registered first; the one
    // passed in is dropped.
    if (std::shared_ptr<ConfinedFolder> alive = entry.lock()) return alive;
    auto folder = std::make_shared<ConfinedFolder>();
    folder->fd = std::move(fd);
    entry = folder;
    return folder;
}

// The registered folder holding path, and the name inside it.
std::shared_ptr<ConfinedFolder> folder_of(const char* path, const char*& name) {
    // "/srv/r/databases/a.db" splits into the folder "/srv/r/databases" and the name "a.db". The
    // name points into path, so it lives no longer than path does, and it holds no further slash.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return nullptr;
    name = slash + 1;
    return find_folder(std::string(path, static_cast<std::size_t>(slash - path)));
}

// SQLite's unix VFS calls these in place of open(2) and unlink(2).
int confined_open(const char* path, int flags, int mode) {
    // The folder itself is opened to sync its entries after a file is made.
    if (const std::shared_ptr<ConfinedFolder> self = find_folder(path)) {
        // SQLite closes what it is given, so it gets a duplicate. The lower bound of 3 keeps it
        // off the standard streams' numbers.
        return ::fcntl(self->fd.get(), F_DUPFD_CLOEXEC, 3);
    }
    const char* name = nullptr;
    if (const std::shared_ptr<ConfinedFolder> folder = folder_of(path, name)) {
        // O_NOFOLLOW guards only the last part of a path, which is enough here because name is a
        // single part.
        return ::openat(folder->fd.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    }
    return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int confined_unlink(const char* path) {
    const char* name = nullptr;
    if (const std::shared_ptr<ConfinedFolder> folder = folder_of(path, name)) {
        return ::unlinkat(folder->fd.get(), name, 0);
    }
    return ::unlink(path);
}

DatabaseError cannot_open(std::string message) { return {SQLITE_CANTOPEN, std::move(message)}; }

// Absent, or a regular file that is no link.
bool usable_name(int folder, const std::string& name) {
    struct stat status {};
    // Failures other than ENOENT count as unusable, since they leave the name's state unknown.
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISREG(status.st_mode);
}

bool is_own_file(std::string_view entry, const std::string& name) {
    if (entry == name) return true;
    for (const std::string_view suffix : kSqliteCompanionSuffixes) {
        // The exact length stops a partial match: with a four-character name and a four-character
        // suffix, only an eight-character entry passes.
        if (entry.size() == name.size() + suffix.size() && entry.starts_with(name) && entry.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

// Bytes of the regular files in the folder that are not this database's own.
std::optional<std::uint64_t> other_files_bytes(int folder, const std::string& name) {
    // closedir closes the descriptor it reads, so the listing takes a duplicate. Both share one
    // read position, so listing the same folder descriptor again would start where this one ended.
    const int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(listing_fd);
    // A failed fdopendir has not taken the descriptor over, so it is closed by hand.
    if (listing == nullptr) {
        ::close(listing_fd);
        return std::nullopt;
    }
    std::uint64_t bytes = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_own_file(entry->d_name, name)) continue;
        struct stat status {};
        // The regular-file test also drops "." and "..", and an entry that vanished since readdir
        // adds nothing.
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
            bytes += static_cast<std::uint64_t>(status.st_size);
        }
    }
    ::closedir(listing);
    return bytes;
}

FileDescriptor open_databases_folder(const std::filesystem::path& resource_folder) {
    const FileDescriptor storage = open_resource_storage_folder(resource_folder);
    if (!storage.valid()) return FileDescriptor();
    if (::mkdirat(storage.get(), kSqliteDatabasesFolder, kFolderMode) == 0) {
        // A new folder's entry lives in its parent, so the parent is what gets synced.
        if (!sync_descriptor(storage.get())) return FileDescriptor();
    } else if (errno != EEXIST) {
        return FileDescriptor();
    }
    // EEXIST does not say what kind of entry exists; these flags make the open fail on a link or a
    // plain file.
    return FileDescriptor(
        ::openat(storage.get(), kSqliteDatabasesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

bool install_sqlite_file_confinement(std::string& error) {
    static std::once_flag once;
    // Kept for the whole process, so later callers get the first attempt's outcome with their own
    // error text.
    static int result = SQLITE_OK;
    std::call_once(once, [] {
        // Nothing reads SQLite's memory statistics, and keeping them takes a global mutex on
        // every allocation of every connection. Refused (and harmless) when SQLite was started
        // before.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        result = sqlite3_initialize();
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        // The version test must come before xSetSystemCall is read, because older VFS structures
        // end before that member.
        if (result != SQLITE_OK || vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
            if (result == SQLITE_OK) result = SQLITE_ERROR;
            return;
        }
        result = vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(confined_open));
        if (result == SQLITE_OK) {
            result = vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(confined_unlink));
        }
    });
    if (result == SQLITE_OK) return true;
    error = "SQLite file confinement could not be installed";
    return false;
}

std::optional<SqliteDatabaseFile> open_sqlite_database_file(const DatabaseConnectionOptions& options,
                                                            DatabaseError& error) {
    FileDescriptor folder = open_databases_folder(options.resource_folder);
    if (!folder.valid()) {
        error = cannot_open("the resource's databases folder cannot be opened");
        return std::nullopt;
    }
    // The empty suffix stands for the database file itself.
    for (const std::string_view suffix :
         {std::string_view(), kSqliteCompanionSuffixes[0], kSqliteCompanionSuffixes[1], kSqliteCompanionSuffixes[2]}) {
        if (!usable_name(folder.get(), options.sqlite_name + std::string(suffix))) {
            error = cannot_open("sqlite database file is a link or not a regular file: " + options.sqlite_name);
            return std::nullopt;
        }
    }
    const auto others = other_files_bytes(folder.get(), options.sqlite_name);
    std::error_code link_error;
    // The kernel's own path of the opened folder: the text SQLite's opens will name.
    const std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), link_error);
    if (!others || link_error || !real.is_absolute()) {
        error = cannot_open("the resource's databases folder cannot be read");
        return std::nullopt;
    }
    SqliteDatabaseFile file;
    file.path = (real / options.sqlite_name).string();
    // The database's own files are not in others, so they count against the allowance. A limit of
    // 100 with 30 used elsewhere leaves 70; with 120 used it gives 0, where the unsigned
    // subtraction would wrap to a huge number.
    file.allowance_bytes = options.sqlite_max_bytes > *others ? options.sqlite_max_bytes - *others : 0;
    // Comes last because the move empties folder, which the steps above still read.
    file.folder = register_folder(real.string(), std::move(folder));
    return file;
}

}  // namespace QELMP::Server
