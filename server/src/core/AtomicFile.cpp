#include "core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QELMP::Server {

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

namespace {

// Records the failed step and removes the temporary file (unlinking it while still open is fine).
bool fail(const std::string& temporary, AtomicWriteError::Step step, int code, AtomicWriteError& error) {
    error.step = step;
    error.code = std::error_code(code != 0 ? code : EIO, std::generic_category());
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

bool replace_file_contents(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           AtomicWriteError& error) {
    using Step = AtomicWriteError::Step;
    const std::string temporary = path.string() + ".tmp";
    // A file left by an interrupted write would keep its own mode (and could be a link):
    // remove it and create the file anew, never following a link.
    ::unlink(temporary.c_str());
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        // Whatever holds the name (a directory, say) is not ours to remove.
        error.step = Step::Create;
        error.code = std::error_code(errno, std::generic_category());
        return false;
    }
    // The umask may have taken bits away; the file must end up with exactly this mode.
    if (::fchmod(fd.get(), mode) != 0) return fail(temporary, Step::Create, errno, error);
    errno = 0;  // a write that stores nothing sets no errno
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(temporary, Step::Write, errno, error);
    if (fd.close() != 0) return fail(temporary, Step::Write, errno, error);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(temporary, Step::Rename, errno, error);
    return true;
}

}  // namespace QELMP::Server
