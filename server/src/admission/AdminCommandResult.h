#pragma once
// What one operator command answers: shown on the console, or handed back to the remote console.
#include <string>

namespace QELMP::Server {

struct AdminCommandResult {
    bool ok = false;
    std::string output;  // may be empty: then nothing is printed
};

}  // namespace QELMP::Server
