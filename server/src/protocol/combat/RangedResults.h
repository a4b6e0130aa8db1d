#pragma once
// The ranged replication's results reach the players and the scripts here: one pass applies
// their effects on the receiving sessions, one raises the script events, one sends each packet to
// the players its audience names. Main thread only, right after the operation that made them.
#include <functional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

using ServerEventTrigger = std::function<void(const std::string& event, const ScriptValueList& arguments)>;

// Whether the session's player is among the result's receivers (dimension, peer and audience).
bool receives_ranged_result(const PlayerSession& session, const RangedResult& result);

// `events` null or empty: the results are sent, no script event is raised.
void dispatch_ranged_results(PlayerSessionMap& sessions, const RangedResults& results,
                             const ServerEventTrigger* events);

}  // namespace QELMP::Server
