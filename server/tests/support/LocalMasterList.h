#pragma once
// The repository's local stand-in of the official server list (scripts/local-master-list.py),
// run as a child process on a free loopback port, and the configuration lines that point a test
// build of the server at it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admission/ServerChild.h"

namespace QELMP::Test {

class LocalMasterList {
public:
    // `bansFile` (empty: none) is the operator's file of global bans that it hands out.
    explicit LocalMasterList(const std::string& bansFile = "") {
        using namespace std::chrono_literals;
        const std::filesystem::path script =
            std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "scripts" / "local-master-list.py";
        std::vector<std::string> args{"--port", "0"};
        if (!bansFile.empty()) args.insert(args.end(), {"--bans", bansFile});
        child_ = std::make_unique<ServerChild>(script.lexically_normal().string(), args,
                                               std::filesystem::temp_directory_path().string());
        const std::string marker = "listening on http://127.0.0.1:";
        if (!child_->wait_for_output(marker, 15s)) return;
        const std::string output = child_->output();
        port_ = std::stoi(output.substr(output.find(marker) + marker.size()));
    }
    ~LocalMasterList() {
        if (child_ && port_ != 0) {
            child_->send_signal(SIGTERM);
            child_->wait(std::chrono::seconds(10));
        }
    }
    LocalMasterList(const LocalMasterList&) = delete;
    LocalMasterList& operator=(const LocalMasterList&) = delete;

    // 0 when the stand-in did not come up.
    int port() const { return port_; }
    std::string output() const { return child_->output(); }
    // Output arrives through a pipe: a line the stand-in printed before it answered may still be
    // on its way when the answer is read.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
        return child_->wait_for_output(text, timeout);
    }
    // The "[testing]" lines that replace the server's built-in endpoint with this stand-in.
    std::string server_config() const {
        return "[testing]\nmasterListUrl = http://127.0.0.1:" + std::to_string(port_) + "/lista/\n";
    }

private:
    std::unique_ptr<ServerChild> child_;
    int port_ = 0;
};

}  // namespace QELMP::Test
