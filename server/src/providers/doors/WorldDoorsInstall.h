#pragma once
// The doors that resources place, their key rules and the door pump; the mechanism store asks
// them first for placements and door names.
namespace QELMP::Server {

struct ServerParts;

void install_world_doors(ServerParts& parts);

}  // namespace QELMP::Server
