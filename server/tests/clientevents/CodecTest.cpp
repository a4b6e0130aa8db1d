// The client event packet both ways: round trips of every value kind and every limit, the exact
// byte layout, and each malformed form the decoder must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "clientevents/EventBytes.h"
#include "protocol/clientevents/ClientEvent.h"

namespace QELMP::Net {
namespace {

using Server::ScriptValue;
using Server::ScriptValueList;
using Test::arg_bool;
using Test::arg_double;
using Test::arg_int;
using Test::arg_nil;
using Test::arg_string;
using Test::RawEvent;

// The default names take 4 + 3 = 7 bytes, so an event from here without arguments encodes to 27 +
// 7 = 34 bytes. The length tables below build on that 34, so changing a default name shifts most
// of their numbers.
ClientEvent make_event(ScriptValueList arguments, std::string channel = "race", std::string name = "lap") {
    ClientEvent event;
    event.reserved = 0;
    event.sequence = 7;
    event.channel = std::move(channel);
    event.event_name = std::move(name);
    event.arguments = std::move(arguments);
    return event;
}

// On the wire each of these strings costs its size plus 5 bytes, one for the tag and four for the
// length. Sizes {32768, 32507} therefore take 32773 + 32512 = 65285 bytes.
ScriptValueList strings_of(std::vector<std::size_t> sizes) {
    ScriptValueList values;
    for (std::size_t size : sizes) values.push_back(ScriptValue::from_string(std::string(size, 'x')));
    return values;
}

struct RoundTrip {
    const char* name;
    ClientEvent event;
    // Written out by hand as fixed part + names + arguments, so the encoder's size is checked
    // against an independent count and not against itself.
    std::size_t packet_length;
};

// Each event is encoded, measured, decoded into an object that already holds other data, compared,
// and encoded once more.
TEST(ClientEventCodec, RoundTripsEveryKindAndEveryLimit) {
    // The explicit length matters: built from the literal alone, the string would stop at the zero
    // byte and hold only "a".
    std::string binary("a\0b\xff\x7f", 5);
    // Name lengths count bytes, not characters: this channel shows six characters but takes 3 + 2
    // + 1 + 3 = 9 bytes. With the one-byte event name of its case the packet is 27 + 9 + 1 = 37
    // bytes. That event name, a lone 0xFF, is not valid UTF-8 and still has to pass.
    const std::string utf8_channel = "caf\xc3\xa9-\xe2\x82\xac";
    ClientEvent header_fields = make_event({});
    // Four different bytes, so a field that is cut short or overlaps its neighbour cannot come
    // back equal by chance.
    header_fields.reserved = 0xA1B2C3D4u;
    header_fields.sequence = 0xFFFFFFFFu;
    header_fields.flags = 0xFFFF;
    ScriptValueList thirty_two(32, ScriptValue::nil());

    // The sums use the cost of each kind: nil 1 byte, boolean 2, integer and double 9, string 5
    // plus its text. "Every kind in one list" is thus 34 + 6 + 1 + 9 + 2 + 9 = 61 bytes.
    const std::vector<RoundTrip> cases = {
        {"no arguments", make_event({}), 27 + 7},
        {"nil", make_event({ScriptValue::nil()}), 34 + 1},
        {"booleans", make_event({ScriptValue::from_bool(true), ScriptValue::from_bool(false)}), 34 + 4},
        {"integer limits",
         make_event({ScriptValue::from_integer(std::numeric_limits<std::int64_t>::min()),
                     ScriptValue::from_integer(std::numeric_limits<std::int64_t>::max()), ScriptValue::from_integer(0),
                     ScriptValue::from_integer(-1)}),
         34 + 36},
        {"double limits",
         make_event({ScriptValue::from_double(-0.0),
                     ScriptValue::from_double(std::numeric_limits<double>::denorm_min()),
                     ScriptValue::from_double(std::numeric_limits<double>::max()),
                     ScriptValue::from_double(std::numeric_limits<double>::lowest()), ScriptValue::from_double(0.1)}),
         34 + 45},
        {"empty and binary strings", make_event({ScriptValue::from_string(""), ScriptValue::from_string(binary)}),
         34 + 5 + 10},
        {"longest string", make_event(strings_of({32768})), 34 + 5 + 32768},
        {"every kind in one list",
         make_event({ScriptValue::from_string("s"), ScriptValue::nil(), ScriptValue::from_double(2.5),
                     ScriptValue::from_bool(true), ScriptValue::from_integer(42)}),
         34 + 6 + 1 + 9 + 2 + 9},
        {"32 arguments", make_event(thirty_two), 34 + 32},
        {"longest names", make_event({}, std::string(96, '~'), std::string(128, ' ')), 27 + 96 + 128},
        {"names above 0x7F", make_event({}, utf8_channel, "\xff"), 27 + utf8_channel.size() + 1},
        {"header fields at their extremes", header_fields, 27 + 7},
        // 96 + 128 + (5 + 32768) + (5 + 32507) = 65509, the largest payload.
        {"largest packet", make_event(strings_of({32768, 32507}), std::string(96, 'c'), std::string(128, 'e')), 65536},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes;
        // A failed ASSERT leaves the whole test, so later cases do not run; the trace above tells
        // which case stopped it.
        ASSERT_TRUE(encode_event_arguments(c.event, bytes));
        EXPECT_EQ(bytes.size(), c.packet_length);
        ClientEvent decoded;
        decoded.channel = "stale";
        // More strings than any case has arguments, so a decoder that appends to the list, or
        // overwrites only the slots it needs, leaves extras and fails the comparison below.
        decoded.arguments = strings_of(
            {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
        ASSERT_TRUE(decode_client_event_packet(bytes.data(), bytes.size(), decoded));
        // Plain comparison of doubles holds -0.0 equal to 0.0, so equality here need not notice a
        // lost sign. The second encoding covers that.
        EXPECT_EQ(decoded, c.event);
        // Byte for byte, so a double's sign and every bit survive.
        std::vector<std::uint8_t> again;
        ASSERT_TRUE(encode_event_arguments(decoded, again));
        EXPECT_EQ(again, bytes);
    }
}

// A round trip alone would pass if encoder and decoder shared the same mistake; literal bytes pin
// the format itself.
TEST(ClientEventCodec, WritesTheDocumentedLayout) {
    ClientEvent event = make_event({ScriptValue::nil(), ScriptValue::from_bool(true), ScriptValue::from_integer(-2),
                                    ScriptValue::from_double(1.5), ScriptValue::from_string("xy")},
                                   "ab", "c");
    // The bytes of reserved, sequence and flags count up from 1 to 10 in wire order, low byte
    // first, so swapped fields or a wrong byte order show at once in the failure output. The
    // payload length of 31 is 3 name bytes plus arguments of 1 + 2 + 9 + 9 + 7.
    event.reserved = 0x04030201u;
    event.sequence = 0x08070605u;
    event.flags = 0x0A09;
    // clang-format off
    const std::vector<std::uint8_t> expected = {
        'Q', 'L', 'M', 'P', 42, 0, 18,         // header
        1, 2, 3, 4,                            // reserved
        5, 6, 7, 8,                            // sequence
        2, 0,                                  // channel length
        1, 0,                                  // event name length
        5, 0,                                  // argument count
        9, 10,                                 // flags
        31, 0, 0, 0,                           // payload length
        'a', 'b', 'c',                         // names
        0,                                     // nil
        1, 1,                                  // true
        2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -2
        3, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,      // 1.5
        4, 2, 0, 0, 0, 'x', 'y',               // "xy"
    };
    // clang-format on
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_event_arguments(event, bytes));
    EXPECT_EQ(bytes, expected);
}

// Each case breaks one rule in an otherwise valid event, and the size cases go just one past the
// limit that the round trip test accepts.
TEST(ClientEventCodec, EncoderRefusesWhatTheFormatCannotCarry) {
    struct Case {
        const char* name;
        ClientEvent event;
    };
    // The channel literal with 0x1F is split because a hex escape takes every hex digit that
    // follows, and "ce" would be read as part of it. In the last case both strings are within
    // their own limit; only the sum is too large: 96 + 128 + 32773 + 32513 = 65510.
    const std::vector<Case> cases = {
        {"empty channel", make_event({}, "")},
        {"empty event name", make_event({}, "race", "")},
        {"97-byte channel", make_event({}, std::string(97, 'c'))},
        {"129-byte event name", make_event({}, "race", std::string(129, 'e'))},
        {"control byte in the channel", make_event({}, "ra\x1f"
                                                       "ce")},
        {"control byte in the event name", make_event({}, "race", std::string("l\0p", 3))},
        {"33 arguments", make_event(ScriptValueList(33, ScriptValue::nil()))},
        {"32769-byte string", make_event(strings_of({32769}))},
        {"NaN", make_event({ScriptValue::from_double(std::nan(""))})},
        {"infinity", make_event({ScriptValue::from_double(std::numeric_limits<double>::infinity())})},
        {"minus infinity", make_event({ScriptValue::from_double(-std::numeric_limits<double>::infinity())})},
        {"payload of 65510 bytes", make_event(strings_of({32768, 32508}), std::string(96, 'c'), std::string(128, 'e'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes;
        // Only the return value is checked, so this test promises nothing about what the buffer
        // holds after a refusal.
        EXPECT_FALSE(encode_event_arguments(c.event, bytes));
    }
}

struct Malformed {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

// Arguments are ready-made byte runs, so a case can carry an unknown tag or a value cut short.
// Without arguments the packet is 34 bytes long with a payload of 7.
RawEvent raw(std::vector<std::vector<std::uint8_t>> arguments = {}) {
    RawEvent event;
    event.arguments = std::move(arguments);
    return event;
}

// The event is taken by value, so an edit stays within its case. The bytes are built after the
// edit, and every length not set explicitly follows the edited fields: a 97-byte channel also
// announces 97. A plain function pointer accepts only lambdas without captures.
std::vector<std::uint8_t> with(RawEvent event, void (*edit)(RawEvent&)) {
    edit(event);
    return event.bytes();
}

TEST(ClientEventCodec, DecoderRefusesEveryMalformedPacket) {
    std::vector<std::uint8_t> short_packet = raw().bytes();
    // One byte less than the fixed part of 27.
    short_packet.resize(26);
    // The header's lengths agree with the bytes, which leaves the total size as the only thing
    // wrong.
    RawEvent oversized = raw({arg_string(std::string(32768, 'a')), arg_string(std::string(32508, 'b'))});
    oversized.channel = std::string(96, 'c');
    oversized.event_name = std::string(128, 'e');  // 65537 bytes in all
    RawEvent names_beyond_payload = raw();
    names_beyond_payload.payload_length = 6;  // C + E is 7
    names_beyond_payload.trailing = {};
    std::vector<std::uint8_t> cut_names = names_beyond_payload.bytes();
    // The packet is cut to match its announced payload of 6. Otherwise the mismatch between
    // payload length and packet size would be reason enough to refuse it, and the names' own check
    // would go untested.
    cut_names.resize(27 + 6);

    // The last case guards against wraparound: in 32-bit arithmetic 0xFFFFFFFF + 5 gives 4, which
    // would seem to fit in the packet.
    const std::vector<Malformed> cases = {
        {"shorter than the fixed part", short_packet},
        {"longer than 65536 bytes", oversized.bytes()},
        {"wrong magic", with(raw(), [](RawEvent& e) { e.magic = 0x504D4C52u; })},
        {"protocol version 41", with(raw(), [](RawEvent& e) { e.version = 41; })},
        {"another packet type", with(raw(), [](RawEvent& e) { e.type = 17; })},
        {"channel length 0", with(raw(),
                                  [](RawEvent& e) {
                                      // The seven name bytes all move to the event name, so the
                                      // payload length stays right and only the zero channel
                                      // length is at fault.
                                      e.channel = "";
                                      e.event_name = "racelap";
                                  })},
        {"channel of 97 bytes", with(raw(), [](RawEvent& e) { e.channel = std::string(97, 'c'); })},
        {"event name length 0", with(raw(),
                                     [](RawEvent& e) {
                                         e.channel = "racelap";
                                         e.event_name = "";
                                     })},
        {"event name of 129 bytes", with(raw(), [](RawEvent& e) { e.event_name = std::string(129, 'e'); })},
        {"33 arguments", raw(std::vector<std::vector<std::uint8_t>>(33, arg_nil())).bytes()},
        {"payload length one more than the packet", with(raw(), [](RawEvent& e) { e.payload_length = 8; })},
        {"payload length one less than the packet", with(raw(), [](RawEvent& e) { e.payload_length = 6; })},
        {"names longer than the payload", cut_names},
        {"96-byte channel with a 0x1F byte",
         with(raw(), [](RawEvent& e) { e.channel = std::string(95, 'c') + "\x1f"; })},
        {"event name with a zero byte", with(raw(), [](RawEvent& e) { e.event_name = std::string("l\0p", 3); })},
        {"two arguments announced, one present", with(raw({arg_int(5)}), [](RawEvent& e) { e.count = 2; })},
        {"a trailing byte after the last argument", with(raw({arg_int(5)}), [](RawEvent& e) { e.trailing = {0}; })},
        {"trailing bytes after no arguments", with(raw(),
                                                   [](RawEvent& e) {
                                                       // These bytes are counted in the payload length, so
                                                       // the header is consistent. The decoder has to
                                                       // notice that zero arguments leave two bytes unread,
                                                       // though they would pass as two nils.
                                                       e.trailing = {0, 0};
                                                   })},
        {"boolean byte 2", raw({arg_bool(2)}).bytes()},
        {"boolean without its byte", raw({{1}}).bytes()},
        {"tag 5", raw({{5, 0, 0, 0, 0}}).bytes()},
        {"tag 255", raw({{255}}).bytes()},
        {"integer cut short", raw({{2, 1, 2, 3, 4, 5, 6, 7}}).bytes()},
        {"NaN", raw({arg_double(std::nan(""))}).bytes()},
        {"infinity", raw({arg_double(std::numeric_limits<double>::infinity())}).bytes()},
        {"double cut short", raw({{3, 0, 0, 0}}).bytes()},
        {"string length 32769", raw({arg_string(std::string(32769, 's'))}).bytes()},
        {"string longer than the packet", raw({arg_string("abc", 10)}).bytes()},
        {"string length itself cut short", raw({{4, 1, 0}}).bytes()},
        {"string length near 2^32", raw({arg_string("abc", 0xFFFFFFFFu)}).bytes()},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts filled, so that the comparison with a default event below proves the contents
        // were cleared.
        ClientEvent out = make_event({ScriptValue::from_integer(1)});
        EXPECT_FALSE(decode_client_event_packet(c.bytes.data(), c.bytes.size(), out));
        EXPECT_EQ(out, ClientEvent{}) << "a refused packet leaves nothing of the previous contents";
    }
}

// The packet never passes through the encoder, so the decoder is held to the format on its own. It
// is 27 + 6 + 3 name bytes + 28 argument bytes = 64 bytes long.
TEST(ClientEventCodec, DecodesWhatAHandBuiltClientSends) {
    RawEvent event = raw({arg_nil(), arg_bool(0), arg_int(-9), arg_double(-0.25), arg_string(std::string("\0z", 2))});
    event.channel = "\xd0\xbf\xd1\x80\xd0\xb8";  // UTF-8 above 0x7F passes
    event.reserved = 3;
    event.sequence = 99;
    event.flags = 2;
    const std::vector<std::uint8_t> bytes = event.bytes();
    ClientEvent out;
    ASSERT_TRUE(decode_client_event_packet(bytes.data(), bytes.size(), out));
    EXPECT_EQ(out.reserved, 3u);
    EXPECT_EQ(out.sequence, 99u);
    EXPECT_EQ(out.flags, 2);
    EXPECT_EQ(out.channel, event.channel);
    EXPECT_EQ(out.event_name, "lap");
    const ScriptValueList expected = {ScriptValue::nil(), ScriptValue::from_bool(false), ScriptValue::from_integer(-9),
                                      ScriptValue::from_double(-0.25), ScriptValue::from_string(std::string("\0z", 2))};
    EXPECT_EQ(out.arguments, expected);
    // A null pointer with length zero must be refused by size alone. This comes last because a
    // refusal clears the event checked above.
    EXPECT_FALSE(decode_client_event_packet(nullptr, 0, out));
}

// The tags are the first byte of each encoded argument, so renumbering the kinds would change the
// packet format.
TEST(ScriptValue, KindsAreTheWireTags) {
    EXPECT_EQ(ScriptValue().tag(), 0);
    EXPECT_TRUE(ScriptValue().is_nil());
    EXPECT_EQ(ScriptValue::from_bool(false).tag(), 1);
    EXPECT_EQ(ScriptValue::from_integer(0).tag(), 2);
    EXPECT_EQ(ScriptValue::from_double(0).tag(), 3);
    EXPECT_EQ(ScriptValue::from_string("").tag(), 4);
    // Access is by exact kind: text that looks like a number is not converted, and the answer is a
    // null pointer.
    EXPECT_EQ(ScriptValue::from_string("7").if_integer(), nullptr);
    EXPECT_NE(ScriptValue::from_integer(7), ScriptValue::from_double(7.0)) << "kinds never compare equal";
    EXPECT_EQ(*ScriptValue::from_string(std::string("a\0b", 3)).if_string(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace QELMP::Net
