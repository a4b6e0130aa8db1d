#pragma once
// The repository's development speech worker (scripts/speech-worker, espeak-ng and oggenc) as a
// child process on two free loopback ports, with a token file of its own, and what the tests read
// back from the audio it makes. `held` replaces oggenc with one that notes its process id and then
// never answers, so a test can catch the worker in the middle of a line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admission/ServerChild.h"
#include "support/TempDir.h"

namespace QELMP::Test {

class ReferenceWorker {
public:
    enum class Encoder { real, held };

    explicit ReferenceWorker(const std::string& token, Encoder encoder = Encoder::real) {
        using namespace std::chrono_literals;
        std::ofstream(dir_.file("worker.token")) << token << "\n";
        std::ofstream(dir_.file("worker.cfg")) << "[tts]\nenabled = true\ntokenFile = worker.token\n";
        const std::filesystem::path script =
            std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "scripts" / "speech-worker";
        std::vector<std::string> args{"PATH=" + search_path(encoder),
                                      script.lexically_normal().string(),
                                      "--config",
                                      dir_.file("worker.cfg"),
                                      "--chatterbox-port",
                                      "0",
                                      "--ukrainian-port",
                                      "0"};
        child_ = std::make_unique<ServerChild>("/usr/bin/env", args, dir_.path().string());
        chatterbox_port_ = listening_port("chatterbox_v3");
        ukrainian_port_ = listening_port("styletts2_uk");
    }
    ~ReferenceWorker() {
        kill_now();
        end_held_encoders();
    }
    ReferenceWorker(const ReferenceWorker&) = delete;
    ReferenceWorker& operator=(const ReferenceWorker&) = delete;

    bool up() const { return chatterbox_port_ != 0 && ukrainian_port_ != 0; }
    int chatterbox_port() const { return chatterbox_port_; }
    int ukrainian_port() const { return ukrainian_port_; }
    std::string chatterbox_url() const { return "http://127.0.0.1:" + std::to_string(chatterbox_port_); }
    std::string ukrainian_url() const { return "http://127.0.0.1:" + std::to_string(ukrainian_port_); }
    std::string output() const { return child_->output(); }

    // The log lines of answered requests with this status ("200 ", "401 ", ...). A line is written
    // before its answer leaves, so a request that was answered has one, though it may still be on
    // its way through the output pipe: `wait_for_requests` waits for it.
    std::size_t requests_with(const std::string& status) const {
        std::istringstream lines(output());
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("] chatterbox_v3 " + status) != std::string::npos ||
                line.find("] styletts2_uk " + status) != std::string::npos)
                ++count;
        return count;
    }

    // The number of such lines once there are `count` of them, or after 20 s.
    std::size_t wait_for_requests(const std::string& status, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (requests_with(status) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return requests_with(status);
    }

    // Held encoders only: true once `count` lines are stuck in one.
    bool wait_for_held(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (held_pids().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The worker dies at once, as it would by a crash or `kill -9`.
    void kill_now() {
        if (!child_ || killed_) return;
        killed_ = true;
        child_->send_signal(SIGKILL);
        child_->wait(std::chrono::seconds(10));
    }

private:
    std::string search_path(Encoder encoder) const {
        const char* inherited = std::getenv("PATH");
        std::string path = inherited != nullptr ? inherited : "/usr/bin:/bin";
        if (encoder == Encoder::real) return path;
        const std::filesystem::path bin = dir_.path() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "oggenc") << "#!/bin/sh\necho $$ >> '" << dir_.file("held") << "'\nexec sleep 120\n";
        std::filesystem::permissions(bin / "oggenc", std::filesystem::perms::owner_all);
        return bin.string() + ":" + path;
    }

    std::vector<pid_t> held_pids() const {
        std::vector<pid_t> pids;
        std::ifstream in(dir_.file("held"));
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    }

    // The stuck stand-in encoders outlive a killed worker; they are this test's to end.
    void end_held_encoders() const {
        for (const pid_t pid : held_pids()) kill(pid, SIGKILL);
    }

    int listening_port(const std::string& engine) const {
        using namespace std::chrono_literals;
        const std::string marker = " for " + engine;
        if (!child_->wait_for_output(marker, 15s)) return 0;
        const std::string out = child_->output();
        const std::size_t end = out.find(marker);
        const std::size_t colon = out.rfind(':', end);
        return std::atoi(out.substr(colon + 1, end - colon - 1).c_str());
    }

    TempDir dir_;
    std::unique_ptr<ServerChild> child_;
    int chatterbox_port_ = 0;
    int ukrainian_port_ = 0;
    bool killed_ = false;
};

// What an Ogg Vorbis file says of itself: the identification header of its first page, and its
// length as decoded by oggdec (vorbis-tools) into a wave file, in samples.
struct OggVorbisFacts {
    bool vorbis = false;
    int channels = 0;
    std::uint32_t sampleRate = 0;
    std::optional<double> decodedSeconds;
};

inline std::uint32_t little_endian(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The first wave "data" chunk's size, in bytes; oggdec writes 16-bit samples.
inline std::optional<std::uint32_t> wave_data_bytes(const std::string& wave) {
    if (wave.size() < 12 || wave.compare(0, 4, "RIFF") != 0 || wave.compare(8, 4, "WAVE") != 0) return std::nullopt;
    for (std::size_t at = 12; at + 8 <= wave.size();) {
        const std::uint32_t size = little_endian(wave, at + 4, 4);
        if (wave.compare(at, 4, "data") == 0) return size;
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

inline OggVorbisFacts read_ogg_vorbis(const std::string& bytes, const std::filesystem::path& scratch) {
    OggVorbisFacts facts;
    if (bytes.size() < 58 || bytes.compare(0, 4, "OggS") != 0) return facts;
    const std::size_t packet = 27 + static_cast<unsigned char>(bytes[26]);
    if (bytes.compare(packet, 7, std::string("\x01vorbis", 7)) != 0) return facts;
    facts.vorbis = true;
    facts.channels = static_cast<unsigned char>(bytes[packet + 11]);
    facts.sampleRate = little_endian(bytes, packet + 12, 4);
    const std::filesystem::path ogg = scratch / "decode.ogg", wave = scratch / "decode.wav";
    std::ofstream(ogg, std::ios::binary) << bytes;
    const std::string command = "oggdec -Q -o '" + wave.string() + "' '" + ogg.string() + "'";
    if (std::system(command.c_str()) != 0) return facts;
    std::ifstream in(wave, std::ios::binary);
    std::ostringstream decoded;
    decoded << in.rdbuf();
    const auto data = wave_data_bytes(decoded.str());
    if (data && facts.channels > 0 && facts.sampleRate > 0)
        facts.decodedSeconds = static_cast<double>(*data) / (2.0 * facts.channels * facts.sampleRate);
    return facts;
}

}  // namespace QELMP::Test
