#pragma once
// The fixed texts that go in front of what the speech service signs. The game clients check
// playback messages with the same signing prefix line, so changing it breaks every client.
#include <string_view>

namespace QELMP::Server {

// Names the playback message format and its version; 11 visible characters and a line feed.
inline constexpr std::string_view kTtsSigningPrefix = "qelmp-tts/1\n";
// Goes before the decimal playback id when a download token is derived; 8 letters and a line feed.
inline constexpr std::string_view kTtsDownloadLabel = "download\n";

static_assert(kTtsSigningPrefix.size() == 12);
static_assert(kTtsDownloadLabel.size() == 9);

}  // namespace QELMP::Server
