/*
 * Shares one handler time budget between events run on arrival and events waiting per player.
 * offer() runs an event at once while nothing waits, and otherwise stores it or refuses it at a
 * limit; run_pass() works through turns_, one event per turn, then clears the budget. Both go
 * through run(), which measures the time. queues_, turns_ and the two waiting totals describe the
 * same events, so they must change together.
 */
#include "protocol/clientevents/ClientEventQueue.h"

#include <utility>

#include "core/foundation/Log.h"

namespace QELMP::Server {

namespace {

// A run of refusals is reported when the player's queue has drained, or after this long.
constexpr std::uint64_t kRefusalReportMaxUs = 10'000'000;

// What a waiting event holds, roughly: its texts and a fixed share per value and per event.
std::size_t event_bytes(const std::string& resource, const std::string& event_name, const ScriptValueList& arguments) {
    std::size_t bytes = 96 + resource.size() + event_name.size();
    for (const ScriptValue& value : arguments) {
        bytes += sizeof(ScriptValue);
        if (const std::string* text = value.if_string()) bytes += text->size();
    }
    return bytes;
}

}  // namespace

ClientEventQueue::ClientEventQueue(Dispatch dispatch, PlayerPresent present, ClockUs clock_us)
    : dispatch_(std::move(dispatch)), present_(std::move(present)), clock_us_(std::move(clock_us)) {}

bool ClientEventQueue::offer(std::uint32_t player_id, std::string resource, std::string event_name,
                             ScriptValueList arguments) {
    // Waiting events close the direct path even when budget remains; otherwise a new event would
    // overtake older ones of the same player. The direct event carries 0 bytes because it never
    // enters the totals.
    if (waiting_events_ == 0 && budget_left()) {
        run(player_id, Event{std::move(resource), std::move(event_name), std::move(arguments), 0});
        return true;
    }
    const std::size_t bytes = event_bytes(resource, event_name, arguments);
    // The lookup creates an entry for a new player, which is why a refusal with nothing waiting
    // erases it again below.
    PlayerQueue& queue = queues_[player_id];
    if (queue.events.size() >= kQueuedEventsPerPlayer || queue.bytes + bytes > kQueuedBytesPerPlayer ||
        waiting_bytes_ + bytes > kQueuedBytesTotal) {
        if (queue.refused++ == 0) queue.first_refused_us = clock_us_();
        // A queue with nothing waiting has no later turn to report at.
        if (queue.events.empty()) {
            report_refused(player_id, queue);
            queues_.erase(player_id);
        }
        return false;
    }
    // A player joins turns_ here only when the queue goes from empty to filled, so it holds one
    // turn however many events wait.
    if (queue.events.empty()) turns_.push_back(player_id);
    queue.events.push_back(Event{std::move(resource), std::move(event_name), std::move(arguments), bytes});
    queue.bytes += bytes;
    ++waiting_events_;
    waiting_bytes_ += bytes;
    return true;
}

void ClientEventQueue::run_pass() {
    // Events that offer() ran directly count too: if they took 8500 us of the 8000, nothing
    // waiting runs here and the next pass starts from zero.
    while (!turns_.empty() && (budget_left() || !ran_this_pass_)) {
        const std::uint32_t player_id = turns_.front();
        turns_.pop_front();
        const auto found = queues_.find(player_id);
        if (found == queues_.end()) continue;
        if (present_ && !present_(player_id)) {
            drop_player(player_id);
            continue;
        }
        PlayerQueue& queue = found->second;
        Event event = std::move(queue.events.front());
        queue.events.pop_front();
        queue.bytes -= event.bytes;
        --waiting_events_;
        waiting_bytes_ -= event.bytes;
        if (queue.events.empty()) {
            report_refused(player_id, queue);
            queues_.erase(found);
        } else {
            if (queue.refused != 0 && clock_us_() - queue.first_refused_us >= kRefusalReportMaxUs) {
                report_refused(player_id, queue);
            }
            turns_.push_back(player_id);
        }
        // The handlers may quit the player or queue nothing; the queue entry is settled first.
        run(player_id, event);
    }
    spent_us_ = 0;
    ran_this_pass_ = false;
}

std::size_t ClientEventQueue::waiting_for(std::uint32_t player_id) const {
    const auto found = queues_.find(player_id);
    return found == queues_.end() ? 0 : found->second.events.size();
}

void ClientEventQueue::run(std::uint32_t player_id, const Event& event) {
    const std::uint64_t start = clock_us_();
    if (dispatch_) dispatch_(player_id, event.resource, event.event_name, event.arguments);
    const std::uint64_t end = clock_us_();
    // A clock that steps back counts as 0; the unsigned difference would otherwise wrap and use up
    // the budget.
    spent_us_ += end > start ? end - start : 0;
    ran_this_pass_ = true;
}

void ClientEventQueue::report_refused(std::uint32_t player_id, PlayerQueue& queue) {
    if (queue.refused == 0) return;
    log_to_stdout("[client-events] queue full refused player=%u events=%u\n", player_id, queue.refused);
    queue.refused = 0;
}

// run_pass() has already taken the player's turn off turns_, so the queue and its share of the
// totals are what remains to remove.
void ClientEventQueue::drop_player(std::uint32_t player_id) {
    const auto found = queues_.find(player_id);
    if (found == queues_.end()) return;
    waiting_events_ -= found->second.events.size();
    waiting_bytes_ -= found->second.bytes;
    queues_.erase(found);
}

}  // namespace QELMP::Server
