// The audit profile of the main map artifact this repository ships
// (server/navigation/MainMap.monster-nav.json). Both are written by
// scripts/make-navigation-artifact.py: rerun it and paste its profile here when the
// artifact changes, or the server refuses the new artifact at start-up.
#include "world/navigation/NavigationArtifact.h"

namespace QELMP::Server {
namespace {

NavigationArtifactAuditProfile make_main_map_profile() {
    NavigationArtifactAuditProfile p;
    p.combined_sha256 = "a00561cbbd1bad1b34ede8a9f6048e43ba183d5b3b7fea5612e61e63b568cfc9";
    p.generated_export_sha256 = "059ec5a6d36a8dc4087d60316cda39791de8c936a778696a89c818419bcdd619";
    p.collider_asset_sha256 = "9a8790a188df66cd969dd151e3eabae62720cf560fb8183e3ce7eeaff473a0b4";
    p.input_set_sha256 = "ce422fd195ebcfb970c0209b49d53d6db310a92040240d2f5f65ac6cb9d6bdb9";
    p.tree_input_set_sha256 = "0c2af48c7c796072963cf6d13ecf209ab843ad26b2f96c09ee61c29f3a5d4e23";
    p.input_set_files = 2;
    p.tree_input_set_files = 1;
    p.tree_mesh_assets = {
        "/Game/Maps/MainMap/StandIn/SM_StandInTree_Big.SM_StandInTree_Big",
        "/Game/Maps/MainMap/StandIn/SM_StandInTree_Small.SM_StandInTree_Small",
    };
    p.blocker_total = 6;
    p.custom_unwalkable_blockers = 1;
    p.nav_area_null_blockers = 1;
    p.nav_mesh_exclusion_blockers = 1;
    p.tree_blockers = 3;
    p.tree_big_blockers = 2;
    p.tree_small_blockers = 1;
    p.tree_box_blockers = 1;
    p.tree_sphyl_blockers = 1;
    p.tree_convex_blockers = 1;
    p.polygon_vertices = 39;
    p.audit_counters = {3, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1};
    p.tree_audit_counters = {1, 2, 2, 0, 1, 1, 1, 1, 2, 2, 0, 2, 1, 1, 1, 3, 0, 3};
    return p;
}

}  // namespace

const NavigationArtifactAuditProfile& main_map_audit_profile() {
    static const NavigationArtifactAuditProfile profile = make_main_map_profile();
    return profile;
}

}  // namespace QELMP::Server
