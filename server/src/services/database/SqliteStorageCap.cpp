#include "services/database/SqliteStorageCap.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

namespace QELMP::Server {
namespace {

std::uint32_t big_endian32(const unsigned char* z) {
    return (std::uint32_t{z[0]} << 24) | (std::uint32_t{z[1]} << 16) | (std::uint32_t{z[2]} << 8) | z[3];
}

// Every file of one resource's databases folder, counted together against the cap; the
// connections of the folder run on several workers at once, so one mutex guards it all.
struct FolderUse {
    // One database of the folder: its main file, at the size its log's commits give it when that
    // is larger (a checkpoint writes those pages into it later, and is never refused), and its log.
    struct Database {
        std::uint64_t main = 0;
        std::uint64_t log = 0;
        std::uint64_t logical_pages = 0;
        std::uint32_t page_size = 0;
        std::uint64_t counted() const { return std::max(main, logical_pages * page_size) + log; }
    };
    std::mutex mutex;
    std::uint64_t counted = 0;                  // all of the below together
    std::map<std::string, Database> databases;  // by the main file's path
    std::uint64_t other_files = 0;              // strays, as found at the start

    // Applies `change` to the database's record, keeping the total.
    template <class Change>
    void update(Database& database, Change change) {
        counted -= database.counted();
        change(database);
        counted += database.counted();
    }
};

constexpr std::string_view kLogSuffix = "-wal";
constexpr std::string_view kIndexSuffix = "-shm";

// The folder's record while a connection to one of its files lives; made with the sizes of the
// files already in the folder.
std::shared_ptr<FolderUse> folder_use_of(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string folder = fs::path(path).parent_path().string();
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<FolderUse>> uses;
    const std::lock_guard lock(mutex);
    for (auto it = uses.begin(); it != uses.end();) it = it->second.expired() ? uses.erase(it) : std::next(it);
    std::weak_ptr<FolderUse>& slot = uses[folder];
    std::shared_ptr<FolderUse> use = slot.lock();
    if (use) return use;
    use = std::make_shared<FolderUse>();
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code status_error;
        if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) continue;
        const std::uint64_t bytes = entry.file_size(status_error);
        if (status_error) continue;
        const std::string name = entry.path().string();
        if (name.ends_with(kLogSuffix)) {
            use->databases[name.substr(0, name.size() - kLogSuffix.size())].log = bytes;
        } else if (name.ends_with(kIndexSuffix)) {
            continue;  // the log's shared-memory index, which the unix layer keeps outside this one
        } else if (name.ends_with("-journal")) {
            use->other_files += bytes;
        } else {
            use->databases[name].main = bytes;
        }
    }
    for (const auto& [name, database] : use->databases) use->counted += database.counted();
    use->counted += use->other_files;
    slot = use;
    return use;
}

}  // namespace

struct SqliteStorageCap::Impl {
    sqlite3_vfs vfs{};  // pAppData points back here
    sqlite3_vfs* real = nullptr;
    std::string name;
    std::uint64_t allowance = 0;  // the folder's cap
    std::shared_ptr<FolderUse> folder;
};

namespace {

using Cap = SqliteStorageCap::Impl;

enum class FileKind : std::uint8_t { main, log, scratch };

struct CappedFile {
    sqlite3_file base;  // first: SQLite hands this pointer to the methods below
    Cap* cap;
    sqlite3_file* real;             // the wrapped file, stored right behind this record
    FileKind kind;                  // the main file and its log are counted once for every connection
    FolderUse::Database* database;  // theirs (a node of the folder's map, which stays put)
    sqlite3_int64 size;             // bytes counted for this file, when it is a scratch file
};

constexpr std::size_t kRealOffset = (sizeof(CappedFile) + 15) / 16 * 16;
// A log frame: this header (the page number, the file's pages after a commit, salts and
// checksums) then the page; the log's own header comes first.
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr sqlite3_int64 kFrameHeaderBytes = 24;

CappedFile& capped(sqlite3_file* file) { return *reinterpret_cast<CappedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return capped(file).real; }

bool fits(const FolderUse& folder, const Cap& cap, std::uint64_t growth) {
    return folder.counted <= cap.allowance && growth <= cap.allowance - folder.counted;
}

// Counts a write of `amount` bytes of `data` at `offset`; false when it would take the folder
// past its cap. Main files are counted, never refused: a checkpoint must not fail halfway, and
// the pages it writes were counted when their log frames were written.
bool admit(CappedFile& file, const void* data, sqlite3_int64 amount, sqlite3_int64 offset) {
    FolderUse& folder = *file.cap->folder;
    const std::lock_guard lock(folder.mutex);
    const auto end = static_cast<std::uint64_t>(offset + amount);
    if (file.kind == FileKind::scratch) {
        if (offset + amount <= file.size) return true;
        const std::uint64_t growth = end - static_cast<std::uint64_t>(file.size);
        if (!fits(folder, *file.cap, growth)) return false;
        folder.counted += growth;
        file.size = offset + amount;
        return true;
    }
    FolderUse::Database& database = *file.database;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (file.kind == FileKind::main) {
        if (bytes != nullptr && offset == 0 && amount >= 18) {
            const std::uint32_t page = (std::uint32_t{bytes[16]} << 8) | bytes[17];
            database.page_size = page == 1 ? 65536 : page;
        }
        folder.update(database, [&](FolderUse::Database& d) { d.main = std::max(d.main, end); });
        return true;
    }
    FolderUse::Database next = database;
    next.log = std::max(next.log, end);
    if (bytes != nullptr && offset == 0 && amount >= kLogHeaderBytes) next.page_size = big_endian32(bytes + 8);
    if (bytes != nullptr && amount == kFrameHeaderBytes && next.page_size != 0 && offset >= kLogHeaderBytes &&
        (offset - kLogHeaderBytes) % (kFrameHeaderBytes + next.page_size) == 0) {
        // A commit frame gives the file's pages from then on; any other frame a page it will hold.
        const std::uint32_t commit = big_endian32(bytes + 4);
        next.logical_pages = commit != 0 ? commit : std::max<std::uint64_t>(next.logical_pages, big_endian32(bytes));
    }
    const std::uint64_t before = database.counted();
    if (next.counted() > before && !fits(folder, *file.cap, next.counted() - before)) return false;
    folder.update(database, [&](FolderUse::Database& d) { d = next; });
    return true;
}

// The file's size as it is now (a truncation, or the file as it was opened).
void set_size(CappedFile& file, sqlite3_int64 size) {
    FolderUse& folder = *file.cap->folder;
    const std::lock_guard lock(folder.mutex);
    const auto bytes = static_cast<std::uint64_t>(size);
    if (file.kind == FileKind::scratch) {
        folder.counted = folder.counted + bytes - static_cast<std::uint64_t>(file.size);
        file.size = size;
    } else if (file.kind == FileKind::main) {
        folder.update(*file.database, [&](FolderUse::Database& d) { d.main = bytes; });
    } else {
        folder.update(*file.database, [&](FolderUse::Database& d) { d.log = bytes; });
    }
}

int capped_close(sqlite3_file* file) {
    CappedFile& f = capped(file);
    if (f.kind == FileKind::scratch) set_size(f, 0);  // the others stay in the folder
    return f.real->pMethods->xClose(f.real);
}
int capped_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    CappedFile& f = capped(file);
    const int rc = f.real->pMethods->xRead(f.real, buffer, amount, offset);
    // The main file's header names its page size, which the log's frames are read by.
    if (rc == SQLITE_OK && f.kind == FileKind::main && offset == 0 && amount >= 18) {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        const std::uint32_t page = (std::uint32_t{bytes[16]} << 8) | bytes[17];
        const std::lock_guard lock(f.cap->folder->mutex);
        f.cap->folder->update(*f.database, [&](FolderUse::Database& d) { d.page_size = page == 1 ? 65536 : page; });
    }
    return rc;
}
int capped_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    CappedFile& f = capped(file);
    if (!admit(f, buffer, amount, offset)) return SQLITE_FULL;
    return f.real->pMethods->xWrite(f.real, buffer, amount, offset);
}
int capped_truncate(sqlite3_file* file, sqlite3_int64 size) {
    CappedFile& f = capped(file);
    sqlite3_int64 now = 0;
    if (f.real->pMethods->xFileSize(f.real, &now) == SQLITE_OK && size > now && !admit(f, nullptr, size - now, now)) {
        return SQLITE_FULL;
    }
    const int rc = f.real->pMethods->xTruncate(f.real, size);
    if (rc == SQLITE_OK) set_size(f, size);
    return rc;
}
int capped_sync(sqlite3_file* file, int flags) { return real(file)->pMethods->xSync(real(file), flags); }
int capped_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return real(file)->pMethods->xFileSize(real(file), size);
}
int capped_lock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
int capped_unlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
int capped_check_lock(sqlite3_file* file, int* out) {
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int capped_file_control(sqlite3_file* file, int op, void* arg) {
    return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int capped_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int capped_device(sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }
int capped_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
}
int capped_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void capped_shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int capped_shm_unmap(sqlite3_file* file, int remove) { return real(file)->pMethods->xShmUnmap(real(file), remove); }
int capped_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int capped_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// Version 3 methods throughout: the unix VFS that this wraps has them all.
constexpr sqlite3_io_methods kCappedMethods = {
    3,
    capped_close,
    capped_read,
    capped_write,
    capped_truncate,
    capped_sync,
    capped_file_size,
    capped_lock,
    capped_unlock,
    capped_check_lock,
    capped_file_control,
    capped_sector_size,
    capped_device,
    capped_shm_map,
    capped_shm_lock,
    capped_shm_barrier,
    capped_shm_unmap,
    capped_fetch,
    capped_unfetch,
};

Cap& cap_of(sqlite3_vfs* vfs) { return *static_cast<Cap*>(vfs->pAppData); }

int capped_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    Cap& cap = cap_of(vfs);
    CappedFile& f = capped(file);
    f.base.pMethods = nullptr;
    f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    const int rc = cap.real->xOpen(cap.real, name, f.real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
        return rc;
    }
    if (f.real->pMethods->iVersion < 3) {
        f.real->pMethods->xClose(f.real);
        return SQLITE_CANTOPEN;
    }
    f.cap = &cap;
    f.size = 0;
    f.kind = FileKind::scratch;
    f.database = nullptr;
    if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
        std::string main(name);
        if ((flags & SQLITE_OPEN_WAL) != 0 && main.ends_with(kLogSuffix)) main.resize(main.size() - kLogSuffix.size());
        const std::lock_guard lock(cap.folder->mutex);
        f.kind = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? FileKind::main : FileKind::log;
        f.database = &cap.folder->databases[main];
    }
    sqlite3_int64 size = 0;
    if (f.real->pMethods->xFileSize(f.real, &size) == SQLITE_OK) set_size(f, size);
    f.base.pMethods = &kCappedMethods;
    return SQLITE_OK;
}

int capped_delete(sqlite3_vfs* vfs, const char* name, int sync) {
    const int rc = cap_of(vfs).real->xDelete(cap_of(vfs).real, name, sync);
    // The last connection to a database removes its log.
    if (rc == SQLITE_OK && name != nullptr && std::string_view(name).ends_with(kLogSuffix)) {
        FolderUse& folder = *cap_of(vfs).folder;
        const std::string_view main = std::string_view(name).substr(0, std::strlen(name) - kLogSuffix.size());
        const std::lock_guard lock(folder.mutex);
        const auto found = folder.databases.find(std::string(main));
        if (found != folder.databases.end()) folder.update(found->second, [](FolderUse::Database& d) { d.log = 0; });
    }
    return rc;
}
int capped_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return cap_of(vfs).real->xAccess(cap_of(vfs).real, name, flags, out);
}
int capped_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return cap_of(vfs).real->xFullPathname(cap_of(vfs).real, name, size, out);
}
// No library is ever loaded through a script's connection.
void* capped_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void capped_dl_error(sqlite3_vfs*, int size, char* out) {
    if (size > 0)
        std::strncpy(out, "loading libraries is refused", static_cast<std::size_t>(size) - 1)[size - 1] = '\0';
}
void (*capped_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void capped_dl_close(sqlite3_vfs*, void*) {}
int capped_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return cap_of(vfs).real->xRandomness(cap_of(vfs).real, size, out);
}
int capped_sleep(sqlite3_vfs* vfs, int micros) { return cap_of(vfs).real->xSleep(cap_of(vfs).real, micros); }
int capped_current_time(sqlite3_vfs* vfs, double* out) { return cap_of(vfs).real->xCurrentTime(cap_of(vfs).real, out); }
int capped_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return cap_of(vfs).real->xGetLastError(cap_of(vfs).real, size, out);
}
int capped_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return cap_of(vfs).real->xCurrentTimeInt64(cap_of(vfs).real, out);
}

std::atomic<std::uint64_t> next_vfs_number{1};

}  // namespace

SqliteStorageCap::SqliteStorageCap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SqliteStorageCap::~SqliteStorageCap() { sqlite3_vfs_unregister(&impl_->vfs); }

std::unique_ptr<SqliteStorageCap> SqliteStorageCap::make(const std::string& path, std::uint64_t cap_bytes) {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr || real->iVersion < 2 || real->xCurrentTimeInt64 == nullptr) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->real = real;
    impl->allowance = cap_bytes;
    impl->folder = folder_use_of(path);
    impl->name = "qelmp-capped-" + std::to_string(next_vfs_number++);
    sqlite3_vfs& vfs = impl->vfs;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = impl->name.c_str();
    vfs.pAppData = impl.get();
    vfs.xOpen = capped_open;
    vfs.xDelete = capped_delete;
    vfs.xAccess = capped_access;
    vfs.xFullPathname = capped_full_pathname;
    vfs.xDlOpen = capped_dl_open;
    vfs.xDlError = capped_dl_error;
    vfs.xDlSym = capped_dl_sym;
    vfs.xDlClose = capped_dl_close;
    vfs.xRandomness = capped_randomness;
    vfs.xSleep = capped_sleep;
    vfs.xCurrentTime = capped_current_time;
    vfs.xGetLastError = capped_last_error;
    vfs.xCurrentTimeInt64 = capped_current_time64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return std::unique_ptr<SqliteStorageCap>(new SqliteStorageCap(std::move(impl)));
}

const char* SqliteStorageCap::vfs_name() const { return impl_->name.c_str(); }

}  // namespace QELMP::Server
