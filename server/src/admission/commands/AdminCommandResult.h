#pragma once
// The result of one operator command: whether it succeeded and the reply shown to the operator.
#include <string>

namespace QELMP::Server {

struct AdminCommandResult {
    bool ok = false;
    std::string output;  // may be empty
    // The right the sender lacks, when the permissions refused the command; empty otherwise.
    std::string missingRight;
};

}  // namespace QELMP::Server
