#include "sn_history_ranges.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The ids strictly between `last` and a later `first` (`last` < `first`),
// counted without overflow over the whole range of int64_t.
uint64_t gap(int64_t last, int64_t first) { return static_cast<uint64_t>(first) - static_cast<uint64_t>(last) - 1; }

} // namespace

sn_history_ranges_t::sn_history_ranges_t(size_t max) : max_ranges(std::max<size_t>(max, 1)) {}

void sn_history_ranges_t::add(int64_t first, int64_t last)
{
    if (first > last)
        throw std::invalid_argument("sn_history_ranges_t::add: first > last");
    // The first range that is not wholly before the new one with ids between.
    auto begin = std::lower_bound(list.begin(), list.end(), first, [](const range_t& range, int64_t start) {
        return range.last < start && gap(range.last, start) > 0;
    });
    // And past the last one it overlaps or touches.
    auto end = begin;
    range_t merged{first, last};
    while (end != list.end() && (end->first <= last || gap(last, end->first) == 0)) {
        merged.first = std::min(merged.first, end->first);
        merged.last = std::max(merged.last, end->last);
        ++end;
    }
    list.insert(list.erase(begin, end), merged);
    if (list.size() > max_ranges)
        merge_closest();
}

sn_history_ranges_t::range_t sn_history_ranges_t::take_first()
{
    const range_t first = list.front();
    list.erase(list.begin());
    return first;
}

void sn_history_ranges_t::merge_closest()
{
    size_t closest = 0;
    for (size_t i = 1; i + 1 < list.size(); ++i) {
        if (gap(list[i].last, list[i + 1].first) < gap(list[closest].last, list[closest + 1].first))
            closest = i;
    }
    list[closest].last = list[closest + 1].last;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
}
