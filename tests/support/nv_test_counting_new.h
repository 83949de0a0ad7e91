#pragma once
// A program that links nv_test_counting_new.cpp counts its allocations
// (operator new, with its requested size) while its thread's counts are on,
// each block as cf_heap_block lays it out, as the cost walk counts it. Each
// block carries its requested size in a header of its own, so that a block
// freed is taken off the count and one made before counting began is left
// alone. Besides what is live, it counts the blocks made and the most it
// held at once.

#include <cstdint>

namespace nv_test {

struct heap_counts_t {
    bool on = false;
    int64_t heap = 0;         // sum of cf_heap_block(requested) of live blocks
    int64_t objects = 0;      // live blocks
    int64_t made = 0;         // blocks made, freed or not
    int64_t peak = 0;         // the most `heap` has been
    int64_t peak_objects = 0; // the most `objects` has been
    int64_t requested = 0;    // bytes asked for by the blocks made
    int64_t pages = 0;        // fresh pages of the blocks made (cf_parse_cost_t::pages_of)
};

// This thread's counts.
extern thread_local heap_counts_t heap_counts;

} // namespace nv_test
