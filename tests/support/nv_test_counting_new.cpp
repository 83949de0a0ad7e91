/*
 * Replaces the global operator new and delete, so that the plain, array, sized and nothrow forms
 * all pass through one pair of functions. The allocating one marks each block as counted or not
 * and updates the calling thread's counts; the freeing one reads the mark back to decide whether
 * to take the block off.
 */
#include "nv_test_counting_new.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "cf_parse_cost.h"

thread_local nv_test::heap_counts_t nv_test::heap_counts;

namespace {

// More than a size_t needs, so that the address handed out keeps the 16-byte alignment malloc
// gives on 64-bit platforms.
constexpr size_t header = 16;

void* counted_new(size_t size)
{
    auto* base = static_cast<char*>(std::malloc(size + header));
    if (!base)
        throw std::bad_alloc();
    // The mark is the size plus one: 24 bytes are recorded as 25, and a counted block of 0 bytes
    // as 1, which keeps it apart from an uncounted block.
    auto& counts = nv_test::heap_counts;
    *reinterpret_cast<size_t*>(base) = counts.on ? size + 1 : 0; // 0: not counted
    if (counts.on) {
        counts.heap += static_cast<int64_t>(cf_heap_block(size));
        counts.peak = std::max(counts.peak, counts.heap);
        ++counts.objects;
        counts.peak_objects = std::max(counts.peak_objects, counts.objects);
        ++counts.made;
        counts.requested += static_cast<int64_t>(size);
        counts.pages += static_cast<int64_t>(cf_parse_cost_t::pages_of(cf_heap_block(size)));
    }
    return base + header;
}

void counted_delete(void* pointer) noexcept
{
    if (!pointer)
        return;
    char* base = static_cast<char*>(pointer) - header;
    const size_t recorded = *reinterpret_cast<size_t*>(base);
    // The mark decides, not the switch: a block counted when made comes off even after counting is
    // turned off. It comes off the counts of the thread that frees it; the peaks and running
    // totals stay.
    if (recorded != 0) {
        auto& counts = nv_test::heap_counts;
        counts.heap -= static_cast<int64_t>(cf_heap_block(recorded - 1));
        --counts.objects;
    }
    std::free(base);
}

} // namespace

void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow form reports failure as null, so the exception must end here.
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { counted_delete(pointer); }
