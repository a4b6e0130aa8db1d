/*
 * Compares the files of running resources with an earlier snapshot and restarts a resource once
 * its changes have settled. A poll that is due runs one look: it matches the watched table to the
 * running resources, takes a new snapshot of each folder, collects changed paths, and then
 * restarts what has been quiet long enough. A restart first compiles the new code and only then
 * goes through the ordinary admin command. The start time stored with each entry ties a snapshot
 * to one run of the resource, so any new start, whoever caused it, replaces the entry.
 */
#include "admission/commands/ResourceWatch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "admission/commands/AdminCommandParts.h"
#include "resources/ResourceManager.h"
#include "scripting/runtime/ScriptCompileCheck.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

void print_line(const std::string& line) {
    std::printf("[watch] %s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

ResourceWatch::ResourceWatch(AdminCommandContext& context) : context_(context) {}

ResourceWatch::Snapshot ResourceWatch::take_snapshot(const std::string& folder) {
    Snapshot files;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (files.size() >= kResourceWatchMaxFiles) break;
        // The resource's own storage (".storage") and editors' swap and backup files are no code.
        const std::string leaf = walk->path().filename().string();
        if (leaf.starts_with('.') || leaf.ends_with('~')) {
            std::error_code dirError;
            // Without this the walk would still descend into a hidden folder, because skipping the
            // entry itself does not skip what lies below it.
            if (walk->is_directory(dirError)) walk.disable_recursion_pending();
            continue;
        }
        std::error_code statError;
        if (!walk->is_regular_file(statError) || statError) continue;
        const auto modified = walk->last_write_time(statError);
        const auto size = walk->file_size(statError);
        if (statError) continue;
        // Keys are relative with forward slashes: in folder /res/a the file /res/a/sub/x.txt is
        // kept as "sub/x.txt". Two snapshots can be compared only when taken from the same folder.
        const std::string relative = walk->path().lexically_relative(folder).generic_string();
        files[relative] = Stamp{modified.time_since_epoch().count(), size};
    }
    return files;
}

void ResourceWatch::poll(std::uint64_t nowMs) {
    if (nowMs < nextLookMs_) return;
    // Counted from this pass rather than from the planned time, so a late pass is followed by one
    // look and not by a burst of catch-up looks.
    nextLookMs_ = nowMs + kResourceWatchIntervalMs;
    look(nowMs);
}

void ResourceWatch::look(std::uint64_t nowMs) {
    ResourceManager& resources = context_.resources;
    std::set<std::string> seen;
    for (const ResourceManifest& manifest : resources.running_resource_manifests()) {
        const auto started = resources.resource_started_at(manifest.name);
        if (!started) continue;
        seen.insert(manifest.name);
        Watched& watched = watched_[manifest.name];
        // The resource runs again, so from here on its entry lives only as long as it is running.
        watched.keptAfterFailure = false;
        const std::int64_t startedAt = started->time_since_epoch().count();
        if (watched.startedAt == startedAt && watched.folder == manifest.folder) continue;
        // A start the watch has not seen (its own restart, an operator's, a first start): the
        // files as they are now, and those saved since the start as changes.
        watched = Watched{manifest.folder, startedAt, take_snapshot(manifest.folder), {}, nowMs, false};
        // The margin is converted to the file clock's own ticks, since both stamps are raw counts.
        // With 50 ms, a file stamped 30 ms before the start counts as changed and one stamped 80
        // ms before does not.
        const std::int64_t margin = std::chrono::duration_cast<fs::file_time_type::duration>(
                                        std::chrono::milliseconds(kResourceWatchClockMarginMs))
                                        .count();
        for (const auto& [path, stamp] : watched.files) {
            if (stamp.modified >= startedAt - margin) watched.changed.insert(path);
        }
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
        // Drops resources that were stopped on purpose, while one that a failed restart left
        // stopped stays, so that the next save can try again.
        if (!seen.contains(it->first) && !it->second.keptAfterFailure) it = watched_.erase(it);
        else ++it;
    }
    // Restarts wait in this list until the loop over the table has ended.
    std::vector<std::string> due;
    for (auto& [name, watched] : watched_) {
        Snapshot now = take_snapshot(watched.folder);
        if (now != watched.files) {
            for (const auto& [path, stamp] : now) {
                const auto before = watched.files.find(path);
                if (before == watched.files.end() || !(before->second == stamp)) watched.changed.insert(path);
            }
            // Removed files appear only in the old snapshot, so they need a pass of their own.
            for (const auto& [path, stamp] : watched.files) {
                if (!now.contains(path)) watched.changed.insert(path);
            }
            watched.files = std::move(now);
            watched.lastChangeMs = nowMs;
        }
        // A change seen at 1000 is not due at 1250 and is due at 1500. Another change seen at 1250
        // moves that to 1750.
        if (!watched.changed.empty() && nowMs - watched.lastChangeMs >= kResourceWatchQuietMs) due.push_back(name);
    }
    for (const std::string& name : due) restart(name, watched_[name]);
}

void ResourceWatch::restart(const std::string& name, Watched& watched) {
    const std::string files = joined(watched.changed);
    // Cleared before the outcome is known: after a refusal or a failure only a further change
    // leads to a new attempt, not every following look.
    watched.changed.clear();
    std::string error;
    if (!check_resource_compiles(name, watched.folder, error)) {
        print_line("Resource " + name + " not restarted (" + files + " changed): " + error +
                   "; the running copy stays.");
        return;
    }
    const AdminCommandResult result = AdminCommands::resource_control(context_, "restart", {name});
    if (result.ok) {
        print_line("Resource " + name + " restarted (" + files + " changed).");
        return;
    }
    watched.keptAfterFailure = !context_.resources.is_resource_running(name);
    print_line("Resource " + name + " restart failed (" + files + " changed): " + result.output);
}

}  // namespace QELMP::Server
