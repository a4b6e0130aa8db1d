// Text fields of the client hello: fixed-width reads, player names and claimed serials.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "admission/handshake/HandshakeFields.h"
#include "protocol/players/PlayerNames.h"

namespace QELMP::Server {
namespace {

TEST(FixedText, StopsAtTheFirstZeroOrTakesTheWholeField) {
    std::array<std::uint8_t, 17> name{};
    // The copy carries eight bytes, so "junk" sits behind the zero and must not show up in the
    // result.
    std::memcpy(name.data(), "Bob\0junk", 8);
    EXPECT_EQ(read_fixed_text17(name), "Bob");
    // With no zero in the field, the read ends at the field's length, 17 characters here.
    name.fill('x');
    EXPECT_EQ(read_fixed_text17(name), std::string(17, 'x'));
    name.fill(0);
    EXPECT_EQ(read_fixed_text17(name), "");

    std::array<std::uint8_t, 33> serial{};
    serial.fill('a');
    EXPECT_EQ(read_fixed_text33(serial), std::string(33, 'a'));
    // The 33-byte field fits 32 characters and a closing zero. An unterminated field keeps its
    // 33rd character, so parse_client_serial can refuse it by length.
    serial[32] = 0;
    EXPECT_EQ(read_fixed_text33(serial), std::string(32, 'a'));
}

TEST(PlayerName, Normalization) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // Length is judged after the outer spaces are gone and runs from 3 to 16: 18 bytes of padded
    // input pass as 16, while "  ab  " falls to 2. A name of only punctuation and spaces is
    // refused, and a single inner space stays.
    const Case cases[] = {
        {"Alice", "Alice"},
        {"  Alice  ", "Alice"},
        {"abc", "abc"},
        {"ab", std::nullopt},
        {"  ab  ", std::nullopt},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnopq", std::nullopt},
        {" abcdefghijklmnop ", "abcdefghijklmnop"},
        {"Mr Smith", "Mr Smith"},
        {"Mr  Smith", std::nullopt},
        {"a-b_c 9", "a-b_c 9"},
        {"---", std::nullopt},
        {"_ -", std::nullopt},
        {"a.b", std::nullopt},
        {"tab\tname", std::nullopt},
        {"\tTabbed", std::nullopt},  // only spaces are stripped
        {"caf\xc3\xa9", std::nullopt},
        {"", std::nullopt},
        {"     ", std::nullopt},
        {"MiXeD", "MiXeD"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_player_name(c.input), c.expected) << '"' << c.input << '"';
}

TEST(ClaimedSerial, ThirtyTwoHexDigitsLowercased) {
    EXPECT_EQ(parse_client_serial("00112233445566778899AABBCCDDEEFF"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(parse_client_serial("00112233445566778899aabbccddeeff"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(parse_client_serial(std::string(31, 'a')), std::nullopt);
    EXPECT_EQ(parse_client_serial(std::string(33, 'a')), std::nullopt);
    // The length is right here, so only the last character, g, can cause the refusal.
    EXPECT_EQ(parse_client_serial("00112233445566778899aabbccddeefg"), std::nullopt);
    EXPECT_EQ(parse_client_serial(""), std::nullopt);
}

}  // namespace
}  // namespace QELMP::Server
