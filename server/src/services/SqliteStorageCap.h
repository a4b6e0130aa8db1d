#pragma once
// One SQLite connection's share of the resource's size cap, held by a file layer of its own.
//
// The page limit of the main file bounds only that file; the write-ahead log, temporary tables,
// sort spills and other scratch files would grow past it unseen. Every connection therefore
// opens through a VFS of its own that wraps the confined unix one and counts the bytes of every
// file it has open. The main file and its log are the same files for every connection to them;
// the private files (temporary tables, journals, spills) of all the process's connections to
// one database file are counted together. A write that would take the main file, the log and
// those private files past the allowance fails with SQLITE_FULL,
// so the statement ends with "database or disk is full" instead of growing. The main file is
// counted but never refused here (its page limit answers first, and a checkpoint that copies
// the log into it must not fail halfway).
#include <cstdint>
#include <memory>
#include <string>

namespace QELMP::Server {

class SqliteStorageCap {
public:
    // Registers a VFS for one connection to the database file at `path` with the given
    // allowance in bytes; null when SQLite has no default VFS to wrap.
    static std::unique_ptr<SqliteStorageCap> make(const std::string& path, std::uint64_t allowance_bytes);
    ~SqliteStorageCap();  // unregisters: only after the connection that uses it has closed
    SqliteStorageCap(const SqliteStorageCap&) = delete;
    SqliteStorageCap& operator=(const SqliteStorageCap&) = delete;

    // The name to give sqlite3_open_v2.
    const char* vfs_name() const;

    struct Impl;

private:
    explicit SqliteStorageCap(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
