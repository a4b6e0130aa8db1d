#pragma once
// The navigation artifact: one JSON file of no-go blockers produced offline from the main
// map, with the provenance and audit figures that tie it to the inputs it was made from.
// Reading it checks every figure against an audit profile before a blocker is used.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "world/navigation/NavigationGeometry.h"

namespace QELMP::Server {

inline constexpr std::size_t kNavigationAuditCounterCount = 15;
inline constexpr std::size_t kNavigationTreeAuditCounterCount = 18;

// What an artifact must carry to be accepted; every value is compared exactly.
struct NavigationArtifactAuditProfile {
    // SHA-256 fingerprints, 64 lowercase hexadecimal characters each.
    std::string combined_sha256;
    std::string generated_export_sha256;
    std::string collider_asset_sha256;
    std::string input_set_sha256;
    std::string tree_input_set_sha256;
    std::int64_t input_set_files = 0;
    std::int64_t tree_input_set_files = 0;
    // The artifact's "mesh_assets" must equal this list; every tree blocker names one entry.
    std::vector<std::string> tree_mesh_assets;
    std::uint64_t blocker_total = 0;
    std::uint64_t custom_unwalkable_blockers = 0;
    std::uint64_t nav_area_null_blockers = 0;
    std::uint64_t nav_mesh_exclusion_blockers = 0;
    std::uint64_t tree_blockers = 0;
    std::uint64_t tree_big_blockers = 0;
    std::uint64_t tree_small_blockers = 0;
    std::uint64_t tree_box_blockers = 0;
    std::uint64_t tree_sphyl_blockers = 0;
    std::uint64_t tree_convex_blockers = 0;
    std::uint64_t polygon_vertices = 0;
    // "stats" counters in this order: input_records, generated_cell_json_files,
    // custom_nav_components, custom_unwalkable_blockers, ignored_custom_other_mesh,
    // missing_custom_mesh, nav_modifier_volumes, implicit_nav_area_null_volumes,
    // implicit_nav_area_null_convexes, safe_nav_area_null_volumes, nav_area_null_blockers,
    // omitted_nav_area_null_volumes, omitted_nav_area_null_convexes,
    // nav_mesh_exclusion_volumes, nav_mesh_exclusion_blockers.
    std::array<std::uint64_t, kNavigationAuditCounterCount> audit_counters{};
    // "stats.tree_foliage" counters in this order: source_files, serialized_components,
    // placed_components, template_components, profile_components Tree_Small and Tree_Big,
    // profile_instances Tree_Small and Tree_Big, instances, unique_instances,
    // duplicate_instances, mesh_assets, body_setup_primitives box, sphyl and convex,
    // primitive_blockers_before_dedup, duplicate_primitive_blockers, blockers.
    std::array<std::uint64_t, kNavigationTreeAuditCounterCount> tree_audit_counters{};
};

// The profile of the main map artifact this server ships with.
const NavigationArtifactAuditProfile& main_map_audit_profile();

// Checks a parsed artifact and returns its blockers in "id" order. Throws
// std::runtime_error with the message of the first failed check.
std::vector<NavigationBlocker> parse_navigation_artifact(const nlohmann::json& document);
std::vector<NavigationBlocker> parse_navigation_artifact(const nlohmann::json& document,
                                                         const NavigationArtifactAuditProfile& profile);

// Member readers; `context` names the parent in the messages they throw (std::runtime_error).
const nlohmann::json& read_json_field(const nlohmann::json& parent, const std::string& key, const std::string& context);
std::string read_json_text(const nlohmann::json& parent, const std::string& key, const std::string& context);
std::int64_t read_json_integer(const nlohmann::json& parent, const std::string& key, const std::string& context);
double read_json_number(const nlohmann::json& parent, const std::string& key, const std::string& context);
std::array<double, 3> read_json_vec3(const nlohmann::json& value, const std::string& name);

}  // namespace QELMP::Server
