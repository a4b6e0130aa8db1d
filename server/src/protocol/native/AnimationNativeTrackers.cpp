/*
 * Turns the script arguments of climb and acrobatics messages into observations, checks them and
 * keeps the latest accepted one for each player. Parsing and judging are separate steps: the parse
 * functions look at argument count, types and 16-bit limits, while observe checks the values
 * against the animation tables, then the sequence, the time gap and whether the player may show
 * the animation. Readiness has to come first, because observe refuses a player without a ready
 * record. A stored observation stays in the record until it is replaced, cleared or removed with
 * the player.
 */
#include "protocol/native/AnimationNativeTrackers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <span>
#include <type_traits>
#include <utility>

#include "protocol/native/NativeAnimationTables.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kReadinessIntervalMs = 1000;
constexpr std::uint64_t kObservationGapMs = 25;
// Leeway in seconds on top of the table's length: a 1.5 s animation accepts times up to 1.501.
constexpr double kLengthTolerance = 0.001;
constexpr float kMaxRate = 4.0f;
constexpr std::uint16_t kFirstAttachmentAnimation = 51;
constexpr int kSignificantDigits = 9;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads one white-space separated field of `text` from `at`.
template <class T>
bool read_field(const std::string& text, std::size_t& at, T& out) {
    while (at < text.size() && is_space(text[at])) ++at;
    const char* begin = text.data() + at;
    const char* end = text.data() + text.size();
    std::from_chars_result read;
    if constexpr (std::is_floating_point_v<T>) {
        // A leading '+' is C's but not from_chars's.
        if (begin < end && *begin == '+') ++begin;
        read = std::from_chars(begin, end, out, std::chars_format::general);
    } else {
        // Read into a wide type so that 65536 is refused below instead of wrapping to 0 in the
        // 16-bit field.
        long long value = 0;
        if (begin < end && *begin == '+') ++begin;
        read = std::from_chars(begin, end, value);
        if (read.ec == std::errc{} && (value < 0 || value > 65535)) return false;
        out = static_cast<T>(value);
    }
    if (read.ec != std::errc{}) return false;
    at = static_cast<std::size_t>(read.ptr - text.data());
    // The number must fill the whole field: for an integer, "12.5" stops at the dot and fails
    // here. "inf" and "nan" do pass as floats and are left to climb_attachment_valid.
    return at >= text.size() || is_space(text[at]);
}

// Nine significant digits are enough to read the same float back. The longest result, such as
// "-1.23456789e-38", has 15 characters, so the buffer cannot run out.
void append_number(std::string& out, float value) {
    char buffer[32];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, kSignificantDigits);
    out.push_back(' ');
    out.append(buffer, written.ptr);
}

bool within(float value, float bound) { return std::isfinite(value) && std::fabs(value) <= bound; }

std::optional<float> number_argument(const ScriptValue& value) {
    const double* number = value.if_double();
    if (number == nullptr) return std::nullopt;
    return static_cast<float>(*number);
}

std::optional<std::uint16_t> animation_argument(const ScriptValue& value) {
    const std::int64_t* integer = value.if_integer();
    if (integer == nullptr || *integer < 0 || *integer > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*integer);
}

// Indexes the table unchecked, so callers must first have compared the animation with the table's
// size.
bool time_fits(float time, std::uint16_t animation, std::span<const NativeAnimationRow> table) {
    return std::isfinite(time) && time >= 0.0f &&
           static_cast<double>(time) <= static_cast<double>(table[animation].length_seconds) + kLengthTolerance;
}

bool rate_fits(float rate) { return std::isfinite(rate) && rate >= 0.0f && rate <= kMaxRate; }

bool climb_values_valid(const ClimbObservation& o) {
    const auto table = climb_animation_table();
    // The order matters: the size test has to fail before time_fits reads the table. Animation 0
    // means no climb and must come with time 0.
    if (o.sequence <= 0 || o.animation >= table.size() || !time_fits(o.time, o.animation, table) ||
        !rate_fits(o.rate) || (o.animation == 0 && o.time != 0.0f)) {
        return false;
    }
    if (o.attachments.size() > kMaxClimbAttachments) return false;
    if (!o.attachments.empty() && o.animation < kFirstAttachmentAnimation) return false;
    // Each pair of kind and side may occur once, so kind 3 on sides 0 and 1 passes while kind 3
    // twice on side 0 rejects the whole observation.
    std::set<std::pair<std::uint16_t, std::uint16_t>> held;
    for (const ClimbAttachment& attachment : o.attachments) {
        if (!climb_attachment_valid(attachment) || !held.emplace(attachment.kind, attachment.side).second) return false;
    }
    return true;
}

bool acrobatics_values_valid(const AcrobaticsObservation& o) {
    const auto table = acrobatics_animation_table();
    if (o.sequence <= 0 || o.primary >= table.size() || o.secondary >= table.size()) return false;
    if (!std::isfinite(o.blend) || o.blend < 0.0f || o.blend > 1.0f || !rate_fits(o.rate)) return false;
    if (!time_fits(o.primary_time, o.primary, table) || !time_fits(o.secondary_time, o.secondary, table)) return false;
    // With no primary animation everything except sequence and rate must be neutral, so "nothing
    // playing" has one form.
    if (o.primary == 0) {
        return o.secondary == 0 && o.primary_time == 0.0f && o.secondary_time == 0.0f && o.blend == 0.0f && !o.flag;
    }
    // Without a secondary animation there is nothing to blend with, so its time and the blend must
    // be 0.
    if (o.secondary == 0) return o.secondary_time == 0.0f && o.blend == 0.0f;
    return true;
}

}  // namespace

std::optional<ClimbAttachment> parse_climb_attachment(const std::string& text) {
    if (text.empty() || text.size() > kMaxAttachmentTextBytes ||
        std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return std::nullopt;
    }
    ClimbAttachment out;
    std::size_t at = 0;
    bool ok = read_field(text, at, out.kind) && read_field(text, at, out.side);
    for (auto* vector : {&out.offset, &out.rotation, &out.scale}) {
        // Once a field fails, the short circuit stops further reading, and the partly filled
        // result is dropped below.
        for (float& component : *vector) ok = ok && read_field(text, at, component);
    }
    if (!ok) return std::nullopt;
    while (at < text.size() && is_space(text[at])) ++at;
    // A twelfth field ends up here. "1 0 0 0 0 0 90 0 1 1 1" has exactly eleven and gives kind 1,
    // side 0, no offset, rotation 0 90 0 and scale 1.
    if (at != text.size()) return std::nullopt;
    return out;
}

// An attachment within the valid ranges takes at most 3 + 9 * 16 = 147 characters, well inside the
// 256 bytes the parser accepts.
std::string format_climb_attachment(const ClimbAttachment& attachment) {
    std::string out = std::to_string(attachment.kind) + " " + std::to_string(attachment.side);
    for (const auto* vector : {&attachment.offset, &attachment.rotation, &attachment.scale}) {
        for (float component : *vector) append_number(out, component);
    }
    return out;
}

// The scale is judged by its magnitude, so -1 (mirrored) passes while 0 fails. NaN and infinity
// are refused in all nine numbers.
bool climb_attachment_valid(const ClimbAttachment& a) {
    if (a.kind < 1 || a.kind > 7 || a.side > 1) return false;
    for (int i = 0; i < 3; ++i) {
        const float scale = std::fabs(a.scale[i]);
        if (!within(a.offset[i], 200.0f) || !within(a.rotation[i], 360.0f) || !std::isfinite(scale) || scale < 0.001f ||
            scale > 4.0f) {
            return false;
        }
    }
    return true;
}

std::optional<ClimbObservation> parse_climb_observation_v1(const ScriptValueList& arguments) {
    if (arguments.size() != 4) return std::nullopt;
    const std::int64_t* sequence = arguments[0].if_integer();
    const auto animation = animation_argument(arguments[1]);
    const auto time = number_argument(arguments[2]);
    const auto rate = number_argument(arguments[3]);
    if (sequence == nullptr || !animation || !time || !rate) return std::nullopt;
    ClimbObservation out;
    out.sequence = *sequence;
    out.animation = *animation;
    out.time = *time;
    out.rate = *rate;
    return out;
}

std::optional<ClimbObservation> parse_climb_observation_v2(const ScriptValueList& arguments) {
    if (arguments.size() < 4 || arguments.size() > 4 + kMaxClimbAttachments) return std::nullopt;
    // Version 1 wants exactly four arguments, so it gets a copy of just those. Four alone are also
    // a valid version 2 message without attachments.
    auto out = parse_climb_observation_v1(ScriptValueList(arguments.begin(), arguments.begin() + 4));
    if (!out) return std::nullopt;
    for (std::size_t i = 4; i < arguments.size(); ++i) {
        const std::string* text = arguments[i].if_string();
        if (text == nullptr) return std::nullopt;
        auto attachment = parse_climb_attachment(*text);
        // One unreadable attachment discards the whole observation, not just that prop.
        if (!attachment) return std::nullopt;
        out->attachments.push_back(*attachment);
    }
    return out;
}

std::optional<AcrobaticsObservation> parse_acrobatics_observation(const ScriptValueList& arguments) {
    if (arguments.size() != 8) return std::nullopt;
    const std::int64_t* sequence = arguments[0].if_integer();
    const auto primary = animation_argument(arguments[1]);
    const auto secondary = animation_argument(arguments[2]);
    const auto primary_time = number_argument(arguments[3]);
    const auto secondary_time = number_argument(arguments[4]);
    const auto blend = number_argument(arguments[5]);
    const auto rate = number_argument(arguments[6]);
    const bool* flag = arguments[7].if_boolean();
    if (sequence == nullptr || !primary || !secondary || !primary_time || !secondary_time || !blend || !rate ||
        flag == nullptr) {
        return std::nullopt;
    }
    return AcrobaticsObservation{*sequence, *primary, *secondary, *primary_time, *secondary_time, *blend, *rate, *flag};
}

template <class Observation>
typename AnimationTracker<Observation>::Record* AnimationTracker<Observation>::take_readiness(std::uint32_t player,
                                                                                              std::uint64_t now_ms) {
    if (player == 0) return nullptr;
    // Creates the record on the first announcement. Its next_ready_ms starts at 0, so that one is
    // accepted at once.
    Record& record = records_[player];
    if (now_ms < record.next_ready_ms) return nullptr;
    // last_sequence is left alone, so a repeated announcement does not let the client start its
    // numbering again.
    record.ready = true;
    record.next_ready_ms = now_ms + kReadinessIntervalMs;
    return &record;
}

template <class Observation>
bool AnimationTracker<Observation>::take_sequence(Record& record, std::int64_t sequence, std::uint64_t now_ms) {
    // Gaps in the sequence are fine. After 7 at 1000 ms, 9 is refused at 1024 ms and taken at 1025
    // ms.
    if (sequence <= record.last_sequence || now_ms < record.next_allowed_ms) return false;
    record.last_sequence = sequence;
    record.next_allowed_ms = now_ms + kObservationGapMs;
    return true;
}

// The member templates are defined in this source file, so other files can only link to the types
// instantiated here. A new observation type needs its own line.
template class AnimationTracker<ClimbObservation>;
template class AnimationTracker<AcrobaticsObservation>;

void ClimbNativeTracker::mark_ready_v2(std::uint32_t player) {
    // Version 2 builds on version 1: without an earlier mark_ready_v1 this does nothing and
    // creates no record.
    if (Record* record = find(player); record != nullptr && record->ready) record->ready_v2 = true;
}

bool ClimbNativeTracker::is_ready_v2(std::uint32_t player) const {
    const Record* record = find(player);
    return record != nullptr && record->ready_v2;
}

bool ClimbNativeTracker::observe(std::uint32_t player, const ClimbObservation& observation, std::uint64_t now_ms,
                                 bool eligible, bool has_climbing_skill) {
    Record* record = find(player);
    if (record == nullptr || !record->ready) return false;
    // Values are checked first, so a malformed observation uses up neither its sequence nor the
    // time gap. One refused below for eligibility or skill has used up both.
    if (!climb_values_valid(observation) || !take_sequence(*record, observation.sequence, now_ms)) return false;
    // Animation 0 ends a climb and needs no permission, so a player who just lost eligibility can
    // still stop.
    if (observation.animation != 0) {
        const bool needs_skill = climb_animation_table()[observation.animation].needs_climbing_skill != 0;
        if (!eligible || (needs_skill && !has_climbing_skill)) return false;
    }
    store(*record, observation, now_ms);
    return true;
}

// The pointer leads into the player's record: the next store or clear changes what it shows, and
// remove_player makes it dangle.
const ClimbObservation* ClimbNativeTracker::find_active_state(std::uint32_t player, std::uint64_t now_ms) const {
    const Record* record = find(player);
    if (record == nullptr || record->observation.animation == 0 || !animation_fresh(record->observation_ms, now_ms)) {
        return nullptr;
    }
    return &record->observation;
}

bool AcrobaticsNativeTracker::observe(std::uint32_t player, const AcrobaticsObservation& observation,
                                      std::uint64_t now_ms, bool eligible) {
    Record* record = find(player);
    if (record == nullptr || !record->ready) return false;
    if (!acrobatics_values_valid(observation) || !take_sequence(*record, observation.sequence, now_ms)) return false;
    // As with climbing, the stop (primary 0) passes without eligibility, and a refusal here leaves
    // the earlier observation stored.
    if (observation.primary != 0 && !eligible) return false;
    store(*record, observation, now_ms);
    return true;
}

}  // namespace QELMP::Server
