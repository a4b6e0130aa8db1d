#pragma once
// Reload on save, for development (resources.watch): a changed, added or removed file in the
// folder of a running resource restarts it once its files have been quiet for a moment, so an
// editor's several writes make one restart. New code that does not compile leaves the running
// copy as it is. A file saved after the resource's start counts even when the watch first looks
// later, so a save right after a start is not lost. Hidden entries (the resource's ".storage" among them) and backups
// ending in "~" are not watched. Each restart, or each refusal, is one line on standard output. Main thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace QELMP::Server {

struct AdminCommandContext;

// How often the folders are looked at, and how long they must stay unchanged before a restart.
inline constexpr std::uint64_t kResourceWatchIntervalMs = 250;
inline constexpr std::uint64_t kResourceWatchQuietMs = 500;
// File times come from a coarse clock that may lag the start's by some milliseconds: a file saved
// this close before a start counts as saved after it (a restart too many rather than a save lost).
inline constexpr std::int64_t kResourceWatchClockMarginMs = 50;
// The most files looked at per resource; a folder with more is watched in its first ones.
inline constexpr std::size_t kResourceWatchMaxFiles = 4096;

class ResourceWatch {
public:
    explicit ResourceWatch(AdminCommandContext& context);
    // One main-loop pass; does its work every kResourceWatchIntervalMs.
    void poll(std::uint64_t nowMs);

private:
    struct Stamp {
        std::int64_t modified = 0;
        std::uintmax_t size = 0;
        bool operator==(const Stamp&) const = default;
    };
    using Snapshot = std::map<std::string, Stamp>;  // path relative to the folder
    struct Watched {
        std::string folder;
        std::int64_t startedAt = 0;  // the start the snapshot belongs to, on the files' clock
        Snapshot files;
        std::set<std::string> changed;  // since the last restart or refusal
        std::uint64_t lastChangeMs = 0;
        bool keptAfterFailure = false;  // stopped by a failed restart: still watched
    };

    static Snapshot take_snapshot(const std::string& folder);
    void look(std::uint64_t nowMs);
    void restart(const std::string& name, Watched& watched);

    AdminCommandContext& context_;
    std::map<std::string, Watched> watched_;
    std::uint64_t nextLookMs_ = 0;
};

}  // namespace QELMP::Server
