#pragma once
// The scripts' host callbacks, through their setters in the fixed order.
namespace QELMP::Server {

struct ServerParts;

void install_host_callbacks(ServerParts& parts);

}  // namespace QELMP::Server
