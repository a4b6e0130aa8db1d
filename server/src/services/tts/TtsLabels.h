#pragma once
// The fixed texts that go in front of what the speech service signs or hashes. The game clients
// check playback messages with the same signing prefix line, so changing it breaks every client;
// changing the render label makes every stored cache key unreachable.
#include <string_view>

namespace QELMP::Server {

// Names the playback message format and its version; 11 visible characters and a line feed.
inline constexpr std::string_view kTtsSigningPrefix = "qelmp-tts/1\n";
// Goes before the decimal playback id when a download token is derived; 8 letters and a line feed.
inline constexpr std::string_view kTtsDownloadLabel = "download\n";

// Goes before the compact request of every generation cache key: the render version and the model
// revisions of the two engines, so new models never answer from audio of the old ones.
inline constexpr std::string_view kTtsRenderLabel = "render/1 chatterbox_v3=rev1 styletts2_uk=rev1\n";
// Goes before the audio's sha256 in the memory-cache key of loaded audio; no generation key
// starts with it.
inline constexpr std::string_view kTtsLoadLabel = "loaded-audio/1\n";

static_assert(kTtsSigningPrefix.size() == 12);
static_assert(kTtsRenderLabel.size() == 46);
static_assert(kTtsDownloadLabel.size() == 9);

}  // namespace QELMP::Server
