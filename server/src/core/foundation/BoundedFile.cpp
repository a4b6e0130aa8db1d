/*
 * Reads a small file whole, or names why it was refused, without ever holding more than the bound
 * in memory. The size is tested twice: once from the metadata, to refuse early, and again while
 * reading, since the file can grow in between.
 */
#include "core/foundation/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/foundation/AtomicFile.h"

namespace QELMP::Server {

BoundedRead read_bounded_file(const std::string& path, std::uintmax_t maxBytes, std::string& text) {
    // Non-blocking, so a pipe under the name cannot hold the open; the type is checked on what
    // was opened, not on the name.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return errno == ENOENT ? BoundedRead::Missing : BoundedRead::Unreadable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return BoundedRead::Unreadable;
    if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return BoundedRead::TooLarge;
    // A refusal above this line leaves the caller's text as it was; one below it can leave a
    // partial read there, so only Ok makes the text usable.
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return BoundedRead::Unreadable;
        if (n == 0) return BoundedRead::Ok;
        // Tested before the append. With a bound of 4096, a file of 4096 bytes passes, while one
        // more byte arriving makes 4097 and is refused.
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) return BoundedRead::TooLarge;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

BoundedRead probe_bounded_file(const std::string& path, std::uintmax_t maxBytes) {
    struct stat info {};
    // Permission to read is not tested here, so a file that probes Ok can still turn out
    // Unreadable when opened.
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? BoundedRead::Missing : BoundedRead::Unreadable;
    if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return BoundedRead::TooLarge;
    return BoundedRead::Ok;
}

std::string bounded_read_problem(BoundedRead result, std::uintmax_t maxBytes) {
    switch (result) {
        case BoundedRead::Ok: return "is readable";
        case BoundedRead::Missing: return "does not exist";
        case BoundedRead::NotRegular: return "is not a regular file";
        case BoundedRead::TooLarge: return "is larger than " + std::to_string(maxBytes) + " bytes";
        case BoundedRead::Unreadable: break;
    }
    return "cannot be read";
}

}  // namespace QELMP::Server
