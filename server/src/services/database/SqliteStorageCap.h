#pragma once
// The resource's size cap over every file of its databases folder, held by a file layer of
// each connection's own.
//
// The page limit of the main file bounds only that file; the write-ahead log, temporary tables,
// sort spills and other scratch files would grow past it unseen, as would the other databases of
// the resource. Every connection therefore opens through a VFS of its own that wraps the confined
// unix one, and all the connections to files of one folder count into one record: the main
// files and logs once however many connections have them open, every connection's scratch files,
// and the files found in the folder when the record was made. A write that would take the
// folder past the cap fails with SQLITE_FULL, so the statement ends with "database or disk is
// full" instead of growing. A main file is counted at the size its log's commits give it (the
// pages a checkpoint will copy into it, which sit in the log meanwhile), and its own writes are
// never refused: a checkpoint must not fail halfway. The log's shared-memory index ("-shm",
// 32 KiB for a database in use, more only past 4,096 log frames) is the unix layer's own and
// not counted.
#include <cstdint>
#include <memory>
#include <string>

namespace QELMP::Server {

class SqliteStorageCap {
public:
    // Registers a VFS for one connection to the database file at `path`, its folder capped at
    // `cap_bytes`; null when SQLite has no default VFS to wrap.
    static std::unique_ptr<SqliteStorageCap> make(const std::string& path, std::uint64_t cap_bytes);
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
