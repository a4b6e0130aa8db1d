#pragma once
// A camera command for one player's client, and its JSON document. The camera functions fill a
// record and write it; the "camera_command" player action reads the text back and forwards it
// unchanged. Writer and reader share one validator, so what the writer produces the reader takes,
// and nothing the server forwards breaks the limits. Pure functions; none throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

inline constexpr std::size_t kMaxCameraCommandBytes = 24576;
inline constexpr std::size_t kMaxCameraPathPoints = 32;
inline constexpr std::uint32_t kMaxCameraDurationMs = 600000;

enum class CameraOperation : std::uint32_t {
    position = 0,
    rotation = 1,
    look_at = 2,
    fov = 3,
    pose = 4,
    move = 5,
    path = 6,
    orbit = 7,
    stop = 8,
    reset = 9,
    query = 10,
};

enum class CameraEasing : std::uint32_t { linear = 0, smooth = 1, in = 2, out = 3 };

// Script units and degrees, never scaled.
struct CameraPose {
    double x = 0, y = 0, z = 0;
    double pitch = 0, yaw = 0, roll = 0;
    double fov = 0;

    friend bool operator==(const CameraPose&, const CameraPose&) = default;
};

struct CameraFocus {
    double x = 0, y = 0, z = 0;

    friend bool operator==(const CameraFocus&, const CameraFocus&) = default;
};

struct CameraPathPoint {
    CameraPose pose;
    std::uint32_t durationMs = 0;  // travel time to this point
    std::uint32_t holdMs = 0;      // time spent at it

    friend bool operator==(const CameraPathPoint&, const CameraPathPoint&) = default;
};

struct CameraCommand {
    std::uint32_t op = 0;  // a CameraOperation
    CameraPose pose;
    CameraFocus focus;
    std::uint32_t durationMs = 0;
    std::uint32_t easing = 0;  // a CameraEasing
    std::vector<CameraPathPoint> points;
    bool loop = false;
    double radius = 5;
    double height = 2;
    double startAngle = 0;
    double sweepAngle = 360;

    friend bool operator==(const CameraCommand&, const CameraCommand&) = default;
};

// The reader: a record, or none with the refusal in `reason` (emptied on success).
std::optional<CameraCommand> parse_camera_command(std::string_view text, std::string& reason);

// The shared validator; empties `reason` on success.
bool validate_camera_command(const CameraCommand& command, std::string& reason);

// The writer: the compact document with every member, names in byte order; empty when the
// validator refuses the record.
std::string build_camera_command_document(const CameraCommand& command);

// The code of one of the eleven operation names.
std::optional<std::uint32_t> camera_operation_code(std::string_view name);

}  // namespace QELMP::Server
