#pragma once
// A resource's ".storage" folder: its scripts' documents and its SQLite databases live there, so
// the script functions and the database service open it the same way.
#include <filesystem>

#include "core/foundation/AtomicFile.h"

namespace QELMP::Server {

inline constexpr const char* kResourceStorageFolder = ".storage";

// The resource's ".storage" folder, made when missing and opened without following a link;
// an invalid descriptor on any failure.
FileDescriptor open_resource_storage_folder(const std::filesystem::path& resource_folder);

}  // namespace QELMP::Server
