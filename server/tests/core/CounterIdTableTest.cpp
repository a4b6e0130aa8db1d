// The id table against a plain map, under the patterns its users make: ids from a counter freed
// mostly in order, some held long while the counter moves on past the table's size, look-ups and
// removals of ids that are gone, and removal by a predicate.
#include "core/foundation/CounterIdTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

using namespace QELMP::Server;

namespace {

struct Record {
    std::uint64_t id = 0;
};

// The table and a map of the same entries, checked against each other.
class Mirror {
public:
    void insert(std::uint64_t id) {
        Record& record = records_[id];
        record.id = id;
        table_.insert(id, &record);
    }

    void erase(std::uint64_t id) {
        const bool present = records_.count(id) != 0;
        Record* erased = table_.erase(id);
        ASSERT_EQ(erased != nullptr, present) << id;
        if (erased != nullptr) {
            EXPECT_EQ(erased->id, id);
        }
        records_.erase(id);
    }

    // Every id up to `last`: found exactly when the map holds it, as the map's record.
    void check(std::uint64_t last) const {
        ASSERT_EQ(table_.size(), records_.size());
        for (std::uint64_t id = 1; id <= last; ++id) {
            const auto found = records_.find(id);
            ASSERT_EQ(table_.find(id), found == records_.end() ? nullptr : &found->second) << id;
        }
    }

    CounterIdTable<Record>& table() { return table_; }
    const std::map<std::uint64_t, Record>& records() const { return records_; }

private:
    CounterIdTable<Record> table_;
    std::map<std::uint64_t, Record> records_;
};

TEST(CounterIdTable, AnEmptyTableFindsAndRemovesNothing) {
    CounterIdTable<Record> table;
    EXPECT_EQ(table.find(1), nullptr);
    EXPECT_EQ(table.erase(1), nullptr);
    EXPECT_EQ(table.size(), 0u);
}

TEST(CounterIdTable, IdsHeldWhileTheCounterWrapsTheTableAreFoundAndRemovedExactly) {
    struct Case {
        const char* name;
        std::uint64_t statements;
        std::uint64_t window;  // ids alive at a time, freed oldest first
        std::uint64_t hold_every;
    };
    const Case cases[] = {
        {"in order, a few alive", 5000, 3, 0},
        {"a burst alive at once", 3000, 3000, 0},
        {"some held for good", 6000, 40, 97},
        {"held ids meeting a wide window", 6000, 500, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mirror mirror;
        std::vector<std::uint64_t> alive;
        for (std::uint64_t id = 1; id <= c.statements; ++id) {
            mirror.insert(id);
            if (c.hold_every != 0 && id % c.hold_every == 0) continue;  // never freed
            alive.push_back(id);
            if (alive.size() > c.window) {
                mirror.erase(alive.front());
                mirror.erase(alive.front());  // gone already
                alive.erase(alive.begin());
            }
            if (id % 500 == 0) mirror.check(id + 10);
        }
        mirror.check(c.statements + 10);
        for (const std::uint64_t id : alive) mirror.erase(id);
        mirror.check(c.statements + 10);
    }
}

TEST(CounterIdTable, RandomFreesAndRemovalByPredicateKeepEveryOtherEntry) {
    Mirror mirror;
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> alive;
    std::uint64_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        if (alive.empty() || random() % 3 != 0) {
            alive.push_back(next);
            mirror.insert(next++);
        } else {
            const std::size_t at = random() % alive.size();
            mirror.erase(alive[at]);
            alive[at] = alive.back();
            alive.pop_back();
        }
    }
    mirror.check(next);

    std::vector<std::uint64_t> removed;
    mirror.table().erase_if([&](Record* record) {
        if (record->id % 3 != 0) return false;
        removed.push_back(record->id);
        return true;
    });
    for (const std::uint64_t id : removed) {
        EXPECT_EQ(mirror.table().find(id), nullptr);
        EXPECT_EQ(mirror.table().erase(id), nullptr);
    }
    std::size_t kept = 0;
    for (const auto& [id, record] : mirror.records()) {
        if (id % 3 == 0) continue;
        EXPECT_EQ(mirror.table().find(id), &record) << id;
        ++kept;
    }
    EXPECT_EQ(mirror.table().size(), kept);
    EXPECT_EQ(removed.size() + kept, mirror.records().size());
}

}  // namespace
