#pragma once
// The native events that only the server raises: scripts may neither raise them nor open them to
// clients.
#include <string_view>

namespace QELMP::Server {

// Exact, case-sensitive.
bool is_reserved_event_name(std::string_view name);

}  // namespace QELMP::Server
