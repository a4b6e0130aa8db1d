#pragma once
// The figures the web admin's dashboard charts, kept by the server itself for the last hour: a
// fixed ring of samples the main loop takes from what the metrics already count (players, passes,
// pass time, process CPU, resident memory, each resource's Lua time). Taking a sample allocates
// nothing once the ring is full and a resource has its slot; nothing is taken while nobody asks
// (the panel is off).
//
// Main thread only, as the sampler and the readers (the panel reads on the main thread too).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

// One sample every 10 s, 360 of them: the last hour.
inline constexpr std::uint32_t kFigureSampleIntervalMs = 10000;
inline constexpr std::size_t kFigureHistorySamples = 360;
inline constexpr std::uint64_t kFigureHistoryWindowMs = 3600000;
// Resources with a Lua-time series of their own; one beyond them is not charted.
inline constexpr std::size_t kFigureResourceSlots = 32;

struct FigureSample {
    std::uint64_t sequence = 0;  // 1 for the first sample, one more for each
    std::uint64_t unixMs = 0;
    std::uint32_t players = 0;
    float passesPerSecond = 0;
    float passMicros = 0;  // the mean pass's time since the sample before
    float cpuPercent = 0;  // of one core, since the sample before
    std::uint64_t residentBytes = 0;
    // Lua milliseconds a second, by resource slot (FigureHistory::resource_name).
    std::array<float, kFigureResourceSlots> luaMsPerSecond{};
};

// The counters a sample is the difference of.
struct FigureReading {
    std::uint64_t steadyUs = 0;
    std::uint64_t unixMs = 0;
    std::uint32_t players = 0;
    std::uint64_t passes = 0;
    std::uint64_t passMicrosSum = 0;
    std::uint64_t cpuMicros = 0;
    std::uint64_t residentBytes = 0;
};

class FigureHistory {
public:
    // From the process's own figures: the metrics, getrusage and /proc/self/statm.
    void sample_now();
    // One sample by hand (sample_now does the same): each running resource's Lua microseconds so
    // far, then the reading. The first commit only sets the baseline.
    void record_resource(std::string_view name, std::uint64_t luaMicros);
    void commit(const FigureReading& reading);

    // The samples of the last hour before `nowUnixMs`, oldest first, after `afterSequence`.
    std::vector<FigureSample> since(std::uint64_t nowUnixMs, std::uint64_t afterSequence = 0) const;
    const FigureSample* latest() const;
    // The name of a Lua-time slot ("" while unused), and the first sample it holds that name in
    // (the slot's values before belong to a resource stopped since).
    const std::string& resource_name(std::size_t slot) const { return slots_[slot].name; }
    std::uint64_t resource_since(std::size_t slot) const { return slots_[slot].sinceSequence; }

private:
    struct Slot {
        std::string name;
        std::uint64_t lastMicros = 0;
        std::uint64_t pendingMicros = 0;  // since the last commit
        bool seen = false;                // since the last commit
        std::uint64_t sinceSequence = 0;
    };

    std::array<FigureSample, kFigureHistorySamples> ring_{};
    std::size_t next_ = 0;   // where the next sample goes
    std::size_t count_ = 0;  // samples held
    std::uint64_t sequence_ = 0;
    bool haveBaseline_ = false;
    FigureReading last_{};
    std::array<Slot, kFigureResourceSlots> slots_{};
};

}  // namespace QELMP::Server
