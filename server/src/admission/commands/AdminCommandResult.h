#pragma once
// The result of one operator command: whether it succeeded and the reply shown to the operator.
#include <string>

namespace QELMP::Server {

struct AdminCommandResult {
    bool ok = false;
    std::string output;  // may be empty
};

}  // namespace QELMP::Server
