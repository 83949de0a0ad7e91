#pragma once
// The history ids announced and not yet read, as ascending ranges, so that
// memory does not grow with the number of announcements: the Prober numbers
// its records in order and announces them in runs, and an id announced
// again while it waits is kept once. A Prober that scatters its ids fills
// at most `max_ranges`; beyond, the two ranges closest to each other merge,
// and the read of the merged range takes in the records between them.

#include <cstddef>
#include <cstdint>
#include <vector>

class sn_history_ranges_t {
public:
    struct range_t {
        int64_t first;
        int64_t last;
        bool operator==(const range_t& other) const { return first == other.first && last == other.last; }
    };

    // Far more than a Prober that announces in order ever leaves waiting;
    // 16 KiB.
    static constexpr size_t default_max_ranges = 1024;

    explicit sn_history_ranges_t(size_t max_ranges = default_max_ranges);

    // Adds the ids from `first` to `last`; `first` <= `last`.
    void add(int64_t first, int64_t last);
    void add(int64_t id) { add(id, id); }
    // The lowest range, taken out; the set must not be empty.
    range_t take_first();
    void clear() { list.clear(); }

    bool empty() const { return list.empty(); }
    // Disjoint, not adjacent, ascending.
    const std::vector<range_t>& ranges() const { return list; }

private:
    void merge_closest();

    size_t max_ranges;
    std::vector<range_t> list;
};
