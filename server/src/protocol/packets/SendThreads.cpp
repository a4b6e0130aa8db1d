#include "protocol/packets/SendThreads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "core/foundation/Metrics.h"
#include "protocol/packets/DatagramBatch.h"

namespace QELMP::Net {

namespace {

// How often and how long an idle sender looks at its queue before it sleeps until woken: about
// 10 ms, a little over half a pass, so a sender of a running game never sleeps for good.
constexpr auto kSenderPollInterval = std::chrono::microseconds(50);
constexpr std::size_t kSenderPolls = 200;

// One sender thread: a FIFO of filled batches, a pool of empty ones, the main thread's filling one.
struct SendThreadQueue {
    std::mutex mutex;
    std::condition_variable work;  // the queue got a batch, or the sender is to stop
    std::condition_variable room;  // a batch came back to the pool
    std::vector<std::unique_ptr<DatagramBatch>> pool;
    std::vector<DatagramBatch*> spare;  // empty batches, room kept for the whole pool
    std::vector<DatagramBatch*> ring;   // queued batches, the one being sent first
    std::size_t head = 0;
    std::size_t count = 0;
    bool stopping = false;
    bool asleep = false;               // waiting for a wake-up, past its polls
    DatagramBatch* filling = nullptr;  // the main thread's
    std::thread thread;
};

class SendThreadGroup {
public:
    SendThreadGroup(ENetHost* host, const SendThreadSettings& settings)
        : socket_(host->socket), holdFile_(settings.holdFile), senders_(settings.threads) {
        const std::size_t queued = settings.queueBatches == 0 ? 1 : settings.queueBatches;
        for (auto& sender : senders_) {
            sender = std::make_unique<SendThreadQueue>();
            for (std::size_t i = 0; i <= queued; ++i) sender->pool.push_back(std::make_unique<DatagramBatch>());
            sender->ring.assign(queued, nullptr);
            sender->spare.reserve(sender->pool.size());
            for (std::size_t i = 1; i < sender->pool.size(); ++i) sender->spare.push_back(sender->pool[i].get());
            sender->filling = sender->pool[0].get();
        }
    }

    // Starts the threads; the CPUs a thread could not be pinned to.
    std::vector<int> start(const std::vector<int>& cpus) {
        std::vector<int> refused;
        for (std::size_t i = 0; i < senders_.size(); ++i) {
            SendThreadQueue& sender = *senders_[i];
            sender.thread = std::thread([this, &sender] { run(sender); });
            const std::string name = "qelmp-send" + std::to_string(i);
            pthread_setname_np(sender.thread.native_handle(), name.c_str());
            if (cpus.empty()) continue;
            const int cpu = cpus[i % cpus.size()];
            cpu_set_t set;
            CPU_ZERO(&set);
            if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
            if (cpu < 0 || cpu >= CPU_SETSIZE ||
                pthread_setaffinity_np(sender.thread.native_handle(), sizeof(set), &set) != 0) {
                refused.push_back(cpu);
            }
        }
        return refused;
    }

    ~SendThreadGroup() {
        hand_over(SenderHandOver::Now);
        for (auto& sender : senders_) {
            {
                std::lock_guard lock(sender->mutex);
                sender->stopping = true;
            }
            sender->work.notify_one();
        }
        for (auto& sender : senders_) {
            if (sender->thread.joinable()) sender->thread.join();
        }
    }

    int socket() const { return socket_; }
    std::size_t size() const { return senders_.size(); }

    std::size_t add(const ENetAddress& address, const ENetBuffer* buffers, std::size_t bufferCount) {
        // A fixed mix of the destination: the same peer always lands on the same sender.
        const std::uint32_t mixed = (address.host ^ ((std::uint32_t{address.port} << 16) | address.port)) * 2654435761u;
        SendThreadQueue& sender = *senders_[(mixed >> 16) % senders_.size()];
        return sender.filling->add_streamed(address, buffers, bufferCount);
    }

    void hand_over(SenderHandOver handOver) {
        for (auto& sender : senders_) {
            if (handOver == SenderHandOver::WhenFilled && sender->filling->byte_count() < kHandOverBytes) continue;
            queue_filling(*sender);
        }
    }

    std::size_t take_lost_bytes() { return lostBytes_.exchange(0, std::memory_order_relaxed); }
    bool take_failure() { return failed_.exchange(false, std::memory_order_relaxed); }

private:
    void queue_filling(SendThreadQueue& sender) {
        if (sender.filling->empty()) return;
        DatagramBatch::release_stores();
        std::unique_lock lock(sender.mutex);
        if (sender.spare.empty()) {
            note_full_queue(sender.count);
            sender.room.wait(lock, [&] { return !sender.spare.empty(); });
        }
        DatagramBatch* next = sender.spare.back();
        sender.spare.pop_back();
        sender.ring[(sender.head + sender.count) % sender.ring.size()] = sender.filling;
        ++sender.count;
        const bool wake = sender.asleep;
        lock.unlock();
        if (wake) sender.work.notify_one();
        sender.filling = next;
    }

    void run(SendThreadQueue& sender) {
        std::unique_lock lock(sender.mutex);
        for (;;) {
            wait_for_work(sender, lock);
            if (sender.count == 0) return;  // stopping, and everything sent
            DatagramBatch* batch = sender.ring[sender.head];
            lock.unlock();
            hold_while_test_file_exists();
            const BatchFlushResult result = batch->flush(socket_);
            Server::Metrics::figures().network.record_batch(result.datagrams);
            if (result.lostBytes != 0) lostBytes_.fetch_add(result.lostBytes, std::memory_order_relaxed);
            if (result.error != 0) failed_.store(true, std::memory_order_relaxed);
            lock.lock();
            sender.head = (sender.head + 1) % sender.ring.size();
            --sender.count;
            sender.spare.push_back(batch);
            sender.room.notify_one();
        }
    }

    // A sender that has just sent polls its queue for a while before it sleeps until woken: on a
    // virtual machine, waking a sleeping thread costs the waker tens of microseconds, and in a busy
    // server the main thread would pay that at nearly every flush.
    static void wait_for_work(SendThreadQueue& sender, std::unique_lock<std::mutex>& lock) {
        const auto ready = [&] { return sender.count != 0 || sender.stopping; };
        for (std::size_t poll = 0; poll < kSenderPolls && !ready(); ++poll) {
            sender.work.wait_for(lock, kSenderPollInterval);
        }
        if (ready()) return;
        sender.asleep = true;
        sender.work.wait(lock, ready);
        sender.asleep = false;
    }

    // Test builds only: a sender stands still while the test's file exists, as a sender that cannot
    // keep up would; the main thread says when it waits for a full queue.
    void hold_while_test_file_exists() {
#ifdef QELMP_TEST_SETTINGS
        if (holdFile_.empty() || ::access(holdFile_.c_str(), F_OK) != 0) return;
        std::printf("[testing] send thread held\n");
        std::fflush(stdout);
        while (::access(holdFile_.c_str(), F_OK) == 0) ::usleep(10000);
        std::printf("[testing] send thread released\n");
        std::fflush(stdout);
#endif
    }

    void note_full_queue([[maybe_unused]] std::size_t queued) {
#ifdef QELMP_TEST_SETTINGS
        if (holdFile_.empty()) return;
        std::printf("[testing] send queue full at %zu batches\n", queued);
        std::fflush(stdout);
#endif
    }

    int socket_;
    [[maybe_unused]] std::string holdFile_;  // read only in test builds
    std::vector<std::unique_ptr<SendThreadQueue>> senders_;
    std::atomic<std::size_t> lostBytes_{0};
    std::atomic<bool> failed_{false};
};

std::unique_ptr<SendThreadGroup> gSendThreads;
// Only the thread that started the senders hands them datagrams; every other thread sends itself.
thread_local constinit bool tStartedSenders = false;

}  // namespace

std::size_t default_send_threads(unsigned cores) {
    if (cores >= 8) return 2;
    if (cores >= 4) return 1;
    return 0;
}

std::vector<int> start_send_threads(ENetHost* host, const SendThreadSettings& settings) {
    stop_send_threads();
    if (host == nullptr || settings.threads == 0) return {};
    gSendThreads = std::make_unique<SendThreadGroup>(host, settings);
    tStartedSenders = true;
    return gSendThreads->start(settings.cpus);
}

void stop_send_threads() {
    gSendThreads.reset();
    tStartedSenders = false;
}

std::size_t send_threads_running() { return gSendThreads ? gSendThreads->size() : 0; }

namespace detail {

bool send_threads_take(int socket) { return tStartedSenders && gSendThreads && gSendThreads->socket() == socket; }

std::size_t send_threads_add(const ENetAddress& address, const ENetBuffer* buffers, std::size_t bufferCount) {
    return gSendThreads->add(address, buffers, bufferCount);
}

void send_threads_hand_over(SenderHandOver handOver) {
    if (gSendThreads) gSendThreads->hand_over(handOver);
}

std::size_t send_threads_take_lost_bytes() { return gSendThreads ? gSendThreads->take_lost_bytes() : 0; }

bool send_threads_take_failure() { return gSendThreads && gSendThreads->take_failure(); }

}  // namespace detail

}  // namespace QELMP::Net
