#pragma once
// The scripts' AI navigation blockers over the shared navigation. Scripts speak script units,
// the navigation keeps engine units: every incoming x, y and Z is multiplied by 100 and every
// outgoing one divided by 100; ids, owners and flags pass unchanged. Each operation names the
// calling resource, and the navigation shows it only its own blockers. Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/navigation/ScriptAiNavigation.h"

namespace QELMP::Server {

class MonsterNavigation;

class AiNavigationBlockerCallbacks {
public:
    explicit AiNavigationBlockerCallbacks(MonsterNavigation& navigation) : navigation_(navigation) {}

    std::optional<std::uint64_t> create(const std::string& resource,
                                        const std::vector<ScriptAiNavigationPoint>& polygon, double min_z, double max_z,
                                        bool enabled);
    bool update(const std::string& resource, std::uint64_t id, const std::vector<ScriptAiNavigationPoint>& polygon,
                double min_z, double max_z, std::optional<bool> enabled);
    bool set_enabled(const std::string& resource, std::uint64_t id, bool enabled);
    // Takes effect at the next sight test; no revision, no change record.
    bool set_blocks_sight(const std::string& resource, std::uint64_t id, bool blocks_sight);
    bool destroy(const std::string& resource, std::uint64_t id);
    std::optional<ScriptAiNavigationBlocker> get(const std::string& resource, std::uint64_t id) const;
    std::vector<ScriptAiNavigationBlocker> list(const std::string& resource) const;
    // A stopped resource's blockers go all at once.
    void remove_resource(const std::string& resource);

private:
    MonsterNavigation& navigation_;
};

}  // namespace QELMP::Server
