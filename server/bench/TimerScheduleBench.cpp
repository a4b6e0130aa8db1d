// The bookkeeping of one timer pass over n timers: reading the due ones off the schedule in
// creation order, looking each up and moving it to its next due time. A pass with every timer
// due (the case that used to stall the loop) and a pass with 100 of n due.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "scripting/runtime/ScriptTimers.h"

using namespace QELMP::Server;

namespace {

TimerSchedule make_schedule(std::int64_t count, std::int64_t due_now) {
    TimerSchedule timers;
    for (std::int64_t i = 0; i < count; ++i) {
        ScriptTimer timer;
        timer.id = static_cast<std::uint64_t>(i + 1);
        timer.interval_ms = 100;
        timer.forever = true;
        // The due ones first come due at 0, the others far later.
        timer.due_ms = i < due_now ? static_cast<std::uint64_t>(i % 50) : 1000000000ull;
        timers.add(std::move(timer));
    }
    return timers;
}

void run_pass(benchmark::State& state, std::int64_t due_now) {
    TimerSchedule timers = make_schedule(state.range(0), due_now);
    std::uint64_t now = 100;
    for (auto _ : state) {
        std::size_t ran = 0;
        for (const std::uint64_t id : timers.due_ids(now)) {
            ScriptTimer* timer = timers.find(id);
            if (timer == nullptr) continue;
            timers.reschedule(*timer, now + timer->interval_ms);
            ++ran;
        }
        benchmark::DoNotOptimize(ran);
        now += 100;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * due_now);
}

void BM_TimerPassAllDue(benchmark::State& state) { run_pass(state, state.range(0)); }
void BM_TimerPassHundredDue(benchmark::State& state) { run_pass(state, 100); }

}  // namespace

BENCHMARK(BM_TimerPassAllDue)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerPassHundredDue)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMicrosecond);
