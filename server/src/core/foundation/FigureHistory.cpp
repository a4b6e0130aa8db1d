/*
 * Keeps a ring of periodic samples of the server's load. The sources are running totals, so each
 * sample is the difference between two readings divided by the time between them. sample_now first
 * files every script resource's Lua time in a slot, then commit turns the slots and the reading
 * into a sample and resets the slots for the next round. since and latest read the ring back.
 */
#include "core/foundation/FigureHistory.h"

#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include "core/foundation/Clock.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/SteadyClock.h"

namespace QELMP::Server {

namespace {

// User and system time of all the process's threads together, so the percentage made from it can
// pass 100.
std::uint64_t process_cpu_micros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::uint64_t resident_bytes() {
    std::uint64_t pages = 0, resident = 0;
    // statm counts in pages, hence the page size below; a failed read leaves resident at 0.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void FigureHistory::sample_now() {
    Metrics::ServerFigures& figures = Metrics::figures();
    // Must come before commit, which consumes the pending times and frees the slots not seen.
    Metrics::for_each_script_resource([this](const Metrics::ScriptResourceFigures& resource) {
        record_resource(resource.resource, Metrics::read(resource.luaMicros));
    });
    const std::int64_t players = Metrics::read(figures.players.joined);
    commit(FigureReading{.steadyUs = steady_now_us(),
                         .unixMs = unix_time_ms(),
                         .players = static_cast<std::uint32_t>(players < 0 ? 0 : players),
                         .passes = Metrics::read(figures.loop.passes),
                         .passMicrosSum = figures.loop.passDuration.sum(),
                         .cpuMicros = process_cpu_micros(),
                         .residentBytes = resident_bytes()});
}

// A resource keeps its slot while it runs; a slot whose resource was not seen at the last commit
// is free again. Names are copied only when a resource first takes a slot.
void FigureHistory::record_resource(std::string_view name, std::uint64_t luaMicros) {
    Slot* free = nullptr;
    for (Slot& slot : slots_) {
        if (!slot.name.empty() && slot.name == name) {
            // A restarted resource counts from 0 again.
            slot.pendingMicros += luaMicros >= slot.lastMicros ? luaMicros - slot.lastMicros : luaMicros;
            slot.lastMicros = luaMicros;
            slot.seen = true;
            return;
        }
        // The first gap is only remembered, since the name may still hold a later slot.
        if (slot.name.empty() && free == nullptr) free = &slot;
    }
    // With all slots taken, the resource is left out of this sample and tried again at the next
    // one.
    if (free == nullptr) return;
    free->name.assign(name);
    // The number the next stored sample will get; samples before it do not hold this resource's
    // time in the slot.
    free->sinceSequence = sequence_ + 1;
    // New since the last sample: all its time fell in this one, unless there is no baseline yet.
    free->pendingMicros = haveBaseline_ ? luaMicros : 0;
    free->lastMicros = luaMicros;
    free->seen = true;
}

void FigureHistory::commit(const FigureReading& reading) {
    // The first reading, or one whose steady time has not advanced, stores no sample: there is no
    // interval to divide by. It only becomes the base for the next difference.
    const bool baseline = !haveBaseline_ || reading.steadyUs <= last_.steadyUs;
    if (!baseline) {
        const double us = static_cast<double>(reading.steadyUs - last_.steadyUs);
        const std::uint64_t passes = reading.passes - last_.passes;
        FigureSample& sample = ring_[next_];
        sample.sequence = ++sequence_;
        sample.unixMs = reading.unixMs;
        sample.players = reading.players;
        // 120 passes in 2,000,000 microseconds give 120 * 1e6 / 2,000,000 = 60 per second.
        sample.passesPerSecond = static_cast<float>(static_cast<double>(passes) * 1e6 / us);
        sample.passMicros = passes == 0
                                ? 0.0f
                                : static_cast<float>(static_cast<double>(reading.passMicrosSum - last_.passMicrosSum) /
                                                     static_cast<double>(passes));
        sample.cpuPercent = static_cast<float>(static_cast<double>(reading.cpuMicros - last_.cpuMicros) * 100.0 / us);
        sample.residentBytes = reading.residentBytes;
        for (std::size_t i = 0; i < kFigureResourceSlots; ++i) {
            // Microseconds of Lua per microsecond elapsed, times 1000: 5000 over 1,000,000 gives 5
            // ms per second.
            sample.luaMsPerSecond[i] =
                slots_[i].seen ? static_cast<float>(static_cast<double>(slots_[i].pendingMicros) * 1000.0 / us) : 0.0f;
        }
        next_ = (next_ + 1) % kFigureHistorySamples;
        if (count_ < kFigureHistorySamples) ++count_;
    }
    // Runs after a baseline reading too, so time gathered before it is dropped and does not leak
    // into the next sample.
    for (Slot& slot : slots_) {
        if (!slot.seen) slot.name.clear();
        slot.seen = false;
        slot.pendingMicros = 0;
    }
    haveBaseline_ = true;
    last_ = reading;
}

std::vector<FigureSample> FigureHistory::since(std::uint64_t nowUnixMs, std::uint64_t afterSequence) const {
    std::vector<FigureSample> out;
    // Early clock values would wrap below zero, so the window then starts at 0.
    const std::uint64_t from = nowUnixMs > kFigureHistoryWindowMs ? nowUnixMs - kFigureHistoryWindowMs : 0;
    for (std::size_t i = 0; i < count_; ++i) {
        // Walks from oldest to newest. In a ring of 10 with next_ at 3 and 5 samples, the first
        // index is (3 + 10 - 5) % 10 = 8; adding the ring size first keeps the difference from
        // going negative.
        const FigureSample& sample = ring_[(next_ + kFigureHistorySamples - count_ + i) % kFigureHistorySamples];
        if (sample.sequence > afterSequence && sample.unixMs > from) out.push_back(sample);
    }
    return out;
}

// The pointer leads into the ring, whose slots later commits overwrite, so copy the sample to keep
// it.
const FigureSample* FigureHistory::latest() const {
    return count_ == 0 ? nullptr : &ring_[(next_ + kFigureHistorySamples - 1) % kFigureHistorySamples];
}

}  // namespace QELMP::Server
