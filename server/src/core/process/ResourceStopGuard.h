#pragma once
// Detaches the resource manager from the entry point's objects at the end of a run: its release
// stops every resource while the entity cleanup is still installed, then empties the callbacks
// that reach into objects about to be destroyed.
namespace QELMP::Server {

class ResourceManager;

class ResourceStopGuard {
public:
    ResourceStopGuard() = default;
    ~ResourceStopGuard();
    ResourceStopGuard(const ResourceStopGuard&) = delete;
    ResourceStopGuard& operator=(const ResourceStopGuard&) = delete;

    void arm(ResourceManager* resources) { resources_ = resources; }
    bool armed() const { return resources_ != nullptr; }

    friend void stop_resources(ResourceStopGuard& guard);

private:
    ResourceManager* resources_ = nullptr;
};

// Stops the resources once; a second release finds the guard empty and does nothing.
void stop_resources(ResourceStopGuard& guard);

}  // namespace QELMP::Server
