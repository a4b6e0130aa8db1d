// The speech signing key: what a client checks against the published key must hold for every
// message the server signs, and nothing else may pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/foundation/Sha256.h"
#include "services/tts/TtsLabels.h"
#include "services/tts/TtsSigningKey.h"

namespace {

using namespace QELMP::Server;

// The key pair is made on the first call and then shared by the tests in this process. It differs
// from run to run, so the tests can check only properties of signatures, not fixed values.
const TtsSigningKey& key() {
    static const TtsSigningKey instance = generate_tts_signing_key();
    return instance;
}

TEST(TtsSigning, ThePublicKeyIsXThenYInLowercaseHex) {
    const std::string& hex = key().public_key_hex();
    // 128 digits are 64 bytes, 32 for each coordinate. Only the length and the alphabet are
    // checked here.
    EXPECT_TRUE(is_lower_hex(hex, 128)) << hex;
    // A fresh key at every start.
    EXPECT_NE(generate_tts_signing_key().public_key_hex(), hex);
}

TEST(TtsSigning, EmptyBytesSignAndVerify) {
    const std::string signature = sign_message(key(), "");
    EXPECT_TRUE(is_lower_hex(signature, 128)) << signature;
    EXPECT_TRUE(verify_tts_signature(key().public_key_hex(), "", signature));
}

TEST(TtsSigning, TwoSignaturesOfOneTextDifferAndBothVerify) {
    const std::string a = sign_message(key(), "hello");
    const std::string b = sign_message(key(), "hello");
    // Signing takes fresh randomness each time, so equal input must still give different
    // signatures.
    EXPECT_NE(a, b);
    EXPECT_TRUE(verify_tts_signature(key().public_key_hex(), "hello", a));
    EXPECT_TRUE(verify_tts_signature(key().public_key_hex(), "hello", b));
}

TEST(TtsSigning, VerificationRefusesWhatIsNotExactlyTheSignedMessage) {
    const std::string message = R"({"kind":"play","revision":2})";
    // Unlike sign_message, which signs the bytes as given, this signs the prefix line followed by
    // the message, so the verifier has to be handed both.
    const std::string signature = sign_playback_message(key(), message);
    const std::string& publicKey = key().public_key_hex();
    // The unaltered triple must pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(verify_tts_signature(publicKey, std::string(kTtsSigningPrefix) + message, signature));

    std::string upperKey = publicKey;
    std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(), ::toupper);
    // Y with its lowest bit flipped is, for all but a negligible share of keys, off the curve.
    std::string offCurve = publicKey;
    const char* const digits = "0123456789abcdef";
    // The position of a digit in the string is its value, so XOR with 1 flips the lowest bit: 'a'
    // is 10 and becomes 11, 'b'.
    offCurve.back() = digits[(std::string_view(digits).find(offCurve.back())) ^ 1];
    std::string otherSignature = signature;
    // The replacement is still a lower-case hex digit and the length stays 128, so this signature
    // is well formed and only its value is wrong.
    otherSignature[10] = otherSignature[10] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string key, bytes, signature;
    } cases[] = {
        {"upper-case key", upperKey, std::string(kTtsSigningPrefix) + message, signature},
        {"127-character signature", publicKey, std::string(kTtsSigningPrefix) + message, signature.substr(1)},
        {"130-character signature", publicKey, std::string(kTtsSigningPrefix) + message, signature + "00"},
        {"off-curve key", offCurve, std::string(kTtsSigningPrefix) + message, signature},
        {"without the prefix line", publicKey, message, signature},
        {"altered signature", publicKey, std::string(kTtsSigningPrefix) + message, otherSignature},
        {"empty key", "", std::string(kTtsSigningPrefix) + message, signature},
    };
    for (const auto& c : cases) EXPECT_FALSE(verify_tts_signature(c.key, c.bytes, c.signature)) << c.what;
}

TEST(TtsSigning, AnROrSWithALeadingZeroByteIsPaddedAndVerifies) {
    std::string found;
    // Each half starts with a zero byte about once in 256 signatures, so a hit comes about once in
    // 128 tries. 20000 tries make a miss practically impossible.
    for (int i = 0; i < 20000 && found.empty(); ++i) {
        const std::string signature = sign_message(key(), "pad");
        // R fills digits 0 to 63 and S starts at digit 64, so these are the first bytes of the two
        // halves.
        if (signature.compare(0, 2, "00") == 0 || signature.compare(64, 2, "00") == 0) found = signature;
    }
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.size(), 128u);
    EXPECT_TRUE(verify_tts_signature(key().public_key_hex(), "pad", found));
}

TEST(TtsSigning, DownloadTokensAreDigestsOfFreshSignatures) {
    const std::string first = make_download_token(key(), 7);
    EXPECT_TRUE(is_lower_hex(first, 64)) << first;
    // The same key and the same number give another token, because the signature under the digest
    // is new each time.
    EXPECT_NE(make_download_token(key(), 7), first);
}

}  // namespace
