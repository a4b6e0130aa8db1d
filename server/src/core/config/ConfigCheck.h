#pragma once
// What "--check-config" reports beyond the loader's own errors: the names in the file that the
// server does not know (a typo there otherwise runs on the default without a word) and each value
// in effect that differs from its default.
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/ServerConfig.h"

namespace QELMP::Server {

// One line per unknown section (its keys are not listed again) and per unknown key of a known
// section, with its line number and the nearest known name where one is near:
// "line 3: unknown key server.maxPlayer; did you mean server.maxPlayers?".
std::vector<std::string> unknown_config_names(const std::filesystem::path& file);

// One line per key whose value in `effective` differs from what an empty file at the same place
// gives: "server.maxPlayers = 8 (default 500)". The server password is never shown.
std::vector<std::string> config_differences(const ServerConfig& effective);

}  // namespace QELMP::Server
