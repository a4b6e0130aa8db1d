/*
 * Produces a navigation artifact as a JSON document together with the audit profile whose hashes
 * and counts it repeats, plus a scratch directory to write such a document into. The list of
 * blockers is the input: make_test_artifact walks it once, fills the profile's counts and the
 * polygon bounds as it goes, and then writes the stats and source sections from those same values.
 * Document and profile therefore agree when they are returned, and a test that edits one of them
 * creates the mismatch it wants. Polygons are not validated here, so a test can also pass in a bad
 * one.
 */
#pragma once
// Builds small, valid navigation artifacts with the audit profile that accepts them, so
// tests can break one thing at a time.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/foundation/Sha256.h"
#include "world/navigation/NavigationArtifact.h"

namespace QELMP::Server::Testing {

// kind picks the profile counter and decides whether the tree fields are written; for other kinds
// collision_profile and primitive_type are ignored.
struct TestBlocker {
    std::string kind;
    std::vector<NavigationPoint> polygon;
    double min_z = 0.0;
    double max_z = 100.0;
    std::string collision_profile;  // tree blockers only
    std::string primitive_type;     // tree blockers only
};

// Both halves are plain values, so a test can change one and keep the other as the record it is
// compared with.
struct TestArtifact {
    nlohmann::json document;
    NavigationArtifactAuditProfile profile;
};

// Corners run counter-clockwise from (x, y): test_square(0, 0, 10) gives (0,0), (10,0), (10,10),
// (0,10). The order matters because clockwise blocker polygons are refused.
inline std::vector<NavigationPoint> test_square(double x, double y, double side) {
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

// One blocker of every kind, trees of both profiles and every primitive type.
inline std::vector<TestBlocker> sample_test_blockers() {
    // The order is part of the data, since a blocker's position becomes its id and picks its mesh.
    // The trees sit at 3, 4 and 5, so they take the second, first and second mesh and both assets
    // appear. The third polygon has a collinear vertex at (1100, 0). Together they have 4 + 5 + 5
    // + 4 + 4 + 3 = 25 vertices.
    return {
        {"nav_area_null", test_square(-1000, -1000, 200), -50, 400, "", ""},
        {"nav_mesh_exclusion", {{0, 0}, {300, 0}, {450, 200}, {150, 350}, {-100, 200}}, 0, 800, "", ""},
        {"custom_unwalkable_mesh", {{1000, 0}, {1100, 0}, {1200, 0}, {1200, 50}, {1000, 50}}, 10, 20, "", ""},
        {"tree_body_setup", test_square(2000, 2000, 80), 0, 900, "Tree_Big", "convex"},
        {"tree_body_setup", test_square(2200, 2000, 40), 0, 300, "Tree_Big", "box"},
        {"tree_body_setup", {{3000, 3000}, {3050, 3000}, {3025, 3040}}, 5, 1500.5, "Tree_Small", "sphyl"},
    };
}

inline TestArtifact make_test_artifact(const std::vector<TestBlocker>& blockers) {
    using nlohmann::json;
    TestArtifact out;
    // A reference into out, so the counts made below land in the returned profile.
    NavigationArtifactAuditProfile& p = out.profile;
    p.combined_sha256 = sha256_hex("combined");
    p.generated_export_sha256 = sha256_hex("export");
    p.collider_asset_sha256 = sha256_hex("collider");
    p.input_set_sha256 = sha256_hex("inputs");
    p.tree_input_set_sha256 = sha256_hex("tree inputs");
    p.input_set_files = 7;
    p.tree_input_set_files = 3;
    p.tree_mesh_assets = {"/Game/Test/SM_TreeA.SM_TreeA", "/Game/Test/SM_TreeB.SM_TreeB"};
    // Each counter gets its own value, 10, 11, 12 and so on here and 100 upwards for the trees, so
    // reading the wrong slot gives a wrong number. They do not follow the blocker list:
    // nav_area_null_blockers is written as c[10] = 20 whatever is passed in.
    for (std::size_t i = 0; i < p.audit_counters.size(); ++i) p.audit_counters[i] = 10 + i;
    for (std::size_t i = 0; i < p.tree_audit_counters.size(); ++i) p.tree_audit_counters[i] = 100 + i;

    json items = json::array();
    // These start values lie far outside the coordinates in use, so the first vertex replaces
    // them. With an empty list they stay, and the bounds come out inverted, min 1e300 and max
    // -1e300.
    double low[3] = {1e300, 1e300, 1e300};
    double high[3] = {-1e300, -1e300, -1e300};
    for (const TestBlocker& b : blockers) {
        // The id is the number of items already stored, so ids run 0, 1, 2 in list order.
        json item = {{"id", items.size()}, {"kind", b.kind}, {"min_z", b.min_z}, {"max_z", b.max_z}};
        json polygon = json::array();
        for (const NavigationPoint& pt : b.polygon) {
            polygon.push_back({pt.x, pt.y});
            low[0] = std::min(low[0], pt.x);
            low[1] = std::min(low[1], pt.y);
            high[0] = std::max(high[0], pt.x);
            high[1] = std::max(high[1], pt.y);
        }
        // Height is taken once per blocker, not per vertex; the sample list gives -50 to 1500.5.
        low[2] = std::min(low[2], b.min_z);
        high[2] = std::max(high[2], b.max_z);
        item["polygon"] = polygon;
        p.polygon_vertices += b.polygon.size();
        if (b.kind == "tree_body_setup") {
            // update merges these keys into the item built above, so a tree keeps the common
            // fields as well.
            item.update({{"collision_profile", b.collision_profile},
                         {"primitive_type", b.primitive_type},
                         {"mesh", p.tree_mesh_assets[items.size() % 2]},
                         {"source_file", "Foliage.json"},
                         {"name", "Tree"},
                         {"actor", "FoliageActor"},
                         {"body_setup", "BodySetup"},
                         {"source_index", 0},
                         {"instance_index", items.size()},
                         {"primitive_index", 0}});
            ++p.tree_blockers;
            // A profile other than Tree_Big counts as small, and a type other than box or sphyl
            // counts as convex, so a made-up name still raises one counter in each group.
            ++(b.collision_profile == "Tree_Big" ? p.tree_big_blockers : p.tree_small_blockers);
            ++(b.primitive_type == "box"     ? p.tree_box_blockers
               : b.primitive_type == "sphyl" ? p.tree_sphyl_blockers
                                             : p.tree_convex_blockers);
        } else {
            // The last branch takes the remaining kinds, an unknown one included.
            ++(b.kind == "nav_area_null"        ? p.nav_area_null_blockers
               : b.kind == "nav_mesh_exclusion" ? p.nav_mesh_exclusion_blockers
                                                : p.custom_unwalkable_blockers);
        }
        items.push_back(item);
    }
    p.blocker_total = items.size();

    const auto& c = p.audit_counters;
    const auto& t = p.tree_audit_counters;
    // matched_blockers, polygon_vertices and bounds come from the list; the rest copies counters
    // by index, so a change to the slot order has to be made here too.
    json stats = {
        {"matched_blockers", items.size()},
        {"polygon_vertices", p.polygon_vertices},
        {"input_records", c[0]},
        {"generated_cell_json_files", c[1]},
        {"custom_nav_components", c[2]},
        {"custom_unwalkable_blockers", c[3]},
        {"ignored_custom_other_mesh", c[4]},
        {"missing_custom_mesh", c[5]},
        {"nav_modifier_volumes", c[6]},
        {"implicit_nav_area_null_volumes", c[7]},
        {"implicit_nav_area_null_convexes", c[8]},
        {"safe_nav_area_null_volumes", c[9]},
        {"nav_area_null_blockers", c[10]},
        {"omitted_nav_area_null_volumes", c[11]},
        {"omitted_nav_area_null_convexes", c[12]},
        {"nav_mesh_exclusion_volumes", c[13]},
        {"nav_mesh_exclusion_blockers", c[14]},
        {"tree_foliage",
         {{"source_files", t[0]},
          {"serialized_components", t[1]},
          {"placed_components", t[2]},
          {"template_components", t[3]},
          {"profile_components", {{"Tree_Small", t[4]}, {"Tree_Big", t[5]}}},
          {"profile_instances", {{"Tree_Small", t[6]}, {"Tree_Big", t[7]}}},
          {"instances", t[8]},
          {"unique_instances", t[9]},
          {"duplicate_instances", t[10]},
          {"mesh_assets", t[11]},
          {"body_setup_primitives", {{"box", t[12]}, {"sphyl", t[13]}, {"convex", t[14]}}},
          {"primitive_blockers_before_dedup", t[15]},
          {"duplicate_primitive_blockers", t[16]},
          {"blockers", t[17]}}},
        {"bounds", {{"min", {low[0], low[1], low[2]}}, {"max", {high[0], high[1], high[2]}}}},
    };
    // json::array is spelled out for the string lists because nlohmann::json can read a braced
    // pair of strings as a key with its value.
    out.document = {
        {"format", "qelmp.monster-navigation-no-go"},
        {"version", 3},
        {"coordinate_system",
         {{"units", "centimeters"},
          {"horizontal_axes", "Unreal X/Y"},
          {"up_axis", "Unreal +Z"},
          {"rotation", "Unreal FRotator degrees (Pitch/Yaw/Roll)"}}},
        {"source",
         {{"component_type", "CustomNavCollisionStaticMeshComponent"},
          {"mesh", "/Game/Maps/MainMap/Tools/SM_NavigationCollider.2"},
          {"box_half_extent_cm", 50.0},
          {"combined_sha256", p.combined_sha256},
          {"generated_export", {{"file", "FULL_NAV.nav_objects.json"}, {"sha256", p.generated_export_sha256}}},
          {"collider_asset", {{"file", "SM_NavigationCollider.json"}, {"sha256", p.collider_asset_sha256}}},
          {"input_set", {{"sha256", p.input_set_sha256}, {"files", p.input_set_files}}},
          {"volume_semantics",
           {{"implicit_area_class", "NavArea_Null"},
            {"exclusion_type", "NavMeshExclusionZone"},
            {"representation", "upright-vertical-prism-only"}}},
          {"foliage_component_type", "FoliageInstancedStaticMeshComponent"},
          {"tree_foliage",
           {{"representation", "conservative-2.5d-convex-footprints"},
            {"capsule_support_sides", 12},
            {"support_margin_cm", 0.0001},
            {"profiles", json::array({"Tree_Big", "Tree_Small"})},
            {"body_setup_primitives", json::array({"BoxElems", "SphylElems", "ConvexElems"})},
            {"mesh_assets", p.tree_mesh_assets},
            {"input_set", {{"sha256", p.tree_input_set_sha256}, {"files", p.tree_input_set_files}}}}}}},
        {"blockers", items},
        {"stats", stats},
    };
    return out;
}

// A scratch directory under the system's temporary directory, removed with the object.
class ScratchDir {
public:
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a local
    // string. path_ is set only after success; if the constructor throws, the destructor does not
    // run.
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-nav-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal instead of throwing, which would end
        // the program in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the directory while the other object still uses it. Declaring these also
    // rules out the implicit moves.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name, const std::string& content) const {
        const std::string full = (path_ / name).string();
        // The unnamed stream is closed at the end of this statement, before the path is returned.
        // Binary mode prevents newline translation, which would change the bytes and any hash over
        // them.
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::filesystem::path path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace QELMP::Server::Testing
