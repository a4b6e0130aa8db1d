/*
 * Matches a pattern against a subject by backtracking over raw pointers into both, so the two
 * texts must outlive the matcher. match_at resets the state and starts match, which consumes
 * simple items in a loop and recurses for the rest of the pattern where an item leaves a choice or
 * a capture to undo. Failure is a null pointer, on which the capture helpers restore what they
 * changed; after a success the captures stay for the caller to read. Malformed patterns and
 * exceeded bounds leave by throwing PatternStop.
 */
#include "scripting/runtime/LuaPattern.h"

#include <algorithm>
#include <cstring>

namespace QELMP::Server {

namespace {

// The character classes of the "C" locale, which the standard library's patterns use: bytes
// from 128 up belong to none.
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_alpha(unsigned char c) { return is_lower(c) || is_upper(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_control(unsigned char c) { return c < 32 || c == 127; }
bool is_graph(unsigned char c) { return c > 32 && c < 127; }
bool is_punct(unsigned char c) { return is_graph(c) && !is_alnum(c); }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether c belongs to the class named by the letter after "%"; any other character after
// "%" stands for itself.
bool in_class(unsigned char c, unsigned char letter) {
    bool member = false;
    // Setting bit 0x20 folds the letter to lower case for the lookup, and its original case then
    // decides whether the answer is inverted: %S is looked up as s and holds for whatever is not a
    // space. The default case returns before that, so %. is just a dot.
    switch (letter | 0x20) {
        case 'a': member = is_alpha(c); break;
        case 'c': member = is_control(c); break;
        case 'd': member = is_digit(c); break;
        case 'g': member = is_graph(c); break;
        case 'l': member = is_lower(c); break;
        case 'p': member = is_punct(c); break;
        case 's': member = is_space(c); break;
        case 'u': member = is_upper(c); break;
        case 'w': member = is_alnum(c); break;
        case 'x': member = is_hex(c); break;
        case 'z': member = c == 0; break;
        default: return letter == c;
    }
    return is_upper(letter) ? !member : member;
}

// Whether c is in the set that opens with "[" at `set` and closes with the "]" at `close`.
bool in_set(unsigned char c, const char* set, const char* close) {
    const char* p = set + 1;
    const bool negated = *p == '^';
    if (negated) ++p;
    for (; p < close; ++p) {
        const auto first = static_cast<unsigned char>(*p);
        if (first == '%') {
            ++p;
            if (in_class(c, static_cast<unsigned char>(*p))) return !negated;
        } else if (p + 2 < close && p[1] == '-') {
            // Compared as unsigned bytes, so bytes from 128 up sort above ASCII. A range with its
            // ends swapped holds nothing.
            if (first <= c && c <= static_cast<unsigned char>(p[2])) return !negated;
            p += 2;
        } else if (first == c) {
            return !negated;
        }
    }
    return negated;
}

constexpr const char* kEndsWithEscape = "malformed pattern (ends with '%')";
constexpr const char* kMissingBracket = "malformed pattern (missing ']')";

}  // namespace

// ")" and "]" are not listed, so a text with one of them and no listed character counts as plain.
bool has_pattern_specials(std::string_view text) { return text.find_first_of("^$*+?.([%-") != std::string_view::npos; }

// anchored_ reads pattern_ and pattern_end_, so those two must stay declared before it in the
// class.
PatternMatcher::PatternMatcher(std::string_view subject, std::string_view pattern, PatternWork& work)
    : subject_(subject.data()),
      subject_end_(subject.data() + subject.size()),
      pattern_(pattern.data()),
      pattern_end_(std::find(pattern.data(), pattern.data() + pattern.size(), '\0')),
      anchored_(pattern_ < pattern_end_ && *pattern_ == '^'),
      work_(work) {}

std::size_t PatternMatcher::match_at(std::size_t start, bool skip_anchor) {
    // Both counters are reset here because a PatternStop thrown from an earlier try skips the code
    // that would have restored them.
    level_ = 0;
    nesting_ = 0;
    // Without skip_anchor a leading "^" is matched as an ordinary character.
    const char* p = skip_anchor && anchored_ ? pattern_ + 1 : pattern_;
    const char* end = match(subject_ + start, p);
    return end == nullptr ? npos : static_cast<std::size_t>(end - subject_);
}

// One attempt of the pattern from p at s. Items that cannot backtrack are taken in the loop;
// every item that leaves a choice behind tries the rest of the pattern one level deeper.
const char* PatternMatcher::match(const char* s, const char* p) {
    if (++nesting_ > kMaxNesting) throw PatternStop{"pattern too complex"};
    const char* result = nullptr;
    for (;;) {
        // Charged on each round, so even attempts that consume no character use up the budget.
        work_.step();
        if (p == pattern_end_) {
            result = s;
            break;
        }
        if (*p == '(') {
            result = p + 1 < pattern_end_ && p[1] == ')' ? open_capture(s, p + 2, kPosition)
                                                         : open_capture(s, p + 1, kOpen);
            break;
        }
        if (*p == ')') {
            result = close_capture(s, p + 1);
            break;
        }
        // Only a "$" that ends the pattern is an anchor; in "a$b" it falls through and stands for
        // itself.
        if (*p == '$' && p + 1 == pattern_end_) {
            result = s == subject_end_ ? s : nullptr;
            break;
        }
        if (*p == '%' && at(p + 1) == 'b') {
            s = balanced(s, p + 2);
            if (s == nullptr) break;
            p += 4;
            continue;
        }
        if (*p == '%' && at(p + 1) == 'f') {
            p += 2;
            if (at(p) != '[') throw PatternStop{"missing '[' after '%f' in pattern"};
            const char* next = item_end(p);
            // A frontier consumes nothing, so s stays where it is. next - 1 is the set's closing
            // bracket.
            if (!frontier(s, p, next - 1)) break;
            p = next;
            continue;
        }
        if (*p == '%' && is_digit(static_cast<unsigned char>(at(p + 1)))) {
            s = back_reference(s, p[1]);
            if (s == nullptr) break;
            p += 2;
            continue;
        }
        const char* next = item_end(p);
        const char suffix = at(next);
        if (suffix == '?') {
            // The attempt that takes the character goes one level deeper; skipping the item is the
            // last choice left and goes on in this loop.
            if (single_matches(s, p, next)) {
                result = match(s + 1, next + 1);
                if (result != nullptr) break;
            }
            p = next + 1;
            continue;
        }
        if (suffix == '*' || suffix == '+' || suffix == '-') {
            result = match_item(s, p, next);
            break;
        }
        if (!single_matches(s, p, next)) break;
        ++s;
        p = next;
    }
    // Paths that return pass here, so nesting_ measures the current recursion and not the total
    // number of attempts.
    --nesting_;
    return result;
}

// A repeated item: "*" and "+" take the longest run first, "-" the shortest.
const char* PatternMatcher::match_item(const char* s, const char* p, const char* next) {
    switch (*next) {
        case '*': return greedy(s, p, next);
        case '+': return single_matches(s, p, next) ? greedy(s + 1, p, next) : nullptr;
        default: return lazy(s, p, next);
    }
}

const char* PatternMatcher::greedy(const char* s, const char* p, const char* next) {
    std::size_t run = 0;
    // Measures the longest run first, then gives characters back one at a time. For "a*ab" on
    // "aaab" the run is 3 and the rest fails at "b"; with a run of 2 the rest matches "ab" and the
    // match ends at 4.
    while (single_matches(s + run, p, next)) {
        work_.step();
        ++run;
    }
    for (;;) {
        if (const char* result = match(s + run, next + 1)) return result;
        if (run == 0) return nullptr;
        --run;
    }
}

const char* PatternMatcher::lazy(const char* s, const char* p, const char* next) {
    for (;;) {
        // The rest is tried before another character is taken: "<.->" on "<a><b>" stops at the
        // first ">" and ends at 3.
        if (const char* result = match(s, next + 1)) return result;
        if (!single_matches(s, p, next)) return nullptr;
        ++s;
    }
}

const char* PatternMatcher::open_capture(const char* s, const char* p, std::ptrdiff_t kind) {
    if (level_ >= kMaxCaptures) throw PatternStop{"too many captures"};
    captures_[level_] = Capture{static_cast<std::size_t>(s - subject_), kind};
    ++level_;
    const char* result = match(s, p);
    // Gives the slot back, so the next alternative numbers its captures from the same level.
    if (result == nullptr) --level_;
    return result;
}

const char* PatternMatcher::close_capture(const char* s, const char* p) {
    // Searches downwards for the innermost open capture: in "((a)b)" the first ")" closes the
    // second capture. Position captures have a length other than kOpen and are passed over.
    int open = level_ - 1;
    while (open >= 0 && captures_[open].length != kOpen) --open;
    if (open < 0) throw PatternStop{"invalid pattern capture"};
    captures_[open].length = (s - subject_) - static_cast<std::ptrdiff_t>(captures_[open].start);
    const char* result = match(s, p);
    // Opens the capture again so that another alternative can close it at a different place.
    if (result == nullptr) captures_[open].length = kOpen;
    return result;
}

// "%bxy" at p (after "%b"): a run from x to the y that balances it.
const char* PatternMatcher::balanced(const char* s, const char* p) {
    if (p + 1 >= pattern_end_) throw PatternStop{"unbalanced pattern"};
    const char open = p[0];
    const char close = p[1];
    if (s >= subject_end_ || *s != open) return nullptr;
    int depth = 1;
    for (const char* c = s + 1; c < subject_end_; ++c) {
        work_.step();
        // The closing character is tested first, so when both are the same, as in "%b''", the next
        // occurrence ends the run. For "%b()" on "(a(b)c)d" the depth goes 1, 2, 1, 0 and the
        // match ends at 7.
        if (*c == close) {
            if (--depth == 0) return c + 1;
        } else if (*c == open) {
            ++depth;
        }
    }
    return nullptr;
}

const char* PatternMatcher::back_reference(const char* s, char digit) {
    const int index = digit - '1';
    // "%0" gives index -1 and is refused here, as is a reference to a capture that is still open,
    // such as "(a%1)".
    if (index < 0 || index >= level_ || captures_[index].length == kOpen) throw PatternStop{"invalid capture index"};
    // A position capture has no text and so never matches again.
    if (captures_[index].length < 0) return nullptr;
    const auto length = static_cast<std::size_t>(captures_[index].length);
    // Charges the comparison by its length, since one reference can compare a long text: 640 bytes
    // cost 1 + 10 = 11 steps.
    work_.charge(1 + length / 64);
    if (static_cast<std::size_t>(subject_end_ - s) < length) return nullptr;
    if (std::memcmp(subject_ + captures_[index].start, s, length) != 0) return nullptr;
    return s + length;
}

// "%f[set]": the character before s is not in the set and the one at s is (the subject's
// edges count as the zero byte).
bool PatternMatcher::frontier(const char* s, const char* set, const char* close) const {
    // The zero byte at the edges lets "%f[%w]" match before the first word of a subject and
    // "%f[%W]" after a word that ends it.
    const auto before = static_cast<unsigned char>(s == subject_ ? '\0' : s[-1]);
    const auto here = static_cast<unsigned char>(s < subject_end_ ? *s : '\0');
    return !in_set(before, set, close) && in_set(here, set, close);
}

// Where the single-character item at p ends: after "%x", after a set's "]", or after one
// character.
const char* PatternMatcher::item_end(const char* p) const {
    if (*p == '%') {
        if (p + 1 >= pattern_end_) throw PatternStop{kEndsWithEscape};
        return p + 2;
    }
    if (*p != '[') return p + 1;
    const char* q = p + 1;
    if (at(q) == '^') ++q;
    // The set's first character is taken as it is, so "[]]" holds "]".
    do {
        // Also catches a set that is never closed: at yields zero at the pattern's end, which is
        // not "]", so the loop comes round once more and throws.
        if (q >= pattern_end_) throw PatternStop{kMissingBracket};
        const char c = *q++;
        if (c == '%' && q < pattern_end_) ++q;
    } while (at(q) != ']');
    return q + 1;
}

bool PatternMatcher::single_matches(const char* s, const char* p, const char* next) const {
    // Keeps the repeating callers from reading past the subject; at its end no item matches, not
    // even ".".
    if (s >= subject_end_) return false;
    const auto c = static_cast<unsigned char>(*s);
    switch (*p) {
        case '.': return true;
        case '%': return in_class(c, static_cast<unsigned char>(p[1]));
        case '[': return in_set(c, p, next - 1);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

}  // namespace QELMP::Server
