#pragma once
// The server binary over a test folder of one-script resources, with a current global ban
// snapshot seeded in its cache file, as the world process tests start it.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {

inline void write_script_resource(const TestSupport::ServerFolder& folder, const std::string& name,
                                  const std::string& code) {
    TestSupport::write_file(folder.dir() / "resources" / name / "scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources" / name / "server.lua", code);
}

// Starts the server with `autostart` (a comma list) and waits until its console is ready.
inline std::unique_ptr<ServerChild> start_resource_server(TestSupport::ServerFolder& folder,
                                                          const std::string& autostart) {
    std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
    seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
    folder.write_config("[resources]\nautostart = " + autostart + "\n");
    auto child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                               std::vector<std::string>{"--config", folder.config_path()},
                                               folder.dir().string());
    child->wait_for_output("Administration console ready.", std::chrono::seconds(15));
    return child;
}

}  // namespace QELMP::Test
