#include "resources/ResourceManager.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "scripting/ScriptRuntime.h"
#include "services/DatabaseService.h"
#include "services/PasswordService.h"
#include "services/RemoteRequestService.h"
#include "services/TtsService.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxResourceNameBytes = 128;
constexpr const char* kAutostartEverything = "*";

// The request service's fixed sizes: workers, queued requests, pending requests per resource.
constexpr RemoteRequestServiceConfig kRemoteRequestSettings{false, 8, 256, 32};

void print_stop(const std::string& name) { std::printf("[resources] STOP name=%s\n", name.c_str()); }

template <class Stop>
void stop_service(Stop stop, const char* failureLine) {
    try {
        stop();
    } catch (...) {
        std::fprintf(stderr, "%s\n", failureLine);
    }
}

}  // namespace

ResourceManager::ResourceManager(ServerConfig config)
    : registry_(ItemTypeRegistry::build(false)),
      itemStatsTouched_(registry_.size(), 0),
      config_(std::move(config)),
      database_(std::make_unique<DatabaseService>(config_.database)),
      passwords_(std::make_unique<PasswordService>(config_.security)),
      remoteRequests_(std::make_unique<RemoteRequestService>(kRemoteRequestSettings)),
      router_(runtimes_, EventRouterHooks{
                             [this](const std::string& resource, const std::string& level,
                                    const std::string& message) { log_script_message(resource, level, message); },
                             [this](std::uint32_t player) { return is_player_connected(player); },
                             {},  // the 3D text store sends the joining player its texts once it exists
                         }) {
    if (config_.tts.enabled) tts_ = std::make_unique<TtsService>(config_.tts);
    presence_.presence_connected_check = [this](std::uint32_t player) {
        return player != 0 && is_player_connected(player);
    };
    presence_.presence_state_sender = [this](std::uint32_t player, const std::string& state) {
        return trigger_client_event("qel_discord", player, "state:v1",
                                    ScriptValueList{ScriptValue::from_string(state)});
    };
}

ResourceManager::~ResourceManager() { stop_all_resources(); }

TtsService* ResourceManager::tts_service() const { return tts_.get(); }

// ---- Discovery ----

std::vector<ResourceLocation> ResourceManager::scan_resource_directory() const {
    const fs::path root(config_.directory);
    if (!fs::exists(root)) throw std::runtime_error("Resources directory does not exist: " + config_.directory);
    const fs::path canonicalRoot = fs::canonical(root);
    std::vector<ResourceLocation> found;
    // Links to folders are not followed, so no walk leaves the resources directory or loops.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end; it != end;
         ++it) {
        std::error_code ec;
        if (it->path().filename() != "scripts.xml" || !fs::is_regular_file(it->path(), ec)) continue;
        const fs::path folder = it->path().parent_path();
        const std::string name = fs::canonical(folder).lexically_relative(canonicalRoot).generic_string();
        if (name.empty() || name == ".") continue;
        found.push_back(ResourceLocation{name, folder.string()});
    }
    std::sort(found.begin(), found.end(),
              [](const ResourceLocation& a, const ResourceLocation& b) { return a.name < b.name; });
    return found;
}

std::vector<std::string> ResourceManager::list_available_resources() const {
    std::vector<std::string> names;
    for (ResourceLocation& location : scan_resource_directory()) names.push_back(std::move(location.name));
    return names;
}

// ---- Autostart ----

bool ResourceManager::start_script_services() {
    if (!database_->start()) return false;
    if (!passwords_->start()) {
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

void ResourceManager::stop_script_services() {
    stop_service([this] { remoteRequests_->stop(); }, "[resources] HTTP service stop failed");
    stop_service([this] { passwords_->stop(); }, "[resources] password service stop failed");
    stop_service([this] { database_->stop(); }, "[resources] database service stop failed");
}

std::vector<ResourceLocation> ResourceManager::select_autostart_resources() const {
    std::vector<ResourceLocation> available = scan_resource_directory();
    const std::vector<std::string>& wanted = config_.autostart;
    if (std::find(wanted.begin(), wanted.end(), kAutostartEverything) != wanted.end()) return available;
    std::vector<ResourceLocation> selected;
    for (const std::string& entry : wanted) {
        const auto match = std::find_if(available.begin(), available.end(),
                                        [&](const ResourceLocation& l) { return l.name == entry; });
        if (match == available.end()) throw std::runtime_error("Autostart resource not found: " + entry);
        const bool taken =
            std::any_of(selected.begin(), selected.end(), [&](const ResourceLocation& l) { return l.name == entry; });
        if (!taken) selected.push_back(*match);
    }
    return selected;
}

bool ResourceManager::autostart_resources(bool deferStartEvents) {
    if (!runtimes_.empty()) return true;
    if (!start_script_services()) return false;
    try {
        const std::vector<ResourceLocation> selected = select_autostart_resources();
        if (selected.empty()) throw std::runtime_error("No resources selected for autostart");
        for (const ResourceLocation& location : selected) {
            std::unique_ptr<ScriptRuntime> runtime = load_and_start(location);
            if (!runtime) throw std::runtime_error("Failed to start resource: " + location.name);
            runtimes_.push_back(std::move(runtime));
            ScriptRuntime& started = *runtimes_.back();
            if (deferStartEvents) {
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
        stop_all_resources();
        return false;
    }
}

std::unique_ptr<ScriptRuntime> ResourceManager::load_and_start(const ResourceLocation& location) {
    ResourceManifest manifest = load_resource_manifest(location.name, location.folder);
    auto runtime =
        std::make_unique<ScriptRuntime>(std::move(manifest), *this, database_.get(), passwords_.get(),
                                        remoteRequests_.get(), script_runtime_limits(config_.lua), tts_.get());
    if (runtime->start()) return runtime;
    cleanup_resource(location.name);
    return nullptr;
}

void ResourceManager::print_started(const ScriptRuntime& runtime) const {
    std::printf("[resources] START name=%s memory=%zu\n", runtime.resource_name().c_str(),
                static_cast<std::size_t>(runtime.memory_in_use()));
}

void ResourceManager::raise_resource_start(ScriptRuntime& runtime) {
    runtime.dispatch_event("onResourceStart", {}, runtime.resource_name());
}

bool ResourceManager::deliver_deferred_start_events() {
    if (deferredStartEvents_.empty()) return false;
    const std::vector<std::string> owed = std::move(deferredStartEvents_);
    deferredStartEvents_.clear();
    for (const std::string& name : owed) {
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
            error = "resource was not found";
            return false;
        }
        std::unique_ptr<ScriptRuntime> runtime = load_and_start(*match);
        if (!runtime) {
            error = "resource startup failed";
            return false;
        }
        runtimes_.push_back(std::move(runtime));
        ScriptRuntime& started = *runtimes_.back();
        raise_resource_start(started);
        print_started(started);
        std::fflush(stdout);
        return true;
    } catch (const std::exception& failure) {
        roll_back_start(name);
        error = failure.what();
        return false;
    }
}

void ResourceManager::roll_back_start(const std::string& name) {
    const auto found = find_runtime(name);
    if (found != runtimes_.end()) {
        std::unique_ptr<ScriptRuntime> runtime = std::move(runtimes_[found - runtimes_.begin()]);
        runtimes_.erase(runtimes_.begin() + (found - runtimes_.begin()));
        runtime->stop();
    }
    cleanup_resource(name);
    forget_deferred_start(name);
}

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
    const auto found = find_runtime(name);
    if (found == runtimes_.end()) {
        error = "resource is not running";
        return false;
    }
    const std::ptrdiff_t position = found - runtimes_.begin();
    print_stop(name);
    stop_runtime(*runtimes_[position]);
    // Once its runtime is stopped the resource is down: a failing cleanup step prints its line
    // but does not make the stop a failure.
    cleanup_resource(name);
    forget_deferred_start(name);
    runtimes_.erase(runtimes_.begin() + position);
    std::fflush(stdout);
    return true;
}

bool ResourceManager::restart_resource(const std::string& name, std::string& error) {
    if (is_resource_running(name) && !stop_resource(name, error)) return false;
    return start_resource(name, error);
}

void ResourceManager::forget_deferred_start(const std::string& name) {
    deferredStartEvents_.erase(std::remove(deferredStartEvents_.begin(), deferredStartEvents_.end(), name),
                               deferredStartEvents_.end());
}

// ---- Cleanup ----

void ResourceManager::cleanup_resource(const std::string& name) {
    router_.drop_native_notifications(name);
    try {
        presence_.release_owner(name);
    } catch (...) {
        // Nothing of the presence records can fail here; the later steps run regardless.
    }
    if (setWorldDoorsCallback_) {
        try {
            setWorldDoorsCallback_(name, "[]", false);
        } catch (...) {
            std::fprintf(stderr, "[resources] WORLD DOOR CLEANUP FAILED\n");
        }
    }
    if (deactivateCustomKeysCallback_) {
        try {
            deactivateCustomKeysCallback_(name);
        } catch (...) {
            std::fprintf(stderr, "[resources] CUSTOM KEY CLEANUP FAILED\n");
        }
    }
    release_item_stats(name);
    if (cleanupEntitiesCallback_) {
        try {
            cleanupEntitiesCallback_(name);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "[resources] ENTITY CLEANUP FAILED name=%s error=%s\n", name.c_str(), failure.what());
        } catch (...) {
            std::fprintf(stderr, "[resources] ENTITY CLEANUP FAILED name=%s error=unknown\n", name.c_str());
        }
    }
}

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
    if (released.changed.empty()) return;
    for (std::uint64_t position : released.changed) {
        if (position < itemStatsTouched_.size()) itemStatsTouched_[position] = 1;
    }
    itemStatsDirty_ = true;
    if (!broadcastItemStatsCallback_) return;
    try {
        broadcastItemStatsCallback_(released);
    } catch (...) {
        // The marks stay set, so the per-pass upkeep sends these entries later.
        return;
    }
    for (std::uint64_t position : released.changed) {
        if (position < itemStatsTouched_.size()) itemStatsTouched_[position] = 0;
    }
}

// ---- Stop everything ----

void ResourceManager::stop_all_resources() {
    for (auto it = runtimes_.rbegin(); it != runtimes_.rend(); ++it) {
        ScriptRuntime& runtime = **it;
        const std::string name = runtime.resource_name();
        print_stop(name);
        stop_runtime(runtime);
        cleanup_resource(name);
    }
    while (!runtimes_.empty()) runtimes_.pop_back();  // last started, first destroyed
    deferredStartEvents_.clear();
    stop_script_services();
    std::fflush(stdout);
}

// ---- Queries ----

bool ResourceManager::is_resource_running(const std::string& name) const {
    return std::any_of(runtimes_.begin(), runtimes_.end(), [&](const std::unique_ptr<ScriptRuntime>& runtime) {
        return runtime->resource_name() == name && runtime->is_running();
    });
}

ResourceManager::RuntimeList::const_iterator ResourceManager::find_runtime(const std::string& name) const {
    return std::find_if(runtimes_.begin(), runtimes_.end(), [&](const std::unique_ptr<ScriptRuntime>& runtime) {
        return runtime->resource_name() == name;
    });
}

std::size_t ResourceManager::running_resource_count() const { return runtimes_.size(); }

std::vector<ResourceManifest> ResourceManager::running_resource_manifests() const {
    std::vector<ResourceManifest> manifests;
    manifests.reserve(runtimes_.size());
    for (const auto& runtime : runtimes_) manifests.push_back(runtime->manifest());
    return manifests;
}

// ---- Host callbacks of the cleanup ----

void ResourceManager::set_world_door_callback(WorldDoorsCallback callback) {
    setWorldDoorsCallback_ = std::move(callback);
}

void ResourceManager::set_entity_cleanup_callback(ResourceCleanupCallback callback) {
    cleanupEntitiesCallback_ = std::move(callback);
}

void ResourceManager::set_item_stats_broadcast_callback(ItemStatsBroadcastCallback callback) {
    broadcastItemStatsCallback_ = std::move(callback);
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

void ResourceManager::queue_native_notification(std::string resource, std::string eventName,
                                                ScriptValueList arguments) {
    router_.queue_native_notification(std::move(resource), std::move(eventName), std::move(arguments));
}

bool ResourceManager::execute_console_command(const std::string& name, const std::vector<std::string>& arguments) {
    return router_.execute_console_command(name, arguments);
}

void ResourceManager::tick(std::uint64_t nowMs) {
    router_.deliver_native_notifications();
    for (const auto& runtime : runtimes_) runtime->tick(nowMs);
}

}  // namespace QELMP::Server
