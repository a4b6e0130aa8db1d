/*
 * Starts the resource HTTP server in its different modes and compares the result of start(), the
 * bound port, the public base URL and the console text with a table. Each row builds a fresh
 * server over an empty catalog and captures the output around start() alone, so the expected
 * strings must match to the byte. A second test occupies a port beforehand and checks that start()
 * fails with a message instead of listening.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/HttpTestSupport.h"
#include "listing/OutputCapture.h"
#include "servercore/ServerTestFiles.h"
#include "services/tts/TtsService.h"

namespace {

using namespace QELMP::Server;
using QELMP::Test::TempDir;

constexpr const char* kTtsLine =
    "[tts] live audio requires internal HTTP mode (reverse proxy is supported); external static catalogs are "
    "insufficient\n";

TEST(HttpModes, EachModeStartsAsConfiguredAndSaysSo) {
    struct Case {
        std::string mode;
        std::string publicBaseUrl;
        bool tts;
        bool started;
        bool listens;
        std::string out;  // "%r" stands for the revision
        std::string err;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"off", "", false, true, false, "[http] disabled catalog=%r\n", "", ""},
        {"Disabled", "http://cdn.example/", false, true, false, "[http] disabled catalog=%r\n", "",
         "http://cdn.example"},
        {"external", "", false, false, false, "", "[http] external mode requires publicBaseUrl\n", ""},
        {"sideways", "", false, false, false, "", "[http] external mode requires publicBaseUrl\n", ""},
        {"AUTO", "http://cdn.example//", false, true, false, "[http] external base=http://cdn.example catalog=%r\n", "",
         "http://cdn.example"},
        {"external", "/", false, false, false, "", "[http] external mode requires publicBaseUrl\n", ""},
        {"auto", "http://cdn.example", true, false, false, "", kTtsLine, "http://cdn.example"},
        {"off", "", true, false, false, "", kTtsLine, ""},
        {"internal", "http://proxy.example/", true, true, true, "", "", "http://proxy.example"},
        {"auto", "", false, true, true, "", "", ""},
    };
    // Rows with tts set pass this object's address and the others pass null. With it, only the
    // internal row may start.
    TtsService tts{TtsServiceConfig{}};
    for (const Case& c : cases) {
        const std::string label = c.mode + " base=" + c.publicBaseUrl + (c.tts ? " tts" : "");
        HttpServerConfig config = QELMP::Test::loopback_http_config();
        config.mode = c.mode;
        config.publicBaseUrl = c.publicBaseUrl;
        ResourceCatalogSnapshot catalog = build_client_resource_catalog({}, "");
        // Copied before the snapshot is moved into the server.
        const std::string revision = catalog.revision;
        auto server = make_resource_http_server(config, std::move(catalog), std::string(64, 'e'), 1, 8, false,
                                                c.tts ? &tts : nullptr);
        TempDir dir;
        QELMP::Test::OutputCapture capture(dir.path().string());
        const bool started = server->start();
        const bool listens = server->bound_port() != 0;
        // Restored before the first expectation, so that failure messages reach the console and
        // not the capture.
        capture.restore();
        EXPECT_EQ(started, c.started) << label;
        EXPECT_EQ(listens, c.listens) << label;
        EXPECT_EQ(server->public_base_url(), c.base) << label;
        EXPECT_EQ(capture.err(), c.err) << label;
        if (c.listens) {
            EXPECT_EQ(capture.out(), "[http] listening address=127.0.0.1 port=" + std::to_string(server->bound_port()) +
                                         " catalog=" + revision + " files=0\n")
                << label;
        } else {
            std::string out = c.out;
            // Rows without the placeholder must skip replace(), which throws when the position is
            // npos.
            if (const auto at = out.find("%r"); at != std::string::npos) out.replace(at, 2, revision);
            EXPECT_EQ(capture.out(), out) << label;
        }
        // stop() returns true just once, and only for a server that was listening; "off" starts
        // successfully but has nothing to stop.
        EXPECT_EQ(server->stop(), c.listens) << label;
        EXPECT_FALSE(server->stop()) << label;
    }
}

TEST(HttpModes, ATakenPortFailsTheStart) {
    // Holds the port until the test ends, so the bind inside start() is bound to collide.
    QELMP::TestSupport::BoundPort taken(SOCK_STREAM);
    HttpServerConfig config = QELMP::Test::loopback_http_config();
    config.port = taken.port();
    auto server = make_resource_http_server(config, build_client_resource_catalog({}, ""), "id", 1, 8, false, nullptr);
    TempDir dir;
    QELMP::Test::OutputCapture capture(dir.path().string());
    const bool started = server->start();
    capture.restore();
    EXPECT_FALSE(started);
    EXPECT_EQ(capture.err(), "[http] bind failed address=127.0.0.1 port=" + std::to_string(taken.port()) + ": port " +
                                 std::to_string(taken.port()) + " is already in use by another process\n");
    EXPECT_EQ(server->bound_port(), 0);
}

}  // namespace
