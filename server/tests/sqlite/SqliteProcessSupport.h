#pragma once
// A server folder whose resources use SQLite, and the server binary run on it until the test's
// own line appears (then "quit") or until the test kills it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Server::Testing {

// The helpers every script here starts with: finish(q) waits out a statement, show(label, ...)
// prints its values on one line.
constexpr const char* kSqliteScriptPrelude = R"LUA(
local function finish(q)
    if not q then return "not submitted" end
    for _ = 1, 100 do
        local a, b, c = dbPoll(q, 100)
        if a ~= nil then return a, b, c end
    end
    return "still pending"
end
local function show(label, ...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    print(label .. " " .. table.concat(parts, " "))
end
)LUA";

inline void write_sqlite_resource(const TestSupport::ServerFolder& folder, const std::string& name,
                                  const std::string& script) {
    TestSupport::write_file(folder.dir() / "resources" / name / "scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources" / name / "server.lua",
                            std::string(kSqliteScriptPrelude) + script);
}

inline std::filesystem::path sqlite_file(const TestSupport::ServerFolder& folder, const std::string& resource,
                                         const std::string& name) {
    return folder.dir() / "resources" / resource / ".storage" / "databases" / name;
}

// Runs the server until `last` is printed, then quits it and expects a clean exit; the whole
// output.
inline std::string run_until(const TestSupport::ServerFolder& folder, const std::string& last) {
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    const bool seen = child.wait_for_output(last, std::chrono::seconds(60));
    child.console("quit");
    const int code = child.wait(std::chrono::seconds(20));
    std::string out = child.output();
    EXPECT_TRUE(seen) << "never printed: " << last << "\n" << out;
    EXPECT_EQ(code, 0) << out;
    return out;
}

inline void expect_lines(const std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace QELMP::Server::Testing
