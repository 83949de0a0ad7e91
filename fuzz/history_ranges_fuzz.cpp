// The waiting history ids of the threat reader fed what a Prober might
// announce: single ids and runs, near zero and at both ends of the 64-bit
// range, with takes and clears in between, under a count of ranges from 1
// to 16. After every step the ranges are ascending, apart and within the
// count, each begins and ends on an id that was added, and every id added
// and not yet taken is covered; while the count was never exceeded they
// hold exactly the ids added. A take gives the lowest range.
//
// Input: the count byte, then steps: an operation byte and its bytes. An id
// is a byte pair: the first picks near zero (a signed byte), near the least
// or near the greatest id, the second is the offset.

#include <cstdint>
#include <iterator>
#include <limits>
#include <set>

#include "fuzz_support.h"
#include "sn_history_ranges.h"

namespace {

using fuzz::cursor_t;
using range_t = sn_history_ranges_t::range_t;

constexpr int64_t min_id = std::numeric_limits<int64_t>::min();
constexpr int64_t max_id = std::numeric_limits<int64_t>::max();

int64_t id_of(cursor_t& in)
{
    const uint8_t where = in.byte();
    const uint8_t offset = in.byte();
    switch (where % 3) {
    case 0: return static_cast<int8_t>(offset);
    case 1: return min_id + offset % 16;
    default: return max_id - offset % 16;
    }
}

// The ids as the fewest ranges.
std::set<std::pair<int64_t, int64_t>> exact_ranges(const std::set<int64_t>& ids)
{
    std::set<std::pair<int64_t, int64_t>> ranges;
    for (auto it = ids.begin(); it != ids.end();) {
        const int64_t first = *it;
        int64_t last = first;
        while (++it != ids.end() && last != max_id && *it == last + 1)
            last = *it;
        ranges.emplace(first, last);
    }
    return ranges;
}

void check(const sn_history_ranges_t& ranges, size_t max_ranges, const std::set<int64_t>& ids, bool exact)
{
    const auto& list = ranges.ranges();
    FUZZ_CHECK(list.size() <= max_ranges);
    FUZZ_CHECK(list.empty() == ids.empty());
    for (size_t i = 0; i < list.size(); ++i) {
        FUZZ_CHECK(list[i].first <= list[i].last);
        FUZZ_CHECK(ids.count(list[i].first) && ids.count(list[i].last));
        // Apart: at least one id between a range and the next.
        if (i > 0)
            FUZZ_CHECK(list[i - 1].last < list[i].first && list[i - 1].last + 1 < list[i].first);
    }
    for (const int64_t id : ids) {
        bool covered = false;
        for (const auto& range : list)
            covered = covered || (range.first <= id && id <= range.last);
        FUZZ_CHECK(covered);
    }
    if (exact) {
        std::set<std::pair<int64_t, int64_t>> held;
        for (const auto& range : list)
            held.emplace(range.first, range.last);
        FUZZ_CHECK(held == exact_ranges(ids));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cursor_t in(data, size);
    const size_t max_ranges = 1 + in.byte() % 16;
    sn_history_ranges_t ranges(max_ranges);
    std::set<int64_t> ids; // added and not taken
    bool exact = true;     // the count was never exceeded since the set was last empty
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 6: {
            if (ranges.empty())
                break;
            const range_t taken = ranges.take_first();
            FUZZ_CHECK(taken.first == *ids.begin());
            ids.erase(ids.begin(), ids.upper_bound(taken.last));
            break;
        }
        case 7:
            ranges.clear();
            ids.clear();
            break;
        default: {
            // A run of up to 16 ids, clipped at the greatest.
            const int64_t first = id_of(in);
            const int64_t span = op % 2 ? in.byte() % 16 : 0;
            const int64_t last = first > max_id - span ? max_id : first + span;
            ranges.add(first, last);
            for (int64_t id = first;; ++id) {
                ids.insert(id);
                if (id == last)
                    break;
            }
            exact = exact && exact_ranges(ids).size() <= max_ranges;
            break;
        }
        }
        if (ids.empty())
            exact = true;
        check(ranges, max_ranges, ids, exact);
    }
    return 0;
}
