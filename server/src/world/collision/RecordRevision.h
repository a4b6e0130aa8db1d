#pragma once
// Revisions of actor records: every change of a record's pose, health or mana takes the next value
// of one clock of the whole process, so a value names one state of one record and a reader that
// kept it sees any change since, in any instance. 0 is never taken: it stands for "no record".
#include <atomic>
#include <cstdint>

namespace QELMP::Server {

inline std::uint64_t next_record_revision() {
    static std::atomic<std::uint64_t> clock{0};
    return clock.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace QELMP::Server
