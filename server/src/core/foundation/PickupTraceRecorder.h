#pragma once
// Pickup-performance trace: producers on the main thread hand fixed-size samples to one
// process-wide recorder without ever blocking; its writer thread turns them into the lines of
// "pickup-performance-server.log" (format "pickup-trace-v1").
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

namespace QELMP::Server {

struct PickupTraceRecord {
    std::uint64_t atUs = 0;
    std::uint64_t durationUs = 0;
    std::uint8_t stage = 0;
    std::uint64_t object = 0;
    std::uint32_t revision = 0;
    std::uint32_t item = 0;
    std::uint32_t player = 0;
    std::uint32_t flags = 0;
};

// A producer's measurement; startUs 0 means it is not measuring and records nothing.
struct PickupTraceSpan {
    std::uint8_t stage = 0;
    std::uint64_t object = 0;
    std::uint32_t revision = 0;
    std::uint32_t item = 0;
    std::uint32_t player = 0;
    std::uint32_t flags = 0;
    std::uint64_t startUs = 0;
    bool forced = false;
};

inline constexpr std::uint8_t kTraceStageCount = 23;
inline constexpr std::uint8_t kTraceStageServerLoopGap = 17;
inline constexpr std::size_t kTraceBufferCapacity = 2048;
inline constexpr std::uint64_t kTraceFileLimitBytes = 8388608;
inline constexpr std::uint64_t kTraceCaptureWindowUs = 3000000;

// Name of a stage as written to the file; empty for 23 or more.
const char* trace_stage_name(std::uint8_t stage);

class PickupTraceRecorder {
public:
    PickupTraceRecorder();
    ~PickupTraceRecorder();  // the exit-time stop: stops and joins the writer
    PickupTraceRecorder(const PickupTraceRecorder&) = delete;
    PickupTraceRecorder& operator=(const PickupTraceRecorder&) = delete;

    // The one recorder of the process.
    static PickupTraceRecorder& global();

    // Starts the writer thread on `path`; false when a writer thread already exists or cannot start.
    bool start(const std::string& path);
    // Asks the writer to write what is buffered and end, and joins it. Repeated calls do nothing more.
    void stop();

    bool running() const { return running_.load() == 1; }

    // Opens a span at the current time, only while the recorder is running.
    PickupTraceSpan begin_span(std::uint8_t stage, std::uint64_t object, std::uint32_t revision, std::uint32_t item,
                               std::uint32_t player, bool forced) const;
    void record(const PickupTraceSpan& span);
    // The main loop's stall sample (stage 17): the gap between two pass starts.
    void record_loop_gap(std::uint64_t passStartUs, std::uint64_t gapUs);

    // A world item pickup request opens a 3-second window in which short samples count too.
    void open_capture_window(std::uint64_t nowUs) { captureUntilUs_ = nowUs + kTraceCaptureWindowUs; }
    std::uint64_t capture_until_us() const { return captureUntilUs_; }

private:
    void take(const PickupTraceRecord& record);
    void writer_loop(std::string path);
    void write_batch(std::ostream& out, const PickupTraceRecord* records, std::size_t count);

    std::mutex bufferMutex_;
    std::mutex waitMutex_;
    std::condition_variable wake_;
    std::array<PickupTraceRecord, kTraceBufferCapacity> buffer_{};
    std::uint64_t count_ = 0;
    std::atomic<std::uint8_t> running_{0};
    std::atomic<std::uint8_t> stop_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t captureUntilUs_ = 0;  // main thread only
    std::thread writer_;
};

}  // namespace QELMP::Server
