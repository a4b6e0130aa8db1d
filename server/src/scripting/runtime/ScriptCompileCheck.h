#pragma once
// Whether a resource's code as it now lies on disk would load, without running any of it: for a
// reload on save, which keeps the running copy when the new one does not compile.
#include <string>

namespace QELMP::Server {

// Reads the folder's manifest and compiles its server and shared scripts in a scratch state.
// False with the reason in `error`: the manifest's refusal, or "<script>:<line>: <message>".
bool check_resource_compiles(const std::string& name, const std::string& folder, std::string& error);

}  // namespace QELMP::Server
