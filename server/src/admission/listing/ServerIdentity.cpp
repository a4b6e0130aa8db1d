/*
 * Loads the listing key from its file, or creates both when the file does not exist, and derives
 * the public id from the key. An existing file is opened once, and its type check, reading and
 * mode change all go through that one descriptor. A file that is present but unusable ends in an
 * exception and is never replaced, because a new key would also change the server id.
 */
#include "admission/listing/ServerIdentity.h"

#include "core/foundation/AtomicFile.h"
#include "core/foundation/Sha256.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace QELMP::Server {
namespace {

constexpr std::size_t kKeyBytes = 32;

[[noreturn]] void throw_invalid() { throw std::runtime_error("Server listing key file is invalid"); }

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Reads the first line of an open key file; only the first 65 bytes matter to the check.
std::string read_first_line(int fd) {
    std::string text;
    char buffer[256];
    // Reads may come back short, so the loop goes on until a newline, the end of the file or at
    // least 65 bytes. The 65th byte is what tells a 64-character key from a longer line.
    while (text.size() <= 2 * kKeyBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_invalid();
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos) break;
    }
    const auto newline = text.find('\n');
    if (newline != std::string::npos) text.resize(newline);
    return text;
}

std::string read_existing_key(int fd) {
    std::string key = read_first_line(fd);
    // The text is checked before the mode is changed, so a wrong file named by mistake keeps its
    // permissions. An empty file fails here too.
    if (!is_lower_hex_64(key)) throw_invalid();
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw_errno("Cannot restrict server listing key file permissions");
    return key;
}

std::string random_key_text() {
    unsigned char bytes[kKeyBytes];
    if (RAND_bytes(bytes, static_cast<int>(kKeyBytes)) != 1)
        throw std::runtime_error("OpenSSL CSPRNG could not create the server listing key");
    return to_lower_hex(bytes, kKeyBytes);
}

// Owner-only from the first byte, so the key is never readable by others, not even for a moment.
void write_new_key_file(const std::filesystem::path& path, const std::string& key) {
    AtomicWriteError failure;
    if (replace_file_contents(path, key + "\n", S_IRUSR | S_IWUSR, failure)) return;
    switch (failure.step) {
        case AtomicWriteError::Step::Create: throw std::runtime_error("Cannot create server listing key file");
        case AtomicWriteError::Step::Write: throw std::runtime_error("Cannot write server listing key file");
        case AtomicWriteError::Step::Rename:
        case AtomicWriteError::Step::Sync:
            throw std::system_error(failure.code, "Cannot install server listing key file");
    }
}

std::string create_key_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string key = random_key_text();
    write_new_key_file(path, key);
    return key;
}

}  // namespace

bool is_lower_hex_64(const std::string& text) { return is_lower_hex(text, 2 * kKeyBytes); }

// Keeps 24 of the 64 hex digits, which is 96 bits of the hash.
std::string server_id_for_key(const std::string& key) { return sha256_hex(key).substr(0, 24); }

ServerIdentity load_or_create_listing_key(const std::string& path) {
    std::string key;
    // Non-blocking, so a pipe under the name cannot hold the open; only a regular file is a key.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.valid()) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw_invalid();
        key = read_existing_key(fd.get());
    } else if (errno == ENOENT) {
        // Only a missing file leads here; any other open error, such as denied access, throws
        // instead of making a second identity.
        key = create_key_file(path);
    } else {
        throw_invalid();
    }
    ServerIdentity identity;
    // The id must be derived before the next line moves the key away.
    identity.serverId = server_id_for_key(key);
    identity.key = std::move(key);
    return identity;
}

}  // namespace QELMP::Server
