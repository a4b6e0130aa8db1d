/*
 * Gives resources their owner ids and holds the signing key and disk store of an enabled service.
 * When disabled, the constructor makes neither, public_key_hex returns an empty string and
 * register_owner returns 0.
 */
#include "services/TtsService.h"

#include "services/tts/TtsServiceImpl.h"

namespace QELMP::Server {

TtsService::TtsService(TtsServiceConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    if (!impl_->config.enabled) return;
    impl_->signingKey.emplace(generate_tts_signing_key());
    impl_->diskStore = std::make_unique<TtsDiskStore>(impl_->config);
}

TtsService::~TtsService() = default;

std::string TtsService::public_key_hex() const {
    return impl_->signingKey ? impl_->signingKey->public_key_hex() : std::string();
}

std::uint64_t TtsService::register_owner(const std::string& resource_name) {
    // Ids stay below kIdEnd: once the counter reaches it, each further registration gets 0.
    if (!impl_->config.enabled || impl_->nextOwnerId >= Impl::kIdEnd) return 0;
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, resource_name);
    return id;
}

void TtsService::release_owner(std::uint64_t owner_id) { impl_->owners.erase(owner_id); }

}  // namespace QELMP::Server
