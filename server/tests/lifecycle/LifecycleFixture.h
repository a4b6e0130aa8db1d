#pragma once
// A throw-away server folder for the resource manager: serverconf.cfg (never read, only its
// place matters for the script log), a resources directory with small Lua resources, and
// capture of what the manager prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config/ServerConfig.h"
#include "support/TempDir.h"

namespace QELMP::Test {

using Server::ServerConfig;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of `text` that begin with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

class ResourceFolder {
public:
    ResourceFolder() { std::filesystem::create_directories(resources()); }

    std::filesystem::path resources() const { return dir_.path() / "resources"; }
    std::filesystem::path error_log() const { return dir_.path() / "logs" / "lua-errors.log"; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // A resource whose one server script holds `code`.
    void add(const std::string& name, const std::string& code = "local loaded = true\n") {
        write_text(resources() / name / "scripts.xml",
                   "<resource>\n  <script src=\"main.lua\" type=\"server\"/>\n</resource>\n");
        write_text(resources() / name / "main.lua", code);
    }

    ServerConfig config(std::vector<std::string> autostart) const {
        ServerConfig config;
        config.directory = resources().string();
        config.autostart = std::move(autostart);
        config.configPath = (dir_.path() / "serverconf.cfg").string();
        config.lua.memoryLimitBytes = 64ull * 1024 * 1024;
        return config;
    }

private:
    TempDir dir_;
};

// What one piece of code printed on standard output and standard error.
struct Printed {
    std::string out;
    std::string err;
};

template <class Body>
Printed capture(Body&& body) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    body();
    Printed printed;
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
}

}  // namespace QELMP::Test
