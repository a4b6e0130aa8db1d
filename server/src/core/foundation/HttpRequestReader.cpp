/*
 * Parses a request as a state machine over the caller's buffer: advance runs step until a stage
 * lacks bytes or the request is done or refused. A head leads to a counted body, to chunks or
 * straight to Done; chunks cycle through size, data and end until a size of 0 leads to the
 * trailers. Head, chunk lines and trailers come off the buffer through take_until, body bytes
 * through take_body, and both leave what follows in place. The result gathers in forwardedHead_
 * and body_, which take_request joins once advance has given Complete.
 */
#include "core/foundation/HttpRequestReader.h"

#include <algorithm>

namespace QELMP::Server {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

HttpRequestReader::Progress HttpRequestReader::advance(std::string& pending) {
    while (step(pending)) {
    }
    if (stage_ == Stage::Done) return Progress::Complete;
    if (stage_ == Stage::Failed) return Progress::Refused;
    return Progress::NeedMore;
}

// Reading clears the flag, so one request never yields the interim answer twice.
bool HttpRequestReader::take_continue_request() {
    const bool owed = expectContinue_;
    expectContinue_ = false;
    return owed;
}

std::string HttpRequestReader::take_request() {
    // Moves the head out, so this works once. The length is that of the bytes gathered: chunks of
    // 4 and 3 bytes give 7. A request that came with neither kind of framing gets no
    // Content-Length.
    std::string request = std::move(forwardedHead_);
    if (chunked_ || length_) request += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    request += "\r\n";
    request += body_;
    return request;
}

// One stage's work; true when it moved on to another stage that may go on at once.
bool HttpRequestReader::step(std::string& pending) {
    switch (stage_) {
        case Stage::Head: return read_head(pending);
        case Stage::Body: return take_body(pending, Stage::Done);
        case Stage::ChunkSize: return read_chunk_size(pending);
        case Stage::ChunkData: return take_body(pending, Stage::ChunkEnd);
        case Stage::ChunkEnd: return read_chunk_end(pending);
        case Stage::Trailers: return read_trailer(pending);
        case Stage::Done:
        case Stage::Failed: return false;
    }
    return false;
}

// Failed is final, as step does nothing from there. The false lets a caller end advance's loop
// with "return fail(...)".
bool HttpRequestReader::fail(HttpRefusal refusal) {
    refusal_ = refusal;
    stage_ = Stage::Failed;
    return false;
}

// The text before `terminator` when it has arrived within `limit` bytes, taken off the front of
// pending with the terminator; nothing while it has not (nor when it is too long: then failed).
std::optional<std::string> HttpRequestReader::take_until(std::string& pending, std::string_view terminator,
                                                         std::size_t limit, HttpRefusal tooLong) {
    const std::size_t at = pending.find(terminator, scanFrom_);
    if (at != std::string::npos && at <= limit) {
        std::string text = pending.substr(0, at);
        pending.erase(0, at + terminator.size());
        scanFrom_ = 0;
        return text;
    }
    // A terminator may start at `limit` at the latest, so past this size without one, more bytes
    // cannot help.
    if (at != std::string::npos || pending.size() > limit + terminator.size()) {
        fail(tooLong);
        return std::nullopt;
    }
    // The tail may hold the start of a terminator split between two reads: with 10 bytes waiting
    // for a 4-byte terminator, the search goes on at 7 and so sees the last 3 again.
    scanFrom_ = pending.size() >= terminator.size() ? pending.size() - terminator.size() + 1 : 0;
    return std::nullopt;
}

// Moves body bytes out of pending as they come, so pending never holds more than one piece.
bool HttpRequestReader::take_body(std::string& pending, Stage next) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, pending.size()));
    body_.append(pending, 0, count);
    pending.erase(0, count);
    remaining_ -= count;
    if (remaining_ > 0) return false;
    stage_ = next;
    return true;
}

bool HttpRequestReader::read_head(std::string& pending) {
    const std::optional<std::string> head = take_until(pending, "\r\n\r\n", kMaxHeadBytes, kHttpHeadTooLarge);
    if (!head || !parse_head(*head)) return false;
    if (chunked_) {
        stage_ = Stage::ChunkSize;
    } else if (length_.value_or(0) > 0) {
        stage_ = Stage::Body;
        remaining_ = *length_;
    } else {
        // With no body to come, False ends advance's loop here and bytes of a next request stay in
        // pending.
        stage_ = Stage::Done;
        expectContinue_ = false;
        return false;
    }
    // Only a client that has not sent its body yet is waiting to be told to go on.
    expectContinue_ = expectContinue_ && pending.empty();
    return true;
}

bool HttpRequestReader::parse_content_length(std::string_view value) {
    // Nineteen digits stay below 2^64, so stoull cannot overflow. Signs and lists such as "5, 5"
    // are refused; a repeated header passes only with the same number.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(kHttpBadRequest);
    }
    const std::uint64_t length = std::stoull(std::string(value));
    if (length_ && *length_ != length) return fail(kHttpBadRequest);
    length_ = length;
    return true;
}

bool HttpRequestReader::parse_head(const std::string& head) {
    std::size_t transferEncodings = 0;
    std::string transferEncoding;
    std::size_t start = 0;
    bool requestLine = true;
    while (start <= head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string_view line(head.data() + start, end - start);
        start = end + 2;
        const std::size_t colon = line.find(':');
        // The request line gets an empty name, since a colon in its target would make it look like
        // a header. It and a line without a colon are forwarded unchanged.
        const std::string name = requestLine || colon == std::string_view::npos ? ""
                                                                                : lower(trim(line.substr(0, colon)));
        const std::string_view value = colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
        requestLine = false;
        if (name == "transfer-encoding") {
            ++transferEncodings;
            transferEncoding = lower(value);
            continue;
        }
        if (name == "content-length") {
            if (!parse_content_length(value)) return false;
            continue;
        }
        if (name == "range") {
            range_ = range_ ? std::string() : std::string(value);
            continue;
        }
        if (name == "expect" && lower(value) == "100-continue") {
            expectContinue_ = true;
            continue;
        }
        forwardedHead_.append(line).append("\r\n");
    }
    if (transferEncodings > 0) {
        // Only plain chunked framing is understood; it overrides any Content-Length.
        if (transferEncodings != 1 || transferEncoding != "chunked") return fail(kHttpNotImplemented);
        chunked_ = true;
        // Dropped before the limit check below, so a well-formed length that chunked framing
        // overrides cannot refuse the request by its size.
        length_.reset();
    }
    if (length_ && *length_ > maxBody_) return fail(kHttpTooLarge);
    return true;
}

// The chunk size line: hexadecimal, maybe followed by ";" and extensions. Sizes that would take
// the body past the limit are refused before a byte of the chunk is read.
bool HttpRequestReader::read_chunk_size(std::string& pending) {
    const std::optional<std::string> line = take_until(pending, "\r\n", kMaxChunkLineBytes, kHttpBadRequest);
    if (!line) return false;
    const std::string_view digits = trim(std::string_view(*line).substr(0, line->find(';')));
    if (digits.empty()) return fail(kHttpBadRequest);
    std::size_t size = 0;
    for (const char c : digits) {
        const int digit = hex_digit(c);
        if (digit < 0) return fail(kHttpBadRequest);
        size = size * 16 + static_cast<std::size_t>(digit);
        // Checked after each digit, which also keeps body_ within maxBody_ and this subtraction
        // from wrapping. With a limit of 100 and 80 bytes kept, "1A" passes at 1 and is refused at
        // 1 * 16 + 10 = 26, as only 20 are left.
        if (size > maxBody_ - body_.size()) return fail(kHttpTooLarge);
    }
    remaining_ = size;
    stage_ = size == 0 ? Stage::Trailers : Stage::ChunkData;
    return true;
}

bool HttpRequestReader::read_chunk_end(std::string& pending) {
    // A lone CR stays in pending until the byte after it arrives.
    if (pending.size() < 2) return false;
    if (pending.compare(0, 2, "\r\n") != 0) return fail(kHttpBadRequest);
    pending.erase(0, 2);
    stage_ = Stage::ChunkSize;
    return true;
}

bool HttpRequestReader::read_trailer(std::string& pending) {
    // A line that fills the rest of the limit takes the total 2 past it with its CRLF; without
    // this check the subtraction below would then wrap.
    if (trailerBytes_ >= kMaxHeadBytes) return fail(kHttpHeadTooLarge);
    const std::optional<std::string> line =
        take_until(pending, "\r\n", kMaxHeadBytes - trailerBytes_, kHttpHeadTooLarge);
    if (!line) return false;
    if (line->empty()) {
        stage_ = Stage::Done;
        return false;
    }
    // The trailer's text is dropped and only its size counts. True makes advance try the next line
    // in the same stage.
    trailerBytes_ += line->size() + 2;
    return true;
}

}  // namespace QELMP::Server
