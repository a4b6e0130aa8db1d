// How resources work together: calls of each other's exported functions, the data they keep on
// players for each other, and the order in which they start and stop when one needs another.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "resources/ResourceManager.h"
#include "scripting/runtime/ScriptRuntime.h"

namespace QELMP::Server {

namespace {

// Raises a counter for one scope; lowered again on every exit, exceptions included.
class ScopedDepth {
public:
    explicit ScopedDepth(std::int32_t& depth) : depth_(depth) { ++depth_; }
    ~ScopedDepth() { --depth_; }
    ScopedDepth(const ScopedDepth&) = delete;
    ScopedDepth& operator=(const ScopedDepth&) = delete;

private:
    // A reference to the owner's counter, so the counter has to outlive the scope object.
    std::int32_t& depth_;
};

// Keeps a name at the end of a chain for one scope. The destructor pops the last entry, whatever
// it is, so links on one chain have to close in the reverse order of their opening, as they do in
// a recursion.
class ScopedChainLink {
public:
    ScopedChainLink(std::vector<std::string>& chain, const std::string& name) : chain_(chain) {
        chain_.push_back(name);
    }
    ~ScopedChainLink() { chain_.pop_back(); }
    ScopedChainLink(const ScopedChainLink&) = delete;
    ScopedChainLink& operator=(const ScopedChainLink&) = delete;

private:
    std::vector<std::string>& chain_;
};

// Looks at the names in the runtime's own manifest and no further; stop_dependents reaches
// indirect dependents by calling itself for each direct one.
bool depends_on(const ScriptRuntime& runtime, const std::string& name) {
    const std::vector<std::string>& depends = runtime.manifest().depends;
    return std::find(depends.begin(), depends.end(), name) != depends.end();
}

}  // namespace

// ---- Exported functions ----

bool ResourceManager::call_export(const std::string& /*resource*/, const std::string& target,
                                  const std::string& function, const ScriptValueList& arguments,
                                  ScriptValueList& results, std::string& error) {
    // Calls nest as deep as events do; past that the call fails instead of the C stack.
    if (exportCallDepth_ >= EventRouter::kMaxEventDepth) {
        // The counter belongs to the manager, not to a resource, so a chain such as A calling B
        // calling A adds up in one count. The check comes before the increment, so a refused call
        // leaves the count as it was.
        error = "call nesting limit exceeded";
        return false;
    }
    const auto found = std::find_if(runtimes_.begin(), runtimes_.end(), [&](const auto& runtime) {
        return runtime->resource_name() == target && runtime->is_running();
    });
    // A runtime that is in the list but has stopped is treated like an absent one.
    if (found == runtimes_.end()) {
        error = "resource is not running";
        return false;
    }
    ScopedDepth depth(exportCallDepth_);
    return (*found)->call_export(function, arguments, results, error);
}

// An empty optional means the target is not running; a running resource that exports nothing gives
// an empty list instead.
std::optional<std::vector<std::string>> ResourceManager::get_resource_exports(const std::string& target) {
    const auto found = std::find_if(runtimes_.begin(), runtimes_.end(), [&](const auto& runtime) {
        return runtime->resource_name() == target && runtime->is_running();
    });
    if (found == runtimes_.end()) return std::nullopt;
    return (*found)->manifest().exports;
}

// ---- Shared player data ----

bool ResourceManager::set_player_data(const std::string& resource, std::uint32_t player, const std::string& key,
                                      const ScriptValue& value, std::string& error) {
    // Checked before the store is touched, so a refused write leaves no value behind for a player
    // who is not there.
    if (!connected_by_callback(player)) {
        error = "player is not connected";
        return false;
    }
    // Filled by the store when there is a change to report. A write can thus succeed with no event
    // raised.
    std::optional<PlayerDataChange> change;
    error = playerData_.set(resource, player, key, value, change);
    if (!error.empty()) return false;
    if (change) {
        // Raised after the store has taken the value, with the old and the new value as arguments,
        // so handlers need not have kept the previous one.
        router_.trigger_event(resource, kPlayerDataChangeEvent,
                              ScriptValueList{ScriptValue::from_integer(change->player),
                                              ScriptValue::from_string(change->key), std::move(change->old_value),
                                              std::move(change->new_value)});
    }
    return true;
}

// Returns a copy, so the caller holds no pointer into the store; an empty optional means that
// there is no such value.
std::optional<ScriptValue> ResourceManager::get_player_data(std::uint32_t player, const std::string& key) {
    const ScriptValue* value = playerData_.get(player, key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

// Called from cleanup_resource. All values of the owner leave the store first, and the events
// follow, so a handler of the first event already finds the others gone. No exception leaves this
// method, which lets the cleanup go on.
void ResourceManager::release_player_data(const std::string& name) {
    std::vector<PlayerDataChange> removed;
    try {
        removed = playerData_.release_owner(name);
    } catch (...) {
        std::fprintf(stderr, "[resources] PLAYER DATA CLEANUP FAILED name=%s\n", name.c_str());
        return;
    }
    // The readers learn that the values are gone; the stopped resource itself no longer hears.
    for (PlayerDataChange& change : removed) {
        try {
            // A nil new value tells the readers that the key was removed.
            router_.trigger_event(name, kPlayerDataChangeEvent,
                                  ScriptValueList{ScriptValue::from_integer(change.player),
                                                  ScriptValue::from_string(change.key), std::move(change.old_value),
                                                  ScriptValue::nil()});
        } catch (...) {
            // A handler's failure is the runtime's to report; the next change is still raised.
        }
    }
}

// ---- Start and stop order ----

bool ResourceManager::start_dependencies(const ResourceLocation& location, bool deferStartEvents, std::string& error) {
    // A manifest that cannot be loaded may throw here; start_resource and autostart_resources both
    // catch that and turn it into a failed start.
    const ResourceManifest manifest = load_resource_manifest(location.name, location.folder);
    if (manifest.depends.empty()) return true;
    // From here on this resource counts as being started, until the method returns or throws. The
    // chain runs from the outermost resource to the innermost.
    ScopedChainLink link(startingChain_, location.name);
    std::vector<ResourceLocation> available;
    for (const std::string& needed : manifest.depends) {
        // Also covers a dependency shared by two others: if A needs B and C and both need D, D is
        // started under B and found running under C.
        if (is_resource_running(needed)) continue;
        // If A needs B and B needs A, the chain is A, B when A comes up again, and the text reads
        // "dependency cycle: A -> B -> A". Without this check the recursion would not end. A
        // resource that names itself is caught as well.
        if (std::find(startingChain_.begin(), startingChain_.end(), needed) != startingChain_.end()) {
            std::string cycle;
            for (const std::string& name : startingChain_) cycle += name + " -> ";
            error = "dependency cycle: " + cycle + needed;
            return false;
        }
        // The directory is walked when the first dependency that is not running turns up, and the
        // result serves the rest of this loop.
        if (available.empty()) available = scan_resource_directory();
        const auto match = std::find_if(available.begin(), available.end(),
                                        [&](const ResourceLocation& l) { return l.name == needed; });
        if (match == available.end()) {
            error = "dependency " + needed + " was not found" + missing_manifest_note(needed);
            return false;
        }
        std::string inner;
        // Depth first: the dependency's own dependencies run before it is loaded. On failure each
        // level puts its own dependency's name in front, so the message shows the path down to the
        // fault.
        if (!start_dependencies(*match, deferStartEvents, inner)) {
            error = "dependency " + needed + " cannot start: " + inner;
            return false;
        }
        std::printf("[resources] starting %s first: %s depends on it\n", needed.c_str(), location.name.c_str());
        // The first line the dependency's scripts logged names the file and line at fault.
        std::map<std::string, std::string> errors;
        // The previous watch is kept because this start may itself run inside a console command
        // that collects errors.
        std::map<std::string, std::string>* const previous = errorWatch_;
        errorWatch_ = &errors;
        std::unique_ptr<ScriptRuntime> runtime;
        try {
            runtime = load_and_start(*match);
        } catch (...) {
            // The watch goes back first, since errors is about to be destroyed and the pointer
            // would otherwise dangle. load_and_start cleans up after a load that returns false,
            // not after an exception, so that is done here.
            errorWatch_ = previous;
            cleanup_resource(needed);
            throw;
        }
        errorWatch_ = previous;
        if (!runtime) {
            const auto line = errors.find(needed);
            error = "dependency " + needed + " failed to start" + (line != errors.end() ? ": " + line->second : "");
            return false;
        }
        // Appended after its own dependencies and before the resource that needs it.
        // stop_all_resources walks the list backwards and relies on this order.
        runtimes_.push_back(std::move(runtime));
        ScriptRuntime& started = *runtimes_.back();
        if (deferStartEvents) {
            deferredStartEvents_.push_back(needed);
        } else {
            raise_resource_start(started);
        }
        print_started(started);
    }
    return true;
}

// Returns the names in the order they were stopped. If B needs A and C needs B,
// stop_dependents("A") finds B, stops C through the recursion, then B, and returns C, B.
std::vector<std::string> ResourceManager::stop_dependents(const std::string& name) {
    std::vector<std::string> stopped;
    // Latest started first, as stop-all does; each one's own dependents go before it.
    for (bool again = true; again;) {
        again = false;
        for (auto it = runtimes_.rbegin(); it != runtimes_.rend(); ++it) {
            if (!(*it)->is_running() || !depends_on(**it, name)) continue;
            // A copy, because stop_resource destroys the runtime that holds the name.
            const std::string dependent = (*it)->resource_name();
            std::printf("[resources] stopping %s first: it depends on %s\n", dependent.c_str(), name.c_str());
            for (std::string& inner : stop_dependents(dependent)) stopped.push_back(std::move(inner));
            std::string error;
            // A failure is printed and the walk goes on. stop_resource drops the runtime from the
            // list even when removing its 3D texts failed, so the same dependent is not found
            // again.
            if (!stop_resource(dependent, error)) {
                std::fprintf(stderr, "[resources] STOP FAILED name=%s error=%s\n", dependent.c_str(), error.c_str());
            }
            stopped.push_back(dependent);
            again = true;  // the list changed under the walk
            break;
        }
    }
    return stopped;
}

// Takes the list from stop_dependents and goes through it backwards, so C, B is started as B, then
// C. One that cannot start is printed and the rest are still tried.
void ResourceManager::start_dependents_again(const std::vector<std::string>& stopped) {
    for (auto it = stopped.rbegin(); it != stopped.rend(); ++it) {
        // start_resource also starts what a resource needs, so a later name in this walk may
        // already be running.
        if (is_resource_running(*it)) continue;
        std::string error;
        if (!start_resource(*it, error)) {
            std::fprintf(stderr, "[resources] RESTART OF DEPENDENT FAILED name=%s error=%s\n", it->c_str(),
                         error.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace QELMP::Server
