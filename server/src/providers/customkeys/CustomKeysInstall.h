#pragma once
// The custom key catalog and its callbacks: the item lookups see the keys, the clients'
// definition acknowledgements come in, and the main loop runs the delivery.
namespace QELMP::Server {

struct ServerParts;

void install_custom_key_delivery(ServerParts& parts);

}  // namespace QELMP::Server
