// The history ids waiting to be read: ranges that merge where they meet,
// ids kept once however often added, at most so many ranges with the
// closest merged beyond, over the whole range of a 64-bit id.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sn_history_ranges.h"

namespace {

using range_t = sn_history_ranges_t::range_t;
using ranges_t = std::vector<range_t>;
constexpr int64_t min_id = std::numeric_limits<int64_t>::min();
constexpr int64_t max_id = std::numeric_limits<int64_t>::max();

std::string text_of(const ranges_t& ranges)
{
    std::string text;
    for (const auto& range : ranges)
        text += "[" + std::to_string(range.first) + "," + std::to_string(range.last) + "]";
    return text;
}

TEST(HistoryRanges, AddsMergesAndTakesInOrder)
{
    struct row_t {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> added;
        size_t max_ranges;
        ranges_t expected;
    };
    const row_t rows[] = {
        {"a run in order is one range", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 8, {{1, 4}}},
        {"a run backwards too", {{4, 4}, {3, 3}, {2, 2}, {1, 1}}, 8, {{1, 4}}},
        {"an id added again is kept once", {{5, 5}, {5, 5}, {5, 5}}, 8, {{5, 5}}},
        {"apart ranges stay apart, ascending", {{9, 9}, {1, 2}, {5, 5}}, 8, {{1, 2}, {5, 5}, {9, 9}}},
        {"a range over several joins them", {{1, 1}, {4, 4}, {7, 7}, {10, 10}, {3, 8}}, 8, {{1, 1}, {3, 8}, {10, 10}}},
        {"touching on both sides joins three", {{1, 2}, {6, 7}, {3, 5}}, 8, {{1, 7}}},
        {"inside a range changes nothing", {{1, 10}, {4, 6}}, 8, {{1, 10}}},
        {"beyond the count the closest two merge",
         {{1, 1}, {10, 10}, {13, 13}, {30, 30}},
         3,
         {{1, 1}, {10, 13}, {30, 30}}},
        {"ties merge the lowest", {{1, 1}, {3, 3}, {5, 5}}, 2, {{1, 3}, {5, 5}}},
        {"a count of one keeps one range", {{1, 1}, {100, 100}, {50, 50}}, 1, {{1, 100}}},
        {"the ends of the id range",
         {{max_id, max_id}, {min_id, min_id}, {max_id - 1, max_id - 1}},
         8,
         {{min_id, min_id}, {max_id - 1, max_id}}},
        {"the widest gap merges without overflow", {{min_id, min_id}, {max_id, max_id}}, 1, {{min_id, max_id}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_history_ranges_t ranges(row.max_ranges);
        for (const auto& [first, last] : row.added)
            ranges.add(first, last);
        EXPECT_EQ(text_of(ranges.ranges()), text_of(row.expected));

        ranges_t taken;
        while (!ranges.empty())
            taken.push_back(ranges.take_first());
        EXPECT_EQ(text_of(taken), text_of(row.expected));
    }
}

// A Prober that scatters its ids fills the set only up to its count.
TEST(HistoryRanges, ScatteredIdsStayWithinTheCount)
{
    sn_history_ranges_t ranges;
    for (int64_t id = 0; id < 20000; ++id)
        ranges.add(id * 2);
    EXPECT_EQ(ranges.ranges().size(), sn_history_ranges_t::default_max_ranges);
    // Every id added is still covered.
    EXPECT_EQ(ranges.ranges().front().first, 0);
    EXPECT_EQ(ranges.ranges().back().last, 39998);
}

} // namespace
