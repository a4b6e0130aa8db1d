/*
 * Collects timing samples from producers in one fixed buffer and lets a background thread write
 * them to a text file. Once start() has launched the writer and the file has its header, running_
 * becomes 1 and begin_span() hands out real start times. record() and record_loop_gap() pass
 * finished samples through take() into buffer_, which the writer empties about every 500 ms.
 * bufferMutex_ guards buffer_ and count_, while waitMutex_ serves only the writer's sleep and the
 * stop signal.
 */
#include "core/foundation/PickupTraceRecorder.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "core/foundation/SteadyClock.h"

namespace QELMP::Server {

namespace {

// Indexed by stage number, so the order is part of the file format; entry 17 has to stay the one
// kTraceStageServerLoopGap points at.
constexpr const char* kStageNames[kTraceStageCount] = {
    "state",          "intent",          "endplay_hook",     "endplay_observe",
    "policy_endplay", "policy_report",   "update",           "hide",
    "retire",         "spawn",           "inventory_set",    "inventory_apply",
    "frame_gap",      "server_pickup",   "server_validate",  "server_broadcast",
    "server_lua",     "server_loop_gap", "animation_lookup", "pickup_preload",
    "pickup_visual",  "pickup_receive",  "pickup_cache",
};

constexpr std::uint64_t kShortSampleUs = 2000;
constexpr auto kWriterWakeInterval = std::chrono::milliseconds(500);

std::uint64_t unix_now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Constructed during static initialisation, so it exists before main runs.
PickupTraceRecorder gRecorder;

}  // namespace

const char* trace_stage_name(std::uint8_t stage) { return stage < kTraceStageCount ? kStageNames[stage] : ""; }

PickupTraceRecorder::PickupTraceRecorder() = default;

// Destroying a std::thread that is still joinable would call std::terminate, so the writer is
// joined here.
PickupTraceRecorder::~PickupTraceRecorder() { stop(); }

PickupTraceRecorder& PickupTraceRecorder::global() { return gRecorder; }

// True means only that the thread was launched; a file that cannot be opened shows as running()
// staying false. A writer that ended by itself remains joinable, so a new start needs stop()
// first.
bool PickupTraceRecorder::start(const std::string& path) {
    if (writer_.joinable()) return false;
    stop_.store(0);
    try {
        writer_ = std::thread([this, path] { writer_loop(path); });
    } catch (...) {
        running_.store(0);
        return false;
    }
    return true;
}

void PickupTraceRecorder::stop() {
    running_.store(0);
    // The flag is set before waitMutex_ is briefly taken, so the writer either sees it in its wait
    // check or is already asleep when notified. Without the lock the notification could fall
    // between check and sleep.
    stop_.store(1);
    { std::lock_guard<std::mutex> lock(waitMutex_); }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    running_.store(0);
}

PickupTraceSpan PickupTraceRecorder::begin_span(std::uint8_t stage, std::uint64_t object, std::uint32_t revision,
                                                std::uint32_t item, std::uint32_t player, bool forced) const {
    PickupTraceSpan span;
    span.stage = stage;
    span.object = object;
    span.revision = revision;
    span.item = item;
    span.player = player;
    span.forced = forced;
    if (running()) span.startUs = steady_now_us();
    return span;
}

void PickupTraceRecorder::record(const PickupTraceSpan& span) {
    if (span.startUs == 0) return;
    const std::uint64_t now = steady_now_us();
    const std::uint64_t duration = now - span.startUs;
    // A sample of 1500 us is kept only if it is forced or ends before captureUntilUs_; one of 2000
    // us or more always passes this test.
    if (!span.forced && duration < kShortSampleUs && now >= captureUntilUs_) return;
    if (span.stage >= kTraceStageCount || !running()) return;
    PickupTraceRecord record;
    record.atUs = span.startUs;
    record.durationUs = duration;
    record.stage = span.stage;
    record.object = span.object;
    record.revision = span.revision;
    record.item = span.item;
    record.player = span.player;
    record.flags = span.flags;
    take(record);
}

void PickupTraceRecorder::record_loop_gap(std::uint64_t passStartUs, std::uint64_t gapUs) {
    if (!running()) return;
    PickupTraceRecord record;
    record.atUs = passStartUs;
    record.durationUs = gapUs;
    record.stage = kTraceStageServerLoopGap;
    take(record);
}

void PickupTraceRecorder::take(const PickupTraceRecord& record) {
    // A producer never waits: if the writer holds the lock or the buffer is full, the sample is
    // counted as dropped.
    std::unique_lock<std::mutex> lock(bufferMutex_, std::try_to_lock);
    if (!lock.owns_lock() || count_ >= kTraceBufferCapacity) {
        dropped_.fetch_add(1);
        return;
    }
    buffer_[count_++] = record;
}

void PickupTraceRecorder::write_batch(std::ostream& out, const PickupTraceRecord* records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const PickupTraceRecord& r = records[i];
        if (r.stage >= kTraceStageCount) continue;
        out << trace_stage_name(r.stage) << ',' << r.atUs << ',' << r.durationUs << ',' << r.object << ',' << r.revision
            << ',' << r.item << ',' << r.player << ',' << r.flags << '\n';
    }
}

void PickupTraceRecorder::writer_loop(std::string path) {
    try {
        std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!out) {
            running_.store(0);
            return;
        }
        out << "pickup-trace-v1 monotonicUs=" << steady_now_us() << " utcMs=" << unix_now_ms()
            << " capacity=2048 fileLimit=8388608 columns=stage,atUs,durationUs,object,revision,item,player,flags\n";
        // Spans opened before this point have startUs 0, and record() ignores them.
        if (stop_.load() == 0) running_.store(1);

        auto batch = std::make_unique<PickupTraceRecord[]>(kTraceBufferCapacity);
        std::uint64_t fileSize = 256;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(waitMutex_);
                wake_.wait_for(lock, kWriterWakeInterval, [this] { return stop_.load() != 0; });
            }
            std::size_t taken = 0;
            {
                // Only the copy happens under the lock; the slow formatting and file output follow
                // outside it, which keeps failed try-locks in take() rare.
                std::lock_guard<std::mutex> lock(bufferMutex_);
                taken = static_cast<std::size_t>(count_);
                for (std::size_t i = 0; i < taken; ++i) batch[i] = buffer_[i];
                count_ = 0;
            }
            const std::uint64_t dropped = dropped_.exchange(0);
            if (dropped != 0) out << "dropped=" << dropped << '\n';
            write_batch(out, batch.get(), taken);
            out.flush();
            const auto position = out.tellp();
            if (position >= 0) fileSize = static_cast<std::uint64_t>(position);
            if (!out) break;
            if (fileSize >= kTraceFileLimitBytes) {
                out << "trace stopped: file limit reached\n";
                break;
            }
            // Tested after the write, so samples buffered before stop() still reach the file in a
            // last pass.
            if (stop_.load() != 0) break;
        }
        running_.store(0);
    } catch (...) {
        running_.store(0);
    }
}

}  // namespace QELMP::Server
