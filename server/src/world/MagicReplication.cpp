/*
 * Keeps one record per actor id, holding its last accepted pose, its mana and its circle. Pose and
 * mana updates arrive separately and either may create the record, so a record can exist without a
 * usable pose.
 */
#include "world/MagicReplication.h"

#include <algorithm>
#include <cmath>

namespace QELMP::Server {

void MagicReplication::init(MagicConfig config) { config_ = std::move(config); }

void MagicReplication::add_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    Actor actor;
    actor.created_ms = now_ms;
    // Replaces a record already held under this id, so pose, mana and circle fall back to their
    // defaults.
    actors_[actor_id] = actor;
}

void MagicReplication::remove_actor(std::uint32_t actor_id, std::uint64_t /*now_ms*/) { actors_.erase(actor_id); }

void MagicReplication::update_actor_pose(const ActorPose& pose) {
    if (pose.actor_id == 0) return;
    for (float value : {pose.x, pose.y, pose.z, pose.health, pose.max_health}) {
        if (!std::isfinite(value)) return;
    }
    auto [found, created] = actors_.try_emplace(pose.actor_id);
    if (created) found->second.created_ms = pose.time_ms;
    Actor& actor = found->second;
    actor.pose = pose;
    // The maximum is raised to at least 1 before health is clamped against it: health 5 with
    // maximum 0 is stored as 1 of 1.
    actor.pose.max_health = std::max(pose.max_health, 1.0f);
    actor.pose.health = std::clamp(pose.health, 0.0f, actor.pose.max_health);
    actor.pose_valid = true;
}

void MagicReplication::set_mana(std::uint32_t actor_id, std::uint8_t circle, float mana, float max_mana) {
    // An unknown id gets a record here, but actor_pose still returns nothing until a pose arrives.
    Actor& actor = actors_[actor_id];
    actor.max_mana = std::isfinite(max_mana) ? std::clamp(max_mana, 0.0f, 1000000.0f) : 0.0f;
    actor.mana = std::isfinite(mana) ? std::clamp(mana, 0.0f, actor.max_mana) : 0.0f;
    actor.circle = std::min<std::uint8_t>(circle, 6);
}

std::optional<ActorPose> MagicReplication::actor_pose(std::uint32_t actor_id) const {
    const auto found = actors_.find(actor_id);
    if (found == actors_.end() || !found->second.pose_valid) return std::nullopt;
    return found->second.pose;
}

}  // namespace QELMP::Server
