#pragma once
// Replacing a file so that readers only ever see the old contents or the new ones.
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace QELMP::Server {

// Owns a file descriptor and closes it when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close();

private:
    int fd_;
};

// Writes the whole text, resuming after short writes and interruptions.
bool write_all(int fd, std::string_view text);

struct AtomicWriteError {
    enum class Step { Create, Write, Rename };
    Step step = Step::Create;
    std::error_code code;
};

// Writes the text to "<path>.tmp" (any stale file of that name is removed first, and the new
// one is made fresh with exactly `mode`), syncs it and renames it over `path`. On failure the
// temporary file is gone, `path` is untouched and `error` says which step failed and why.
bool replace_file_contents(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           AtomicWriteError& error);

}  // namespace QELMP::Server
