/*
 * Words a failed bind for a start-up line. Code 0 is answered before strerror, which would
 * describe it as a success; codes not singled out here get strerror's text, without the port.
 */
#include "core/foundation/BindFailure.h"

#include <cerrno>
#include <cstring>

namespace QELMP::Server {

std::string bind_failure_reason(int error, unsigned port) {
    const std::string number = std::to_string(port);
    if (error == EADDRINUSE) return "port " + number + " is already in use by another process";
    if (error == EACCES) return "port " + number + " needs privileges this process lacks";
    if (error == EADDRNOTAVAIL) return "the address is not one of this machine's";
    if (error == 0) return "reason unknown";
    return std::strerror(error);
}

}  // namespace QELMP::Server
