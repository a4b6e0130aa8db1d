// "--check-config": the start-up steps marked for it (the configuration, navigation and command
// line), then what the loader passes over in silence. Nothing is bound, started or written.
#include <cstdio>
#include <string>
#include <vector>

#include "core/ServerApp.h"
#include "core/config/CommandLine.h"
#include "core/config/ConfigCheck.h"

namespace QELMP::Server {

namespace {

// The exit codes of the check: the start-up's own for an error, 2 when the file loads but names
// something the server does not know.
constexpr int kCheckClean = 0;
constexpr int kCheckUnknownNames = 2;

void print_lines(const std::vector<std::string>& lines, const char* prefix = "") {
    for (const std::string& line : lines) std::printf("%s%s\n", prefix, line.c_str());
}

}  // namespace

int ServerApp::check_configuration(std::span<const StartupStep> order) {
    for (const StartupStep& step : order) {
        if (step.config_check && !run_step(step)) return step.exit_code;
    }
    std::printf("Configuration check: %s\n", parts_.config.configPath.c_str());
    std::vector<std::string> unknown = unknown_config_names(parts_.config.configPath);
    const std::vector<std::string> arguments = unknown_command_line_arguments(argc_, argv_);
    unknown.insert(unknown.end(), arguments.begin(), arguments.end());
    print_lines(unknown);

    // The values in effect: the file's, with the command line's in place of the ones it overrides.
    ServerConfig effective = parts_.config;
    effective.port = static_cast<std::uint16_t>(gamePort_);
    effective.maxPlayers = static_cast<std::uint64_t>(parts_.max_players);
    effective.syncDistance = static_cast<std::uint32_t>(parts_.sync_distance);
    print_lines(config_differences(effective), "differs from its default: ");

    if (!unknown.empty()) {
        std::printf("Configuration check: the file loads, but %zu name(s) above are not known and are ignored\n",
                    unknown.size());
        std::fflush(stdout);
        return kCheckUnknownNames;
    }
    std::printf("Configuration check: OK\n");
    std::fflush(stdout);
    return kCheckClean;
}

}  // namespace QELMP::Server
