#pragma once
// The fixed description of what the speech service can generate: its two engines, their
// languages and tuning parameters, and the service-wide limits. Request validation takes every
// allowed value from it, so changing it changes what the service accepts.
#include <nlohmann/json_fwd.hpp>

namespace QELMP::Server {

// A new document at every call; callers may change their copy. Any thread, no lock.
nlohmann::json engine_catalogue();

}  // namespace QELMP::Server
