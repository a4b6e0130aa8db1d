#pragma once
// Client event packets built by hand, field by field, so that tests can write any length, count
// or argument byte, well-formed or not, without going through the encoder under test.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Test {

// Encoded argument bytes.
inline std::vector<std::uint8_t> arg_nil() { return {0}; }
inline std::vector<std::uint8_t> arg_bool(std::uint8_t byte) { return {1, byte}; }
template <class T>
std::vector<std::uint8_t> tagged(std::uint8_t tag, T value) {
    std::vector<std::uint8_t> bytes(1 + sizeof(T), tag);
    std::memcpy(bytes.data() + 1, &value, sizeof(T));
    return bytes;
}
inline std::vector<std::uint8_t> arg_int(std::int64_t value) { return tagged<std::int64_t>(2, value); }
inline std::vector<std::uint8_t> arg_double(double value) { return tagged<double>(3, value); }
// A string whose length field says `declared` (the text's size unless given).
inline std::vector<std::uint8_t> arg_string(const std::string& text, std::optional<std::uint32_t> declared = {}) {
    std::vector<std::uint8_t> bytes = tagged<std::uint32_t>(4, declared.value_or(std::uint32_t(text.size())));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

struct RawEvent {
    std::uint32_t magic = 0x504D4C51u;
    std::uint16_t version = 42;
    std::uint8_t type = 18;
    std::uint32_t reserved = 0;
    std::uint32_t sequence = 1;
    std::uint16_t flags = 0;
    std::string channel = "race";
    std::string event_name = "lap";
    std::vector<std::vector<std::uint8_t>> arguments;
    // Header fields that differ from what the bytes hold.
    std::optional<std::uint16_t> channel_length;
    std::optional<std::uint16_t> name_length;
    std::optional<std::uint16_t> count;
    std::optional<std::uint32_t> payload_length;
    std::vector<std::uint8_t> trailing;  // bytes after the last argument

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> payload(channel.begin(), channel.end());
        payload.insert(payload.end(), event_name.begin(), event_name.end());
        for (const auto& argument : arguments) payload.insert(payload.end(), argument.begin(), argument.end());
        payload.insert(payload.end(), trailing.begin(), trailing.end());
        std::vector<std::uint8_t> out(27 + payload.size(), 0);
        put(out, 0, magic);
        put(out, 4, version);
        out[6] = type;
        put(out, 7, reserved);
        put(out, 11, sequence);
        put(out, 15, channel_length.value_or(std::uint16_t(channel.size())));
        put(out, 17, name_length.value_or(std::uint16_t(event_name.size())));
        put(out, 19, count.value_or(std::uint16_t(arguments.size())));
        put(out, 21, flags);
        put(out, 23, payload_length.value_or(std::uint32_t(payload.size())));
        if (!payload.empty()) std::memcpy(out.data() + 27, payload.data(), payload.size());
        return out;
    }

private:
    template <class T>
    static void put(std::vector<std::uint8_t>& out, std::size_t offset, T value) {
        std::memcpy(out.data() + offset, &value, sizeof(T));
    }
};

}  // namespace QELMP::Test
