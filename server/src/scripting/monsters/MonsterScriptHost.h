/*
 * Abstract interface through which scripts list, read, spawn, steer and destroy monsters. A caller
 * takes a 64-bit id from get_monsters or spawn_monster and hands it to the other calls. Calls that
 * act on an existing monster also take a resource name ahead of the id, while the two plain
 * queries do not. Queries that may have no answer return an empty optional, and changes answer
 * with a bool. The class holds no state, so the implementation keeps the monsters.
 */
#pragma once
// The monster functions' part of the script host. ScriptHost is the union of the families'
// parts; its conventions (ScriptHost.h) hold here too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/monsters/ScriptMonster.h"
#include "world/navigation/ScriptMovementTest.h"

namespace QELMP::Server {

class MonsterScriptHost {
public:
    virtual ~MonsterScriptHost() = default;

    // Monsters.
    virtual std::vector<std::uint64_t> get_monsters() = 0;
    // The optional has to be tested before use, as an id kept by a script may no longer name a
    // monster.
    virtual std::optional<ScriptMonster> get_monster(std::uint64_t monster) = 0;
    // resource and monster_type are both strings and the position and yaw are four doubles in a
    // row, so swapped arguments still compile; keep the order in step at each call site.
    virtual std::optional<std::uint64_t> spawn_monster(const std::string& resource, const std::string& monster_type,
                                                       double x, double y, double z, double yaw, bool aggressive,
                                                       const std::string& navigation_collision_mode,
                                                       std::uint32_t dimension) = 0;
    virtual bool destroy_monster(const std::string& resource, std::uint64_t monster) = 0;
    virtual bool set_monster_position(const std::string& resource, std::uint64_t monster, double x, double y, double z,
                                      double yaw) = 0;
    virtual bool set_monster_name(const std::string& resource, std::uint64_t monster, const std::string& name) = 0;
    virtual bool set_monster_id_visible(const std::string& resource, std::uint64_t monster, bool visible) = 0;
    virtual bool set_monster_health(const std::string& resource, std::uint64_t monster, double health) = 0;
    virtual bool set_monster_max_health(const std::string& resource, std::uint64_t monster, double maximum) = 0;
    virtual bool set_monster_attack_damage(const std::string& resource, std::uint64_t monster, double damage) = 0;
    virtual bool walk_monster_to(const std::string& resource, std::uint64_t monster, double x, double y, double z) = 0;
    virtual bool set_monster_navigation_mode(const std::string& resource, std::uint64_t monster,
                                             const std::string& mode) = 0;
    virtual bool set_monster_navigation_collision_mode(const std::string& resource, std::uint64_t monster,
                                                       const std::string& mode) = 0;
    virtual bool set_monster_move_goal(const std::string& resource, std::uint64_t monster, double x, double y, double z,
                                       double speed_scale, double arrival_radius) = 0;
    virtual bool stop_monster_movement(const std::string& resource, std::uint64_t monster) = 0;
    // Unlike the bool calls around it this returns a result object, so an empty optional has to be
    // told apart from a test that ran.
    virtual std::optional<ScriptMovementTest> test_monster_move(const std::string& resource, std::uint64_t monster,
                                                                double x, double y, double z) = 0;
    virtual bool damage_monster(const std::string& resource, std::uint64_t monster, double amount,
                                std::uint32_t attacker_player) = 0;
    virtual bool set_monster_target(const std::string& resource, std::uint64_t monster, std::uint32_t player) = 0;
    virtual bool set_monster_aggressive(const std::string& resource, std::uint64_t monster, bool aggressive) = 0;
};

}  // namespace QELMP::Server
