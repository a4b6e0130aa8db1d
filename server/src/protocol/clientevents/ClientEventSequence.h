#pragma once
// The one sequence of every client event the server sends (the client event sink, the mount
// notices, the dimension barrier): each message takes the next value. The entry point owns it
// for the whole run. A plain u32 of the main thread that starts at 0 and wraps.
#include <cstdint>

namespace QELMP::Server {

class ClientEventSequence {
public:
    std::uint32_t next() { return ++last_; }
    std::uint32_t last() const { return last_; }

private:
    std::uint32_t last_ = 0;
};

}  // namespace QELMP::Server
