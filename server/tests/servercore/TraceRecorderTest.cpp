/*
 * Runs a trace recorder through start, record and stop, then checks the text it left on disk.
 * Recording goes through a buffer that a separate writer thread empties into the file, so the
 * tests wait for the recorder to report running before they feed it. They read the file only after
 * stop(), which writes what is still buffered. Each fixture test works on a temporary path of its
 * own.
 */
#include "core/foundation/PickupTraceRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/foundation/SteadyClock.h"

namespace {

using namespace QELMP::Server;

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls for about two seconds at least, then returns silently, so a recorder that never came up
// shows only in what the caller checks next.
void wait_until_running(const PickupTraceRecorder& recorder) {
    for (int i = 0; i < 2000 && !recorder.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class TraceRecorderFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("qelmp-trace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(steady_now_us()) + ".log");
    }
    // Removing a path that does not exist is no error, so this also holds when a test fails before
    // the file is created.
    void TearDown() override { std::filesystem::remove(path_); }
    std::filesystem::path path_;
};

TEST_F(TraceRecorderFile, WritesHeaderForcedSpansAndLoopGapsInsideTheWindow) {
    PickupTraceRecorder recorder;
    ASSERT_TRUE(recorder.start(path_.string()));
    EXPECT_FALSE(recorder.start(path_.string()));  // a writer thread exists already
    wait_until_running(recorder);
    ASSERT_TRUE(recorder.running());

    const std::uint64_t now = steady_now_us();
    recorder.record_loop_gap(now, 30000);  // the main loop checks the window; the recorder takes it
    // The last argument forces the span: it is written although it ends almost at once.
    PickupTraceSpan span = recorder.begin_span(13, 77, 5, 0, 9, true);
    recorder.record(span);
    PickupTraceSpan shortUnforced = recorder.begin_span(14, 1, 1, 0, 1, false);
    recorder.record(shortUnforced);  // under 2000 us and outside the capture window: not recorded
    recorder.stop();                 // writes what is buffered before the thread ends

    const auto lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("pickup-trace-v1 monotonicUs=", 0), 0u);
    EXPECT_NE(lines[0].find(
                  " capacity=2048 fileLimit=8388608 columns=stage,atUs,durationUs,object,revision,item,player,flags"),
              std::string::npos);
    EXPECT_EQ(lines[1], "server_loop_gap," + std::to_string(now) + ",30000,0,0,0,0,0");
    EXPECT_EQ(lines[2].rfind("server_pickup," + std::to_string(span.startUs) + ",", 0), 0u);
    // Object 77, revision 5, item 0, player 9, flags 0; the duration before them varies from run
    // to run and is left unmatched.
    EXPECT_NE(lines[2].find(",77,5,0,9,0"), std::string::npos);
}

TEST_F(TraceRecorderFile, FullBufferCountsDroppedSamples) {
    PickupTraceRecorder recorder;
    ASSERT_TRUE(recorder.start(path_.string()));
    wait_until_running(recorder);
    for (std::size_t i = 0; i < kTraceBufferCapacity + 5; ++i) recorder.record_loop_gap(i + 1, 25000);
    recorder.stop();
    const auto lines = read_lines(path_);
    // The writer may have emptied the buffer in between; whatever it could not take is reported.
    std::size_t records = 0;
    std::uint64_t dropped = 0;
    for (const auto& line : lines) {
        if (line.rfind("server_loop_gap,", 0) == 0) ++records;
        // The prefix is 8 characters long, so the count starts at index 8; counts are summed
        // because drops may be reported in several lines.
        if (line.rfind("dropped=", 0) == 0) dropped += std::stoull(line.substr(8));
    }
    // Holds however the two threads interleave: each sample is either written or counted as
    // dropped.
    EXPECT_EQ(records + dropped, kTraceBufferCapacity + 5);
    EXPECT_GE(records, kTraceBufferCapacity);
}

TEST(TraceRecorder, RecordsNothingWhenTheFileCannotBeCreated) {
    PickupTraceRecorder recorder;
    EXPECT_TRUE(recorder.start("/nonexistent-dir/trace.log"));  // the thread starts, then gives up
    recorder.stop();
    EXPECT_FALSE(recorder.running());
    // Even a forced span gets start time 0 when the recorder is not running.
    EXPECT_EQ(recorder.begin_span(13, 1, 1, 0, 1, true).startUs, 0u);
}

}  // namespace
