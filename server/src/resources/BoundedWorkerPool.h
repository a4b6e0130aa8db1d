#pragma once
// A fixed set of worker threads over a bounded job queue. A full queue makes enqueue wait, so a
// producer (the HTTP accept loop) stops taking new work until a worker is free.
#include <cstddef>
#include <functional>
#include <memory>

namespace QELMP::Server {

class BoundedWorkerPool {
public:
    // At least one thread and one queue place, whatever is asked.
    BoundedWorkerPool(std::size_t threads, std::size_t maxQueued);
    ~BoundedWorkerPool();  // shuts down
    BoundedWorkerPool(const BoundedWorkerPool&) = delete;
    BoundedWorkerPool& operator=(const BoundedWorkerPool&) = delete;

    // Waits while maxQueued jobs are waiting. After shutdown the job runs on the caller's thread,
    // so no job is ever dropped.
    void enqueue(std::function<void()> job);
    // Runs the jobs still queued, then joins the workers. May be called again.
    void shutdown();
    std::size_t queued() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
