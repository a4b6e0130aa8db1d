/*
 * Sends real requests over loopback to a running resource HTTP server and checks status, body and
 * headers. The fixture writes a scratch resource, builds a catalog from it and starts a server on
 * its own copy of that catalog, so tests can compare answers with the kept snapshot and the
 * original file contents. Tests then replace the server's catalog or alter files on disk to see
 * which answers follow the catalog and which follow the disk. The rate limit tests stand apart,
 * with servers over an empty catalog and tight limits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/HttpTestSupport.h"
#include "core/foundation/Sha256.h"

namespace {

using namespace QELMP::Server;
using QELMP::Test::if_none_match;
using QELMP::Test::ScratchResource;
using QELMP::Test::TempDir;
namespace fs = std::filesystem;

// Members are initialised in declaration order: dir_ must come before res_, which is created
// inside it. The server is declared last, so it is destroyed first, while the files it serves
// still exist.
class HttpServerTest : public ::testing::Test {
protected:
    // The files must be written and aged before the catalog is built, because the build records
    // their digests and state. A failed ASSERT here makes the framework skip the test body, so the
    // tests may use server_ without checking it.
    void SetUp() override {
        for (const auto& [path, text] : contents_) {
            QELMP::Test::write_text(res_.file(path), text);
            QELMP::Test::age_file(res_.file(path));
        }
        catalog_ = build_client_resource_catalog({res_.manifest}, "");
        server_ = QELMP::Test::start_http_server(QELMP::Test::loopback_http_config(), catalog_);
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(server_->bound_port(), 0);
    }

    // Returns a new client per call, so one request's connection is not carried over to the next.
    httplib::Client client() const { return httplib::Client("127.0.0.1", server_->bound_port()); }
    // Includes the double quotes, since an ETag value is a quoted string; the result can be
    // compared with the header or sent back in If-None-Match as it is. A path not in contents_
    // throws.
    std::string sha_of(const std::string& path) const { return "\"" + sha256_hex(contents_.at(path)) + "\""; }

    TempDir dir_;
    // Covers an upper-case extension, a space in a name, an empty file and one of 300003 bytes.
    // The tests use these texts as the expected bodies, so a change here changes the expected
    // digests and the range offsets too.
    const std::map<std::string, std::string> contents_ = {
        {"ui.rml", "<rml/>"},
        {"style.RCSS", "body {}"},
        {"pic.tga", "TGA"},
        {"data.json", "{}"},
        {"client.lua", "return 1\n"},
        {"empty.txt", ""},
        {"sounds/door open.ogg", "OggS"},
        {"big.txt", std::string(300000, 'b') + "end"},
    };
    ScratchResource res_{dir_,
                         "res",
                         {{"client.lua", ScriptKind::client, true}},
                         {{"ui.rml", "join"},
                          {"style.RCSS", "join"},
                          {"pic.tga", "join"},
                          {"data.json", "join"},
                          {"empty.txt", "join"},
                          {"sounds/door open.ogg", "ondemand"},
                          {"big.txt", "ondemand"}}};
    ResourceCatalogSnapshot catalog_;
    std::unique_ptr<ResourceHttpServer> server_;
};

TEST_F(HttpServerTest, HealthReportsThePlayerCountAndTheCurrentRevision) {
    // Asks again on each call, so the checks after set_player_count() and update_catalog() see the
    // server's state at that moment.
    const auto health = [&] { return client().Get("/health"); };
    auto answer = health();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body,
              "{\"status\":\"ok\",\"revision\":\"" + catalog_.revision + "\",\"serverId\":\"" + std::string(64, 'e') +
                  "\",\"protocol\":42,\"processId\":4242,\"players\":0,\"maxPlayers\":32,\"passworded\":true}\n");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");

    server_->set_player_count(3);
    // The commas on both sides pin the entire field, so a count such as 30 or 13 would not match.
    EXPECT_NE(health()->body.find(",\"players\":3,"), std::string::npos);
    ResourceCatalogSnapshot empty = build_client_resource_catalog({}, "");
    // The revision is copied first because the snapshot is moved into the server on the next line.
    const std::string emptyRevision = empty.revision;
    server_->update_catalog(std::move(empty));
    EXPECT_NE(health()->body.find("\"revision\":\"" + emptyRevision + "\""), std::string::npos);
}

TEST_F(HttpServerTest, CatalogAnswers304OnlyForItsExactEtag) {
    auto first = client().Get("/v1/catalog.json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, catalog_.document);
    const std::string etag = "\"" + catalog_.revision + "\"";
    EXPECT_EQ(first->get_header_value("ETag"), etag);
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(first->get_header_value("Content-Type"), "application/json; charset=utf-8");

    auto again = client().Get("/v1/catalog.json", if_none_match(etag));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->body, "");
    // The header is compared as one exact text: a revision without quotes, a list that contains
    // the tag, a star and a weak tag each get the full document again.
    for (const std::string& other : {catalog_.revision, etag + ", \"x\"", std::string("*"), "W/" + etag}) {
        EXPECT_EQ(client().Get("/v1/catalog.json", if_none_match(other))->status, 200) << other;
    }

    ResourceCatalogSnapshot empty = build_client_resource_catalog({}, "");
    const std::string document = empty.document;
    server_->update_catalog(std::move(empty));
    // The tag that gave 304 before the update now belongs to an old revision, so the same request
    // must return the new document with 200.
    auto changed = client().Get("/v1/catalog.json", if_none_match(etag));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body, document);
    // The second part of the summary is the size of the catalog document in bytes; a later test
    // reads the first part, the revision.
    EXPECT_EQ(server_->catalog_summary().second, document.size());
}

TEST_F(HttpServerTest, ListedFilesAreServedWithTheirTypeDigestAndCacheHeaders) {
    // The type follows the extension without regard to case, as style.RCSS shows; .tga and .ogg
    // get the general binary type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ui.rml", "text/html; charset=utf-8"},
        {"style.RCSS", "text/css; charset=utf-8"},
        {"pic.tga", "application/octet-stream"},
        {"data.json", "application/json; charset=utf-8"},
        {"client.lua", "text/plain; charset=utf-8"},
        {"empty.txt", "text/plain; charset=utf-8"},
        {"sounds/door open.ogg", "application/octet-stream"},
        {"big.txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [path, type] : cases) {
        // The path has to be encoded because a raw space would end the target in the HTTP request
        // line.
        const std::string url = "/v1/resources/res/" + percent_encode_path(path);
        auto answer = client().Get(url.c_str());
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << path;
        EXPECT_EQ(answer->body, contents_.at(path)) << path;
        EXPECT_EQ(answer->get_header_value("Content-Type"), type) << path;
        EXPECT_EQ(answer->get_header_value("ETag"), sha_of(path)) << path;
        EXPECT_EQ(answer->get_header_value("Cache-Control"), "public, max-age=31536000, immutable") << path;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << path;

        // Sending the file's own digest back as the tag must give 304 with no body, for the empty
        // file as well.
        auto cached = client().Get(url.c_str(), if_none_match(sha_of(path)));
        ASSERT_TRUE(cached) << path;
        EXPECT_EQ(cached->status, 304) << path;
        EXPECT_EQ(cached->body, "") << path;
    }
}

TEST_F(HttpServerTest, RangesOfAFileAreReadFromTheirOffset) {
    // The file is 300000 times "b" followed by "end". From offset 299998 that leaves the last two
    // "b" characters and the three letters, five bytes in total.
    auto tail = client().Get("/v1/resources/res/big.txt", {{"Range", "bytes=299998-"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, "bbend");
}

TEST_F(HttpServerTest, EverythingElseIsNotFound) {
    // Speech audio has no route while there is no text-to-speech service.
    const std::string hex64(64, 'a');
    // Near misses of valid addresses: resource and file names are case-sensitive, "./" is not
    // folded away, "+" does not stand for a space, and "catalogXjson" shows that the dot in the
    // catalog's name is literal. The last two differ in digest length, 64 and 63 characters, and
    // get the same answer.
    const std::vector<std::string> paths = {"/v1/resources/res/missing.txt",
                                            "/v1/resources/res/UI.rml",
                                            "/v1/resources/RES/ui.rml",
                                            "/v1/resources/res/./ui.rml",
                                            "/v1/resources/res/sounds/door+open.ogg",
                                            "/v1/resources/res",
                                            "/v1/resources/",
                                            "/v1/catalogXjson",
                                            "/nothing",
                                            "/",
                                            "/v1/tts/" + hex64 + ".ogg",
                                            "/v1/tts/" + hex64.substr(1) + ".ogg"};
    for (const std::string& path : paths) {
        auto answer = client().Get(path.c_str());
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 404) << path;
        EXPECT_EQ(answer->body, "Not found\n") << path;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
        EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store") << path;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
}

// Whatever happens to a file after the build, its bytes only go out while they are the ones
// that were hashed; a rebuild then lists the file as it is now, or refuses it.
TEST_F(HttpServerTest, FilesChangedAfterTheBuildAreNotServed) {
    // A second temporary directory, so the link made below really leads out of the resource root.
    TempDir outside;
    QELMP::Test::write_text(outside.path() / "secret.txt", "private key material");
    const auto status = [&](const std::string& path) {
        return client().Get(("/v1/resources/res/" + path).c_str())->status;
    };

    fs::remove(res_.file("ui.rml"));
    fs::create_symlink(outside.path() / "secret.txt", res_.file("ui.rml"));
    EXPECT_EQ(status("ui.rml"), 404);
    fs::remove(res_.file("data.json"));
    fs::create_symlink(res_.file("client.lua"), res_.file("data.json"));  // a link inside the folder
    EXPECT_EQ(status("data.json"), 404);
    // Both texts have three bytes, so a comparison of sizes alone would not notice the change.
    QELMP::Test::write_text(res_.file("pic.tga"), "tga");  // same size, other bytes
    EXPECT_EQ(status("pic.tga"), 404);
    fs::remove(res_.file("client.lua"));
    EXPECT_EQ(status("client.lua"), 404);
    fs::remove(res_.file("empty.txt"));
    fs::create_directory(res_.file("empty.txt"));
    EXPECT_EQ(status("empty.txt"), 404);
    // The copy holds the very same bytes, yet it is refused until a rebuild has listed it.
    const fs::path moved = dir_.path() / "moved.txt";  // another file under the old name
    fs::rename(res_.file("big.txt"), moved);
    fs::copy_file(moved, res_.file("big.txt"));
    EXPECT_EQ(status("big.txt"), 404);
    // An untouched file is still served, so the refusals above concern single files and not the
    // whole catalog.
    EXPECT_EQ(status("style.RCSS"), 200);

    QELMP::Test::write_text(res_.file("client.lua"), "return 1\n");  // scripts are checked first
    // ui.rml is still the link to the outside file, and that alone makes the build fail. The
    // script had to be put back first, or the error would be about client.lua.
    EXPECT_EQ(QELMP::Test::build_error({res_.manifest}), "Catalog file escapes resource root: res/ui.rml");
    // The failed build has nothing to do with the running server, which keeps the revision it
    // started with.
    EXPECT_EQ(server_->catalog_summary().first, catalog_.revision);

    // The link is removed so that ui.rml becomes a regular file again; empty.txt needs remove_all
    // because it is a directory by now.
    fs::remove(res_.file("ui.rml"));
    QELMP::Test::write_text(res_.file("ui.rml"), "<rml/>");
    fs::remove_all(res_.file("empty.txt"));
    QELMP::Test::write_text(res_.file("empty.txt"), "");
    server_->update_catalog(build_client_resource_catalog({res_.manifest}, ""));
    auto rebuilt = client().Get("/v1/resources/res/pic.tga");
    EXPECT_EQ(rebuilt->status, 200);
    EXPECT_EQ(rebuilt->body, "tga");
    EXPECT_EQ(rebuilt->get_header_value("ETag"), "\"" + sha256_hex("tga") + "\"");
    EXPECT_EQ(status("big.txt"), 200);
    // A link that stays inside the resource is accepted by the build, so data.json is now listed
    // and served with the bytes of client.lua.
    EXPECT_EQ(client().Get("/v1/resources/res/data.json")->body, "return 1\n");
}

// With three requests a minute, the first three are answered whatever their status, and the fourth
// and fifth get 429. The refusal is checked twice to show that it repeats with the same headers.
TEST(HttpRateLimit, AnAddressOverItsLimitOrBeyondTheTableGets429) {
    HttpServerConfig config = QELMP::Test::loopback_http_config();
    config.requestsPerMinutePerIp = 3;
    config.maxTrackedAddresses = 1;
    auto server = QELMP::Test::start_http_server(config, build_client_resource_catalog({}, ""));
    ASSERT_NE(server, nullptr);
    httplib::Client client("127.0.0.1", server->bound_port());

    // Unknown paths count like any other request.
    EXPECT_EQ(client.Get("/health")->status, 200);
    EXPECT_EQ(client.Get("/nothing")->status, 404);
    EXPECT_EQ(client.Get("/v1/catalog.json")->status, 200);
    for (int i = 0; i < 2; ++i) {
        auto refused = client.Get("/health");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 429);
        EXPECT_EQ(refused->body, "Too many requests\n");
        EXPECT_EQ(refused->get_header_value("Retry-After"), "60");
        EXPECT_EQ(refused->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(refused->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(refused->get_header_value("X-Content-Type-Options"), "nosniff");
    }

    // The table holds one address: a newcomer is refused although it never asked before.
    const std::string other = QELMP::Test::raw_get("127.0.0.2", server->bound_port(), "/health");
    // rfind() with position 0 can match only at the start, so this tests that the answer begins
    // with the status line.
    EXPECT_EQ(other.rfind("HTTP/1.1 429 ", 0), 0u) << other;
    EXPECT_NE(other.find("Too many requests\n"), std::string::npos);
}

TEST(HttpRateLimit, EachAddressHasItsOwnWindow) {
    HttpServerConfig config = QELMP::Test::loopback_http_config();
    config.requestsPerMinutePerIp = 1;
    auto server = QELMP::Test::start_http_server(config, build_client_resource_catalog({}, ""));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(QELMP::Test::raw_get("127.0.0.1", server->bound_port(), "/health").rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_EQ(QELMP::Test::raw_get("127.0.0.3", server->bound_port(), "/health").rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_EQ(QELMP::Test::raw_get("127.0.0.1", server->bound_port(), "/health").rfind("HTTP/1.1 429 ", 0), 0u);
}

}  // namespace
