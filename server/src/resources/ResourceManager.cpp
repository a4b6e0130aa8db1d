#include "resources/ResourceManager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "services/TtsService.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

constexpr std::size_t kMaxResourceNameBytes = 128;
constexpr std::size_t kMaxChatTextBytes = 2048;

// A started resource. Its scripts run in a script runtime of their own; a resource whose
// manifest lists client scripts only has nothing for the server to run.
struct ResourceManager::RunningResource {
    ResourceManifest manifest;
};

namespace {

bool runs_on_server(const ResourceScript& script) {
    return script.kind == ScriptKind::server || script.kind == ScriptKind::shared;
}

}  // namespace

ResourceManager::ResourceManager(ServerConfig config) : config_(std::move(config)) {
    // The database, password and HTTP-request services are created here by the script services.
    if (config_.tts.enabled) tts_ = std::make_unique<TtsService>(config_.tts);
}

ResourceManager::~ResourceManager() { stop_all_resources(); }

TtsService* ResourceManager::tts_service() const { return tts_.get(); }

std::vector<ResourceLocation> ResourceManager::scan_resource_directory() const {
    const fs::path root(config_.directory);
    if (!fs::exists(root)) throw std::runtime_error("Resources directory does not exist: " + config_.directory);
    const fs::path canonicalRoot = fs::canonical(root);
    std::vector<ResourceLocation> found;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(root, options), end; it != end; ++it) {
        if (it->path().filename() != "scripts.xml") continue;
        std::error_code ec;
        if (!fs::is_regular_file(it->path(), ec)) continue;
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

bool ResourceManager::autostart_resources(bool deferStartEvents) {
    if (!running_.empty()) return true;
    // The database, password and HTTP-request services start here, before any resource, once the
    // script services exist.
    try {
        const std::vector<ResourceLocation> available = scan_resource_directory();
        std::vector<const ResourceLocation*> selected;
        const bool everything = std::find(config_.autostart.begin(), config_.autostart.end(), "*") != config_.autostart.end();
        if (everything) {
            for (const ResourceLocation& location : available) selected.push_back(&location);
        } else {
            for (const std::string& entry : config_.autostart) {
                const auto match = std::find_if(available.begin(), available.end(),
                                                [&](const ResourceLocation& l) { return l.name == entry; });
                if (match == available.end()) throw std::runtime_error("Autostart resource not found: " + entry);
                if (std::find(selected.begin(), selected.end(), &*match) == selected.end()) selected.push_back(&*match);
            }
        }
        if (selected.empty()) throw std::runtime_error("No resources selected for autostart");
        for (const ResourceLocation* location : selected) start_selected_resource(*location, deferStartEvents);
        std::fflush(stdout);
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[resources] START FAILED: %s\n", error.what());
        stop_all_resources();
        return false;
    }
}

void ResourceManager::start_selected_resource(const ResourceLocation& location, bool deferStartEvents) {
    ResourceManifest manifest = load_resource_manifest(location.name, location.folder);
    if (std::any_of(manifest.scripts.begin(), manifest.scripts.end(), runs_on_server)) {
        // Server and shared scripts need the script runtime, which is not part of this build yet:
        // refuse the resource rather than pretend its scripts ran.
        std::fprintf(stderr, "[resources] %s has server scripts, but the script runtime is not available yet\n",
                     location.name.c_str());
        throw std::runtime_error("Failed to start resource: " + location.name);
    }
    auto resource = std::make_unique<RunningResource>();
    resource->manifest = std::move(manifest);
    running_.push_back(std::move(resource));
    // Without server scripts no handler can receive "onResourceStart"; it is still owed in order.
    if (deferStartEvents) deferredStartEvents_.push_back(location.name);
    std::printf("[resources] START name=%s memory=%zu\n", location.name.c_str(), static_cast<std::size_t>(0));
}

bool ResourceManager::deliver_deferred_start_events() {
    if (deferredStartEvents_.empty()) return false;
    // Each owed "onResourceStart" is raised, in order, in its resource's script runtime while that
    // still runs; the resources running now have no server scripts to receive it.
    deferredStartEvents_.clear();
    return true;
}

void ResourceManager::stop_all_resources() {
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
        std::printf("[resources] STOP name=%s\n", (*it)->manifest.name.c_str());
    }
    running_.clear();
    deferredStartEvents_.clear();
    // The HTTP-request, password and database services stop here, in that order.
    std::fflush(stdout);
}

bool ResourceManager::start_resource(const std::string& name, std::string& error) {
    if (name.empty() || name.size() > kMaxResourceNameBytes) {
        error = "invalid resource name";
        return false;
    }
    if (is_resource_running(name)) {
        error = "resource is already running";
        return false;
    }
    // Only a resource that discovery found is ever loaded, so a name cannot lead outside the
    // resources directory.
    const std::vector<ResourceLocation> available = scan_resource_directory();
    const auto match = std::find_if(available.begin(), available.end(),
                                    [&](const ResourceLocation& l) { return l.name == name; });
    if (match == available.end()) {
        error = "resource was not found";
        return false;
    }
    try {
        start_selected_resource(*match, false);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "[resources] %s\n", failure.what());
        error = "resource startup failed";
        return false;
    }
    std::fflush(stdout);
    return true;
}

bool ResourceManager::stop_resource(const std::string& name, std::string& error) {
    const auto found = std::find_if(running_.begin(), running_.end(),
                                    [&](const std::unique_ptr<RunningResource>& r) { return r->manifest.name == name; });
    if (found == running_.end()) {
        error = "resource is not running";
        return false;
    }
    std::printf("[resources] STOP name=%s\n", name.c_str());
    std::fflush(stdout);
    // Without server scripts there is no "onResourceStop" handler and nothing of the resource's
    // world doors, keys, item stats, entities or 3D texts to clean up.
    running_.erase(found);
    deferredStartEvents_.erase(std::remove(deferredStartEvents_.begin(), deferredStartEvents_.end(), name),
                               deferredStartEvents_.end());
    return true;
}

bool ResourceManager::restart_resource(const std::string& name, std::string& error) {
    if (is_resource_running(name) && !stop_resource(name, error)) return false;
    return start_resource(name, error);
}

bool ResourceManager::is_resource_running(const std::string& name) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&](const std::unique_ptr<RunningResource>& r) { return r->manifest.name == name; });
}

std::size_t ResourceManager::running_resource_count() const { return running_.size(); }

std::vector<ResourceManifest> ResourceManager::running_resource_manifests() const {
    std::vector<ResourceManifest> manifests;
    manifests.reserve(running_.size());
    for (const auto& resource : running_) manifests.push_back(resource->manifest);
    return manifests;
}

bool ResourceManager::trigger_server_event(const std::string& /*eventName*/, const ScriptValueList& /*arguments*/) {
    // Events reach the handlers that server scripts register; no running resource has any yet.
    return false;
}

bool ResourceManager::output_chat_box(const std::string& /*senderName*/, std::uint32_t /*playerId*/,
                                      const std::string& text, std::uint8_t /*red*/, std::uint8_t /*green*/,
                                      std::uint8_t /*blue*/, bool /*colorCoded*/) {
    if (text.empty() || text.size() > kMaxChatTextBytes) return false;
    // The line travels as the client event "qel:chatOutput" of the resource "chat" through the
    // client event sink, which the host callback wiring installs; without it nothing is sent.
    return false;
}

bool ResourceManager::execute_console_command(const std::string& /*name*/, const std::vector<std::string>& /*arguments*/) {
    // Console commands reach the command handlers that server scripts register; none exist yet.
    return false;
}

void ResourceManager::tick(std::uint64_t /*nowMs*/) {
    // Script timers, asynchronous results and the resources' other per-pass work run here once
    // server scripts can run.
}

}  // namespace QELMP::Server
