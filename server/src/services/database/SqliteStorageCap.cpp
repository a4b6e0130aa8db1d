#include "services/database/SqliteStorageCap.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace QELMP::Server {
namespace {

// The private files of every connection to one database file; connections run on several
// workers at once.
struct PrivateUse {
    std::atomic<std::uint64_t> bytes{0};
};

// Each connection's VFS holds the record of its database path while it lives.
std::shared_ptr<PrivateUse> private_use_of(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<PrivateUse>> uses;
    const std::lock_guard lock(mutex);
    for (auto it = uses.begin(); it != uses.end();) it = it->second.expired() ? uses.erase(it) : std::next(it);
    std::weak_ptr<PrivateUse>& slot = uses[path];
    std::shared_ptr<PrivateUse> use = slot.lock();
    if (!use) {
        use = std::make_shared<PrivateUse>();
        slot = use;
    }
    return use;
}

}  // namespace

struct SqliteStorageCap::Impl {
    sqlite3_vfs vfs{};  // pAppData points back here
    sqlite3_vfs* real = nullptr;
    std::string name;
    std::uint64_t allowance = 0;
    // The main file and log as this connection sees them. One worker at a time uses a
    // connection, but its files may close on another thread.
    std::atomic<std::uint64_t> shared{0};
    std::shared_ptr<PrivateUse> private_use;

    std::uint64_t used() const { return shared.load() + private_use->bytes.load(); }
};

namespace {

using Cap = SqliteStorageCap::Impl;

struct CappedFile {
    sqlite3_file base;  // first: SQLite hands this pointer to the methods below
    Cap* cap;
    sqlite3_file* real;  // the wrapped file, stored right behind this record
    sqlite3_int64 size;  // bytes counted for this file
    bool refusable;      // every file but the main database may be refused growth
    bool shared;         // the main database or its log, which every connection to it opens too
};

constexpr std::size_t kRealOffset = (sizeof(CappedFile) + 15) / 16 * 16;

CappedFile& capped(sqlite3_file* file) { return *reinterpret_cast<CappedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return capped(file).real; }

void recount(CappedFile& file, sqlite3_int64 now) {
    std::atomic<std::uint64_t>& used = file.shared ? file.cap->shared : file.cap->private_use->bytes;
    if (now > file.size) used += static_cast<std::uint64_t>(now - file.size);
    if (now < file.size) used -= static_cast<std::uint64_t>(file.size - now);
    file.size = now;
}

bool fits(const CappedFile& file, sqlite3_int64 end) {
    return !file.refusable || file.cap->used() + static_cast<std::uint64_t>(end - file.size) <= file.cap->allowance;
}

// Counts a write that ends at `end`; false when it would take the connection past its allowance.
bool grow(CappedFile& file, sqlite3_int64 end) {
    if (end <= file.size) return true;
    if (!fits(file, end)) {
        // Another connection may have grown or cut the same file (the shared log): look again.
        sqlite3_int64 now = 0;
        if (file.real->pMethods->xFileSize(file.real, &now) == SQLITE_OK) recount(file, now);
        if (end <= file.size) return true;
        if (!fits(file, end)) return false;
    }
    recount(file, end);
    return true;
}

int capped_close(sqlite3_file* file) {
    CappedFile& f = capped(file);
    recount(f, 0);
    return f.real->pMethods->xClose(f.real);
}
int capped_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}
int capped_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    CappedFile& f = capped(file);
    if (!grow(f, offset + amount)) return SQLITE_FULL;
    return f.real->pMethods->xWrite(f.real, buffer, amount, offset);
}
int capped_truncate(sqlite3_file* file, sqlite3_int64 size) {
    CappedFile& f = capped(file);
    if (!grow(f, size)) return SQLITE_FULL;
    const int rc = f.real->pMethods->xTruncate(f.real, size);
    if (rc == SQLITE_OK) recount(f, size);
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
    f.refusable = (flags & SQLITE_OPEN_MAIN_DB) == 0;
    f.shared = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
    sqlite3_int64 size = 0;
    if (f.real->pMethods->xFileSize(f.real, &size) == SQLITE_OK) recount(f, size);
    f.base.pMethods = &kCappedMethods;
    return SQLITE_OK;
}

int capped_delete(sqlite3_vfs* vfs, const char* name, int sync) {
    return cap_of(vfs).real->xDelete(cap_of(vfs).real, name, sync);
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

std::unique_ptr<SqliteStorageCap> SqliteStorageCap::make(const std::string& path, std::uint64_t allowance_bytes) {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr || real->iVersion < 2 || real->xCurrentTimeInt64 == nullptr) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->real = real;
    impl->allowance = allowance_bytes;
    impl->private_use = private_use_of(path);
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
