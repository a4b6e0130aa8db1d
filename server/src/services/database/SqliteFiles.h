#pragma once
// Where a resource's SQLite files live (".storage/databases/" in its folder) and how SQLite
// reaches them. The folder is opened step by step without following links, as the resource
// storage opens its own, and stays registered while a connection uses it. Every file that SQLite
// opens or removes in a registered folder (the database, its write-ahead log, its shared-memory
// index) goes through the folder's descriptor with O_NOFOLLOW, so a link swapped in after the
// checks leads nowhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "services/database/DatabaseBackend.h"

namespace QELMP::Server {

inline constexpr const char* kSqliteDatabasesFolder = "databases";

struct SqliteDatabaseFile {
    std::string path;                    // what SQLite opens: the folder's real path and the name
    std::shared_ptr<const void> folder;  // keeps the folder registered while held
    std::uint64_t allowance_bytes = 0;   // sqlite_max_bytes less the folder's other files
};

// Routes SQLite's file opens and removals through the registered folders; once per process,
// before the first connection opens. False with a message when SQLite refuses the hooks.
bool install_sqlite_file_confinement(std::string& error);

// Opens (making when missing) the databases folder of options.resource_folder and checks that
// the file and its companions are absent or regular files. Fails with SQLITE_CANTOPEN.
std::optional<SqliteDatabaseFile> open_sqlite_database_file(const DatabaseConnectionOptions& options,
                                                            DatabaseError& error);

}  // namespace QELMP::Server
