#pragma once
// The 3D texts of every resource: labels that clients draw in the world. The store checks every
// value, hands out ids from a counter that is never reset (so no id is used twice in a run) and
// keeps each text's owner; sending the changes to the players is the resource manager's part.
// Main thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QELMP::Server {

struct Text3D {
    std::uint64_t id = 0;
    std::string owner;  // the creating resource; only it may change or destroy the text
    std::string text;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double draw_distance = 0.0;
    double scale = 0.0;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
};

inline constexpr std::size_t kMaxTexts3D = 8192;
inline constexpr std::size_t kMaxTexts3DPerOwner = 1024;

// 1..256 bytes of well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF),
// no control character (below 0x20, or 0x7F), at most 128 characters.
bool is_valid_3d_text(std::string_view text);

class Text3DStore {
public:
    // Every value checked; none when a rule or a limit refuses.
    std::optional<std::uint64_t> create(const Text3D& values);
    // The text when it exists and `owner` created it (byte for byte); else null.
    Text3D* owned(const std::string& owner, std::uint64_t id);
    const Text3D* find(std::uint64_t id) const;
    void erase(std::uint64_t id);
    // Every id whose text `owner` created.
    std::vector<std::uint64_t> ids_of(const std::string& owner) const;
    // Removes every text; the id counter keeps its value.
    void clear() { texts_.clear(); }

    const std::unordered_map<std::uint64_t, Text3D>& texts() const { return texts_; }
    std::size_t size() const { return texts_.size(); }

private:
    std::size_t count_of(const std::string& owner) const;

    std::unordered_map<std::uint64_t, Text3D> texts_;
    std::uint64_t next_id_ = 1;
};

// The value rules shared by creation and the setters.
bool valid_3d_text_position(double x, double y, double z);
bool valid_3d_text_draw_distance(double distance);
bool valid_3d_text_scale(double scale);

}  // namespace QELMP::Server
