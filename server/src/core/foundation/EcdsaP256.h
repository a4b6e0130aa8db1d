#pragma once
// ECDSA on the P-256 curve with SHA-256, in the raw forms that travel between peers: a public
// key as X then Y and a signature as r then s, 32 big-endian bytes each. Stateless: any thread.
#include <array>
#include <cstdint>

#include "core/foundation/Sha256.h"

namespace QELMP::Server {

using P256Point = std::array<std::uint8_t, 64>;      // X then Y
using P256Signature = std::array<std::uint8_t, 64>;  // r then s

// How far the key is checked before use: Quick tests that the point lies on the curve, Full
// also that it has the group's order.
enum class P256KeyCheck { Quick, Full };

// True only when the signature is valid for the digest under the key. A refusal leaves no
// OpenSSL error behind for the thread's next call.
bool verify_p256_signature(const P256Point& key, const Sha256Digest& digest, const P256Signature& signature,
                           P256KeyCheck check);

}  // namespace QELMP::Server
