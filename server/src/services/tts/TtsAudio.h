#pragma once
// One generated or loaded speech audio. Held only through shared pointers: the memory cache,
// the jobs and the playbacks share one object, and eviction tells them apart by identity.
#include <string>

namespace QELMP::Server {

struct TtsAudio {
    std::string bytes;    // the Ogg Vorbis file
    std::string sha256;   // SHA-256 of `bytes`, 64 lowercase hexadecimal characters
    double duration = 0;  // seconds; every accepted audio has 24000 Hz, so no rate is kept
};

}  // namespace QELMP::Server
