/*
 * Exercises the reading of navigation artifacts at two levels. The in-memory tests take a valid
 * document and its matching profile from make_test_artifact, change a copy, and compare the whole
 * message thrown by parse_navigation_artifact. The file tests go through
 * MonsterNavigation::load_artifact, which reports failure by its return value and an optional
 * error string, and then look at the loaded flag, the blocker count and the candidate queries.
 * Where a load has to succeed they use the shipped map file, because load_artifact takes no
 * profile to swap in. The tests share no changing state: navigators, documents and scratch folders
 * are built inside the test that uses them.
 */
#include "core/config/ServerConfigLoader.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/navigation/NavigationArtifact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "navigation/NavigationTestArtifact.h"

using namespace QELMP::Server;
using namespace QELMP::Server::Testing;
using nlohmann::json;

namespace {

using Edit = std::function<void(json&)>;

// The value is JSON text and is parsed when the edit runs, so a string needs its own quotes: "50"
// writes a number and "\"50\"" writes text. The pointer creates a member that is absent, as the
// /notes case relies on, and the empty pointer replaces the whole document. Capturing by copy lets
// the edit outlive the arguments.
Edit set(const std::string& pointer, const std::string& value) {
    return [=](json& doc) { doc[json::json_pointer(pointer)] = json::parse(value); };
}

// Removes a value by way of its parent, since JSON containers erase by key or index. The pointer
// must have at least one token, because the root has no parent to be erased from. Elements behind
// an erased array entry move down by one.
Edit erase(const std::string& pointer) {
    return [=](json& doc) {
        const json::json_pointer ptr(pointer);
        json& parent = doc[ptr.parent_pointer()];
        // Array erase takes a number and object erase takes a key, so the last token is converted
        // here: "/blockers/5" erases index 5 and leaves 0 to 4.
        if (parent.is_array()) parent.erase(std::stoul(ptr.back()));
        else parent.erase(ptr.back());
    };
}

// Runs b on the document a has already changed. The five-point polygon case needs this: the
// replaced polygon had four points, so the stats figure must rise by one as well, or the document
// would also disagree with itself and the profile's vertex count would not be the sole mismatch.
Edit both(Edit a, Edit b) {
    return [=](json& doc) {
        a(doc);
        b(doc);
    };
}

// The message parse_navigation_artifact throws, or "" when it accepts the document.
std::string parse_message(const json& doc, const NavigationArtifactAuditProfile& profile) {
    // Just std::runtime_error becomes a message. The exceptions of nlohmann::json derive from
    // std::exception directly, so a type error from an unguarded read escapes from here and fails
    // the test instead of being compared as text.
    try {
        parse_navigation_artifact(doc, profile);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The macro has to expand to a string literal, because the compiler joins it to the literal that
// follows.
std::string shipped_artifact_path() { return QELMP_TEST_SOURCE_DIR "/../navigation/MainMap.monster-nav.json"; }

// A file that cannot be opened yields "" and no error, so a caller that depends on the content has
// to check for that. Binary mode keeps the bytes as they are on disk.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Numbers are compared with exact equality and no tolerance, so a coordinate that is rounded on
// its way through the document and the parser fails here.
TEST(NavigationArtifact, SampleIsAcceptedWithEveryBlockerInOrder) {
    const TestArtifact artifact = make_test_artifact(sample_test_blockers());
    const std::vector<NavigationBlocker> blockers = parse_navigation_artifact(artifact.document, artifact.profile);
    const std::vector<TestBlocker> expected = sample_test_blockers();
    // Has to stop the test on a mismatch, because the loop below indexes expected with the size of
    // blockers. The polygon size check inside the loop does the same for the points.
    ASSERT_EQ(blockers.size(), expected.size());
    for (std::size_t i = 0; i < blockers.size(); ++i) {
        EXPECT_EQ(blockers[i].min_z, expected[i].min_z);
        EXPECT_EQ(blockers[i].max_z, expected[i].max_z);
        ASSERT_EQ(blockers[i].polygon.size(), expected[i].polygon.size());
        for (std::size_t k = 0; k < blockers[i].polygon.size(); ++k) {
            EXPECT_EQ(blockers[i].polygon[k].x, expected[i].polygon[k].x);
            EXPECT_EQ(blockers[i].polygon[k].y, expected[i].polygon[k].y);
        }
    }
    // The built-in profile is not this one: the same document is refused under it.
    EXPECT_EQ(parse_message(artifact.document, main_map_audit_profile()),
              "navigation artifact source fingerprint is unexpected");
}

// A case also pins which check speaks first. Erasing blocker 5, for example, leaves the stats
// figures wrong too, yet the expected message is the one about the blocker count. Moving a check
// in the parser can therefore break cases whose figures are still refused.
TEST(NavigationArtifact, EachBrokenFigureGivesItsMessage) {
    // The sample: 0 nav_area_null (4 points), 1 nav_mesh_exclusion, 2 custom_unwalkable_mesh,
    // 3 Tree_Big convex, 4 Tree_Big box, 5 Tree_Small sphyl.
    const TestArtifact base = make_test_artifact(sample_test_blockers());
    // The same digest with its letters in upper case, which the table expects to be refused:
    // fingerprints are compared as exact text. The case needs a digest with at least one letter in
    // it. The cast to unsigned char is required because toupper is undefined for negative char
    // values.
    const std::string upper = [&] {
        std::string s = base.profile.combined_sha256;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    // Read back from the document so that the bounds cases are offsets from the true value: 0.009
    // more is accepted and 0.02 more is refused. std::to_string writes six decimals, which is fine
    // enough to keep the two apart.
    const double min_x = base.document["stats"]["bounds"]["min"][0].get<double>();
    struct Case {
        Edit edit;
        std::string message;  // "" = accepted
    };
    // Some values sit close to a border. Version 3.0 is a float in JSON and so no integer.
    // 18446744073709551615 is 2^64 - 1, whose bits read as a signed 64-bit number mean -1, hence
    // the message about negatives. Half extents 50.009 and 49.991 lie 0.009 either side of 50 and
    // pass, while 50.02 does not. Turning blocker 1 into nav_area_null leaves every blocker valid
    // by itself, so the totals per kind are what catches it.
    const Case cases[] = {
        {set("", "[]"), "navigation artifact root must be an object"},
        {erase("/format"), "root is missing format"},
        {set("/format", "7"), "root.format must be text"},
        {set("/format", "\"qelmp.other\""), "unsupported navigation artifact format"},
        {set("/version", "3.0"), "root.version must be an integer"},
        {set("/version", "4"), "unsupported navigation artifact version"},
        {set("/version", "-3"), "root.version cannot be negative"},
        {set("/version", "18446744073709551615"), "root.version cannot be negative"},
        {set("/coordinate_system", "[]"), "coordinate_system must be an object"},
        {set("/coordinate_system/up_axis", "\"Unreal +Y\""),
         "navigation artifact uses an unexpected coordinate system"},
        {erase("/coordinate_system/rotation"), "coordinate_system is missing rotation"},
        {set("/source/component_type", "\"StaticMeshComponent\""),
         "navigation artifact uses an unexpected component type"},
        {set("/source/mesh", "\"/Game/Other\""), "navigation artifact uses an unexpected collider mesh"},
        {set("/source/box_half_extent_cm", "50.009"), ""},
        {set("/source/box_half_extent_cm", "49.991"), ""},
        {set("/source/box_half_extent_cm", "50.02"), "navigation artifact uses an unexpected collider box size"},
        {set("/source/box_half_extent_cm", "\"50\""), "source.box_half_extent_cm must be numeric"},
        {erase("/source/combined_sha256"), "source is missing combined_sha256"},
        {erase("/source/tree_foliage"), "source is missing tree_foliage"},
        {set("/source/generated_export/file", "\"other.json\""), "navigation artifact uses an unexpected source file"},
        {set("/source/collider_asset/file", "\"other.json\""), "navigation artifact uses an unexpected source file"},
        {set("/source/volume_semantics/exclusion_type", "\"None\""),
         "navigation artifact uses unexpected volume semantics"},
        {set("/source/combined_sha256", "\"" + upper + "\""), "navigation artifact source fingerprint is unexpected"},
        {set("/source/input_set/sha256", "\"" + base.profile.input_set_sha256.substr(1) + "\""),
         "navigation artifact source fingerprint is unexpected"},
        {set("/source/collider_asset/sha256", "\"" + base.profile.generated_export_sha256 + "\""),
         "navigation artifact source fingerprint is unexpected"},
        {set("/source/input_set/files", "8"), "navigation artifact source fingerprint is unexpected"},
        {erase("/source/input_set/files"), "input_set is missing files"},
        {set("/source/foliage_component_type", "\"Other\""),
         "navigation artifact uses unexpected tree collision semantics"},
        {set("/source/tree_foliage/capsule_support_sides", "8"),
         "navigation artifact uses unexpected tree collision semantics"},
        {set("/source/tree_foliage/support_margin_cm", "0.02"),
         "navigation artifact uses unexpected tree collision semantics"},
        {set("/source/tree_foliage/profiles", "[\"Tree_Small\", \"Tree_Big\"]"),
         "navigation artifact has unexpected tree collision profiles"},
        {set("/source/tree_foliage/body_setup_primitives", "[\"BoxElems\", \"SphylElems\"]"),
         "navigation artifact has unexpected BodySetup primitives"},
        {erase("/source/tree_foliage/mesh_assets/1"), "navigation artifact has malformed tree source metadata"},
        {set("/source/tree_foliage/input_set/files", "4"), "navigation artifact has malformed tree source metadata"},
        {set("/source/tree_foliage/input_set/sha256", "\"\""),
         "navigation artifact has malformed tree source metadata"},
        {set("/source/tree_foliage/input_set/files", "\"3\""), "tree_foliage.input_set.files must be an integer"},
        {erase("/blockers"), "root is missing blockers"},
        {set("/blockers", "{}"), "root.blockers must be an array"},
        {erase("/blockers/5"), "navigation artifact must contain exactly 6 MainMap blockers"},
        {set("/blockers/0", "5"), "blockers[0] must be an object"},
        {set("/blockers/2/id", "3"), "blockers[2].id must be sequential"},
        {set("/blockers/1/kind", "\"wall\""), "blockers[1].kind is unsupported"},
        {set("/blockers/3/collision_profile", "\"Tree_Medium\""), "blockers[3].collision_profile is unsupported"},
        {set("/blockers/3/primitive_type", "\"sphere\""), "blockers[3].primitive_type is unsupported"},
        {set("/blockers/3/mesh", "\"/Game/Other\""), "blockers[3].mesh is not in the audited tree set"},
        {set("/blockers/3/actor", "\"\""), "blockers[3] has incomplete tree provenance"},
        {erase("/blockers/4/body_setup"), "blockers[4] is missing body_setup"},
        {set("/blockers/5/instance_index", "-1"), "blockers[5].instance_index cannot be negative"},
        {erase("/blockers/5/primitive_index"), "blockers[5] is missing primitive_index"},
        {set("/blockers/0/min_z", "-10000001"), "blockers[0] has out-of-bounds Z coordinates"},
        {set("/blockers/0/max_z", "\"high\""), "blockers[0].max_z must be numeric"},
        {set("/blockers/0/min_z", "1000"), "blockers[0]: blocker has invalid Z bounds"},
        {set("/blockers/0/polygon", "[[0, 0], [1, 0]]"), "blockers[0].polygon vertex count is outside 3..16"},
        {set("/blockers/0/polygon", "{}"), "blockers[0].polygon vertex count is outside 3..16"},
        {set("/blockers/0/polygon/1", "[1, 2, 3]"), "blockers[0].polygon contains an invalid point"},
        {set("/blockers/0/polygon/1", "[\"1\", 2]"), "blockers[0].polygon contains an invalid point"},
        {set("/blockers/0/polygon/1/0", "10000001"), "blockers[0].polygon contains an invalid coordinate"},
        {set("/blockers/0/polygon", "[[0, 0], [0, 10], [10, 10], [10, 0]]"),
         "blockers[0]: blocker polygon must have positive counter-clockwise area"},
        {set("/blockers/1/kind", "\"nav_area_null\""), "navigation artifact blocker-kind counts are unexpected"},
        {set("/blockers/3/primitive_type", "\"box\""), "navigation artifact blocker-kind counts are unexpected"},
        {set("/blockers/5/collision_profile", "\"Tree_Big\""),
         "navigation artifact blocker-kind counts are unexpected"},
        {set("/stats/matched_blockers", "5"), "stats.matched_blockers does not match blockers"},
        {set("/stats/polygon_vertices", "1"), "stats.polygon_vertices does not match blockers"},
        // Consistent in itself, but one vertex more than the profile expects.
        {both(set("/blockers/0/polygon", "[[-1000,-1000],[-900,-1000],[-800,-1000],[-800,-800],[-1000,-800]]"),
              set("/stats/polygon_vertices", std::to_string(base.profile.polygon_vertices + 1))),
         "navigation artifact polygon count is unexpected"},
        {set("/stats/missing_custom_mesh", "99"), "navigation artifact audit counters are unexpected"},
        {erase("/stats/nav_mesh_exclusion_blockers"), "stats is missing nav_mesh_exclusion_blockers"},
        {set("/stats/tree_foliage/profile_instances/Tree_Big", "99"),
         "navigation artifact tree audit counters are unexpected"},
        {set("/stats/tree_foliage/blockers", "0"), "navigation artifact tree audit counters are unexpected"},
        {set("/stats/tree_foliage/body_setup_primitives", "[]"), "body_setup_primitives must be an object"},
        {erase("/stats/tree_foliage/profile_components/Tree_Small"), "profile_components is missing Tree_Small"},
        {set("/stats/bounds/min", "[0, 0]"), "stats.bounds.min must contain exactly three numbers"},
        {set("/stats/bounds/max/2", "\"z\""), "stats.bounds.max contains a non-number"},
        {set("/stats/bounds/max/0", "20000000"), "stats.bounds.max contains an invalid coordinate"},
        {erase("/stats/bounds/max"), "stats.bounds is missing max"},
        {set("/stats/bounds/min/0", std::to_string(min_x + 0.009)), ""},
        {set("/stats/bounds/min/0", std::to_string(min_x + 0.02)), "stats.bounds does not match blocker geometry"},
        {set("/stats/bounds/max/2", "1500.52"), "stats.bounds does not match blocker geometry"},
        // Members nobody reads are ignored.
        {set("/notes", "{\"anything\": [1, {\"deep\": null}]}"), ""},
        {set("/blockers/2/collision_profile", "\"not a tree\""), ""},
    };
    // Each case edits a fresh copy of the valid document, so changes never add up and the order of
    // the table does not matter.
    for (const Case& c : cases) {
        json doc = base.document;
        c.edit(doc);
        EXPECT_EQ(parse_message(doc, base.profile), c.message) << "expected: " << c.message;
    }
}

// Covers what happens before and during parsing: the file lookup, the size limits, the nesting
// limit and the JSON syntax. The last entries of the table that parse cleanly show that the
// document checks are reached through this path too.
TEST(NavigationArtifact, FilesAreRefusedWithTheirMessage) {
    ScratchDir dir;
    const std::string shipped = read_file(shipped_artifact_path());
    // The truncated case halves this text. Had the read failed, that file would be empty and would
    // run into the size check instead of the parser.
    ASSERT_FALSE(shipped.empty());
    const std::string oversized = dir.file("oversized.json", "");
    // One byte more than 256 MiB (256 * 1024 * 1024 = 268435456). The added bytes read as zeros,
    // so a loader that parsed first would report a syntax error and not the size.
    std::filesystem::resize_file(oversized, 268435457);  // sparse: the size check comes first
    // Just the start of the message is compared, since the parser and the operating system add
    // their own details after it.
    struct Case {
        std::string path;
        std::string message_start;
    };
    // The 200000 brackets in deep.json are balanced and thus valid JSON, so nothing but the depth
    // limit can refuse them. unclosed.json is broken as well, yet must give the depth message,
    // which means the limit has to act during reading and not after a complete parse. The "No such
    // file or directory" text is the wording of POSIX systems.
    const Case cases[] = {
        {(dir.path() / "missing.json").string(), "cannot inspect navigation artifact: No such file or directory"},
        {dir.path().string(), "cannot inspect navigation artifact: "},
        {dir.file("empty.json", ""), "navigation artifact size is invalid"},
        {oversized, "navigation artifact size is invalid"},
        {dir.file("text.json", "not json at all"), "[json.exception.parse_error"},
        {dir.file("truncated.json", shipped.substr(0, shipped.size() / 2)), "[json.exception.parse_error"},
        {dir.file("array.json", "[1, 2]"), "navigation artifact root must be an object"},
        {dir.file("object.json", "{}"), "root is missing format"},
        {dir.file("deep.json", std::string(200000, '[') + std::string(200000, ']')),
         "navigation artifact nests deeper than 64 levels"},
        {dir.file("unclosed.json", std::string(1000000, '[')), "navigation artifact nests deeper than 64 levels"},
    };
    for (const Case& c : cases) {
        // A new navigator per case, because a failed load leaves earlier content in place; reusing
        // one that had loaded something would make the checks for an unloaded state meaningless.
        MonsterNavigation navigation{MonsterNavigationSettings{}};
        // Filled beforehand so that a load which fails without writing its message is noticed.
        std::string error = "stale";
        EXPECT_FALSE(navigation.load_artifact(c.path, &error)) << c.path;
        // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
        // with" and anything else gives npos.
        EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << c.path << ": " << error;
        EXPECT_FALSE(navigation.is_loaded());
        EXPECT_EQ(navigation.static_blocker_count(), 0u);
    }
}

TEST(NavigationArtifact, ShippedArtifactLoadsUnderTheBuiltInProfile) {
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    std::string error = "stale";
    ASSERT_TRUE(navigation.load_artifact(shipped_artifact_path(), &error)) << error;
    // A successful load must also clear the text left over from before, so callers can reuse one
    // string.
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(navigation.is_loaded());
    EXPECT_EQ(navigation.static_blocker_count(), main_map_audit_profile().blocker_total);
    // Its blockers sit around (-9000000, -9000000) and are indexed there.
    const BlockerCandidates near = navigation.gather_static_candidates(-9000100, -9000100, -8995000, -8997000);
    // Checked before the size, because an answer with scan_all set carries no usable list. With
    // 512-unit cells the box spans 11 columns (-17579 to -17569) and 7 rows (-17579 to -17573), 77
    // cells, far below the 4096 a query may cover.
    EXPECT_FALSE(near.scan_all);
    EXPECT_EQ(near.candidates.size(), navigation.static_blocker_count());
    // An empty answer near the origin also shows that the map has no blocker too large for the
    // index, since such a blocker would be returned for every query.
    EXPECT_TRUE(navigation.gather_static_candidates(-100, -100, 100, 100).candidates.empty());
}

// Ties the configuration file to the shipped map: the path is passed on just as load_server_config
// returns it, so a default that no longer leads to a loadable file fails here.
TEST(NavigationArtifact, DefaultConfigurationNamesTheShippedArtifact) {
    const ServerConfig config = load_server_config(QELMP_TEST_SOURCE_DIR "/../serverconf.cfg");
    ASSERT_TRUE(config.navigation.enabled);
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    std::string error;
    EXPECT_TRUE(navigation.load_artifact(config.navigation.mainMapFile, &error))
        << error << " (" << config.navigation.mainMapFile << ")";
    // The two paths may be spelled differently, so both are resolved to their real location first.
    // canonical throws when a path does not exist.
    EXPECT_EQ(std::filesystem::canonical(config.navigation.mainMapFile),
              std::filesystem::canonical(shipped_artifact_path()));
}

// Standard JSON has no comments, so the parser must be told to skip them. They are placed before
// and after the body, in both styles, and the body is the shipped map because it has to pass the
// built-in profile.
TEST(NavigationArtifact, CommentsAreSkippedAndNoErrorTextIsNeeded) {
    ScratchDir dir;
    const std::string path = dir.file("commented.json", "// exported for tests\n/* block */" +
                                                            read_file(shipped_artifact_path()) + "\n// end\n");
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    // Success and failure are both tried without an error argument, so neither clearing the text
    // nor writing a message may assume that a string was given.
    EXPECT_TRUE(navigation.load_artifact(path));
    EXPECT_FALSE(navigation.load_artifact((dir.path() / "missing.json").string()));
}

// Loading must take effect as a whole or not at all: new blockers may replace the old ones once
// the document has passed its checks, not while it is being read.
TEST(NavigationArtifact, FailedLoadKeepsWhatWasLoaded) {
    ScratchDir dir;
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    ASSERT_TRUE(navigation.load_artifact(shipped_artifact_path()));
    std::string error;
    // Valid JSON that fails at the first member looked up, so the refusal comes from the document
    // checks and not from the parser.
    EXPECT_FALSE(navigation.load_artifact(dir.file("bad.json", "{\"format\": 1}"), &error));
    EXPECT_EQ(error, "root.format must be text");
    EXPECT_TRUE(navigation.is_loaded());
    EXPECT_EQ(navigation.static_blocker_count(), main_map_audit_profile().blocker_total);
    // The count alone could survive while the index was emptied, so a query has to find all the
    // blockers as well.
    EXPECT_EQ(navigation.gather_static_candidates(-9000100, -9000100, -8995000, -8997000).candidates.size(),
              main_map_audit_profile().blocker_total);
}

TEST(NavigationArtifact, InvalidSettingsRefuseEvenAGoodFile) {
    MonsterNavigationSettings settings;
    // 89 is the lowest slope refused; 88.99 is still valid. The constructor accepts it without
    // complaint, and load_artifact is where the settings are checked.
    settings.max_slope_degrees = 89.0f;
    MonsterNavigation navigation{settings};
    std::string error;
    EXPECT_FALSE(navigation.load_artifact(shipped_artifact_path(), &error));
    EXPECT_EQ(error, "MonsterNavigation settings are invalid");
    EXPECT_FALSE(navigation.is_loaded());
}
