/*
 * Builds client resource catalogs from manifests and compares the document, revision, file list or
 * refusal message with exact expected values. The golden tests use checked-in folders and
 * documents, while the others write scratch resources into temporary folders or name a folder that
 * does not exist. Refusals go through build_error, which turns the thrown error into its message
 * and a successful build into an empty string. A build stops at its first fault, so the order of
 * names and files in these tests decides which message is expected.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/CatalogTestFiles.h"
#include "core/foundation/Sha256.h"
#include "resources/ClientResourceCatalog.h"

namespace {

using namespace QELMP::Server;
using QELMP::Test::build_error;
using QELMP::Test::catalog_fixture;
using QELMP::Test::ScratchResource;
using QELMP::Test::TempDir;
namespace fs = std::filesystem;

// Eight copies of sixteen digits give a key of 128 hexadecimal digits, built once before the tests
// run.
const std::string kTtsKey = [] {
    std::string key;
    for (int i = 0; i < 8; ++i) key += "0123456789abcdef";
    return key;
}();

// The checked-in golden documents were written independently of this code, from the fixture
// files' bytes; a change of format, order or digest shows here as a text difference.
TEST(CatalogGolden, DemoResourceNumbersScriptsBeforeFilesAndListsByPath) {
    const ResourceManifest demo = load_resource_manifest("demo", catalog_fixture("demo"));
    const ResourceCatalogSnapshot snapshot = build_client_resource_catalog({demo}, "");
    EXPECT_EQ(snapshot.document, QELMP::Test::read_text(catalog_fixture("demo.catalog.json")));
    EXPECT_EQ(snapshot.revision, "f018313133f80c808807caac24a4767f5d619b13426aca6f2eeb563e1b2c6048");

    // The size must be asserted before index 3 is used; by path order, ui/b.lua is the last of the
    // four entries.
    ASSERT_EQ(snapshot.files.size(), 4u);
    EXPECT_EQ(snapshot.files[3].path, "ui/b.lua");
    // The catalog keeps the resolved path, so the expected one is made canonical too; a source
    // directory containing ".." or a link would otherwise differ as text.
    EXPECT_EQ(snapshot.files[3].disk_path, fs::weakly_canonical(catalog_fixture("demo/ui/b.lua")).string());
    EXPECT_EQ(snapshot.files[3].sha256, sha256_file_hex(snapshot.files[3].disk_path));
}

TEST(CatalogGolden, MixedResourcesSortByteWiseEncodeSpacesAndEndWithTheKey) {
    const fs::path mixed = catalog_fixture("mixed");
    // Given out of order: the build sorts by name, and leaves out what lists nothing.
    const std::vector<ResourceManifest> manifests = {load_resource_manifest("zeta", mixed / "zeta"),
                                                     load_resource_manifest("my res", mixed / "my res"),
                                                     load_resource_manifest("Alpha", mixed / "Alpha")};
    const ResourceCatalogSnapshot snapshot = build_client_resource_catalog(manifests, kTtsKey);
    EXPECT_EQ(snapshot.document, QELMP::Test::read_text(catalog_fixture("mixed.catalog.json")));
    EXPECT_EQ(snapshot.revision, "ded5cc5dfa65774276fdfe7631788e0572862a97fa7e3a5d279df78533ad6535");
    // The build sorts its own view of the manifests: the caller's vector still begins with zeta
    // although Alpha comes first in the catalog.
    EXPECT_EQ(manifests.front().name, "zeta");

    std::vector<std::string> urls;
    for (const ResourceCatalogFile& file : snapshot.files) urls.push_back(file.url);
    // Byte order puts B.lua before a.lua, as "B" is 0x42 and "a" is 0x61. Each space becomes %20
    // in the resource name and in the file name, and zeta has no entry.
    EXPECT_EQ(urls, (std::vector<std::string>{"/v1/resources/Alpha/B.lua", "/v1/resources/Alpha/a.lua",
                                              "/v1/resources/my%20res/client.lua",
                                              "/v1/resources/my%20res/sounds/door%20open.ogg"}));

    // Same files, same key: byte-identical; without the key the member and its revision share go.
    EXPECT_EQ(build_client_resource_catalog(manifests, kTtsKey).document, snapshot.document);
    const ResourceCatalogSnapshot keyless = build_client_resource_catalog(manifests, "");
    EXPECT_EQ(keyless.document.find("ttsPublicKey"), std::string::npos);
    EXPECT_NE(keyless.revision, snapshot.revision);
}

TEST(CatalogBuild, NothingListedGivesAnEmptyCatalog) {
    const ResourceManifest zeta = load_resource_manifest("zeta", catalog_fixture("mixed/zeta"));
    const ResourceCatalogSnapshot snapshot = build_client_resource_catalog({zeta}, "");
    EXPECT_TRUE(snapshot.files.empty());
    // The revision is the digest of the compact one-line form, which has no revision member
    // itself; the readable document is then the indented form with the revision placed after the
    // version.
    EXPECT_EQ(snapshot.revision,
              sha256_hex("{\"schema\":\"qelmp-resource-catalog\",\"version\":1,\"totalBytes\":0,\"resources\":[]}"));
    EXPECT_EQ(snapshot.document, "{\n  \"schema\": \"qelmp-resource-catalog\",\n  \"version\": 1,\n  \"revision\": \"" +
                                     snapshot.revision + "\",\n  \"totalBytes\": 0,\n  \"resources\": []\n}\n");
}

TEST(CatalogBuild, RefusalsNameTheFirstFaultInBuildOrder) {
    TempDir dir;
    const auto client = [](const std::string& src) { return ResourceScript{src, ScriptKind::client, true}; };
    struct Case {
        const char* what;
        std::vector<ResourceManifest> manifests;
        std::string message;
    };
    // Each ScratchResource writes its files while this table is being built, and a copy of its
    // manifest is kept. The files stay until dir is destroyed. Their folder names come from a hash
    // of the resource name, so a name such as "con" is not used as a folder on disk.
    const std::vector<Case> cases = {
        {"names equal ignoring case",
         {ScratchResource(dir, "chat", {client("client.lua")}, {}).manifest,
          ScratchResource(dir, "Chat", {client("client.lua")}, {}).manifest},
         "Duplicate catalog path: chat/client.lua"},
        {"internal prefix in another case",
         {ScratchResource(dir, "__QELMP_Internal_x", {client("x.lua")}, {}).manifest},
         "Disallowed catalog file: __QELMP_Internal_x/x.lua"},
        {"name outside the name rule",
         {ScratchResource(dir, "my+res", {}, {{"a.txt", "join"}}).manifest},
         "Disallowed catalog file: my+res/a.txt"},
        {"reserved device name",
         {ScratchResource(dir, "con", {}, {{"a.txt", "join"}}).manifest},
         "Disallowed catalog file: con/a.txt"},
        {"path outside the path rule",
         {ScratchResource(dir, "res", {}, {{"a.exe", "join"}}).manifest},
         "Disallowed catalog file: res/a.exe"},
        {"faults are met in name order, scripts first",
         {ScratchResource(dir, "b", {}, {{"bad.exe", "join"}}).manifest,
          ScratchResource(dir, "a", {client("x.lua")}, {{"y.exe", "join"}}).manifest},
         "Disallowed catalog file: a/y.exe"},
    };
    // Two messages depend on the order. Chat sorts before chat, so the duplicate is found at
    // chat/client.lua, although chat was given first. In the last case a comes before b and its
    // script x.lua passes, so a/y.exe is reported and b/bad.exe is not reached.
    for (const Case& c : cases) EXPECT_EQ(build_error(c.manifests), c.message) << c.what;

    // A server-only internal resource, and names with spaces and dots, are fine.
    EXPECT_EQ(build_error(
                  {ScratchResource(dir, "__qelmp_internal_y", {{"s.lua", ScriptKind::server, true}}, {}).manifest,
                   ScratchResource(dir, "my res", {}, {{"a.txt", "join"}}).manifest,
                   ScratchResource(dir, "my.res", {}, {{"a.txt", "join"}}).manifest}),
              "");
}

// One manifest is built again and again while the files under it change. Every broken file is put
// right before the next one is damaged, because the build would otherwise report the earlier
// fault.
TEST(CatalogBuild, FilesAreCheckedAgainAsTheyAreAtEachBuild) {
    TempDir dir;
    TempDir outside;
    QELMP::Test::write_text(outside.path() / "secret.txt", "not for clients");
    ScratchResource res(dir, "res", {}, {{"a.txt", "join"}, {"b.png", "join"}, {"c.json", "join"}, {"d.txt", "join"}});
    // Shows that the untouched folder builds, so each later refusal is due to the change just
    // before it.
    ASSERT_EQ(build_error({res.manifest}), "");

    fs::remove(res.file("a.txt"));
    EXPECT_NE(build_error({res.manifest}).find("No such file or directory"), std::string::npos);
    // A directory in the place of the listed file must be refused as well; the check looks for its
    // path in the message.
    fs::create_directory(res.file("a.txt"));
    EXPECT_NE(build_error({res.manifest}).find(res.file("a.txt").string()), std::string::npos);
    fs::remove(res.file("a.txt"));
    QELMP::Test::write_text(res.file("a.txt"), "a");

    // The name b.png is allowed, so this refusal must come from the content: the bytes "MZ" open a
    // Windows executable.
    QELMP::Test::write_text(res.file("b.png"), "MZ\x90");
    EXPECT_EQ(build_error({res.manifest}), "Native executable resource payload is forbidden: res/b.png");
    QELMP::Test::write_text(res.file("b.png"), "png");

    // A link inside the folder is fine; one that leads out is refused before anything is read.
    fs::remove(res.file("c.json"));
    // The link leads to a.txt, which is in the same folder again since the repair above.
    fs::create_symlink(res.file("a.txt"), res.file("c.json"));
    EXPECT_EQ(build_error({res.manifest}), "");
    fs::remove(res.file("c.json"));
    fs::create_symlink(outside.path() / "secret.txt", res.file("c.json"));
    EXPECT_EQ(build_error({res.manifest}), "Catalog file escapes resource root: res/c.json");
    fs::remove(res.file("c.json"));
    QELMP::Test::write_text(res.file("c.json"), "{}");

    // One byte more than 256 * 1024 * 1024 = 268435456. truncate extends the file without writing
    // data, so the test stays quick.
    ASSERT_EQ(::truncate(res.file("d.txt").c_str(), 268435457), 0);
    EXPECT_EQ(build_error({res.manifest}), "Resource file exceeds 256 MiB: res/d.txt");
}

// Both manifests name a folder that does not exist, so opening any file would give a different
// error from the one about the count.
TEST(CatalogBuild, TheFileCountLimitHoldsBeforeAnyFileIsOpened) {
    ResourceManifest many{"many", "/nonexistent-qelmp-folder", {}, {}, {}, {}};
    // The same entry is repeated to reach 262144; the one script in the second manifest brings the
    // total to 262145, one over the limit.
    many.files.assign(262144, ResourceFile{"x.txt", "join"});
    ResourceManifest one{"one", "/nonexistent-qelmp-folder", {{"c.lua", ScriptKind::client, true}}, {}, {}, {}};
    EXPECT_EQ(build_error({many, one}), "Client resource catalog exceeds 262144 files");
    // Exactly the limit passes the count; the first file then fails on its own.
    EXPECT_NE(build_error({many}).find("No such file or directory"), std::string::npos) << build_error({many});
}

TEST(CatalogBuild, PercentEncodingKeepsTheUnreservedBytesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"azAZ09-._~/", "azAZ09-._~/"}, {"door open.ogg", "door%20open.ogg"}, {"100%", "100%25"},
        {"a+b?c#d", "a%2Bb%3Fc%23d"},   {"\xc3\xa9\xff", "%C3%A9%FF"},        {std::string("\0\n", 2), "%00%0A"},
    };
    // Encoding works byte by byte with capital digits and leaves "/" alone: the three bytes c3 a9
    // ff become %C3%A9%FF, though ff is not valid UTF-8. The null byte case gives its length
    // because a plain literal would end there.
    for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode_path(text), encoded) << text;
}

}  // namespace
