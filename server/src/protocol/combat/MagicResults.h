#pragma once
// Turns the result lists of the magic replication into what the players and scripts see: the
// effects a result has on a hit player's session, the script events, then one send per receiver
// (by audience, dimension and the result's channel byte). Main thread only, right after the
// operation that produced the list.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/magic/MagicTypes.h"

namespace QELMP::Server {

// ResourceManager::trigger_server_event; empty when the results raise no events.
using MagicEventSink = std::function<void(const std::string& event, const ScriptValueList& arguments)>;

void dispatch_magic_results(PlayerSessionMap& sessions, const MagicResults& results, const MagicEventSink& events);

// Whether the session receives the result (dimension, admitted connected peer, audience).
bool receives_magic_result(const PlayerSession& session, const MagicResult& result);

// The names the result consumers use; "unknown" outside a table, "none" for a spell id that names
// no catalogue row.
std::string_view spell_code_name(std::uint32_t spell);
std::string_view cast_phase_name(std::uint32_t phase);
std::string_view cast_status_name(std::uint32_t status);
std::string_view cast_reason_name(std::uint32_t reason);

}  // namespace QELMP::Server
