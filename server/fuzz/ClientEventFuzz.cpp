// Fuzzes the client event decoder and the routing of decoded events. Traps when a packet that
// decodes does not encode back to the same bytes, when anything of a packet that does not decode
// reaches a receiver, or when an event reaches a receiver it must not reach.
//
// Input: byte 0 session state bits, byte 1 the ENet channel, the rest the packet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/sessions/PlayerSession.h"

namespace {

using namespace QELMP;
using Server::PlayerSession;

constexpr std::size_t kControlBytes = 2;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "client event invariant broken: %s\n", what);
    std::abort();
}

bool is_builtin_channel(const std::string& channel) {
    for (const std::string_view builtin :
         {Server::kPresenceChannel, Server::kDimensionsChannel, Server::kTrinketsChannel, Server::kCustomKeysChannel,
          Server::kItemStatsChannel, Server::kTtsChannel, Server::kLookChannel, Server::kClimbChannel,
          Server::kAcrobaticsChannel, Server::kMountChannel, Server::kInternalChannel}) {
        if (channel == builtin) return true;
    }
    return false;
}

struct Harness {
    PlayerSession session;
    Server::ClientEventChannels channels;
    bool decoded = false;
    int calls = 0;

    Harness() {
        Server::ClientEventReceivers& r = channels.receivers();
        r.dispatch_client_event = [this](std::uint32_t player, const std::string& resource, const std::string& event,
                                         Server::ScriptValueList arguments) {
            note_call();
            if (player != session.player_id) fail("dispatched under another player id");
            if (is_builtin_channel(resource)) fail("a built-in channel reached the scripts");
            if (resource.empty() || event.empty() || arguments.size() > Net::kClientEventMaxArguments) {
                fail("an impossible event reached the scripts");
            }
            if (session.client_event_window.count > Server::kScriptEventsPerWindow) fail("scripts beyond the window");
            return true;
        };
        r.presence_report = [this](std::uint32_t, const std::string&, std::int64_t revision, std::uint64_t) {
            note_call();
            if (revision < 0) fail("negative presence revision");
        };
        const auto text = [this](PlayerSession&, const std::string&, std::uint64_t) { note_call(); };
        r.trinket_report = text;
        r.custom_key_ack = text;
        r.item_stats_report = text;
        r.tts_client_ready = [this](std::uint32_t, std::int64_t playback, bool) {
            note_call();
            if (playback < 1) fail("speech readiness below 1");
        };
        const auto native = [this](const Server::BuiltinClientEvent& e) {
            note_call();
            if (e.event.flags != 0) fail("a native feature event with flags");
        };
        r.look = r.climb = r.acrobatics = r.mount = r.weapon_report = native;
    }

    void note_call() {
        if (!decoded) fail("a packet that does not decode reached a receiver");
        ++calls;
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (size < kControlBytes) return;
        session = PlayerSession{};
        session.player_id = 9;
        session.joined = true;
        session.quitting = data[0] & 0x01;
        session.trinkets.enabled = data[0] & 0x02;
        session.dimension_transition_pending = data[0] & 0x04;
        session.dimension_revision = (data[0] & 0x08) ? 1 : 0;
        // Some inputs start with a nearly full window.
        if (data[0] & 0x10) session.client_event_window = Server::RateWindow{1000, 29};
        const std::uint8_t enet_channel = data[1] % 3;

        // A heap copy of exactly the packet, so reads past its end are caught.
        const std::vector<std::uint8_t> packet(data + kControlBytes, data + size);
        Net::ClientEvent event;
        decoded = Net::decode_client_event_packet(packet.data(), packet.size(), event);
        if (decoded) {
            std::vector<std::uint8_t> again;
            if (!Net::encode_event_arguments(event, again)) fail("a decoded event does not encode");
            if (again != packet) fail("a decoded event encodes to other bytes");
        }
        calls = 0;
        channels.handle(session, enet_channel, 1500, std::span<const std::uint8_t>(packet.data(), packet.size()));
        if (calls > 1) fail("one packet reached two receivers");
        if (session.client_event_window.count > Server::kBuiltinReportsPerWindow) fail("window beyond its ceiling");
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dimension acknowledgement's log line would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    harness->run(data, size);
    return 0;
}
