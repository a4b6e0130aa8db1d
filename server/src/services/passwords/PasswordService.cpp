/*
 * Checks password jobs on the calling thread, queues them, and runs the Argon2id work on a pool of
 * threads. One mutex guards the queue, the owner table and the counters; the hashing itself runs
 * outside it. start must succeed before register_owner gives an id, and hash and verify need that
 * id. Each accepted job counts in activeJobs and in its owner's pending figure until finish_job
 * lowers both and stores the result for take_results. stop empties all of this and allows a later
 * start.
 */
#include "services/passwords/PasswordService.h"

#include <argon2.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/foundation/MainLoopWake.h"
#include "core/foundation/Metrics.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMinPasswordBytes = 1;
constexpr std::size_t kMaxPasswordBytes = 256;
// Ten is the length of the prefix below, so the shortest accepted text is the bare prefix; its
// contents are left for argon2id_verify to judge.
constexpr std::size_t kMinEncodedHashBytes = 10;
constexpr std::size_t kMaxEncodedHashBytes = 512;
constexpr char kEncodedHashPrefix[] = "$argon2id$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::uint32_t kTagBytes = 32;

constexpr const char* kPasswordLengthError = "password must contain 1-256 bytes";
constexpr const char* kEncodedHashError = "encoded password hash is invalid";
constexpr const char* kUnavailableError = "password service is unavailable";
constexpr const char* kQueueFullError = "password service queue is full";
constexpr const char* kOwnerLimitError = "resource password request limit reached";
constexpr const char* kRandomError = "secure random generation failed";

struct PasswordJob {
    PasswordJobKind kind = PasswordJobKind::hash;
    std::uint64_t ownerId = 0;
    std::uint64_t requestId = 0;
    std::string password;
    std::string encodedHash;  // empty for a hash job
};

// Stays in the table after a release while pending is above zero, so that the remaining jobs have
// a counter to lower. Finished results no longer count as pending.
struct PasswordOwner {
    std::string resourceName;
    bool active = true;
    std::uint64_t pending = 0;  // jobs queued or running
    std::deque<PasswordResult> results;
};

bool valid_encoded_hash(const std::string& encoded) {
    if (encoded.size() < kMinEncodedHashBytes || encoded.size() > kMaxEncodedHashBytes) return false;
    return encoded.compare(0, sizeof kEncodedHashPrefix - 1, kEncodedHashPrefix) == 0;
}

std::size_t read_getrandom(unsigned char* out, std::size_t wanted) {
    std::size_t got = 0;
    while (got < wanted) {
        // A call may be interrupted or deliver fewer bytes than asked, so the loop goes on from
        // what it has. With flags 0 it waits until the kernel's random source is ready.
        const ssize_t n = ::getrandom(out + got, wanted - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Continues at offset got and returns the new total, or got unchanged when the device cannot be
// opened.
std::size_t read_urandom(unsigned char* out, std::size_t got, std::size_t wanted) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return got;
    while (got < wanted) {
        const ssize_t n = ::read(fd, out + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

bool fill_salt(unsigned char (&salt)[kSaltBytes]) {
    std::size_t got = read_getrandom(salt, kSaltBytes);
    // A short first read is topped up, not thrown away: with 10 bytes in hand, the device supplies
    // the other 6. Anything below 16 in the end makes run_hash fail the job rather than use a
    // partly zero salt.
    if (got < kSaltBytes) got = read_urandom(salt, got, kSaltBytes);
    return got == kSaltBytes;
}

void run_verify(const PasswordJob& job, PasswordResult& result) {
    // The cost parameters are those written in the encoded hash.
    const int code = argon2id_verify(job.encodedHash.c_str(), job.password.data(), job.password.size());
    if (code == ARGON2_OK) {
        result.success = true;
        result.match = true;
    } else if (code == ARGON2_VERIFY_MISMATCH) {
        // match stays false, its default: a wrong password is a successful check with a negative
        // answer, while the branch below reports a check that could not be made.
        result.success = true;
    } else {
        result.error = argon2_error_message(code);
    }
}

void run_hash(const SecurityConfig& config, const PasswordJob& job, PasswordResult& result) {
    unsigned char salt[kSaltBytes] = {};
    if (!fill_salt(salt)) {
        result.error = kRandomError;
        return;
    }
    // The buffer must be sized for these same cost, salt and tag figures, or the encoder refuses
    // it as too small.
    const std::size_t length = argon2_encodedlen(config.passwordIterations, config.passwordMemoryKiB,
                                                 config.passwordParallelism, kSaltBytes, kTagBytes, Argon2_id) +
                               1;
    std::string encoded(length, '\0');
    const int code = argon2id_hash_encoded(config.passwordIterations, config.passwordMemoryKiB,
                                           config.passwordParallelism, job.password.data(), job.password.size(), salt,
                                           kSaltBytes, kTagBytes, encoded.data(), encoded.size());
    explicit_bzero(salt, sizeof salt);
    if (code != ARGON2_OK) {
        result.error = argon2_error_message(code);
        return;
    }
    encoded.resize(std::strlen(encoded.c_str()));
    result.success = true;
    result.value = std::move(encoded);
}

}  // namespace

void wipe_password_text(std::string& text) {
    // Growing into the spare capacity reallocates nothing, so the bytes a short (inline) text
    // or an earlier longer content left behind are wiped too.
    text.resize(text.capacity());
    // A plain memset ahead of clear could be dropped by the optimiser; explicit_bzero is not.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// config is not changed after construction, which lets run_job read it without the lock. The
// fields from queue to stopping are touched with mutex held.
struct PasswordService::Impl {
    explicit Impl(SecurityConfig config_) : config(std::move(config_)) {}

    std::optional<std::uint64_t> enqueue(std::uint64_t owner_id, PasswordJobKind kind, std::string& password,
                                         std::string& encoded_hash, std::string& error);
    const char* refusal(std::uint64_t owner_id) const;
    void worker_loop();
    PasswordResult run_job(const PasswordJob& job) const;
    void finish_job(const PasswordJob& job, PasswordResult result);

    SecurityConfig config;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<PasswordJob> queue;
    std::unordered_map<std::uint64_t, PasswordOwner> owners;
    std::vector<std::thread> workers;
    std::uint64_t nextOwnerId = 1;
    std::uint64_t nextRequestId = 1;
    std::uint64_t activeJobs = 0;  // queued or running
    bool running = false;
    bool stopping = false;
};

// The text refusing a job of a well-formed request, checked in this order, or null. The
// caller holds the lock.
const char* PasswordService::Impl::refusal(std::uint64_t owner_id) const {
    const auto owner = owners.find(owner_id);
    if (owner == owners.end() || !owner->second.active || !running || stopping) return kUnavailableError;
    // Running jobs count too: with a capacity of 4, one running and three queued jobs already
    // refuse the next.
    if (activeJobs >= config.passwordQueueCapacity) return kQueueFullError;
    if (owner->second.pending >= config.passwordPendingPerResource) return kOwnerLimitError;
    return nullptr;
}

// Takes both texts by reference so that a refusal wipes the caller's own password string. Shape
// errors win over state errors: a 300-byte password gets the length text even when the service is
// stopped.
std::optional<std::uint64_t> PasswordService::Impl::enqueue(std::uint64_t owner_id, PasswordJobKind kind,
                                                            std::string& password, std::string& encoded_hash,
                                                            std::string& error) {
    const char* refused = nullptr;
    if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
        refused = kPasswordLengthError;
    } else if (kind == PasswordJobKind::verify && !valid_encoded_hash(encoded_hash)) {
        refused = kEncodedHashError;
    }
    std::unique_lock lock(mutex);
    if (refused == nullptr) refused = refusal(owner_id);
    if (refused != nullptr) {
        lock.unlock();
        wipe_password_text(password);
        error = refused;
        return std::nullopt;
    }
    const std::uint64_t id = nextRequestId++;
    queue.push_back(PasswordJob{kind, owner_id, id, std::move(password), std::move(encoded_hash)});
    ++activeJobs;
    // refusal found this owner under the same lock, so the lookup cannot insert a new one.
    ++owners[owner_id].pending;
    lock.unlock();
    wipe_password_text(password);  // what a short text's move left behind
    wake.notify_one();
    return id;
}

void PasswordService::Impl::worker_loop() {
    for (;;) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        // Reached with an empty queue when stopping is set; otherwise the wait would not have
        // ended.
        if (queue.empty()) return;
        PasswordJob job = std::move(queue.front());
        // Moving a short text copies its inline characters and may leave them in the queue slot.
        wipe_password_text(queue.front().password);
        queue.pop_front();
        lock.unlock();

        PasswordResult result = run_job(job);
        Metrics::bump(Metrics::figures().services.passwordJobs);
        wipe_password_text(job.password);
        finish_job(job, std::move(result));
    }
}

PasswordResult PasswordService::Impl::run_job(const PasswordJob& job) const {
    PasswordResult result;
    result.requestId = job.requestId;
    if (job.kind == PasswordJobKind::verify) run_verify(job, result);
    else run_hash(config, job, result);
    return result;
}

// Lowers both counters whether or not the owner still wants the answer. For a released owner the
// result is dropped, and the job that brings pending to 0 removes the entry release_owner had to
// keep.
void PasswordService::Impl::finish_job(const PasswordJob& job, PasswordResult result) {
    std::lock_guard lock(mutex);
    if (activeJobs > 0) --activeJobs;
    const auto found = owners.find(job.ownerId);
    if (found == owners.end()) return;
    PasswordOwner& owner = found->second;
    if (owner.pending > 0) --owner.pending;
    if (owner.active) {
        owner.results.push_back(std::move(result));
        wake_main_loop();
    } else if (owner.pending == 0) {
        owners.erase(found);
    }
}

PasswordService::PasswordService(SecurityConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

PasswordService::~PasswordService() { stop(); }

bool PasswordService::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return true;
    impl_->stopping = false;
    try {
        for (std::uint32_t i = 0; i < impl_->config.passwordWorkerThreads; ++i) {
            impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "[security] Password worker startup failed: %s\n", failure.what());
        // The threads already started see stopping with an empty queue and end; the next
        // stop joins them.
        impl_->stopping = true;
        impl_->wake.notify_all();
        return false;
    }
    impl_->running = true;
    return true;
}

void PasswordService::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        // Threads left from a failed start have running false but still need joining.
        if (!impl_->running && impl_->workers.empty()) return;
        impl_->stopping = true;
        // clear alone would free the texts without overwriting them.
        for (PasswordJob& job : impl_->queue) wipe_password_text(job.password);
        impl_->queue.clear();
        // Joined from a local list without the lock, because a worker still hashing needs the
        // mutex in finish_job; joining under it would deadlock.
        workers = std::move(impl_->workers);
        impl_->workers.clear();
    }
    impl_->wake.notify_all();
    for (std::thread& worker : workers) worker.join();

    std::lock_guard lock(impl_->mutex);
    // Results that came in during the join go too. The id counters keep their values, so an id
    // from before the stop matches no later owner.
    impl_->owners.clear();
    impl_->activeJobs = 0;
    impl_->running = false;
    impl_->stopping = false;
}

std::uint64_t PasswordService::register_owner(const std::string& resource_name) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running || impl_->stopping) return 0;
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, PasswordOwner{resource_name, true, 0, {}});
    return id;
}

// Queued jobs are not withdrawn; they still run. With two pending, the entry survives the first
// finish_job and goes with the second.
void PasswordService::release_owner(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->owners.find(owner_id);
    if (found == impl_->owners.end()) return;
    found->second.active = false;
    found->second.results.clear();
    if (found->second.pending == 0) impl_->owners.erase(found);
}

std::optional<std::uint64_t> PasswordService::hash(std::uint64_t owner_id, std::string&& password, std::string& error) {
    std::string no_hash;
    // The named parameter is passed on as the caller's own string, which enqueue wipes or moves
    // from. A hash job's encoded text is not checked.
    return impl_->enqueue(owner_id, PasswordJobKind::hash, password, no_hash, error);
}

std::optional<std::uint64_t> PasswordService::verify(std::uint64_t owner_id, std::string&& password,
                                                     std::string&& encoded_hash, std::string& error) {
    return impl_->enqueue(owner_id, PasswordJobKind::verify, password, encoded_hash, error);
}

std::vector<PasswordResult> PasswordService::take_results(std::uint64_t owner_id) {
    std::vector<PasswordResult> taken;
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->owners.find(owner_id);
    // An unknown or released owner gets an empty list, the same as one with nothing finished.
    if (found == impl_->owners.end() || !found->second.active) return taken;
    std::deque<PasswordResult>& results = found->second.results;
    taken.reserve(results.size());
    for (PasswordResult& result : results) taken.push_back(std::move(result));
    results.clear();
    return taken;
}

}  // namespace QELMP::Server
