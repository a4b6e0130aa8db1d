/*
 * Plays the remote side of speech generation inside the test process, so that tests can provoke
 * good, late and broken answers through the request text alone. A request is first recorded, then
 * checked for the bearer token, then possibly held back, and only then answered with an error
 * status, an unusable body or a JSON reply. The reply carries a base64 Ogg file put together from
 * checksummed pages, along with its SHA-256. Handler threads and the test thread share the request
 * list and the release flag, both guarded by one mutex whose condition variable signals changes to
 * either.
 */
#pragma once
// A speech worker in the test process: two loopback ports (one per engine) that answer
// POST "/v1/generate" the way an outside worker would, with a small real Ogg file built here.
// Markers in the request's text pick the faulty answers; "[size:N]" sets the file size.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/Sha256.h"
#include "remoterequests/LoopbackPeer.h"

namespace QELMP::Server::Testing {

// Ogg's checksum takes the highest bit first, starts at zero and has no final inversion, so the
// common zlib CRC-32 would give other values. The page's own checksum field must be zero when this
// runs.
inline std::uint32_t ogg_crc(const std::string& page) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            // A set top bit is shifted out and replaced by the polynomial. Entry 1 starts as
            // 0x01000000, reaches 0x80000000 after seven shifts and ends as 0x04c11db7.
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (const char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xff];
    return crc;
}

// Bytes past the eighth are zero (a 64-bit shift by 64 or more is undefined).
inline void put_le(std::string& out, std::uint64_t value, int bytes) {
    // The lowest byte goes first: 24000 is 0x5dc0, so four bytes come out as c0 5d 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xff : 0));
}

// One packet as Ogg pages of at most 255 segments each, with correct checksums.
inline std::string ogg_pages(const std::string& packet, std::uint32_t& sequence, bool first) {
    std::string out;
    std::size_t at = 0;
    bool continued = false;
    // The body runs at least once, so even an empty packet gets a page, with a single segment of
    // length 0.
    do {
        std::string lacing;
        std::size_t taken = 0;
        // A segment of 255 says that the packet goes on, and a shorter one ends it. A packet of
        // 510 bytes therefore needs the lengths 255, 255, 0.
        while (lacing.size() < 255) {
            const std::size_t left = packet.size() - at - taken;
            const std::size_t segment = std::min<std::size_t>(left, 255);
            lacing.push_back(static_cast<char>(segment));
            taken += segment;
            if (segment < 255) break;
        }
        std::string page = "OggS";
        page.push_back(0);
        // Flag 1 marks a page that continues a packet from the page before, and flag 2 marks the
        // first page of the stream.
        page.push_back(static_cast<char>((continued ? 1 : 0) | (first && at == 0 ? 2 : 0)));
        put_le(page, 0, 8);         // granule position: header pages have none
        put_le(page, 0x51454c, 4);  // stream serial
        // The counter belongs to the caller, so page numbers run on from one packet to the next.
        put_le(page, sequence++, 4);
        put_le(page, 0, 4);  // checksum, filled in below
        page.push_back(static_cast<char>(lacing.size()));
        page += lacing;
        page.append(packet, at, taken);
        const std::uint32_t crc = ogg_crc(page);
        // The checksum field starts at byte 22, after 4 + 1 + 1 + 8 + 4 + 4 bytes of header. It is
        // written only after the checksum was taken over the page with zeros there.
        for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
        out += page;
        at += taken;
        // A page whose last segment is 255 leaves the packet open. A packet of exactly 65025 bytes
        // fills 255 such segments, so one more page with a zero-length segment has to close it.
        continued = static_cast<unsigned char>(lacing.back()) == 255;
    } while (at < packet.size() || continued);
    return out;
}

// An Ogg Vorbis file start (identification header at 24000 Hz, then a comment header padded so
// the file comes to about `size` bytes, never more). No audio packets: the server reads only the
// container start.
inline std::string ogg_file(std::size_t size) {
    std::string identification = "\x01vorbis";
    put_le(identification, 0, 4);      // version
    identification.push_back(1);       // channels
    put_le(identification, 24000, 4);  // sample rate
    put_le(identification, 0, 12);     // bit rates
    identification.push_back(static_cast<char>(0xb8));
    identification.push_back(1);  // framing
    std::uint32_t sequence = 0;
    const std::string head = ogg_pages(identification, sequence, true);
    // Builds the comment header with a vendor string of the given length and no comments. The
    // packet is 16 bytes longer than the vendor string.
    const auto comment = [](std::size_t vendor) {
        std::string packet = "\x03vorbis";
        put_le(packet, vendor, 4);
        packet.append(vendor, 'q');
        put_le(packet, 0, 4);
        packet.push_back(1);
        return packet;
    };
    const auto file_size = [&](std::size_t vendor) {
        // Measuring works on a copy of the counter, or the final page would carry a wrong sequence
        // number.
        std::uint32_t probe = sequence;
        return head.size() + ogg_pages(comment(vendor), probe, false).size();
    };
    // 64 bytes are set aside for the page header, segment table and fixed fields. For 4096 the
    // first page takes 58 bytes, the vendor string gets 3974 and the file comes to 4091. With an
    // empty vendor string the file is 102 bytes, its smallest size.
    std::size_t vendor = size > head.size() + 64 ? size - head.size() - 64 : 0;
    // Larger files need more segment lengths and page headers than the 64 bytes cover, so the
    // excess is cut until the file fits. The min keeps the unsigned length from wrapping below
    // zero.
    for (std::size_t total = file_size(vendor); total > size && vendor > 0; total = file_size(vendor))
        vendor -= std::min(vendor, total - size);
    return head + ogg_pages(comment(vendor), sequence, false);
}

inline std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become four characters, and missing bytes at the end count as zero bits and show
    // as '='. The single byte 'a' gives "YQ==".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[group & 63] : '=');
    }
    return out;
}

class StandInWorker {
public:
    // The port tells which engine's address the request was sent to.
    struct Seen {
        int port;
        std::string body;
    };

    explicit StandInWorker(std::string token) : token_(std::move(token)) {
        for (LoopbackPeer& peer : peers_) {
            // Both peers share one handler, so each route captures its own peer to report the
            // right port. The pointer stays good because the array is a member and its elements do
            // not move.
            LoopbackPeer* self = &peer;
            peer.routes().Post("/v1/generate",
                               [this, self](const httplib::Request& request, httplib::Response& response) {
                                   answer(self->port(), request, response);
                               });
            // The route is in place before the peer starts, so no request can arrive ahead of it.
            peer.start();
        }
    }
    // Wakes held answers so that their threads need not sit out the full wait during teardown.
    ~StandInWorker() { release_holds(); }

    std::string chatterbox_url() const { return "http://127.0.0.1:" + std::to_string(peers_[0].port()); }
    std::string ukrainian_url() const { return "http://127.0.0.1:" + std::to_string(peers_[1].port()); }
    int chatterbox_port() const { return peers_[0].port(); }
    int ukrainian_port() const { return peers_[1].port(); }

    std::vector<Seen> seen() {
        // The caller gets a copy made under the lock, since handler threads may append at the same
        // time.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Lets every "[hold]" answer go, now and from now on.
    void release_holds() {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a handler cannot miss the wake-up between testing the flag and
        // going to sleep. Nothing resets it.
        released_ = true;
        changed_.notify_all();
    }
    // True once `count` requests have come in.
    bool wait_for_requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Gives up after 20 seconds and returns false. Requests with a wrong token count too,
        // because they are recorded before the token is checked.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
    }

private:
    void answer(int port, const httplib::Request& request, httplib::Response& response) {
        {
            // The lock ends with this block, so a held answer does not stop other requests from
            // being recorded.
            std::lock_guard lock(mutex_);
            seen_.push_back({port, request.body});
            changed_.notify_all();
        }
        if (request.get_header_value("Authorization") != "Bearer " + token_) {
            response.status = 401;
            return;
        }
        const std::string text = nlohmann::json::parse(request.body).value("text", std::string());
        const auto has = [&](const char* marker) { return text.find(marker) != std::string::npos; };
        if (has("[hold]") || has("[slow]")) {
            std::unique_lock lock(mutex_);
            // The wait gives the mutex back while it sleeps. When the time runs out or the holds
            // are released, the request goes on to its normal answer, so "[hold]" can be combined
            // with other markers.
            changed_.wait_for(lock, std::chrono::seconds(has("[slow]") ? 8 : 20), [&] { return released_; });
        }
        // The first marker in this order wins. Location is set for all three statuses, though it
        // matters to a client only for the redirect.
        for (const auto& [marker, status] :
             {std::pair{"[409]", 409}, std::pair{"[503]", 503}, std::pair{"[302]", 302}}) {
            if (!has(marker)) continue;
            response.status = status;
            response.set_header("Location", chatterbox_url() + "/elsewhere");
            return;
        }
        if (has("[notjson]")) return response.set_content("not json", "text/plain");
        if (has("[empty]")) return response.set_content("{}", "application/json");
        if (has("[big]")) return response.set_content(std::string(13 * 1048576, ' '), "application/json");
        response.set_content(reply_for(text, has).dump(), "application/json");
    }

    template <class Has>
    static nlohmann::json reply_for(const std::string& text, const Has& has) {
        std::size_t size = 4096;
        std::smatch match;
        // Without a size marker the file is about 4096 bytes.
        if (std::regex_search(text, match, std::regex(R"(\[size:([0-9]+)\])"))) size = std::stoul(match[1]);
        const std::string file = has("[tiny]") ? std::string("OggS vorbis") : ogg_file(size);
        // The digest is taken over the real file, so the markers below that swap the audio text
        // leave a digest that belongs to other bytes.
        std::string sha = sha256_hex(file);
        if (has("[uppersha]"))
            for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        nlohmann::json reply = {{"schema", 1},           {"codec", "vorbis"}, {"sampleRate", 24000},
                                {"audio", base64(file)}, {"sha256", sha},     {"duration", 1.25}};
        // The values are equal as numbers but are written as 1.0 and 24000.0, which tests how the
        // reader treats number kinds.
        if (has("[floats]")) reply["schema"] = 1.0, reply["sampleRate"] = 24000.0;
        if (has("[schema2]")) reply["schema"] = 2;
        if (has("[mp3]")) reply["codec"] = "mp3";
        if (has("[22050]")) reply["sampleRate"] = 22050;
        if (has("[textschema]")) reply["schema"] = "1";
        if (has("[spaced]")) reply["audio"] = "AAAA AAA";
        if (has("[padmid]")) reply["audio"] = "AA==AAAA";
        if (has("[noduration]")) reply.erase("duration");
        return reply;
    }

    std::string token_;
    // Element 0 answers for Chatterbox and element 1 for Ukrainian, as the address getters rely
    // on.
    std::array<LoopbackPeer, 2> peers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool released_ = false;
};

}  // namespace QELMP::Server::Testing
