// Fuzzes the camera command reader. Traps when a text is refused without a reason, accepted with
// one, or accepted without the writer's text of the record being read back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/players/CameraCommand.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "camera command invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace QELMP::Server;
    // A heap copy of exactly the input, so reads past its end are caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string reason = "stale";
    const std::optional<CameraCommand> command = parse_camera_command(text, reason);
    if (!command) {
        if (reason.empty()) fail("a refusal without a reason");
        return 0;
    }
    if (!reason.empty()) fail("an accepted text with a reason");
    const std::string written = build_camera_command_document(*command);
    if (written.empty()) fail("an accepted record that the writer refuses");
    std::string again_reason;
    const std::optional<CameraCommand> again = parse_camera_command(written, again_reason);
    if (!again || !(*again == *command)) fail("the writer's text does not read back to the same record");
    return 0;
}
