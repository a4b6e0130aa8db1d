#pragma once
// The per-player Discord presence records that resources own, kept by the resource manager.
// This build carries the owner release that a stopping resource needs and the two checks the
// manager installs; the records themselves are filled by the presence functions.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace QELMP::Server {

class DiscordPresenceState {
public:
    // Whether a player is connected now.
    std::function<bool(std::uint32_t player)> presence_connected_check;
    // Sends a presence state document (JSON text) to one player; false when it was not sent.
    std::function<bool(std::uint32_t player, const std::string& state)> presence_state_sender;

    // Clears every record that `resource` owns, in ascending player order.
    void release_owner(const std::string& resource);

private:
    struct Record {
        std::string owner;
    };
    std::map<std::uint32_t, Record> records_;  // by player id
};

}  // namespace QELMP::Server
