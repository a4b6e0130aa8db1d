#pragma once
// Replacing a file so that readers only ever see the old contents or the new ones, and so that
// after a crash or a power loss the folder holds one of the two as well.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace QELMP::Server {

// Owns a file descriptor and closes it when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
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

// fsync, resuming after interruptions. Every sync of the helpers below goes through it.
bool sync_descriptor(int fd);

// Called with each descriptor just before sync_descriptor syncs it (null: nothing is called).
// Lets a test see which files and folders were made durable, and in which order.
using SyncObserver = void (*)(int fd);
void set_sync_observer(SyncObserver observer);

struct AtomicWriteError {
    enum class Step { Create, Write, Rename, Sync };
    Step step = Step::Create;
    std::error_code code;
};

struct ReplaceOptions {
    mode_t mode = 0600;
    // True: the file gets exactly `mode`. False: `mode` less the process umask.
    bool exactMode = true;
    // Runs after the new content is on disk and before the rename; false fails the step Write.
    std::function<bool()> beforeRename;
};

// In the folder open as `folder`: writes the text to name + ".tmp" (any stale file of that name
// is removed first and the new one made fresh, never following a link), syncs it, renames it over
// `name` and syncs the folder so that the rename itself survives a power loss. On failure the
// temporary file is gone and `error` says which step failed and why; `name` is untouched unless
// only the folder sync failed (the new content is then in place but may not be durable).
bool replace_file_at(int folder, const std::string& name, std::string_view text, const ReplaceOptions& options,
                     AtomicWriteError& error);

// replace_file_at in the parent folder of `path`, with exactly `mode`.
bool replace_file_contents(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           AtomicWriteError& error);

}  // namespace QELMP::Server
