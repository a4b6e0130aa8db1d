#pragma once
// The one resource the server trusts as the game mode: it owns dropped items by default, alone
// answers consumable uses, is guarded against a stop in the middle of a drop, and starts by
// default. Its name is written here only.
namespace QELMP::Server {

inline constexpr const char* kGameModeResource = "velmar_rp";

}  // namespace QELMP::Server
