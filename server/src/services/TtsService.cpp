#include "services/TtsService.h"

namespace QELMP::Server {

struct TtsService::Impl {
    TtsServiceConfig config;
    // The signing key pair is made when the service's signing part is in place; until then the
    // service holds no key and the catalog publishes none.
    std::string publicKeyHex;
};

TtsService::TtsService(TtsServiceConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }

TtsService::~TtsService() = default;

std::string TtsService::public_key_hex() const { return impl_->publicKeyHex; }

}  // namespace QELMP::Server
