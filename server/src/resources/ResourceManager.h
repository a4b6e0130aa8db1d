#pragma once
// The one object through which the server runs its resources: folders under the resources
// directory with a "scripts.xml" manifest. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ServerConfig.h"
#include "protocol/ScriptValue.h"
#include "resources/ResourceManifest.h"

namespace QELMP::Server {

class TtsService;

// One discovered resource: its name (the folder relative to the resources directory, with "/")
// and its folder as the walk found it.
struct ResourceLocation {
    std::string name;
    std::string folder;
};

class ResourceManager {
public:
    // Takes the configuration (its password text already wiped); starts no resource.
    explicit ResourceManager(ServerConfig config);
    ~ResourceManager();  // stops everything first
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    std::vector<ResourceLocation> scan_resource_directory() const;
    std::vector<std::string> list_available_resources() const;

    // Starts the resources that resources.autostart names ("*" for all); with `deferStartEvents`
    // their "onResourceStart" waits for deliver_deferred_start_events. False after
    // "[resources] START FAILED: %s" on standard error.
    bool autostart_resources(bool deferStartEvents);
    // Raises the held-back start events in order; false when none was waiting.
    bool deliver_deferred_start_events();
    // Stops every running resource in reverse start order. Throws nothing; may be called again.
    void stop_all_resources();

    // Resource control of the operators. Each gives false with the reason in `error`.
    bool start_resource(const std::string& name, std::string& error);
    bool stop_resource(const std::string& name, std::string& error);
    // Starts a resource that is not running; otherwise stops it and starts it again.
    bool restart_resource(const std::string& name, std::string& error);

    bool is_resource_running(const std::string& name) const;
    std::size_t running_resource_count() const;
    std::vector<ResourceManifest> running_resource_manifests() const;

    // Raises a server event in every running resource; true when some handler ran.
    bool trigger_server_event(const std::string& eventName, const ScriptValueList& arguments);
    // Sends a chat line to player 0 (everyone) or one player; false when it was not sent.
    bool output_chat_box(const std::string& senderName, std::uint32_t playerId, const std::string& text,
                         std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colorCoded);
    // Offers a console command to the running resources; true when one handled it.
    bool execute_console_command(const std::string& name, const std::vector<std::string>& arguments);
    // Per-pass work of the resources.
    void tick(std::uint64_t nowMs);

    // The text-to-speech service, present while tts.enabled is true.
    TtsService* tts_service() const;

private:
    struct RunningResource;
    void start_selected_resource(const ResourceLocation& location, bool deferStartEvents);

    ServerConfig config_;
    std::unique_ptr<TtsService> tts_;
    std::vector<std::unique_ptr<RunningResource>> running_;  // in start order
    std::vector<std::string> deferredStartEvents_;
};

}  // namespace QELMP::Server
