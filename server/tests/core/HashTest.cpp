/*
 * Checks SHA-256 and HMAC-SHA-256 against fixed digests, plus the constant-time string compare and
 * the file hash built around them. The text and raw-byte entry points run over the same inputs and
 * must agree, and the file hash is compared with the in-memory hash of the same content. Results
 * are compared as lower-case hex, except where a raw digest becomes an HMAC key. Tests share no
 * state; the file test creates its own directory and removes it at the end.
 */
#include "core/foundation/Sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace QELMP::Server;

namespace {
// Turns each pair of hex digits into one byte, so "0b" becomes the single byte 11. The bound i + 1
// drops an odd last digit, and empty input gives an empty string. std::stoi throws when a pair
// does not start with a number.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
}  // namespace

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // Padding adds at least 9 bytes, a marker byte and an 8-byte length. 55 + 9 = 64 fills one
    // block exactly, while 56 + 9 = 65 spills into a second.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Block-boundary lengths: one or two final blocks.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.hex) << "length " << c.input.size();
        EXPECT_EQ(sha256_hex_of_bytes(c.input.data(), c.input.size()), c.hex);
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::string key;
        std::string message;
        const char* hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.hex);
}

TEST(HmacSha256, KeyLengthRules) {
    // 64 bytes are used as they are; 65 are hashed first; empty is 64 zero bytes.
    const std::string key64(64, 'k'), key65(65, 'k');
    EXPECT_EQ(hmac_sha256_hex(key64, "m"), hmac_sha256_hex(key64 + std::string(), "m"));
    // The raw 32-byte digest is needed here, not its hex text. The length is passed explicitly
    // because a digest may contain zero bytes, which would end a C string early.
    const auto hashed65 = sha256_text(key65);
    EXPECT_EQ(hmac_sha256_hex(key65, "m"),
              hmac_sha256_hex(std::string(reinterpret_cast<const char*>(hashed65.data()), 32), "m"));
    // A short key is padded with zero bytes, so 32 times 'k' is a different key from 64 times 'k'.
    EXPECT_NE(hmac_sha256_hex(key64, "m"), hmac_sha256_hex(key64.substr(0, 32), "m"));
    EXPECT_EQ(hmac_sha256_hex("", "m"), hmac_sha256_hex(std::string(64, '\0'), "m"));
}

TEST(ConstantTimeEquals, Cases) {
    EXPECT_FALSE(constant_time_equals("abc", "abcd"));
    EXPECT_TRUE(constant_time_equals("", ""));
    EXPECT_FALSE(constant_time_equals("abcd", "abce"));
    EXPECT_TRUE(constant_time_equals("abcd", "abcd"));
    const std::string hex = sha256_hex("x");
    std::string upper = hex;
    // The cast to unsigned char keeps std::toupper defined for negative char values. The compare
    // is by exact byte, so upper-case hex does not match the lower-case digest.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(constant_time_equals(hex, upper));
}

TEST(Sha256File, HashesWholeFileAndReportsMissing) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qelmp-hash-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string empty = (dir / "empty").string();
    const std::string big = (dir / "big").string();
    std::ofstream(empty).close();
    std::string content(200000, 'z');
    // One odd byte makes the content depend on position, so data read in the wrong order would
    // change the digest.
    content[12345] = 'q';
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(big, std::ios::binary) << content;
    EXPECT_EQ(sha256_file_hex(empty), sha256_hex(""));
    EXPECT_EQ(sha256_file_hex(big), sha256_hex(content));
    const std::string missing = (dir / "missing").string();
    try {
        sha256_file_hex(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file for SHA-256: " + missing);
    }
    std::filesystem::remove_all(dir);
}
