#pragma once
// One receiver's sent records against the acting players of a pass, both in player id order: a
// single merge walk, no lookups. Each acting player the receiver may see is offered to `send`
// (which updates the record when it sent); every recorded player the receiver no longer sees is
// offered to `clear`, and its record is dropped once the clearing went out (or when nothing was
// ever sent to this receiver about him, so no clearing is owed).
#include <cstdint>
#include <utility>
#include <vector>

namespace QELMP::Server {

// By acting player id (mount leases: by lease id).
template <class Sent, class Key = std::uint32_t>
using SentList = std::vector<std::pair<Key, Sent>>;

template <class Key, class Sent, class Actor, class Visible, class Send, class Clear>
void walk_sent_records(SentList<Sent, Key>& sent, SentList<Sent, Key>& scratch, const std::vector<Actor>& acting,
                       Visible visible, Send send, Clear clear) {
    scratch.clear();
    auto old = sent.begin();
    auto drop_or_keep = [&](std::pair<Key, Sent>& entry) {
        if (entry.second.sent && !clear(entry.first, entry.second)) scratch.push_back(entry);
    };
    for (const Actor& actor : acting) {
        while (old != sent.end() && old->first < actor.id) drop_or_keep(*old++);
        const bool known = old != sent.end() && old->first == actor.id;
        std::pair<Key, Sent> entry = known ? *old++ : std::pair<Key, Sent>{actor.id, Sent{}};
        if (visible(actor)) {
            send(actor, entry.second);
            if (entry.second.sent) scratch.push_back(entry);
        } else if (known) {
            drop_or_keep(entry);
        }
    }
    while (old != sent.end()) drop_or_keep(*old++);
    sent.swap(scratch);
}

}  // namespace QELMP::Server
