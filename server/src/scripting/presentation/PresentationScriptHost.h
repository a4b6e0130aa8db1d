#pragma once
// The Discord presence functions' part of the script host. ScriptHost is the union of the families'
// parts; its conventions (ScriptHost.h) hold here too.

namespace QELMP::Server {

class DiscordPresenceState;

class PresentationScriptHost {
public:
    virtual ~PresentationScriptHost() = default;

    // Discord presence (read and write access).
    virtual DiscordPresenceState& discord_presence() = 0;
};

}  // namespace QELMP::Server
