// Reading and auditing the navigation artifact. MonsterNavigation::load_artifact lives here
// too, so that only this unit pays for the JSON library.
#include "world/navigation/NavigationArtifact.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {
namespace {

using json = nlohmann::json;

// Compared with the size on disk before the text buffer is allocated, so an oversized file costs
// no memory. A file of exactly this size still passes.
constexpr std::uintmax_t kMaxArtifactBytes = 268435456;  // 256 MiB
// The artifact nests five deep; far deeper input is refused before it can eat memory.
constexpr int kMaxArtifactNesting = 64;

// The checks reject by throwing here. Because it never returns, they need no else branches, and
// read_kind can end on it without a return value. load_artifact turns the exception into its error
// text.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// The tolerance is inclusive. A NaN on either side compares false and so counts as a mismatch.
bool within(double value, double want, double tolerance) { return std::fabs(value - want) <= tolerance; }

// Exactly 64 lowercase hex digits. Uppercase digits are refused, so the later comparison can be a
// plain string match.
bool is_fingerprint(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The shape test guards the expected side too: a profile value that is not 64 lowercase hex digits
// can match nothing.
bool is_fingerprint_of(const std::string& text, const std::string& expected) {
    return is_fingerprint(text) && text == expected;
}

// An array of exactly these strings, in order.
bool is_string_list(const json& value, const std::vector<std::string>& expected) {
    // The length is compared first, which keeps value[i] in range below and refuses a list with
    // extra entries at its end.
    if (!value.is_array() || value.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The type test has to come before get_ref, which throws the library's own type error on a
        // non-string. Taking a reference avoids copying each entry.
        if (!value[i].is_string() || value[i].get_ref<const std::string&>() != expected[i]) return false;
    }
    return true;
}

// Blocker coordinates are bare numbers, so the frame they are measured in is pinned here by exact
// text before any of them is read. Members beyond these four are ignored.
void check_coordinate_system(const json& root) {
    const json& cs = read_json_field(root, "coordinate_system", "root");
    static const std::pair<const char*, const char*> kExpected[] = {
        {"units", "centimeters"},
        {"horizontal_axes", "Unreal X/Y"},
        {"up_axis", "Unreal +Z"},
        {"rotation", "Unreal FRotator degrees (Pitch/Yaw/Roll)"},
    };
    for (const auto& [key, want] : kExpected) {
        if (read_json_text(cs, key, "coordinate_system") != want)
            refuse("navigation artifact uses an unexpected coordinate system");
    }
}

void check_collider(const json& source) {
    if (read_json_text(source, "component_type", "source") != "CustomNavCollisionStaticMeshComponent")
        refuse("navigation artifact uses an unexpected component type");
    if (read_json_text(source, "mesh", "source") != "/Game/Maps/MainMap/Tools/SM_NavigationCollider.2")
        refuse("navigation artifact uses an unexpected collider mesh");
    // A size of 50.005 passes and 50.02 is refused. The tolerance absorbs rounding in the written
    // number.
    if (!within(read_json_number(source, "box_half_extent_cm", "source"), 50.0, 0.01))
        refuse("navigation artifact uses an unexpected collider box size");
}

void check_volume_semantics(const json& semantics) {
    static const std::pair<const char*, const char*> kExpected[] = {
        {"implicit_area_class", "NavArea_Null"},
        {"exclusion_type", "NavMeshExclusionZone"},
        {"representation", "upright-vertical-prism-only"},
    };
    for (const auto& [key, want] : kExpected) {
        if (read_json_text(semantics, key, "volume_semantics") != want)
            refuse("navigation artifact uses unexpected volume semantics");
    }
}

// Only the recorded names are compared, and neither file is opened. What the files contained is
// pinned separately by their fingerprints.
void check_source_files(const json& generated_export, const json& collider_asset) {
    if (read_json_text(generated_export, "file", "generated_export") != "FULL_NAV.nav_objects.json" ||
        read_json_text(collider_asset, "file", "collider_asset") != "SM_NavigationCollider.json")
        refuse("navigation artifact uses an unexpected source file");
}

// The digests recorded in the artifact are compared with the profile; nothing is hashed here. A
// new export therefore needs matching profile values before it will load.
void check_fingerprints(const std::string& combined, const json& generated_export, const json& collider_asset,
                        const json& input_set, const NavigationArtifactAuditProfile& profile) {
    // All three texts are read before any comparison, so a missing or non-text member is reported
    // by name, while a wrong digest gets the shared message.
    const std::string generated = read_json_text(generated_export, "sha256", "generated_export");
    const std::string collider = read_json_text(collider_asset, "sha256", "collider_asset");
    const std::string inputs = read_json_text(input_set, "sha256", "input_set");
    const char* message = "navigation artifact source fingerprint is unexpected";
    if (!is_fingerprint_of(combined, profile.combined_sha256) ||
        !is_fingerprint_of(generated, profile.generated_export_sha256) ||
        !is_fingerprint_of(collider, profile.collider_asset_sha256) ||
        !is_fingerprint_of(inputs, profile.input_set_sha256))
        refuse(message);
    if (read_json_integer(input_set, "files", "input_set") != profile.input_set_files) refuse(message);
}

// Covers both the fixed rules by which tree footprints were made and the profile's record of the
// inputs. Each group of checks has its own message, which shows which group failed.
void check_tree_foliage(const json& source, const json& tree, const NavigationArtifactAuditProfile& profile) {
    const char* semantics = "navigation artifact uses unexpected tree collision semantics";
    if (read_json_text(source, "foliage_component_type", "source") != "FoliageInstancedStaticMeshComponent")
        refuse(semantics);
    if (read_json_text(tree, "representation", "tree_foliage") != "conservative-2.5d-convex-footprints")
        refuse(semantics);
    if (read_json_integer(tree, "capsule_support_sides", "tree_foliage") != 12) refuse(semantics);
    if (!within(read_json_number(tree, "support_margin_cm", "tree_foliage"), 0.0001, 0.01)) refuse(semantics);

    // Order counts in these lists: the same two names the other way round are refused.
    if (!is_string_list(read_json_field(tree, "profiles", "tree_foliage"), {"Tree_Big", "Tree_Small"}))
        refuse("navigation artifact has unexpected tree collision profiles");
    if (!is_string_list(read_json_field(tree, "body_setup_primitives", "tree_foliage"),
                        {"BoxElems", "SphylElems", "ConvexElems"}))
        refuse("navigation artifact has unexpected BodySetup primitives");

    const char* malformed = "navigation artifact has malformed tree source metadata";
    // The list must equal the profile's, entry by entry. read_tree_provenance later looks up each
    // tree blocker's mesh in that same profile list.
    if (!is_string_list(read_json_field(tree, "mesh_assets", "tree_foliage"), profile.tree_mesh_assets))
        refuse(malformed);
    // The context is spelled with its parent here because source has an input_set of its own, and
    // the messages must tell the two apart.
    const json& inputs = read_json_field(tree, "input_set", "tree_foliage");
    if (!is_fingerprint_of(read_json_text(inputs, "sha256", "tree_foliage.input_set"), profile.tree_input_set_sha256))
        refuse(malformed);
    if (read_json_integer(inputs, "files", "tree_foliage.input_set") != profile.tree_input_set_files) refuse(malformed);
}

// After the collider check, the sections are all fetched before the rest are compared, so an
// absent section is reported before a mismatch inside another one. The references point into root
// and are only used while it is alive.
void check_source(const json& root, const NavigationArtifactAuditProfile& profile) {
    const json& source = read_json_field(root, "source", "root");
    check_collider(source);
    const std::string combined = read_json_text(source, "combined_sha256", "source");
    const json& generated_export = read_json_field(source, "generated_export", "source");
    const json& collider_asset = read_json_field(source, "collider_asset", "source");
    const json& input_set = read_json_field(source, "input_set", "source");
    const json& volume_semantics = read_json_field(source, "volume_semantics", "source");
    const json& tree = read_json_field(source, "tree_foliage", "source");
    check_source_files(generated_export, collider_asset);
    check_volume_semantics(volume_semantics);
    check_fingerprints(combined, generated_export, collider_asset, input_set, profile);
    check_tree_foliage(source, tree, profile);
}

enum class BlockerKind { nav_area_null, tree_body_setup, nav_mesh_exclusion, custom_unwalkable_mesh };

// What the blockers add up to, for the audit after the last one.
struct BlockerTally {
    // Once every blocker is read, the four kind counters add up to the number of blockers.
    // tree_big plus tree_small equals tree, and so does the sum of the box, sphyl and convex
    // counters.
    std::uint64_t custom_unwalkable = 0;
    std::uint64_t nav_area_null = 0;
    std::uint64_t nav_mesh_exclusion = 0;
    std::uint64_t tree = 0;
    std::uint64_t tree_big = 0;
    std::uint64_t tree_small = 0;
    std::uint64_t tree_box = 0;
    std::uint64_t tree_sphyl = 0;
    std::uint64_t tree_convex = 0;
    // The sum of all polygon sizes: one triangle and one quad give 7.
    std::uint64_t vertices = 0;
    // The extremes start inverted so that the first value replaces both sides. A first x of -5
    // makes min_x and max_x both -5, with no special case for the first blocker.
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double min_z = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    double max_z = -std::numeric_limits<double>::infinity();
};

// The match is exact and case-sensitive. A new kind needs a branch here, an enumerator, a counter
// in count_kind and an expected count in check_tally.
BlockerKind read_kind(const json& item, const std::string& ctx) {
    const std::string kind = read_json_text(item, "kind", ctx);
    if (kind == "nav_area_null") return BlockerKind::nav_area_null;
    if (kind == "tree_body_setup") return BlockerKind::tree_body_setup;
    if (kind == "nav_mesh_exclusion") return BlockerKind::nav_mesh_exclusion;
    if (kind == "custom_unwalkable_mesh") return BlockerKind::custom_unwalkable_mesh;
    refuse(ctx + ".kind is unsupported");
}

// Called only for tree blockers. Nothing read here is kept in the NavigationBlocker; the members
// are checked, and only the tally remembers the profile and the primitive type.
void read_tree_provenance(const json& item, const std::string& ctx, const NavigationArtifactAuditProfile& profile,
                          BlockerTally& tally) {
    const std::string collision_profile = read_json_text(item, "collision_profile", ctx);
    if (collision_profile != "Tree_Big" && collision_profile != "Tree_Small")
        refuse(ctx + ".collision_profile is unsupported");
    const std::string primitive = read_json_text(item, "primitive_type", ctx);
    if (primitive != "convex" && primitive != "sphyl" && primitive != "box")
        refuse(ctx + ".primitive_type is unsupported");
    const std::string mesh = read_json_text(item, "mesh", ctx);
    if (std::find(profile.tree_mesh_assets.begin(), profile.tree_mesh_assets.end(), mesh) ==
        profile.tree_mesh_assets.end())
        refuse(ctx + ".mesh is not in the audited tree set");
    for (const char* key : {"source_file", "name", "actor", "body_setup"}) {
        // read_json_text already refuses a missing or non-text member, so this adds the rule that
        // the text may not be empty.
        if (read_json_text(item, key, ctx).empty()) refuse(ctx + " has incomplete tree provenance");
    }
    // The results are dropped on purpose. The call is made for its refusals: a missing, fractional
    // or negative index stops the load.
    for (const char* key : {"source_index", "instance_index", "primitive_index"}) read_json_integer(item, key, ctx);

    // The conditional picks the counter itself, not a copy, so the increment lands in the tally.
    // The last choice in each line needs no test, because the checks above left no other value.
    ++(collision_profile == "Tree_Big" ? tally.tree_big : tally.tree_small);
    ++(primitive == "box" ? tally.tree_box : primitive == "sphyl" ? tally.tree_sphyl : tally.tree_convex);
}

std::vector<NavigationPoint> read_polygon(const json& item, const std::string& ctx) {
    const json& polygon = read_json_field(item, "polygon", ctx);
    // The count is checked before the reserve below, so the size of the input never decides how
    // much is allocated beyond the maximum.
    if (!polygon.is_array() || polygon.size() < kBlockerPolygonMinPoints || polygon.size() > kBlockerPolygonMaxPoints)
        refuse(ctx + ".polygon vertex count is outside 3..16");
    std::vector<NavigationPoint> points;
    points.reserve(polygon.size());
    for (const json& point : polygon) {
        // A point is a bare pair, and a third number is refused, not ignored. Whole numbers and
        // fractions are both accepted and read as double.
        if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
            refuse(ctx + ".polygon contains an invalid point");
        const double x = point[0].get<double>();
        const double y = point[1].get<double>();
        for (double v : {x, y}) {
            // NaN needs the isfinite test, since it compares false against the limit and would
            // otherwise get through. A coordinate exactly at the limit, of either sign, is
            // allowed.
            if (!std::isfinite(v) || std::fabs(v) > kNavigationCoordinateLimit)
                refuse(ctx + ".polygon contains an invalid coordinate");
        }
        points.push_back({x, y});
    }
    return points;
}

void count_kind(BlockerKind kind, BlockerTally& tally) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a kind added without a counter.
    switch (kind) {
        case BlockerKind::nav_area_null: ++tally.nav_area_null; break;
        case BlockerKind::tree_body_setup: ++tally.tree; break;
        case BlockerKind::nav_mesh_exclusion: ++tally.nav_mesh_exclusion; break;
        case BlockerKind::custom_unwalkable_mesh: ++tally.custom_unwalkable; break;
    }
}

// Points are flat, so X and Y come from the polygon while the height range comes from the
// blocker's own min_z and max_z. check_bounds later compares these six extremes with the stated
// ones.
void add_geometry(const NavigationBlocker& blocker, BlockerTally& tally) {
    tally.vertices += blocker.polygon.size();
    for (const NavigationPoint& p : blocker.polygon) {
        tally.min_x = std::min(tally.min_x, p.x);
        tally.min_y = std::min(tally.min_y, p.y);
        tally.max_x = std::max(tally.max_x, p.x);
        tally.max_y = std::max(tally.max_y, p.y);
    }
    tally.min_z = std::min(tally.min_z, blocker.min_z);
    tally.max_z = std::max(tally.max_z, blocker.max_z);
}

// The tree counters are raised before the geometry is checked, and the kind counter after it. That
// is harmless because any refusal throws out of the whole parse, and the half-filled tally is
// dropped with it.
NavigationBlocker read_blocker(const json& item, std::size_t index, const NavigationArtifactAuditProfile& profile,
                               BlockerTally& tally) {
    const std::string ctx = "blockers[" + std::to_string(index) + "]";
    // The id must equal the zero-based position, so blockers[0] has id 0. This rules out gaps,
    // repeats and reordering in one test.
    if (read_json_integer(item, "id", ctx) != static_cast<std::int64_t>(index)) refuse(ctx + ".id must be sequential");
    const BlockerKind kind = read_kind(item, ctx);
    if (kind == BlockerKind::tree_body_setup) read_tree_provenance(item, ctx, profile, tally);
    NavigationBlocker blocker;
    blocker.min_z = read_json_number(item, "min_z", ctx);
    blocker.max_z = read_json_number(item, "max_z", ctx);
    // read_json_number has already refused values that are not finite, so only the magnitude is
    // left to check.
    if (std::fabs(blocker.min_z) > kNavigationCoordinateLimit || std::fabs(blocker.max_z) > kNavigationCoordinateLimit)
        refuse(ctx + " has out-of-bounds Z coordinates");
    blocker.polygon = read_polygon(item, ctx);
    std::string rule;
    // On failure the text in rule becomes part of the message, after the blocker's index.
    if (!validate_blocker_polygon(blocker.polygon, blocker.min_z, blocker.max_z, rule)) refuse(ctx + ": " + rule);
    count_kind(kind, tally);
    add_geometry(blocker, tally);
    return blocker;
}

std::vector<NavigationBlocker> read_blockers(const json& root, const NavigationArtifactAuditProfile& profile,
                                             BlockerTally& tally) {
    const json& blockers = read_json_field(root, "blockers", "root");
    if (!blockers.is_array()) refuse("root.blockers must be an array");
    // The exact count is settled before anything is reserved or read, so a list of the wrong
    // length is refused without looking at its entries.
    if (blockers.size() != profile.blocker_total)
        refuse("navigation artifact must contain exactly " + std::to_string(profile.blocker_total) +
               " MainMap blockers");
    std::vector<NavigationBlocker> result;
    result.reserve(blockers.size());
    // Blockers are appended in file order, so a blocker's place in the result equals its id.
    for (std::size_t i = 0; i < blockers.size(); ++i) result.push_back(read_blocker(blockers[i], i, profile, tally));
    return result;
}

// These are the counts made while reading the blockers, not the ones the artifact states about
// itself. The stated ones are checked by check_audit_counters and check_tree_audit_counters.
void check_tally(const BlockerTally& tally, const NavigationArtifactAuditProfile& profile) {
    if (tally.custom_unwalkable != profile.custom_unwalkable_blockers ||
        tally.nav_area_null != profile.nav_area_null_blockers ||
        tally.nav_mesh_exclusion != profile.nav_mesh_exclusion_blockers || tally.tree != profile.tree_blockers ||
        tally.tree_box != profile.tree_box_blockers || tally.tree_sphyl != profile.tree_sphyl_blockers ||
        tally.tree_convex != profile.tree_convex_blockers || tally.tree_big != profile.tree_big_blockers ||
        tally.tree_small != profile.tree_small_blockers)
        refuse("navigation artifact blocker-kind counts are unexpected");
}

// A non-negative integer member compared with an expected count.
bool counter_is(const json& parent, const char* key, const char* context, std::uint64_t expected) {
    // The cast keeps the value, because read_json_integer has already refused anything negative.
    return static_cast<std::uint64_t>(read_json_integer(parent, key, context)) == expected;
}

void check_stats_totals(const json& stats, std::uint64_t blocker_count, const BlockerTally& tally,
                        const NavigationArtifactAuditProfile& profile) {
    if (!counter_is(stats, "matched_blockers", "stats", blocker_count))
        refuse("stats.matched_blockers does not match blockers");
    if (!counter_is(stats, "polygon_vertices", "stats", tally.vertices))
        refuse("stats.polygon_vertices does not match blockers");
    // The stated total equals the counted one by now, so this last test makes stated, counted and
    // expected totals all agree.
    if (tally.vertices != profile.polygon_vertices) refuse("navigation artifact polygon count is unexpected");
}

void check_audit_counters(const json& stats, const NavigationArtifactAuditProfile& profile) {
    // Position matters: entry i is compared with profile.audit_counters[i], so index 3 is
    // custom_unwalkable_blockers in both places. A name too many does not compile, but a name too
    // few would leave a null pointer at the end, so change the list, the constant and the profile
    // together.
    static const char* const kKeys[kNavigationAuditCounterCount] = {
        "input_records",
        "generated_cell_json_files",
        "custom_nav_components",
        "custom_unwalkable_blockers",
        "ignored_custom_other_mesh",
        "missing_custom_mesh",
        "nav_modifier_volumes",
        "implicit_nav_area_null_volumes",
        "implicit_nav_area_null_convexes",
        "safe_nav_area_null_volumes",
        "nav_area_null_blockers",
        "omitted_nav_area_null_volumes",
        "omitted_nav_area_null_convexes",
        "nav_mesh_exclusion_volumes",
        "nav_mesh_exclusion_blockers",
    };
    for (std::size_t i = 0; i < kNavigationAuditCounterCount; ++i) {
        if (!counter_is(stats, kKeys[i], "stats", profile.audit_counters[i]))
            refuse("navigation artifact audit counters are unexpected");
    }
}

void check_tree_audit_counters(const json& stats, const NavigationArtifactAuditProfile& profile) {
    // Either a member of "stats.tree_foliage" or a member of one of its objects.
    struct Counter {
        const char* group;
        const char* key;
    };
    // Paired by position with profile.tree_audit_counters, so the order must be kept. Index 4, for
    // example, is Tree_Small inside profile_components, and index 12 is box inside
    // body_setup_primitives.
    static const Counter kCounters[kNavigationTreeAuditCounterCount] = {
        {nullptr, "source_files"},
        {nullptr, "serialized_components"},
        {nullptr, "placed_components"},
        {nullptr, "template_components"},
        {"profile_components", "Tree_Small"},
        {"profile_components", "Tree_Big"},
        {"profile_instances", "Tree_Small"},
        {"profile_instances", "Tree_Big"},
        {nullptr, "instances"},
        {nullptr, "unique_instances"},
        {nullptr, "duplicate_instances"},
        {nullptr, "mesh_assets"},
        {"body_setup_primitives", "box"},
        {"body_setup_primitives", "sphyl"},
        {"body_setup_primitives", "convex"},
        {nullptr, "primitive_blockers_before_dedup"},
        {nullptr, "duplicate_primitive_blockers"},
        {nullptr, "blockers"},
    };
    const json& tree = read_json_field(stats, "tree_foliage", "stats");
    for (std::size_t i = 0; i < kNavigationTreeAuditCounterCount; ++i) {
        const Counter& c = kCounters[i];
        // A null group means the key sits directly in the tree object. Otherwise the group object
        // is fetched first, and messages about its members carry the group's name alone.
        const bool match = c.group == nullptr
                               ? counter_is(tree, c.key, "stats.tree_foliage", profile.tree_audit_counters[i])
                               : counter_is(read_json_field(tree, c.group, "stats.tree_foliage"), c.key, c.group,
                                            profile.tree_audit_counters[i]);
        if (!match) refuse("navigation artifact tree audit counters are unexpected");
    }
}

// The allowance is one millionth of the computed value, but at least 0.01. A bound of 50000 may be
// off by 0.05, while one of 2000 would get 0.002 and is given 0.01 instead. The two rules meet at
// 10000.
bool bound_matches(double stated, double computed) {
    return within(stated, computed, std::max(std::fabs(computed) * 0.000001, 0.01));
}

// The stated box is compared with the one gathered by add_geometry, so it can run only after the
// last blocker has been read.
void check_bounds(const json& stats, const BlockerTally& tally) {
    const json& bounds = read_json_field(stats, "bounds", "stats");
    const auto low = read_json_vec3(read_json_field(bounds, "min", "stats.bounds"), "stats.bounds.min");
    const auto high = read_json_vec3(read_json_field(bounds, "max", "stats.bounds"), "stats.bounds.max");
    if (!bound_matches(low[0], tally.min_x) || !bound_matches(low[1], tally.min_y) ||
        !bound_matches(low[2], tally.min_z) || !bound_matches(high[0], tally.max_x) ||
        !bound_matches(high[1], tally.max_y) || !bound_matches(high[2], tally.max_z))
        refuse("stats.bounds does not match blocker geometry");
}

json parse_artifact_text(const std::string& text) {
    const json::parser_callback_t limit_nesting = [](int depth, json::parse_event_t event, json&) {
        // The root container has depth 0, so depths 0 to 63 pass and the 65th nested level is
        // refused. The callback throws because returning false would merely discard the value and
        // let parsing go on.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxArtifactNesting)
            refuse("navigation artifact nests deeper than " + std::to_string(kMaxArtifactNesting) + " levels");
        return true;
    };
    // Comments in the artifact are skipped like whitespace. A syntax error throws the library's
    // exception, which load_artifact catches like the refusals made here.
    return json::parse(text, limit_nesting, /*allow_exceptions=*/true, /*ignore_comments=*/true);
}

std::string read_artifact_file(const std::string& path) {
    std::error_code ec;
    // With the error_code overload a failure does not throw, so it can be reported in this unit's
    // wording. The size means nothing when ec is set, hence the test of ec before the size.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) refuse("cannot inspect navigation artifact: " + ec.message());
    if (size < 1 || size > kMaxArtifactBytes) refuse("navigation artifact size is invalid");
    // Binary mode keeps the bytes as they are on disk, so the number read can match the size
    // measured above on platforms that translate line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("cannot open navigation artifact");
    // Never more than the size checked above, even if the file grows meanwhile.
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // If the file shrank or a read failed part way, fewer bytes arrive. Trimming to that number
    // removes the leftover zero bytes, and the parser then judges the shortened text.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

// The other readers of named members build on this one. The returned reference points into parent
// and lasts only as long as it does. A member holding JSON null counts as present, so it is left
// to the caller's type test to refuse it. The context is used only for messages.
const json& read_json_field(const json& parent, const std::string& key, const std::string& context) {
    if (!parent.is_object()) refuse(context + " must be an object");
    const auto it = parent.find(key);
    if (it == parent.end()) refuse(context + " is missing " + key);
    return *it;
}

// There is no conversion: a number or null is refused. An empty text passes, so callers that need
// content must test for it themselves.
std::string read_json_text(const json& parent, const std::string& key, const std::string& context) {
    const json& value = read_json_field(parent, key, context);
    if (!value.is_string()) refuse(context + "." + key + " must be text");
    return value.get<std::string>();
}

// Returns a value from zero up to the largest signed 64-bit number, which lets callers cast it to
// unsigned without a check.
std::int64_t read_json_integer(const json& parent, const std::string& key, const std::string& context) {
    const json& value = read_json_field(parent, key, context);
    // Signed and unsigned integers both pass this test. A number written as 3.0 is stored as
    // floating point and is refused.
    if (!value.is_number_integer()) refuse(context + "." + key + " must be an integer");
    // Above the signed range an unsigned value reads as negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        refuse(context + "." + key + " cannot be negative");
    const auto result = value.get<std::int64_t>();
    if (result < 0) refuse(context + "." + key + " cannot be negative");
    return result;
}

// Accepts integers as well as fractions, and negative values too. Limits on magnitude are left to
// the caller.
double read_json_number(const json& parent, const std::string& key, const std::string& context) {
    const json& value = read_json_field(parent, key, context);
    if (!value.is_number()) refuse(context + "." + key + " must be numeric");
    const double result = value.get<double>();
    if (!std::isfinite(result)) refuse(context + "." + key + " must be finite");
    return result;
}

// Takes the array itself, not a parent and key, so the caller fetches it first and supplies the
// full name for messages. The order of the numbers is kept, and check_bounds reads them as X, Y,
// Z.
std::array<double, 3> read_json_vec3(const json& value, const std::string& name) {
    if (!value.is_array() || value.size() != 3) refuse(name + " must contain exactly three numbers");
    std::array<double, 3> result{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!value[i].is_number()) refuse(name + " contains a non-number");
        result[i] = value[i].get<double>();
        if (!std::isfinite(result[i]) || std::fabs(result[i]) > kNavigationCoordinateLimit)
            refuse(name + " contains an invalid coordinate");
    }
    return result;
}

std::vector<NavigationBlocker> parse_navigation_artifact(const json& document,
                                                         const NavigationArtifactAuditProfile& profile) {
    if (!document.is_object()) refuse("navigation artifact root must be an object");
    // Format and version come first, since the checks that follow assume the layout of exactly
    // this version.
    if (read_json_text(document, "format", "root") != "qelmp.monster-navigation-no-go")
        refuse("unsupported navigation artifact format");
    if (read_json_integer(document, "version", "root") != 3) refuse("unsupported navigation artifact version");
    check_coordinate_system(document);
    check_source(document, profile);
    // Filled by read_blockers and only read afterwards, so the checks on totals and bounds must
    // stay below that call.
    BlockerTally tally;
    std::vector<NavigationBlocker> blockers = read_blockers(document, profile, tally);
    check_tally(tally, profile);
    const json& stats = read_json_field(document, "stats", "root");
    // The statistics are checked last because they are compared with what was really read. The
    // blockers are returned only once every check has passed.
    check_stats_totals(stats, blockers.size(), tally, profile);
    check_audit_counters(stats, profile);
    check_tree_audit_counters(stats, profile);
    check_bounds(stats, tally);
    return blockers;
}

// Uses the main map's expected values. The other overload lets a caller supply a profile of its
// own.
std::vector<NavigationBlocker> parse_navigation_artifact(const json& document) {
    return parse_navigation_artifact(document, main_map_audit_profile());
}

// Reports every failure by returning false and, when error is not null, by its text. No exception
// leaves this method.
bool MonsterNavigation::load_artifact(const std::string& path, std::string* error) {
    try {
        if (!navigation_settings_valid(settings_)) refuse("MonsterNavigation settings are invalid");
        // The result is built in a local first, so a file that is refused leaves the current
        // blockers and loaded_ as they were.
        std::vector<NavigationBlocker> blockers =
            parse_navigation_artifact(parse_artifact_text(read_artifact_file(path)));
        static_blockers_ = std::move(blockers);
        // The old blockers are gone by now, so the object counts as not loaded until its index is
        // rebuilt. If build_static_index throws, loaded_ stays false and the new blockers are not
        // presented as ready.
        loaded_ = false;
        build_static_index();
        loaded_ = true;
        // Clears text left from an earlier failed attempt, so a non-empty error goes with a false
        // result.
        if (error) error->clear();
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    } catch (...) {
        if (error) *error = "navigation artifact could not be loaded";
    }
    return false;
}

}  // namespace QELMP::Server
