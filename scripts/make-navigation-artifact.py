#!/usr/bin/env python3
"""Writes the repository's own stand-in main map navigation artifact.

The real artifact is exported offline from the game's map. This repository ships a small
one of its own making instead, so that the server starts with navigation enabled: a few
no-go blockers of every kind in a remote corner of the map (around X = Y = -9000000), far
from where anything is spawned.

Its provenance is of this script's making too: the "generated export", the "collider
asset" and the tree input are the canonical JSON texts of the source records below, and
their SHA-256 fingerprints tie the artifact to them. The server checks the artifact
against a built-in audit profile (server/src/world/navigation/NavigationAuditProfile.cpp); after
changing anything here, run the script and paste the profile it prints into that file.

Usage: scripts/make-navigation-artifact.py [OUTPUT]
(default OUTPUT: server/navigation/MainMap.monster-nav.json)
"""
import hashlib
import json
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(ROOT, "server", "navigation", "MainMap.monster-nav.json")

BASE_X = -9000000.0
BASE_Y = -9000000.0
TREE_BIG_MESH = "/Game/Maps/MainMap/StandIn/SM_StandInTree_Big.SM_StandInTree_Big"
TREE_SMALL_MESH = "/Game/Maps/MainMap/StandIn/SM_StandInTree_Small.SM_StandInTree_Small"
TREE_MESHES = [TREE_BIG_MESH, TREE_SMALL_MESH]


def regular_polygon(cx, cy, radius, sides, phase=0.0):
    """Counter-clockwise points of a regular polygon, rounded to millimetres."""
    return [[round(cx + radius * math.cos(phase + 2 * math.pi * k / sides), 1),
             round(cy + radius * math.sin(phase + 2 * math.pi * k / sides), 1)] for k in range(sides)]


def box(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


# Map volumes and meshes that forbid walking (not trees).
VOLUME_SOURCES = [
    {"kind": "nav_area_null", "name": "StandInNullVolume",
     "polygon": box(BASE_X, BASE_Y, BASE_X + 400.0, BASE_Y + 400.0), "min_z": -200.0, "max_z": 800.0},
    {"kind": "nav_mesh_exclusion", "name": "StandInExclusionZone",
     "polygon": regular_polygon(BASE_X + 2000.0, BASE_Y + 200.0, 300.0, 6), "min_z": -100.0, "max_z": 1200.0},
    # A straight point in the middle of the south side: allowed, and worth carrying.
    {"kind": "custom_unwalkable_mesh", "name": "StandInUnwalkableSlab",
     "polygon": [[BASE_X, BASE_Y + 2000.0], [BASE_X + 300.0, BASE_Y + 2000.0], [BASE_X + 600.0, BASE_Y + 2000.0],
                 [BASE_X + 600.0, BASE_Y + 2250.0], [BASE_X, BASE_Y + 2250.0]],
     "min_z": 0.0, "max_z": 150.0},
]

COLLIDER_ASSET = {"mesh": "/Game/Maps/MainMap/Tools/SM_NavigationCollider.2", "box_half_extent_cm": 50.0}

# Tree foliage instances with the collision primitives of their meshes' BodySetup.
TREE_SOURCES = [
    {"source_file": "StandInFoliage.json", "actor": "StandInFoliageActor", "mesh": TREE_BIG_MESH,
     "collision_profile": "Tree_Big", "name": "StandInTreeBig_0", "instance_index": 0,
     "primitives": [
         {"primitive_type": "convex", "body_setup": "BodySetup_StandInTree_Big",
          "polygon": regular_polygon(BASE_X + 4000.0, BASE_Y, 120.0, 8), "min_z": 0.0, "max_z": 900.0},
         {"primitive_type": "box", "body_setup": "BodySetup_StandInTree_Big",
          "polygon": box(BASE_X + 4300.0, BASE_Y - 50.0, BASE_X + 4400.0, BASE_Y + 50.0),
          "min_z": 0.0, "max_z": 300.0},
     ]},
    {"source_file": "StandInFoliage.json", "actor": "StandInFoliageActor", "mesh": TREE_SMALL_MESH,
     "collision_profile": "Tree_Small", "name": "StandInTreeSmall_0", "instance_index": 1,
     "primitives": [
         {"primitive_type": "sphyl", "body_setup": "BodySetup_StandInTree_Small",
          "polygon": regular_polygon(BASE_X + 4000.0, BASE_Y + 600.0, 40.0, 12), "min_z": 0.0, "max_z": 500.0},
     ]},
]


def canonical_sha256(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def fingerprints():
    export_sha = canonical_sha256(VOLUME_SOURCES)
    collider_sha = canonical_sha256(COLLIDER_ASSET)
    input_sha = hashlib.sha256((export_sha + collider_sha).encode("ascii")).hexdigest()
    tree_sha = canonical_sha256(TREE_SOURCES)
    combined_sha = hashlib.sha256((input_sha + tree_sha).encode("ascii")).hexdigest()
    return {"generated_export": export_sha, "collider_asset": collider_sha, "input_set": input_sha,
            "tree_input_set": tree_sha, "combined": combined_sha, "input_set_files": 2, "tree_input_set_files": 1}


def blockers():
    result = []
    for volume in VOLUME_SOURCES:
        result.append({"id": len(result), "kind": volume["kind"], "min_z": volume["min_z"],
                       "max_z": volume["max_z"], "polygon": volume["polygon"]})
    for source_index, tree in enumerate(TREE_SOURCES):
        for primitive_index, primitive in enumerate(tree["primitives"]):
            result.append({"id": len(result), "kind": "tree_body_setup",
                           "collision_profile": tree["collision_profile"],
                           "primitive_type": primitive["primitive_type"], "mesh": tree["mesh"],
                           "source_file": tree["source_file"], "name": tree["name"], "actor": tree["actor"],
                           "body_setup": primitive["body_setup"], "source_index": source_index,
                           "instance_index": tree["instance_index"], "primitive_index": primitive_index,
                           "min_z": primitive["min_z"], "max_z": primitive["max_z"],
                           "polygon": primitive["polygon"]})
    return result


def count(items, key, value):
    return sum(1 for item in items if item.get(key) == value)


def audit_counters(items):
    null = count(items, "kind", "nav_area_null")
    exclusion = count(items, "kind", "nav_mesh_exclusion")
    custom = count(items, "kind", "custom_unwalkable_mesh")
    return {
        "input_records": len(VOLUME_SOURCES), "generated_cell_json_files": 1, "custom_nav_components": custom,
        "custom_unwalkable_blockers": custom, "ignored_custom_other_mesh": 0, "missing_custom_mesh": 0,
        "nav_modifier_volumes": null, "implicit_nav_area_null_volumes": null,
        "implicit_nav_area_null_convexes": null, "safe_nav_area_null_volumes": null,
        "nav_area_null_blockers": null, "omitted_nav_area_null_volumes": 0, "omitted_nav_area_null_convexes": 0,
        "nav_mesh_exclusion_volumes": exclusion, "nav_mesh_exclusion_blockers": exclusion,
    }


def tree_audit_counters(items):
    trees = [item for item in items if item["kind"] == "tree_body_setup"]
    big = [t for t in TREE_SOURCES if t["collision_profile"] == "Tree_Big"]
    small = [t for t in TREE_SOURCES if t["collision_profile"] == "Tree_Small"]
    return {
        "source_files": len({t["source_file"] for t in TREE_SOURCES}),
        "serialized_components": len(TREE_SOURCES), "placed_components": len(TREE_SOURCES),
        "template_components": 0,
        "profile_components": {"Tree_Small": len(small), "Tree_Big": len(big)},
        "profile_instances": {"Tree_Small": len(small), "Tree_Big": len(big)},
        "instances": len(TREE_SOURCES), "unique_instances": len(TREE_SOURCES), "duplicate_instances": 0,
        "mesh_assets": len(TREE_MESHES),
        "body_setup_primitives": {p: count(trees, "primitive_type", p) for p in ("box", "sphyl", "convex")},
        "primitive_blockers_before_dedup": len(trees), "duplicate_primitive_blockers": 0, "blockers": len(trees),
    }


def bounds(items):
    xs = [p[0] for item in items for p in item["polygon"]]
    ys = [p[1] for item in items for p in item["polygon"]]
    return {"min": [min(xs), min(ys), min(i["min_z"] for i in items)],
            "max": [max(xs), max(ys), max(i["max_z"] for i in items)]}


def artifact():
    fp = fingerprints()
    items = blockers()
    stats = {"matched_blockers": len(items), "polygon_vertices": sum(len(i["polygon"]) for i in items)}
    stats.update(audit_counters(items))
    stats["tree_foliage"] = tree_audit_counters(items)
    stats["bounds"] = bounds(items)
    return {
        "format": "qelmp.monster-navigation-no-go",
        "version": 3,
        "coordinate_system": {"units": "centimeters", "horizontal_axes": "Unreal X/Y", "up_axis": "Unreal +Z",
                              "rotation": "Unreal FRotator degrees (Pitch/Yaw/Roll)"},
        "source": {
            "component_type": "CustomNavCollisionStaticMeshComponent",
            "mesh": COLLIDER_ASSET["mesh"],
            "box_half_extent_cm": COLLIDER_ASSET["box_half_extent_cm"],
            "combined_sha256": fp["combined"],
            "generated_export": {"file": "FULL_NAV.nav_objects.json", "sha256": fp["generated_export"]},
            "collider_asset": {"file": "SM_NavigationCollider.json", "sha256": fp["collider_asset"]},
            "input_set": {"sha256": fp["input_set"], "files": fp["input_set_files"]},
            "volume_semantics": {"implicit_area_class": "NavArea_Null", "exclusion_type": "NavMeshExclusionZone",
                                 "representation": "upright-vertical-prism-only"},
            "foliage_component_type": "FoliageInstancedStaticMeshComponent",
            "tree_foliage": {
                "representation": "conservative-2.5d-convex-footprints",
                "capsule_support_sides": 12,
                "support_margin_cm": 0.0001,
                "profiles": ["Tree_Big", "Tree_Small"],
                "body_setup_primitives": ["BoxElems", "SphylElems", "ConvexElems"],
                "mesh_assets": TREE_MESHES,
                "input_set": {"sha256": fp["tree_input_set"], "files": fp["tree_input_set_files"]},
            },
        },
        "blockers": items,
        "stats": stats,
    }


def cpp_profile(doc):
    fp = fingerprints()
    items = doc["blockers"]
    stats = doc["stats"]
    tree = stats["tree_foliage"]
    trees = [i for i in items if i["kind"] == "tree_body_setup"]
    counters = [stats[k] for k in audit_counters(items)]
    tree_counters = [tree["source_files"], tree["serialized_components"], tree["placed_components"],
                     tree["template_components"], tree["profile_components"]["Tree_Small"],
                     tree["profile_components"]["Tree_Big"], tree["profile_instances"]["Tree_Small"],
                     tree["profile_instances"]["Tree_Big"], tree["instances"], tree["unique_instances"],
                     tree["duplicate_instances"], tree["mesh_assets"], tree["body_setup_primitives"]["box"],
                     tree["body_setup_primitives"]["sphyl"], tree["body_setup_primitives"]["convex"],
                     tree["primitive_blockers_before_dedup"], tree["duplicate_primitive_blockers"],
                     tree["blockers"]]
    lines = [
        f'    p.combined_sha256 = "{fp["combined"]}";',
        f'    p.generated_export_sha256 = "{fp["generated_export"]}";',
        f'    p.collider_asset_sha256 = "{fp["collider_asset"]}";',
        f'    p.input_set_sha256 = "{fp["input_set"]}";',
        f'    p.tree_input_set_sha256 = "{fp["tree_input_set"]}";',
        f'    p.input_set_files = {fp["input_set_files"]};',
        f'    p.tree_input_set_files = {fp["tree_input_set_files"]};',
        "    p.tree_mesh_assets = {",
        *[f'        "{m}",' for m in TREE_MESHES],
        "    };",
        f"    p.blocker_total = {len(items)};",
        f'    p.custom_unwalkable_blockers = {count(items, "kind", "custom_unwalkable_mesh")};',
        f'    p.nav_area_null_blockers = {count(items, "kind", "nav_area_null")};',
        f'    p.nav_mesh_exclusion_blockers = {count(items, "kind", "nav_mesh_exclusion")};',
        f"    p.tree_blockers = {len(trees)};",
        f'    p.tree_big_blockers = {count(trees, "collision_profile", "Tree_Big")};',
        f'    p.tree_small_blockers = {count(trees, "collision_profile", "Tree_Small")};',
        f'    p.tree_box_blockers = {count(trees, "primitive_type", "box")};',
        f'    p.tree_sphyl_blockers = {count(trees, "primitive_type", "sphyl")};',
        f'    p.tree_convex_blockers = {count(trees, "primitive_type", "convex")};',
        f'    p.polygon_vertices = {stats["polygon_vertices"]};',
        "    p.audit_counters = {" + ", ".join(map(str, counters)) + "};",
        "    p.tree_audit_counters = {" + ", ".join(map(str, tree_counters)) + "};",
    ]
    return "\n".join(lines)


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT
    doc = artifact()
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    print(f"wrote {output}")
    print("audit profile:")
    print(cpp_profile(doc))


if __name__ == "__main__":
    main()
