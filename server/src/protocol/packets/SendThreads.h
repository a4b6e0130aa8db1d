#pragma once
// The game host's socket sends on threads of their own.
//
// At a large crowd the kernel's send calls (and, on loopback, the receivers' work that the kernel
// charges to the sender) are about a third of the main thread. With sender threads running, the
// datagrams ENet builds on the main thread for the game host's socket go, as they are built, into
// the filling batch of one sender (chosen by the destination, so one peer's datagrams always go
// through the same thread and keep their order); each flush of a host send batch (see
// DatagramBatch) hands the filled batches over, and the sender makes the batched send calls
// (sendmmsg, UDP GSO runs). A sender owns a fixed pool of batches, recycled with their storage, so
// the hot path allocates nothing once the batches have grown to a round's size. A sender that falls
// behind bounds its queue: when every batch of its pool is queued, the main thread waits for one to
// come back, so the loop runs fewer passes, each of them whole, as when the main thread sent for
// itself. A datagram the socket does not take is lost as before; ENet's byte count is mended and
// a send error reported at the main thread's next flush.
#include <cstddef>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "protocol/packets/DatagramBatch.h"

namespace QELMP::Net {

// Batches a sender may have queued (the one it sends among them) before the main thread waits:
// the relay flushes every 512 sends, so this is about a pass of a town of 1000 for each thread.
inline constexpr std::size_t kSendQueueBatches = 256;
// What a sender's filling batch holds before a relay flush hands it over: waking a sleeping sender
// costs the main thread a few microseconds, about what copying this much costs it.
inline constexpr std::size_t kHandOverBytes = 256 * 1024;

struct SendThreadSettings {
    std::size_t threads = 0;  // 0: the main thread sends, as without sender threads
    std::vector<int> cpus;    // thread i runs on cpus[i % size]; empty: wherever the system puts it
    std::size_t queueBatches = kSendQueueBatches;
    std::string holdFile;  // test builds: a sender waits before each send while this file exists
};

// The sender threads `server.sendThreads = auto` starts on a machine with `cores` cores: none where
// a second thread would take a core from the game thread, one from 4 cores, two from 8.
std::size_t default_send_threads(unsigned cores);

// Starts the sender threads for `host` (the game host); from then on the datagrams the calling
// thread sends on the host's socket go through them. Returns the CPUs that a thread could not be
// pinned to (it runs unpinned). Nothing starts for 0 threads.
std::vector<int> start_send_threads(ENetHost* host, const SendThreadSettings& settings);

// Hands over what is queued, lets the senders send it all and stops them: before the host's
// socket closes. Sends after this run on the calling thread again.
void stop_send_threads();

// The sender threads running (0 when the main thread sends).
std::size_t send_threads_running();

namespace detail {

// For DatagramBatch's socket layer, on the thread that started the senders.
// Whether this thread's sends on `socket` go to the sender threads.
bool send_threads_take(int socket);
// Copies the datagram into its sender's filling batch; returns its length.
std::size_t send_threads_add(const ENetAddress& address, const ENetBuffer* buffers, std::size_t bufferCount);
// Queues every sender's filled batch (waiting while a sender's queue is full); with WhenFilled only
// the batches that hold kHandOverBytes or more.
void send_threads_hand_over(SenderHandOver handOver);
// The bytes of datagrams the socket did not take since the last call, and whether a send failed
// with an error other than a full socket.
std::size_t send_threads_take_lost_bytes();
bool send_threads_take_failure();

}  // namespace detail

}  // namespace QELMP::Net
