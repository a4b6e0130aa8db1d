#include "services/ResourceStorageFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace QELMP::Server {
namespace {

// The folder gets the usual mode, less the process umask.
constexpr mode_t kFolderMode = 0777;

}  // namespace

FileDescriptor open_resource_storage_folder(const std::filesystem::path& resource_folder) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(resource_folder, error);
    if (error) return FileDescriptor();
    const FileDescriptor resource(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!resource.valid()) return FileDescriptor();
    // A link named ".storage" makes mkdirat fail with EEXIST and openat refuse it.
    if (::mkdirat(resource.get(), kResourceStorageFolder, kFolderMode) == 0) {
        // The new folder's entry must be durable before files are written into it.
        if (!sync_descriptor(resource.get())) return FileDescriptor();
    } else if (errno != EEXIST) {
        return FileDescriptor();
    }
    return FileDescriptor(
        ::openat(resource.get(), kResourceStorageFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace QELMP::Server
