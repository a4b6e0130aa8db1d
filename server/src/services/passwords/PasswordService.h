#pragma once
// The scripts' password hashing service: Argon2id hashes and checks run on worker threads of
// their own, so the main thread never pays for the memory-hard key derivation. Each
// resource's runtime registers as an owner; an owner's finished results are kept apart under
// its id until the runtime takes them. Password texts are overwritten with zeros on every path
// that drops them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/ServerConfig.h"

namespace QELMP::Server {

enum class PasswordJobKind : std::uint8_t { hash = 0, verify = 1 };

// One finished job.
struct PasswordResult {
    std::uint64_t requestId = 0;
    bool success = false;  // the job ran to an answer (a mismatch is an answer)
    bool match = false;    // verify only
    std::string value;     // hash only: the encoded Argon2id hash
    std::string error;     // empty on success
};

// Overwrites every byte the text holds, spare capacity included, then empties it.
void wipe_password_text(std::string& text);

class PasswordService {
public:
    // Copies the security settings; starts nothing.
    explicit PasswordService(SecurityConfig config);
    // Stops first.
    ~PasswordService();
    PasswordService(const PasswordService&) = delete;
    PasswordService& operator=(const PasswordService&) = delete;

    // Starts the worker threads; false (after a line on standard error) when one cannot be
    // started. True at once when already running.
    bool start();
    // Wipes and drops the queued jobs, joins the workers and forgets every owner.
    void stop();

    // A new owner id (from 1), or 0 when the service is not running or is stopping.
    std::uint64_t register_owner(const std::string& resource_name);
    // Forgets the owner and its finished results; its running jobs finish unseen.
    void release_owner(std::uint64_t owner_id);

    // Queues a hash of the password. The request id, or none with `error` set; a refused
    // password is wiped in place.
    std::optional<std::uint64_t> hash(std::uint64_t owner_id, std::string&& password, std::string& error);
    // Queues a check of the password against an encoded Argon2id hash; as hash.
    std::optional<std::uint64_t> verify(std::uint64_t owner_id, std::string&& password, std::string&& encoded_hash,
                                        std::string& error);

    // Moves the owner's finished results out, in finishing order.
    std::vector<PasswordResult> take_results(std::uint64_t owner_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
