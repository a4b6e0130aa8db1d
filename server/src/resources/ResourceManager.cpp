/*
 * Finds resource folders, runs each one's scripts in a ScriptRuntime and connects them to the
 * services and host callbacks. Autostart and start by name take the same path: dependencies first,
 * then load_and_start, then an entry at the end of runtimes_, then the start event, which
 * autostart can defer. The order of runtimes_ therefore puts a dependency before its dependents,
 * and stopping everything walks it backwards. A stop halts the runtime first, then takes back what
 * the resource left with the manager and the host. tick carries the recurring work, including item
 * stats whose broadcast failed.
 */
#include "resources/ResourceManager.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "scripting/runtime/ScriptRuntime.h"
#include "services/database/DatabaseService.h"
#include "services/passwords/PasswordService.h"
#include "services/requests/RemoteRequestService.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters; start_resource refuses a longer name before it touches the
// disk.
constexpr std::size_t kMaxResourceNameBytes = 128;

// Points the manager's error watch at `errors` for its lifetime; a watch opened inside another
// (a command that starts a resource) has the lines of its own span.
class ScriptErrorWatch {
public:
    // previous_ is initialised from the pointer before the body overwrites it. Both the watched
    // pointer and the map are held by reference or address, so the map must outlive the watch.
    ScriptErrorWatch(std::map<std::string, std::string>*& watch, std::map<std::string, std::string>& errors)
        : watch_(watch), previous_(watch) {
        watch_ = &errors;
    }
    // Runs on exceptions too, so the manager is not left pointing at a map that has gone out of
    // scope. Nested watches have to close innermost first, which scopes ensure.
    ~ScriptErrorWatch() { watch_ = previous_; }
    ScriptErrorWatch(const ScriptErrorWatch&) = delete;
    ScriptErrorWatch& operator=(const ScriptErrorWatch&) = delete;

private:
    std::map<std::string, std::string>*& watch_;
    std::map<std::string, std::string>* previous_;
};
// Found anywhere in the autostart list, this entry selects every discovered resource, and the
// other entries are not looked up.
constexpr const char* kAutostartEverything = "*";
// The re-broadcast of item stats whose broadcast failed: at most this many entries per pass,
// passes at least this far apart.
constexpr std::uint64_t kItemStatsRebroadcastIntervalMs = 100;
// Together with the interval this bounds the load: 200 marked entries take 25 passes, the last at
// least 2.4 seconds after the first.
constexpr std::size_t kItemStatsRebroadcastsPerPass = 8;

// The request service's fixed sizes: workers, queued requests, pending requests per resource;
// non-public destinations stay refused. Test builds add their loopback switch from the config.
RemoteRequestServiceConfig remote_request_settings(const ServerConfig& config) {
    RemoteRequestServiceConfig settings;
    settings.allowNonPublicDestinations = false;
    settings.workerThreads = 8;
    settings.queueCapacity = 256;
    settings.maxPendingPerOwner = 32;
#ifdef QELMP_TEST_SETTINGS
    settings.testing = config.testing;
#else
    (void)config;
#endif
    return settings;
}

void print_stop(const std::string& name) { std::printf("[resources] STOP name=%s\n", name.c_str()); }

// Runs one stop and turns any exception into a printed line, so that one failing service does not
// keep the next from being stopped and nothing is thrown out of the destructor, which ends up
// here.
template <class Stop>
void stop_service(Stop stop, const char* failureLine) {
    try {
        stop();
    } catch (...) {
        std::fprintf(stderr, "%s\n", failureLine);
    }
}

}  // namespace

// The services are built from config_, not from the parameter it was moved from, so config_ has to
// be declared before them in the class: members are initialised in declaration order. The hooks
// capture this, which ties them to the manager's address. itemStatsTouched_ gets one mark per
// registry entry, all clear.
ResourceManager::ResourceManager(ServerConfig config)
    : registry_(ItemTypeRegistry::build(false)),
      itemStatsTouched_(registry_.size(), 0),
      config_(std::move(config)),
      database_(std::make_unique<DatabaseService>(config_.database)),
      passwords_(std::make_unique<PasswordService>(config_.security)),
      remoteRequests_(std::make_unique<RemoteRequestService>(remote_request_settings(config_))),
      router_(runtimes_, EventRouterHooks{
                             [this](const std::string& resource, const std::string& level, const std::string& message) {
                                 log_script_message(resource, level, message);
                             },
                             [this](std::uint32_t player) { return is_player_connected(player); },
                             [this](std::uint32_t player) { send_3d_texts_to_player(player); },
                         }) {
    // Stays null when TTS is disabled; tick, set_client_event_sink and the callers of tts_service
    // have to allow for that.
    if (config_.tts.enabled) tts_ = std::make_unique<TtsService>(config_.tts);
    // Player 0 counts as not connected, without asking the host.
    presence_.presence_connected_check = [this](std::uint32_t player) {
        return player != 0 && is_player_connected(player);
    };
    presence_.presence_state_sender = [this](std::uint32_t player, const std::string& state) {
        return trigger_client_event("qel_discord", player, "state:v1",
                                    ScriptValueList{ScriptValue::from_string(state)});
    };
}

// Runs in the destructor's body, while the router, registry, callbacks and services that the
// cleanup uses still exist.
ResourceManager::~ResourceManager() { stop_all_resources(); }

// The manager keeps ownership; null when TTS is disabled.
TtsService* ResourceManager::tts_service() const { return tts_.get(); }

// ---- Discovery ----

std::vector<ResourceLocation> ResourceManager::scan_resource_directory() const {
    const fs::path root(config_.directory);
    // A missing directory is an exception, not an empty result, so callers can tell it from a
    // directory without resources.
    if (!fs::exists(root)) throw std::runtime_error("Resources directory does not exist: " + config_.directory);
    // Folder and root are both made canonical before they are compared, so the names come out
    // right even if the configured path is relative or passes through a link.
    const fs::path canonicalRoot = fs::canonical(root);
    std::vector<ResourceLocation> found;
    // Links to folders are not followed, so no walk leaves the resources directory or loops.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end; it != end;
         ++it) {
        // An error while a file is examined makes it count as no regular file, and the walk moves
        // on instead of throwing.
        std::error_code ec;
        if (it->path().filename() != "scripts.xml" || !fs::is_regular_file(it->path(), ec)) continue;
        const fs::path folder = it->path().parent_path();
        // The name is the folder's path below the root with forward slashes on every platform:
        // tools/admin/scripts.xml gives "tools/admin".
        const std::string name = fs::canonical(folder).lexically_relative(canonicalRoot).generic_string();
        // A scripts.xml directly in the resources directory gives "." and is no resource.
        if (name.empty() || name == ".") continue;
        found.push_back(ResourceLocation{name, folder.string()});
    }
    // Directory iteration has no defined order; sorting makes the autostart of everything run in
    // the same order each time.
    std::sort(found.begin(), found.end(),
              [](const ResourceLocation& a, const ResourceLocation& b) { return a.name < b.name; });
    return found;
}

// A resource is a folder with a scripts.xml: a folder of that name without one is named, so the
// operator need not wonder about the spelling. Names that could leave the resources directory
// are not looked up.
std::string ResourceManager::missing_manifest_note(const std::string& name) const {
    // Normalising first exposes a path that climbs out later on: "a/../../b" becomes "../b" and is
    // refused, while "a/../b" becomes "b" and is looked up.
    const fs::path relative = fs::path(name).lexically_normal();
    if (name.empty() || relative.has_root_path() || relative.empty() || *relative.begin() == "..") return {};
    const fs::path folder = fs::path(config_.directory) / relative;
    std::error_code ec;
    // The note is left empty both when there is no such folder and when it does have a manifest,
    // so it can be appended to any message without a check.
    if (!fs::is_directory(folder, ec) || fs::exists(folder / "scripts.xml", ec)) return {};
    return " (the folder " + folder.string() + " has no scripts.xml)";
}

// Sorted by name, running or not. The directory is read on each call, and a missing one throws.
std::vector<std::string> ResourceManager::list_available_resources() const {
    std::vector<std::string> names;
    for (ResourceLocation& location : scan_resource_directory()) names.push_back(std::move(location.name));
    return names;
}

// ---- Autostart ----

bool ResourceManager::start_script_services() {
    // The database is first, so its failure leaves no earlier service to undo.
    if (!database_->start()) return false;
    if (!passwords_->start()) {
        // The service that failed is stopped as well, then the one before it, so a false result
        // leaves none of those tried here started.
        passwords_->stop();
        database_->stop();
        return false;
    }
    if (!remoteRequests_->start()) {
        remoteRequests_->stop();
        passwords_->stop();
        database_->stop();
        return false;
    }
    return true;
}

// The reverse of the start order. The runtimes hold plain pointers to these services, so they must
// be gone before this is called.
void ResourceManager::stop_script_services() {
    stop_service([this] { remoteRequests_->stop(); }, "[resources] HTTP service stop failed");
    stop_service([this] { passwords_->stop(); }, "[resources] password service stop failed");
    stop_service([this] { database_->stop(); }, "[resources] database service stop failed");
}

// Works out what to start and in which order: the configured order, or by name when everything is
// wanted. Dependencies are not added here; autostart_resources starts them when it reaches a
// resource that needs them.
std::vector<ResourceLocation> ResourceManager::select_autostart_resources() const {
    std::vector<ResourceLocation> available = scan_resource_directory();
    const std::vector<std::string>& wanted = config_.autostart;
    if (std::find(wanted.begin(), wanted.end(), kAutostartEverything) != wanted.end()) return available;
    std::vector<ResourceLocation> selected;
    for (const std::string& entry : wanted) {
        const auto match = std::find_if(available.begin(), available.end(),
                                        [&](const ResourceLocation& l) { return l.name == entry; });
        if (match == available.end()) {
            // One unknown entry fails the whole selection, so a misspelt name is noticed at
            // startup and not silently left out.
            throw std::runtime_error("Autostart resource not found: " + entry + missing_manifest_note(entry));
        }
        // A name listed twice is taken once, at its first place in the list.
        const bool taken =
            std::any_of(selected.begin(), selected.end(), [&](const ResourceLocation& l) { return l.name == entry; });
        if (!taken) selected.push_back(*match);
    }
    return selected;
}

bool ResourceManager::autostart_resources(bool deferStartEvents) {
    // With any runtime present the call does nothing and reports success, so the services are not
    // started a second time.
    if (!runtimes_.empty()) return true;
    if (!start_script_services()) return false;
    try {
        const std::vector<ResourceLocation> selected = select_autostart_resources();
        if (selected.empty()) throw std::runtime_error("No resources selected for autostart");
        for (const ResourceLocation& location : selected) {
            if (is_resource_running(location.name)) continue;  // started first, as a dependency
            std::string dependencyError;
            if (!start_dependencies(location, deferStartEvents, dependencyError)) {
                // Thrown rather than returned, so that every failure in this loop ends in the one
                // handler below.
                throw std::runtime_error("Failed to start resource: " + location.name + ": " + dependencyError);
            }
            std::unique_ptr<ScriptRuntime> runtime = load_and_start(location);
            if (!runtime) throw std::runtime_error("Failed to start resource: " + location.name);
            runtimes_.push_back(std::move(runtime));
            ScriptRuntime& started = *runtimes_.back();
            if (deferStartEvents) {
                // Names are added in start order, dependencies before their dependents, and
                // deliver_deferred_start_events raises the events in that order.
                deferredStartEvents_.push_back(location.name);
            } else {
                raise_resource_start(started);
            }
            print_started(started);
        }
        std::fflush(stdout);
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[resources] START FAILED: %s\n", error.what());
        // All or nothing: the resources already started are stopped again, and the services
        // started above with them.
        stop_all_resources();
        return false;
    }
}

// Returns a started runtime that is not yet in runtimes_; the caller adds it and raises the start
// event. Null means that the scripts failed to load and their traces were already cleaned up. If
// it throws instead, the cleanup is the caller's. The runtime gets plain pointers to services the
// manager owns, and the TTS one may be null.
std::unique_ptr<ScriptRuntime> ResourceManager::load_and_start(const ResourceLocation& location) {
    ResourceManifest manifest = load_resource_manifest(location.name, location.folder);
    auto runtime = std::make_unique<ScriptRuntime>(std::move(manifest), *this, database_.get(), passwords_.get(),
                                                   remoteRequests_.get(), script_runtime_limits(config_.lua),
                                                   tts_.get());
    if (runtime->start()) return runtime;
    // The scripts' top level has already run in part and may have registered data, item stats or
    // entities under this name before it failed.
    cleanup_resource(location.name);
    // Texts that the scripts' top level made before the load failed would otherwise outlive the
    // resource; the stop and the roll-back remove them the same way.
    remove_texts_after_failed_start(location.name);
    return nullptr;
}

// Called after the start event when that is raised at once, so the figure then includes what the
// handlers allocated; with a deferred event it does not.
void ResourceManager::print_started(const ScriptRuntime& runtime) const {
    std::printf("[resources] START name=%s memory=%zu\n", runtime.resource_name().c_str(),
                static_cast<std::size_t>(runtime.memory_in_use()));
}

// Dispatched straight to this one runtime and not through the router, so other resources do not
// hear it.
void ResourceManager::raise_resource_start(ScriptRuntime& runtime) {
    runtime.dispatch_event("onResourceStart", {}, runtime.resource_name());
}

// Raises the start events that autostart held back. Returns whether any were owed, so a second
// call finds nothing and returns false.
bool ResourceManager::deliver_deferred_start_events() {
    if (deferredStartEvents_.empty()) return false;
    // The list is emptied before the first handler runs. Handlers may start or stop resources,
    // which changes deferredStartEvents_, and the loop must not walk a list that changes under it.
    const std::vector<std::string> owed = std::move(deferredStartEvents_);
    deferredStartEvents_.clear();
    for (const std::string& name : owed) {
        // Looked up afresh for each name, because an earlier handler may have changed runtimes_
        // and made a kept iterator invalid.
        const auto found = std::find_if(runtimes_.begin(), runtimes_.end(), [&](const auto& runtime) {
            return runtime->resource_name() == name && runtime->is_running();
        });
        // A resource stopped in the meantime is passed over.
        if (found != runtimes_.end()) raise_resource_start(**found);
    }
    return true;
}

// ---- Start, stop and restart by name ----

bool ResourceManager::start_resource(const std::string& name, std::string& error) {
    if (name.empty() || name.size() > kMaxResourceNameBytes) {
        error = "invalid resource name";
        return false;
    }
    // Refused here because a second runtime under the same name would share the owner name by
    // which data, texts and item stats are released.
    if (is_resource_running(name)) {
        error = "resource is already running";
        return false;
    }
    try {
        // Only a resource that discovery found is ever loaded, so a name cannot lead outside the
        // resources directory. Discovery and the manifest are read anew on every start.
        const std::vector<ResourceLocation> available = scan_resource_directory();
        const auto match =
            std::find_if(available.begin(), available.end(), [&](const ResourceLocation& l) { return l.name == name; });
        if (match == available.end()) {
            error = "resource was not found" + missing_manifest_note(name);
            return false;
        }
        // The false asks for start events at once, so each dependency has handled its own before
        // this resource loads. The error text is already filled in when this fails.
        if (!start_dependencies(*match, false, error)) return false;
        std::map<std::string, std::string> errors;
        std::unique_ptr<ScriptRuntime> runtime;
        {
            // The watch covers just the load. The inner block closes it before errors is read, and
            // errors outlives it even when the load throws.
            ScriptErrorWatch watch(errorWatch_, errors);
            runtime = load_and_start(*match);
        }
        if (!runtime) {
            // The first line the scripts logged names the file and line at fault.
            const auto line = errors.find(name);
            // With a logged line the text reads "resource startup failed: " followed by that line;
            // a load that failed without logging gives the bare message.
            error = line != errors.end() ? "resource startup failed: " + line->second : "resource startup failed";
            return false;
        }
        // Added before the event is raised, so a handler that asks finds the resource running. The
        // reference below is to the runtime itself, not to the list's slot, and stays valid if a
        // handler's start makes the list grow.
        runtimes_.push_back(std::move(runtime));
        ScriptRuntime& started = *runtimes_.back();
        raise_resource_start(started);
        print_started(started);
        std::fflush(stdout);
        return true;
    } catch (const std::exception& failure) {
        // The exception may have come before or after the runtime joined the list; the roll-back
        // handles both.
        roll_back_start(name);
        error = failure.what();
        return false;
    }
}

// Undoes a start that threw, at whatever point it got to. Each step does nothing if it finds
// nothing under the name.
void ResourceManager::roll_back_start(const std::string& name) {
    const auto found = find_runtime(name);
    if (found != runtimes_.end()) {
        // Taken out of the list before it is stopped, so lookups made meanwhile do not find it.
        // The runtime is destroyed at the end of this block, before the cleanup below.
        std::unique_ptr<ScriptRuntime> runtime = std::move(runtimes_[found - runtimes_.begin()]);
        runtimes_.erase(runtimes_.begin() + (found - runtimes_.begin()));
        runtime->stop();
    }
    cleanup_resource(name);
    remove_texts_after_failed_start(name);
    forget_deferred_start(name);
}

// Swallows the failure after printing it, so the error that made the start fail remains the one
// reported to the caller.
void ResourceManager::remove_texts_after_failed_start(const std::string& name) {
    try {
        remove_resource_3d_texts(name);
    } catch (...) {
        std::fprintf(stderr, "[resources] 3D TEXT ROLLBACK FAILED name=%s\n", name.c_str());
    }
}

// A resource that has not had its start event yet is taken down with release instead of stop. This
// reads deferredStartEvents_, so a caller has to leave the name in that list until this has
// returned.
void ResourceManager::stop_runtime(ScriptRuntime& runtime) {
    const bool startOwed = std::find(deferredStartEvents_.begin(), deferredStartEvents_.end(),
                                     runtime.resource_name()) != deferredStartEvents_.end();
    if (startOwed) {
        runtime.release();
    } else {
        runtime.stop();
    }
}

bool ResourceManager::stop_resource(const std::string& name, std::string& error) {
    // Dependents go first, so none runs without what it needs. Their names are dropped here: a
    // plain stop does not bring them back, and restart_resource collects them itself beforehand.
    stop_dependents(name);
    // Looked up after the dependents are gone, since stopping them erases entries and would
    // invalidate an earlier iterator.
    const auto found = find_runtime(name);
    if (found == runtimes_.end()) {
        error = "resource is not running";
        return false;
    }
    // An index, because a handler that starts a resource during the steps below appends to the
    // list and may move its storage. The index stays right as long as no earlier entry is erased.
    const std::ptrdiff_t position = found - runtimes_.begin();
    print_stop(name);
    stop_runtime(*runtimes_[position]);
    // Once its runtime is stopped the resource is down: a failing cleanup step prints its line
    // and only a failed removal of its 3D texts makes the stop a failure.
    cleanup_resource(name);
    bool removed = true;
    try {
        remove_resource_3d_texts(name);
    } catch (const std::exception& failure) {
        error = failure.what();
        removed = false;
    } catch (...) {
        error = "3D text cleanup failed";
        removed = false;
    }
    // After stop_runtime, which needs the name in the list to choose between release and stop.
    forget_deferred_start(name);
    // Done even when the texts could not be removed: the result is then false, yet the resource is
    // down and can be started again.
    runtimes_.erase(runtimes_.begin() + position);
    std::fflush(stdout);
    return removed;
}

// Stops the dependents itself, ahead of stop_resource, because it needs their names to start them
// again. Dependents come back once the resource has started.
bool ResourceManager::restart_resource(const std::string& name, std::string& error) {
    const std::vector<std::string> dependents = stop_dependents(name);
    // A resource that is not running skips the stop, so a restart then works as a plain start.
    if (is_resource_running(name) && !stop_resource(name, error)) return false;
    if (!start_resource(name, error)) return false;
    start_dependents_again(dependents);
    return true;
}

// Does nothing when the name is not in the list, so callers need not check first.
void ResourceManager::forget_deferred_start(const std::string& name) {
    deferredStartEvents_.erase(std::remove(deferredStartEvents_.begin(), deferredStartEvents_.end(), name),
                               deferredStartEvents_.end());
}

// ---- Cleanup ----

void ResourceManager::cleanup_resource(const std::string& name) {
    // Reached after a stop and after a failed start alike, so nothing below may assume that the
    // scripts ran to the end. Queued notifications are dropped before the next step, which runs
    // other resources' handlers.
    router_.drop_native_notifications(name);
    release_player_data(name);
    try {
        presence_.release_owner(name);
    } catch (...) {
        // Nothing of the presence records can fail here; the later steps run regardless.
    }
    if (callbacks_.set_world_doors_callback) {
        try {
            // Passes an empty JSON array under the resource's own name, leaving it with no doors
            // of its own.
            callbacks_.set_world_doors_callback(name, "[]", false);
        } catch (...) {
            std::fprintf(stderr, "[resources] WORLD DOOR CLEANUP FAILED\n");
        }
    }
    // Optional, like the other host callbacks here: one that is not set has its step skipped.
    if (callbacks_.custom_key.deactivate_resource_custom_keys_callback) {
        try {
            callbacks_.custom_key.deactivate_resource_custom_keys_callback(name);
        } catch (...) {
            std::fprintf(stderr, "[resources] CUSTOM KEY CLEANUP FAILED\n");
        }
    }
    release_item_stats(name);
    // A failure is printed with its reason and goes no further, so a stop is not reported as
    // failed because of it.
    if (callbacks_.cleanup_resource_entities_callback) {
        try {
            callbacks_.cleanup_resource_entities_callback(name);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "[resources] ENTITY CLEANUP FAILED name=%s error=%s\n", name.c_str(), failure.what());
        } catch (...) {
            std::fprintf(stderr, "[resources] ENTITY CLEANUP FAILED name=%s error=unknown\n", name.c_str());
        }
    }
}

// Gives up the item stats this owner changed and tells the clients about the positions affected.
// If the registry throws, nothing is announced, as there is no result to send.
void ResourceManager::release_item_stats(const std::string& name) {
    ItemStats::Result released;
    try {
        released = registry_.release_owner(name);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "[resources] ITEM STATS CLEANUP FAILED name=%s error=%s\n", name.c_str(), failure.what());
        return;
    } catch (...) {
        std::fprintf(stderr, "[resources] ITEM STATS CLEANUP FAILED\n");
        return;
    }
    if (!released.changed.empty()) notify_item_stats_changed(released);
}

// Marks every changed position first, tries the broadcast, and clears the marks only once it has
// returned. A broadcast that throws or is not set up thus leaves marks for rebroadcast_item_stats
// to work through.
void ResourceManager::notify_item_stats_changed(const ItemStats::Result& result) {
    for (std::uint64_t position : result.changed) {
        // Positions beyond the registry's size at construction have no mark and are passed over,
        // here and below.
        if (position < itemStatsTouched_.size()) itemStatsTouched_[position] = 1;
    }
    // Also set when the broadcast then succeeds; the next rebroadcast pass finds no mark and
    // clears it.
    itemStatsDirty_ = true;
    if (!callbacks_.broadcast_item_stats_callback) return;
    try {
        callbacks_.broadcast_item_stats_callback(result);
    } catch (...) {
        // The marks stay set, so the per-pass upkeep sends these entries later.
        return;
    }
    for (std::uint64_t position : result.changed) {
        if (position < itemStatsTouched_.size()) itemStatsTouched_[position] = 0;
    }
}

// ---- Stop everything ----

void ResourceManager::stop_all_resources() {
    // Backwards, so dependents stop before what they depend on and stop_dependents is not needed.
    // The entries stay in the list until all have been stopped, and the runtimes are destroyed
    // afterwards.
    for (auto it = runtimes_.rbegin(); it != runtimes_.rend(); ++it) {
        ScriptRuntime& runtime = **it;
        const std::string name = runtime.resource_name();
        print_stop(name);
        stop_runtime(runtime);
        cleanup_resource(name);
        try {
            // A failure is printed and the walk continues, so one resource cannot keep the others
            // running.
            remove_resource_3d_texts(name);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "[resources] 3D TEXT CLEANUP FAILED name=%s error=%s\n", name.c_str(), failure.what());
        } catch (...) {
            std::fprintf(stderr, "[resources] 3D TEXT CLEANUP FAILED name=%s error=unknown\n", name.c_str());
        }
    }
    while (!runtimes_.empty()) runtimes_.pop_back();  // last started, first destroyed
    // Not earlier: stop_runtime consults this list for each resource above.
    deferredStartEvents_.clear();
    clear_3d_texts();
    // Last, after the runtimes with their pointers to the services have been destroyed.
    stop_script_services();
    std::fflush(stdout);
}

// ---- Queries ----

bool ResourceManager::is_resource_running(const std::string& name) const {
    // Being in the list is not enough: while stop_resource cleans up, the entry is still there
    // though its runtime has been stopped.
    return std::any_of(runtimes_.begin(), runtimes_.end(), [&](const std::unique_ptr<ScriptRuntime>& runtime) {
        return runtime->resource_name() == name && runtime->is_running();
    });
}

// If no running resource has the name, output carries the explanation and the result is false;
// otherwise both come from the runtime.
bool ResourceManager::run_console_line(const std::string& name, const std::string& code, std::string& output) {
    for (const std::unique_ptr<ScriptRuntime>& runtime : runtimes_) {
        if (runtime->resource_name() == name && runtime->is_running()) return runtime->run_console_line(code, output);
    }
    output = "resource " + name + " is not running";
    return false;
}

// An empty optional when the resource is not running, so a stopped one does not report its old
// start time.
std::optional<std::filesystem::file_time_type> ResourceManager::resource_started_at(const std::string& name) const {
    for (const std::unique_ptr<ScriptRuntime>& runtime : runtimes_) {
        if (runtime->resource_name() == name && runtime->is_running()) return runtime->started_at();
    }
    return std::nullopt;
}

// Unlike is_resource_running this also finds a runtime that no longer runs, so that one can still
// be removed. The iterator is const, which is why callers turn it into an index before they stop
// or move the runtime.
ResourceManager::RuntimeList::const_iterator ResourceManager::find_runtime(const std::string& name) const {
    return std::find_if(runtimes_.begin(), runtimes_.end(), [&](const std::unique_ptr<ScriptRuntime>& runtime) {
        return runtime->resource_name() == name;
    });
}

// Counts the entries in the list without asking whether each one runs.
std::size_t ResourceManager::running_resource_count() const { return runtimes_.size(); }

// Copies in start order, which stay valid when resources stop later.
std::vector<ResourceManifest> ResourceManager::running_resource_manifests() const {
    std::vector<ResourceManifest> manifests;
    manifests.reserve(runtimes_.size());
    for (const auto& runtime : runtimes_) manifests.push_back(runtime->manifest());
    return manifests;
}

// ---- Host callback setters ----

void ResourceManager::set_world_door_query_callback(
    decltype(HostCallbacks::get_world_door_callback) get_world_door_callback) {
    callbacks_.get_world_door_callback = std::move(get_world_door_callback);
}

// The catalog is kept as a plain pointer and is not owned, so it has to stay alive for as long as
// it is set here.
void ResourceManager::set_custom_key_callbacks(const CustomKeys::Catalog* catalog, HostCallbacks::CustomKey callbacks) {
    customKeyCatalog_ = catalog;
    callbacks_.custom_key = std::move(callbacks);
}

// Also used by cleanup_resource, which clears a resource's doors through it; while it is unset
// that step is skipped.
void ResourceManager::set_world_door_callback(
    decltype(HostCallbacks::set_world_doors_callback) set_world_doors_callback) {
    callbacks_.set_world_doors_callback = std::move(set_world_doors_callback);
}

void ResourceManager::set_world_environment_callbacks(HostCallbacks::WorldEnvironment callbacks) {
    callbacks_.world_environment = std::move(callbacks);
}

// Replaces the whole group: a callback left empty in the new one is unset afterwards, even if the
// old one had it. The other setters that take a group work the same way.
void ResourceManager::set_monster_callbacks(HostCallbacks::Monster callbacks) {
    callbacks_.monster = std::move(callbacks);
}

void ResourceManager::set_npc_control_callback(decltype(HostCallbacks::control_npc_callback) control_npc_callback) {
    callbacks_.control_npc_callback = std::move(control_npc_callback);
}

void ResourceManager::set_navigation_helper_callbacks(HostCallbacks::NavigationHelper callbacks) {
    callbacks_.navigation_helper = std::move(callbacks);
}

void ResourceManager::set_npc_callbacks(HostCallbacks::Npc callbacks) { callbacks_.npc = std::move(callbacks); }

void ResourceManager::set_ai_navigation_blocker_callbacks(HostCallbacks::AiNavigationBlocker callbacks) {
    callbacks_.ai_navigation_blocker = std::move(callbacks);
}

// May throw: cleanup_resource catches and prints whatever comes out of it.
void ResourceManager::set_entity_cleanup_callback(
    decltype(HostCallbacks::cleanup_resource_entities_callback) cleanup_resource_entities_callback) {
    callbacks_.cleanup_resource_entities_callback = std::move(cleanup_resource_entities_callback);
}

void ResourceManager::set_client_event_sink(
    decltype(HostCallbacks::trigger_client_event_callback) trigger_client_event_callback) {
    // Handed over before the callback is stored, which is fine because the sinks read callbacks_
    // when they are called, not now.
    if (tts_) tts_->set_client_sinks(tts_client_sinks());
    callbacks_.trigger_client_event_callback = std::move(trigger_client_event_callback);
}

// The functions capture this and look up the host callbacks at each call, so callbacks set or
// replaced later are picked up without handing over new sinks.
TtsClientSinks ResourceManager::tts_client_sinks() {
    return TtsClientSinks{
        [this](std::uint32_t player, const std::string& message, const std::string& signature) {
            return tts_state_sender(player, message, signature);
        },
        [this] { return tts_player_list(); },
        [this](const std::string& kind, std::uint32_t id) { return tts_emitter_position(kind, id); },
    };
}

// False when there is no way to reach clients yet, or when the host callback reports so.
bool ResourceManager::tts_state_sender(std::uint32_t player, const std::string& message, const std::string& signature) {
    if (!callbacks_.trigger_client_event_callback) return false;
    return callbacks_.trigger_client_event_callback(player, "__qelmp_tts", "qel:tts:state:v1",
                                                    ScriptValueList{ScriptValue::from_string(message),
                                                                    ScriptValue::from_string(signature)});
}

std::vector<std::uint32_t> ResourceManager::tts_player_list() {
    // Without a player callback there is nobody to list, and the result is empty rather than an
    // error.
    const auto& players = callbacks_.player.get_players_callback;
    return players ? players() : std::vector<std::uint32_t>{};
}

// Script units: the host reports engine units, a hundred to one.
std::optional<std::array<double, 3>> ResourceManager::tts_emitter_position(const std::string& kind, std::uint32_t id) {
    // A host position of x = 250 becomes 2.5 for scripts.
    constexpr double kEngineUnitsPerScriptUnit = 100.0;
    const auto scaled = [&](const auto& at) {
        return std::array<double, 3>{at.x / kEngineUnitsPerScriptUnit, at.y / kEngineUnitsPerScriptUnit,
                                     at.z / kEngineUnitsPerScriptUnit};
    };
    // Player id 0 is refused without asking the host; for an NPC the id is passed on as it is. An
    // unknown kind, an unset callback or an entity the host does not know all end in an empty
    // optional.
    if (kind == "player" && id != 0 && callbacks_.player.get_player_position_callback) {
        if (const auto at = callbacks_.player.get_player_position_callback(id)) return scaled(*at);
    } else if (kind == "npc" && callbacks_.npc.get_npc_callback) {
        if (const auto npc = callbacks_.npc.get_npc_callback(id)) return scaled(*npc);
    }
    return std::nullopt;
}

void ResourceManager::set_player_customization_callbacks(HostCallbacks::PlayerCustomization callbacks) {
    callbacks_.player_customization = std::move(callbacks);
}

void ResourceManager::set_progression_snapshot_provider(
    decltype(HostCallbacks::get_player_base_progression_callback) get_player_base_progression_callback) {
    callbacks_.get_player_base_progression_callback = std::move(get_player_base_progression_callback);
}

// Besides the scripts' use, the TTS sinks take the player list and player positions from this
// group.
void ResourceManager::set_player_callbacks(HostCallbacks::Player callbacks) {
    callbacks_.player = std::move(callbacks);
}

void ResourceManager::set_permission_callbacks(HostCallbacks::Permission callbacks) {
    callbacks_.permission = std::move(callbacks);
}

void ResourceManager::set_player_in_game_check(
    decltype(HostCallbacks::is_player_in_game_callback) is_player_in_game_callback) {
    callbacks_.is_player_in_game_callback = std::move(is_player_in_game_callback);
}

void ResourceManager::set_player_magic_callbacks(HostCallbacks::PlayerMagic callbacks) {
    callbacks_.player_magic = std::move(callbacks);
}

void ResourceManager::set_consumable_commit_callback(
    decltype(HostCallbacks::complete_player_consumable_use_callback) complete_player_consumable_use_callback) {
    callbacks_.complete_player_consumable_use_callback = std::move(complete_player_consumable_use_callback);
}

void ResourceManager::set_consumable_finalize_callback(
    decltype(HostCallbacks::complete_player_consumable_finalize_callback)
        complete_player_consumable_finalize_callback) {
    callbacks_.complete_player_consumable_finalize_callback = std::move(complete_player_consumable_finalize_callback);
}

void ResourceManager::set_player_life_state_provider(
    decltype(HostCallbacks::get_player_life_state_callback) get_player_life_state_callback) {
    callbacks_.get_player_life_state_callback = std::move(get_player_life_state_callback);
}

void ResourceManager::set_player_interaction_provider(
    decltype(HostCallbacks::get_player_interaction_callback) get_player_interaction_callback) {
    callbacks_.get_player_interaction_callback = std::move(get_player_interaction_callback);
}

void ResourceManager::set_player_weapon_mode_provider(
    decltype(HostCallbacks::get_player_weapon_mode_callback) get_player_weapon_mode_callback) {
    callbacks_.get_player_weapon_mode_callback = std::move(get_player_weapon_mode_callback);
}

void ResourceManager::set_player_weapon_state_provider(
    decltype(HostCallbacks::get_player_weapon_state_callback) get_player_weapon_state_callback) {
    callbacks_.get_player_weapon_state_callback = std::move(get_player_weapon_state_callback);
}

void ResourceManager::set_player_inventory_callbacks(HostCallbacks::PlayerInventory callbacks) {
    callbacks_.player_inventory = std::move(callbacks);
}

void ResourceManager::set_player_skin_callbacks(HostCallbacks::PlayerSkin callbacks) {
    callbacks_.player_skin = std::move(callbacks);
}

void ResourceManager::set_player_appearance_callbacks(HostCallbacks::PlayerAppearance callbacks) {
    callbacks_.player_appearance = std::move(callbacks);
}

void ResourceManager::set_player_voice_and_nameplate_callbacks(HostCallbacks::PlayerVoiceAndNameplate callbacks) {
    callbacks_.player_voice_and_nameplate = std::move(callbacks);
}

void ResourceManager::set_nameplate_view_callbacks(HostCallbacks::NameplateView callbacks) {
    callbacks_.nameplate_view = std::move(callbacks);
}

void ResourceManager::set_dimension_callbacks(HostCallbacks::Dimension callbacks) {
    callbacks_.dimension = std::move(callbacks);
}

// An empty function is stored but does not open the registry for changes, and setting an empty one
// later does not close it here.
void ResourceManager::set_item_stats_readiness_check(
    decltype(HostCallbacks::item_stats_blocker_callback) item_stats_blocker_callback) {
    callbacks_.item_stats_blocker_callback = std::move(item_stats_blocker_callback);
    // With the check in place, changes can be told to the clients: they open once, for good.
    if (callbacks_.item_stats_blocker_callback) registry_.enable_changes();
}

// Changes made before this is set are not lost: their marks remain, and the passes of tick send
// them once a callback is there.
void ResourceManager::set_item_stats_broadcast_callback(
    decltype(HostCallbacks::broadcast_item_stats_callback) broadcast_item_stats_callback) {
    callbacks_.broadcast_item_stats_callback = std::move(broadcast_item_stats_callback);
}

// ---- Routing and the per-pass work ----

bool ResourceManager::trigger_server_event(const std::string& eventName, const ScriptValueList& arguments) {
    return router_.trigger_server_event(eventName, arguments);
}

bool ResourceManager::trigger_resource_event(const std::string& resource, const std::string& eventName,
                                             const ScriptValueList& arguments) {
    return router_.trigger_resource_event(resource, eventName, arguments);
}

bool ResourceManager::dispatch_client_event(std::uint32_t player, const std::string& resource,
                                            const std::string& eventName, const ScriptValueList& arguments) {
    return router_.dispatch_client_event(player, resource, eventName, arguments);
}

// Queues without running a handler; tick delivers the notifications on its next pass.
void ResourceManager::queue_native_notification(std::string resource, std::string eventName,
                                                ScriptValueList arguments) {
    router_.queue_native_notification(std::move(resource), std::move(eventName), std::move(arguments));
}

ResourceManager::ConsoleCommandOutcome ResourceManager::execute_console_command(
    const std::string& name, const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> errors;
    // Collects the lines logged while the command runs. A start by name inside the command opens
    // its own watch for the load, so those lines do not land in this map.
    ScriptErrorWatch watch(errorWatch_, errors);
    std::vector<std::string> failed;
    ConsoleCommandOutcome outcome;
    outcome.handled = router_.execute_console_command(name, arguments, &failed);
    if (!failed.empty()) {
        // With several failing handlers the first one is reported: its first logged line, or "the
        // handler of admin failed" if the resource admin logged none. handled is set independently
        // of this.
        const auto line = errors.find(failed.front());
        outcome.failure = line != errors.end() ? line->second : "the handler of " + failed.front() + " failed";
    }
    return outcome;
}

// One pass of the recurring work; every step gets the same clock value. Presence events and queued
// notifications are handled before the runtimes' own ticks, so scripts have seen them by then.
void ResourceManager::tick(std::uint64_t nowMs) {
    tick_discord_presence(nowMs);
    router_.deliver_native_notifications();
    rebroadcast_item_stats(nowMs);
    if (tts_) tts_->tick(nowMs);
    for (const auto& runtime : runtimes_) runtime->tick(nowMs);
}

// The earliest due time over all runtimes; UINT64_MAX when there are none, so a caller can take
// the minimum with its own deadline.
std::uint64_t ResourceManager::next_timer_due_ms() const {
    std::uint64_t earliest = UINT64_MAX;
    for (const auto& runtime : runtimes_) earliest = std::min(earliest, runtime->next_timer_due_ms());
    return earliest;
}

// Sends marked entries again in small portions, going round the positions from where the last pass
// ended. With 20 positions, the cursor at 18 and marks at 19 and 3, it sends 19, then 3, and ends
// after 20 looks back at 18.
void ResourceManager::rebroadcast_item_stats(std::uint64_t nowMs) {
    // The test for an empty list also protects the modulo below from dividing by zero.
    if (!itemStatsDirty_ || nowMs < nextItemStatsBroadcastMs_ || itemStatsTouched_.empty()) return;
    // Set before anything is sent, so passes that fail keep the same distance as those that
    // succeed.
    nextItemStatsBroadcastMs_ = nowMs + kItemStatsRebroadcastIntervalMs;
    const std::size_t positions = itemStatsTouched_.size();
    std::size_t sent = 0;
    for (std::size_t examined = 0; examined < positions && sent < kItemStatsRebroadcastsPerPass; ++examined) {
        // The cursor keeps counting between passes and the modulo brings it into range. When a
        // pass ends at its limit, the next goes on behind it, so entries that keep failing do not
        // hold up the others.
        const std::size_t position = static_cast<std::size_t>(itemStatsCursor_++ % positions);
        if (itemStatsTouched_[position] == 0) continue;
        // Counts attempts, not successes, so the limit also holds while broadcasts fail or no
        // callback is set.
        ++sent;
        if (!callbacks_.broadcast_item_stats_callback) continue;
        const ItemTypeEntry* entry = registry_.entry_at(position);
        // One result per position, with the revision the entry has now and not the one from when
        // it was marked; 0 if the registry has no such entry.
        const ItemStats::Result result{true, {}, entry != nullptr ? entry->revision : 0, {position}};
        try {
            callbacks_.broadcast_item_stats_callback(result);
            itemStatsTouched_[position] = 0;
        } catch (...) {
            // Still marked: offered again on a later pass.
        }
    }
    // Looked up again over all marks, because a pass may end at its limit or leave failed entries
    // behind.
    itemStatsDirty_ = std::find(itemStatsTouched_.begin(), itemStatsTouched_.end(), 1) != itemStatsTouched_.end();
}

// Drops what the runtimes and the shared store keep on a player. Unlike release_player_data this
// raises no change events from here.
void ResourceManager::forget_player(std::uint32_t player) {
    for (const auto& runtime : runtimes_) runtime->forget_player(player);
    playerData_.forget_player(player);
}

// Raised after the state's pass, each in its owner only, so no handler runs inside the walk.
void ResourceManager::tick_discord_presence(std::uint64_t nowMs) {
    presence_.tick(nowMs);
    for (PresenceStatusEvent& event : presence_.take_status_events()) {
        trigger_resource_event(event.owner, "onPlayerDiscordPresenceStatus",
                               ScriptValueList{ScriptValue::from_integer(event.player),
                                               ScriptValue::from_string(std::move(event.status))});
    }
}

}  // namespace QELMP::Server
