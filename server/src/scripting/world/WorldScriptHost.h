/*
 * Declares the calls through which the script bindings read and change the server's world:
 * dimensions, clock and weather, world objects, 3D texts and navigation blockers. A binding parses
 * its Lua arguments, makes one of these calls and turns the answer into Lua results. Changes take
 * the name of the calling resource first, which the bindings fill from the family's manifest. A
 * refusal comes back as false or an empty optional, which the bindings turn into false or a
 * fallback value.
 */
#pragma once
// The dimension, world environment, world object, 3D text and AI navigation blocker
// functions' part of the script host. ScriptHost is the union of the families'
// parts; its conventions (ScriptHost.h) hold here too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/movement/Dimensions.h"
#include "protocol/worldobjects/WorldObjectType.h"
#include "world/environment/ScriptWorldEnvironment.h"
#include "world/navigation/ScriptAiNavigation.h"

namespace QELMP::Server {

// A pure interface without data, so the bindings depend on these signatures alone. A new function
// here must be implemented by every concrete host.
class WorldScriptHost {
public:
    virtual ~WorldScriptHost() = default;

    // Dimensions.
    virtual std::optional<std::uint32_t> get_entity_dimension(Dimensions::Kind kind, std::uint64_t id) = 0;
    // The id is 64 bits wide for monsters; player and NPC ids share the parameter, so kind must
    // match the id's origin.
    virtual bool set_entity_dimension(const std::string& resource, Dimensions::Kind kind, std::uint64_t id,
                                      std::uint32_t dimension) = 0;

    // World environment and world objects.
    virtual std::optional<ScriptWorldEnvironment> get_world_environment() = 0;
    // An empty answer becomes the script's "not-connected" result.
    virtual std::optional<ScriptWorldEnvironmentSync> get_player_weather_sync(std::uint32_t player) = 0;
    // The order is day, hour, minute, while scripts pass hour, minute, day. All are integers, so
    // swapped arguments would still compile.
    virtual bool set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour, std::uint16_t minute) = 0;
    // duration_ms: one game minute.
    virtual bool set_minute_duration(const std::string& resource, std::uint32_t duration_ms) = 0;
    // The weather name arrives as the script wrote it, and the transition may be any 32-bit value.
    virtual bool set_weather(const std::string& resource, const std::string& weather, std::uint32_t transition_ms) = 0;
    // The last parameter carries the script's optional fifth argument, which is 0 when absent.
    virtual bool set_world_object_state(const std::string& resource, std::uint64_t object, Net::WorldObjectType type,
                                        bool first_flag, bool second_flag, std::uint64_t state) = 0;

    // 3D texts.
    virtual std::optional<std::uint64_t> create_3d_text(const std::string& resource, const std::string& text, double x,
                                                        double y, double z, double draw_distance, double scale,
                                                        std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                                        std::uint8_t alpha) = 0;
    // Replaces the text alone; position, colour, draw distance and scale have their own calls.
    virtual bool set_3d_text_text(const std::string& resource, std::uint64_t id, const std::string& text) = 0;
    virtual bool set_3d_text_position(const std::string& resource, std::uint64_t id, double x, double y, double z) = 0;
    // Four neighbouring parameters of one type: the compiler will not notice a changed channel
    // order.
    virtual bool set_3d_text_color(const std::string& resource, std::uint64_t id, std::uint8_t red, std::uint8_t green,
                                   std::uint8_t blue, std::uint8_t alpha) = 0;
    // The binding applies no range, so a distance is refused only through this call's answer.
    virtual bool set_3d_text_draw_distance(const std::string& resource, std::uint64_t id, double draw_distance) = 0;
    virtual bool set_3d_text_scale(const std::string& resource, std::uint64_t id, double scale) = 0;
    virtual bool destroy_3d_text(const std::string& resource, std::uint64_t id) = 0;

    // AI navigation blockers; each resource sees only its own.
    virtual bool set_ai_navigation_blocker_blocks_sight(const std::string& resource, std::uint64_t blocker,
                                                        bool blocks_sight) = 0;
    // The new blocker's id comes back in the optional; the later calls take it as blocker.
    virtual std::optional<std::uint64_t> create_ai_navigation_blocker(
        const std::string& resource, const std::vector<ScriptAiNavigationPoint>& polygon, double minimum_z,
        double maximum_z, bool enabled) = 0;
    // enabled: nothing leaves the flag unchanged.
    virtual bool update_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker,
                                              const std::vector<ScriptAiNavigationPoint>& polygon, double minimum_z,
                                              double maximum_z, std::optional<bool> enabled) = 0;
    // Switches a blocker without resending its polygon and heights, which
    // update_ai_navigation_blocker requires.
    virtual bool set_ai_navigation_blocker_enabled(const std::string& resource, std::uint64_t blocker,
                                                   bool enabled) = 0;
    virtual bool destroy_ai_navigation_blocker(const std::string& resource, std::uint64_t blocker) = 0;
    virtual std::optional<ScriptAiNavigationBlocker> get_ai_navigation_blocker(const std::string& resource,
                                                                               std::uint64_t blocker) = 0;
    // Returned by value, so the caller owns the list; having no blockers needs no special case,
    // just an empty vector.
    virtual std::vector<ScriptAiNavigationBlocker> get_ai_navigation_blockers(const std::string& resource) = 0;
};

}  // namespace QELMP::Server
