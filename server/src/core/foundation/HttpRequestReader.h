#pragma once
// Reads one HTTP/1.1 request out of the bytes a connection has received so far, a piece at a
// time, so that a connection waiting for more costs no thread. It caps the header block, checks
// the body's size while reading it (Content-Length or chunked, refused before a byte past the
// limit is kept) and gives the request back in a plain form for the HTTP library: the head
// without Transfer-Encoding, Content-Length, "Expect: 100-continue" and Range, then
// "Content-Length" of the body actually read, then the body. The Range header is kept apart
// (take_range): the library's own ranges are wrong past the end of a body and for several ranges,
// so it never sees one, and the handlers that serve a part read it from there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

// An answer of the front end's own, sent instead of handing the request on.
struct HttpRefusal {
    int code;
    const char* reason;
};
inline constexpr HttpRefusal kHttpBadRequest{400, "Bad Request"};
inline constexpr HttpRefusal kHttpTimeout{408, "Request Timeout"};
inline constexpr HttpRefusal kHttpTooLarge{413, "Payload Too Large"};
inline constexpr HttpRefusal kHttpHeadTooLarge{431, "Request Header Fields Too Large"};
inline constexpr HttpRefusal kHttpNotImplemented{501, "Not Implemented"};
inline constexpr HttpRefusal kHttpBusy{503, "Service Unavailable"};

class HttpRequestReader {
public:
    // The request line and the headers together; the library's own URI limit is below this.
    static constexpr std::size_t kMaxHeadBytes = 16384;
    static constexpr std::size_t kMaxChunkLineBytes = 1024;
    // The most received bytes a reader ever leaves waiting: it decides on every head, chunk line
    // and trailer before they grow past this.
    static constexpr std::size_t kMaxPendingBytes = kMaxHeadBytes + 8;

    enum class Progress { NeedMore, Complete, Refused };

    explicit HttpRequestReader(std::size_t maxBodyBytes) : maxBody_(maxBodyBytes) {}

    // Takes what it can off the front of `pending`; bytes past the request stay there.
    Progress advance(std::string& pending);
    // True once when the client waits for "100 Continue" before it sends the body.
    bool take_continue_request();
    // The plain request, once advance gave Complete.
    std::string take_request();
    // The Range header's value, absent when the request had none, empty when it had several.
    std::optional<std::string> take_range() { return std::move(range_); }
    // The answer owed, once advance gave Refused.
    HttpRefusal refusal() const { return refusal_.value_or(kHttpBadRequest); }

private:
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Failed };

    bool step(std::string& pending);
    bool fail(HttpRefusal refusal);
    std::optional<std::string> take_until(std::string& pending, std::string_view terminator, std::size_t limit,
                                          HttpRefusal tooLong);
    bool take_body(std::string& pending, Stage next);
    bool read_head(std::string& pending);
    bool parse_head(const std::string& head);
    bool parse_content_length(std::string_view value);
    bool read_chunk_size(std::string& pending);
    bool read_chunk_end(std::string& pending);
    bool read_trailer(std::string& pending);

    std::size_t maxBody_;
    Stage stage_ = Stage::Head;
    std::size_t scanFrom_ = 0;     // where the search for the next terminator goes on
    std::uint64_t remaining_ = 0;  // body or chunk bytes still to come
    std::size_t trailerBytes_ = 0;
    std::string forwardedHead_;
    std::string body_;
    std::optional<std::uint64_t> length_;
    std::optional<std::string> range_;
    bool chunked_ = false;
    bool expectContinue_ = false;
    std::optional<HttpRefusal> refusal_;
};

}  // namespace QELMP::Server
