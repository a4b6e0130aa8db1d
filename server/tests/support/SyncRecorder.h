#pragma once
// Records what the file helpers sync, in order: the path of each synced descriptor and, for a
// folder, the names it held at that moment (so a test sees that a rename was already done).
#include "core/foundation/AtomicFile.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace QELMP::Test {

struct SyncedThing {
    std::filesystem::path path;
    bool folder = false;
    std::vector<std::string> names;  // a folder's entries, sorted
};

class SyncRecorder {
public:
    SyncRecorder() { QELMP::Server::set_sync_observer(&SyncRecorder::observe); }
    ~SyncRecorder() {
        QELMP::Server::set_sync_observer(nullptr);
        clear();
    }
    SyncRecorder(const SyncRecorder&) = delete;
    SyncRecorder& operator=(const SyncRecorder&) = delete;

    static std::vector<SyncedThing> taken() {
        std::lock_guard<std::mutex> lock(mutex());
        return things();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        things().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<SyncedThing>& things() {
        static std::vector<SyncedThing> list;
        return list;
    }
    static void observe(int fd) {
        std::error_code error;
        SyncedThing thing;
        thing.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        thing.folder = std::filesystem::is_directory(thing.path, error);
        if (thing.folder) {
            for (const auto& entry : std::filesystem::directory_iterator(thing.path, error)) {
                thing.names.push_back(entry.path().filename().string());
            }
            std::sort(thing.names.begin(), thing.names.end());
        }
        std::lock_guard<std::mutex> lock(mutex());
        things().push_back(std::move(thing));
    }
};

}  // namespace QELMP::Test
