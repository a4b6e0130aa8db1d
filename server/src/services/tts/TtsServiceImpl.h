#pragma once
// The private state of TtsService, for the service's own files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/ServerConfig.h"
#include "services/TtsService.h"
#include "services/tts/TtsDiskStore.h"
#include "services/tts/TtsRecords.h"
#include "services/tts/TtsSigningKey.h"

namespace QELMP::Server {

struct TtsService::Impl {
    using Job = TtsJob;
    using Playback = TtsPlayback;

    // Ids stay exactly representable as Lua numbers.
    static constexpr std::uint64_t kIdEnd = 1ull << 53;

    TtsServiceConfig config;
    std::unordered_map<std::uint64_t, std::string> owners;  // id to resource name
    std::uint64_t nextOwnerId = 1;
    // Both present only while enabled; the key is made fresh at every start and never stored.
    std::optional<TtsSigningKey> signingKey;
    std::unique_ptr<TtsDiskStore> diskStore;
};

}  // namespace QELMP::Server
