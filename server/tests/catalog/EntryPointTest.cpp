// The real server binary builds the catalog after the autostart and serves it, and a catalog
// fault ends the start-up whatever the HTTP mode.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/HttpPoll.h"

namespace {

using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::ServerRun;
using QELMP::TestSupport::ServerSession;

// Follows one file from the resource folder into the catalog and out through its URL, using the
// demo resource that ServerFolder supplies.
TEST(CatalogEntryPoint, TheRunningServerServesTheCatalogOfItsResources) {
    ServerFolder folder;
    folder.write_config();
    ServerSession server = folder.start({"--config", folder.config_path()});
    ASSERT_TRUE(server.wait_until_ready()) << server.output();

    httplib::Client client("127.0.0.1", folder.httpPort);
    // The first request goes through the polling helper; once it is answered, the later ones can
    // use the client directly.
    auto health = QELMP::TestSupport::get_when_listening(client, "/health");
    ASSERT_TRUE(health) << "no HTTP answer: " << server.output();
    EXPECT_NE(health->body.find(",\"players\":0,\"maxPlayers\":"), std::string::npos) << health->body;
    auto catalog = client.Get("/v1/catalog.json");
    ASSERT_TRUE(catalog);
    EXPECT_NE(catalog->body.find("\"url\": \"/v1/resources/demo/client.lua\""), std::string::npos) << catalog->body;
    auto file = client.Get("/v1/resources/demo/client.lua");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "-- demo\n");
    // The ETag is the SHA-256 of the served bytes in double quotes, so it changes whenever the
    // content does.
    EXPECT_EQ(file->get_header_value("ETag"), "\"" + QELMP::Server::sha256_hex("-- demo\n") + "\"");
    const ServerRun run = server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("[http] listening address=127.0.0.1 port=" + std::to_string(folder.httpPort) + " catalog="),
              std::string::npos);
}

// With HTTP off nobody could fetch the catalog, yet it is still built and its faults still end the
// start-up.
TEST(CatalogEntryPoint, AnOversizedFileEndsTheStartUpAlsoWithHttpOff) {
    ServerFolder folder;
    QELMP::TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                                   "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n"
                                   "  <file src=\"big.txt\"/>\n</resource>\n");
    // truncate does not create files, so an empty one must exist first; it then grows to one byte
    // over 256 MiB.
    QELMP::TestSupport::write_file(folder.dir() / "resources/demo/big.txt", "");
    ASSERT_EQ(::truncate((folder.dir() / "resources/demo/big.txt").c_str(), 268435457), 0);
    folder.write_config("[http]\nmode = off\n");
    // "quit" ends the run should the start-up wrongly succeed.
    const ServerRun run = folder.run({"--config", folder.config_path()}, std::chrono::seconds(60), "quit\n");
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
    // The first error line joins the start-up stage to the message of the catalog build.
    EXPECT_EQ(run.first_err_line(),
              "Resource catalog/HTTP startup failed: Resource file exceeds 256 MiB: demo/big.txt");
    // The catalog is built after the autostart, so demo is already running when the build fails
    // and has to be stopped before the exit.
    EXPECT_NE(run.out.find("[resources] STOP name=demo"), std::string::npos) << run.out;
}

}  // namespace
