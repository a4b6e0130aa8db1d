#pragma once
// The server's own matcher for Lua 5.1 patterns, as the sandbox's find, match, gmatch and gsub
// use it. It gives the results of the standard library (the same captures, the same errors,
// the same "pattern too complex" nesting bound) but counts its work in steps, so a pattern that
// backtracks without end is stopped by the call's budget like a Lua loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QELMP::Server {

// Raised by the matcher for a malformed pattern or a spent budget; the text is the Lua error.
struct PatternStop {
    const char* message;
};

// Receives the matcher's work in batches. The sink throws PatternStop to end the match.
class PatternWork {
public:
    using Sink = void (*)(void* context, std::uint64_t steps);
    PatternWork(Sink sink, void* context) : sink_(sink), context_(context) {}
    ~PatternWork() = default;
    PatternWork(const PatternWork&) = delete;
    PatternWork& operator=(const PatternWork&) = delete;

    void step() { charge(1); }
    void charge(std::uint64_t steps) {
        pending_ += steps;
        if (pending_ >= kBatch) flush();
    }
    // Hands the steps not yet reported to the sink.
    void flush() {
        const std::uint64_t steps = pending_;
        pending_ = 0;
        if (steps > 0) sink_(context_, steps);
    }

private:
    static constexpr std::uint64_t kBatch = 1024;
    Sink sink_;
    void* context_;
    std::uint64_t pending_ = 0;
};

class PatternMatcher {
public:
    static constexpr int kMaxCaptures = 32;
    // Nested attempts one match may make, as LuaJIT bounds them.
    static constexpr int kMaxNesting = 200;

    struct Capture {
        std::size_t start = 0;
        std::ptrdiff_t length = 0;  // kOpen while unclosed, kPosition for a position capture
    };
    static constexpr std::ptrdiff_t kOpen = -1;
    static constexpr std::ptrdiff_t kPosition = -2;

    // The pattern ends at its first zero byte, as in the standard library.
    PatternMatcher(std::string_view subject, std::string_view pattern, PatternWork& work);

    // Whether the pattern begins with the anchor "^"; match_at then starts after it.
    bool anchored() const { return anchored_; }
    // Tries the pattern (after any anchor) at offset `start` of the subject; returns the end
    // offset of the match, or npos. Captures are those of the last try.
    std::size_t match_at(std::size_t start, bool skip_anchor);

    int capture_count() const { return level_; }
    const Capture& capture(int index) const { return captures_[index]; }
    std::string_view subject() const { return {subject_, static_cast<std::size_t>(subject_end_ - subject_)}; }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    const char* match(const char* s, const char* p);
    const char* match_item(const char* s, const char* p, const char* item_end);
    const char* greedy(const char* s, const char* p, const char* item_end);
    const char* lazy(const char* s, const char* p, const char* item_end);
    const char* open_capture(const char* s, const char* p, std::ptrdiff_t kind);
    const char* close_capture(const char* s, const char* p);
    const char* balanced(const char* s, const char* p);
    const char* back_reference(const char* s, char digit);
    bool frontier(const char* s, const char* set, const char* set_end) const;
    const char* item_end(const char* p) const;
    bool single_matches(const char* s, const char* p, const char* item_end) const;
    char at(const char* p) const { return p < pattern_end_ ? *p : '\0'; }

    const char* subject_;
    const char* subject_end_;
    const char* pattern_;
    const char* pattern_end_;
    bool anchored_;
    PatternWork& work_;
    int nesting_ = 0;
    int level_ = 0;
    Capture captures_[kMaxCaptures];
};

// Whether the text holds a character that makes it a pattern; find looks for others plainly.
bool has_pattern_specials(std::string_view text);

}  // namespace QELMP::Server
