#pragma once
// The four domain-separation labels of the device identity and join-password proofs. Each one is
// mixed into exactly one computation, so a value made for one purpose never verifies as another.
// Clients must use the same bytes: the test client includes this header too.
#include <string_view>

namespace QELMP::Server {

// Prefix of the device serial digest (followed by the 64 key bytes).
inline constexpr std::string_view kDeviceSerialLabel = "QELMP-device-serial-v1";
// Prefix of the device proof digest that the client signs.
inline constexpr std::string_view kDeviceProofLabel = "QELMP-device-proof-v1";
// Prefix of the join-password key derivation.
inline constexpr std::string_view kJoinPasswordKeyLabel = "QELMP-join-password-key-v1";
// Prefix of the HMAC message of the join-password proof.
inline constexpr std::string_view kJoinPasswordProofLabel = "QELMP-join-password-proof-v1";

static_assert(kDeviceSerialLabel.size() == 22);
static_assert(kDeviceProofLabel.size() == 21);
static_assert(kJoinPasswordKeyLabel.size() == 26);
static_assert(kJoinPasswordProofLabel.size() == 28);

}  // namespace QELMP::Server
