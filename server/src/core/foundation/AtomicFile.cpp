#include "core/foundation/AtomicFile.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QELMP::Server {

namespace {

std::atomic<SyncObserver> g_syncObserver{nullptr};

// Records the failed step and removes the temporary file (unlinking it while still open is fine).
bool fail(int folder, const std::string& temporary, AtomicWriteError::Step step, int code, AtomicWriteError& error) {
    error.step = step;
    error.code = std::error_code(code != 0 ? code : EIO, std::generic_category());
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
}

}  // namespace

int FileDescriptor::close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sync_descriptor(int fd) {
    if (const SyncObserver observer = g_syncObserver.load()) observer(fd);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void set_sync_observer(SyncObserver observer) { g_syncObserver.store(observer); }

bool replace_file_at(int folder, const std::string& name, std::string_view text, const ReplaceOptions& options,
                     AtomicWriteError& error) {
    using Step = AtomicWriteError::Step;
    const std::string temporary = name + ".tmp";
    // A file left by an interrupted write would keep its own mode (and could be a link):
    // remove it and create the file anew, never following a link.
    ::unlinkat(folder, temporary.c_str(), 0);
    FileDescriptor fd(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd.valid()) {
        // Whatever holds the name (a directory, say) is not ours to remove.
        error.step = Step::Create;
        error.code = std::error_code(errno, std::generic_category());
        return false;
    }
    // The umask may have taken bits away; such a file must end up with exactly this mode.
    if (options.exactMode && ::fchmod(fd.get(), options.mode) != 0)
        return fail(folder, temporary, Step::Create, errno, error);
    errno = 0;  // a write that stores nothing sets no errno
    if (!write_all(fd.get(), text) || !sync_descriptor(fd.get()))
        return fail(folder, temporary, Step::Write, errno, error);
    if (fd.close() != 0) return fail(folder, temporary, Step::Write, errno, error);
    errno = 0;
    if (options.beforeRename && !options.beforeRename()) return fail(folder, temporary, Step::Write, errno, error);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        return fail(folder, temporary, Step::Rename, errno, error);
    }
    if (!sync_descriptor(folder)) {
        error.step = Step::Sync;
        error.code = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        return false;
    }
    return true;
}

bool replace_file_contents(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           AtomicWriteError& error) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        error.step = AtomicWriteError::Step::Create;
        error.code = std::error_code(errno, std::generic_category());
        return false;
    }
    ReplaceOptions options;
    options.mode = mode;
    return replace_file_at(folder.get(), path.filename().string(), text, options, error);
}

}  // namespace QELMP::Server
