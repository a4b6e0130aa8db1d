#include "services/TtsService.h"

#include <unordered_map>

namespace QELMP::Server {

struct TtsService::Impl {
    TtsServiceConfig config;
    // The signing key pair is made when the service's signing part is in place; until then the
    // service holds no key and the catalog publishes none.
    std::string publicKeyHex;
    // Owner ids stay exactly representable as Lua numbers.
    static constexpr std::uint64_t kOwnerIdEnd = 1ull << 53;
    std::uint64_t nextOwnerId = 1;
    std::unordered_map<std::uint64_t, std::string> owners;  // id to resource name
};

TtsService::TtsService(TtsServiceConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }

TtsService::~TtsService() = default;

std::string TtsService::public_key_hex() const { return impl_->publicKeyHex; }

std::uint64_t TtsService::register_owner(const std::string& resource_name) {
    if (!impl_->config.enabled || impl_->nextOwnerId >= Impl::kOwnerIdEnd) return 0;
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, resource_name);
    return id;
}

void TtsService::release_owner(std::uint64_t owner_id) { impl_->owners.erase(owner_id); }

}  // namespace QELMP::Server
