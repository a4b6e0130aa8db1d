/*
 * Checks how build_client_resource_catalog turns resource manifests, and the files they name on
 * disk, into a snapshot: a file list, a revision and a JSON document. The cases go from an empty
 * catalog to one resource whose files the test writes first, then to names the builder refuses.
 * Server scripts stay out of the result, which affects the order numbers, the byte total and
 * whether a reserved resource name matters.
 */
#include "resources/ClientResourceCatalog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"

namespace {

using namespace QELMP::Server;
namespace fs = std::filesystem;

TEST(ClientResourceCatalog, EmptyCatalogRevisionCoversTheCompactBody) {
    const ResourceCatalogSnapshot snapshot = build_client_resource_catalog({}, "");
    EXPECT_TRUE(snapshot.files.empty());
    // The revision is the hash of the JSON without spaces and without the revision field, as a
    // hash cannot cover itself. The indented document then carries it between version and
    // totalBytes.
    EXPECT_EQ(snapshot.revision,
              sha256_hex("{\"schema\":\"qelmp-resource-catalog\",\"version\":1,\"totalBytes\":0,\"resources\":[]}"));
    EXPECT_EQ(snapshot.document, "{\n  \"schema\": \"qelmp-resource-catalog\",\n  \"version\": 1,\n  \"revision\": \"" +
                                     snapshot.revision + "\",\n  \"totalBytes\": 0,\n  \"resources\": []\n}\n");
}

TEST(ClientResourceCatalog, OrdersScriptsBeforeFilesAndListsByPath) {
    QELMP::TestSupport::ServerFolder folder;
    const fs::path dir = folder.dir() / "res";
    for (const char* file : {"main.lua", "ui/b.lua", "c.lua", "img/x.png", "data.json"}) {
        QELMP::TestSupport::write_file(dir / file, std::string("x") + file);
    }
    ResourceManifest manifest{"res",
                              dir.string(),
                              {{"main.lua", ScriptKind::server, true},
                               {"ui/b.lua", ScriptKind::client, false},
                               {"c.lua", ScriptKind::shared, true}},
                              {{"img/x.png", "ondemand"}, {"data.json", "join"}},
                              {},
                              {}};
    const ResourceCatalogSnapshot snapshot = build_client_resource_catalog({manifest}, "");
    ASSERT_EQ(snapshot.files.size(), 4u);
    // Two orders meet here. Order numbers follow the manifest, scripts first and then files:
    // ui/b.lua 0, c.lua 1, img/x.png 2, data.json 3. The list itself is sorted by path, so c.lua
    // comes first but keeps order 1.
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"c.lua", 1}, {"data.json", 3}, {"img/x.png", 2}, {"ui/b.lua", 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(snapshot.files[i].path, expected[i].first);
        EXPECT_EQ(snapshot.files[i].order, expected[i].second);
    }
    EXPECT_EQ(snapshot.files[2].download, "ondemand");
    EXPECT_FALSE(snapshot.files[3].cache);
    EXPECT_EQ(snapshot.files[3].kind, "client-script");
    EXPECT_EQ(snapshot.files[0].url, "/v1/resources/res/c.lua");
    EXPECT_EQ(snapshot.files[1].sha256, sha256_hex("xdata.json"));
    EXPECT_EQ(snapshot.document.find("main.lua"), std::string::npos);
    // Each file holds "x" and its own path, so the sizes are 6 + 10 + 10 + 9 = 35. The 9 bytes of
    // main.lua are not counted.
    EXPECT_NE(snapshot.document.find("\"totalBytes\": 35"), std::string::npos) << snapshot.document;
}

TEST(ClientResourceCatalog, RefusesDuplicatesAcrossLetterCaseAndReservedNames) {
    QELMP::TestSupport::ServerFolder folder;
    QELMP::TestSupport::write_file(folder.dir() / "a/client.lua", "1");
    QELMP::TestSupport::write_file(folder.dir() / "b/client.lua", "2");
    const ResourceManifest upper{
        "Chat", (folder.dir() / "a").string(), {{"client.lua", ScriptKind::client, true}}, {}, {}, {}};
    const ResourceManifest lower{
        "chat", (folder.dir() / "b").string(), {{"client.lua", ScriptKind::client, true}}, {}, {}, {}};
    try {
        // Folders and contents differ, so only the catalog path can clash, once letter case is
        // ignored.
        build_client_resource_catalog({lower, upper}, "");
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Duplicate catalog path: chat/client.lua");
    }
    const ResourceManifest internal{
        "__QELMP_internal_x", (folder.dir() / "a").string(), {{"client.lua", ScriptKind::client, true}}, {}, {}, {}};
    EXPECT_THROW(build_client_resource_catalog({internal}, ""), std::runtime_error);
    // A reserved name is refused only when the resource has something to publish; this one has
    // just a server script.
    const ResourceManifest serverOnly{
        "__qelmp_internal_y", (folder.dir() / "a").string(), {{"client.lua", ScriptKind::server, true}}, {}, {}, {}};
    EXPECT_NO_THROW(build_client_resource_catalog({serverOnly}, ""));
}

}  // namespace
