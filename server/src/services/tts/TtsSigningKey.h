#pragma once
// The speech service's ECDSA P-256 key: made fresh at every start, never stored, used to sign
// playback messages and to derive the download tokens of playbacks. Clients check signatures
// with the public key that the client resource catalog publishes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace QELMP::Server {

class TtsSigningKey {
public:
    TtsSigningKey(TtsSigningKey&&) noexcept = default;
    TtsSigningKey& operator=(TtsSigningKey&&) noexcept = default;
    ~TtsSigningKey();

    // X then Y of the public point, 32 big-endian bytes each, as 128 lowercase hex characters.
    const std::string& public_key_hex() const { return publicKeyHex_; }

private:
    struct KeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    TtsSigningKey(evp_pkey_st* key, std::string publicKeyHex);

    std::unique_ptr<evp_pkey_st, KeyFree> key_;
    std::string publicKeyHex_;

    friend TtsSigningKey generate_tts_signing_key();
    friend std::string sign_message(const TtsSigningKey& key, std::string_view bytes);
};

// Throws std::runtime_error "tts-key-generation-failed" or "tts-key-export-failed".
TtsSigningKey generate_tts_signing_key();

// ECDSA over SHA-256 of the bytes, as r then s (32 big-endian bytes each) in 128 lowercase hex
// characters. Throws std::runtime_error "tts-sign-failed" or "tts-sign-encoding-failed".
std::string sign_message(const TtsSigningKey& key, std::string_view bytes);

// The signature of a playback message: the signing prefix line followed by the message text.
std::string sign_playback_message(const TtsSigningKey& key, std::string_view message);

// The download token of a playback: 64 lowercase hex characters, unpredictable because each
// signature draws a fresh nonce.
std::string make_download_token(const TtsSigningKey& key, std::uint64_t playback_id);

// The exact check a receiver applies; false for any malformed key or signature, never throws.
bool verify_tts_signature(std::string_view public_key_hex, std::string_view bytes,
                          std::string_view signature_hex) noexcept;

}  // namespace QELMP::Server
