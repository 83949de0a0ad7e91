/*
 * Manages one malloc'd array whose capacity is tracked apart from the bytes in use, plus one such
 * array per thread for reading. Growth, keep_tail and release may replace the array, so pointers
 * into `data` do not survive them.
 */
#include "cf_ipc_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// malloc and realloc rather than new[]: growing a large buffer can then
// move its pages instead of copying them.

cf_ipc_buffer_t::~cf_ipc_buffer_t() { std::free(data); }

uint64_t cf_ipc_buffer_t::capacity_for(uint64_t new_size) const
{
    if (new_size <= capacity)
        return capacity;
    // With a capacity of 1000, a size of 1200 gives 1500 and a size of 4000 gives 4000.
    const auto grown = static_cast<uint64_t>(static_cast<double>(capacity) * 1.5);
    return grown > new_size ? grown : new_size;
}

void cf_ipc_buffer_t::resize(size_t new_size, bool keep)
{
    if (new_size > capacity) {
        const uint64_t new_capacity = capacity_for(new_size);
        if (keep) {
            reserve(new_capacity);
        } else {
            // Freed first so that the old and new arrays never coexist; if malloc then fails, the
            // buffer is empty but valid.
            release();
            data = static_cast<char*>(std::malloc(new_capacity));
            if (!data)
                throw std::bad_alloc();
            capacity = new_capacity;
        }
    }
    size = new_size;
}

void cf_ipc_buffer_t::reserve(size_t new_capacity)
{
    if (new_capacity <= capacity)
        return;
    // A failed realloc leaves the old array intact, so `data` is assigned only after the check.
    auto* grown = static_cast<char*>(std::realloc(data, new_capacity));
    if (!grown)
        throw std::bad_alloc();
    data = grown;
    capacity = new_capacity;
}

void cf_ipc_buffer_t::keep_tail(size_t begin, size_t new_capacity)
{
    // `begin` must not exceed `size`, or this unsigned subtraction wraps.
    const size_t kept = size - begin;
    if (new_capacity == capacity) {
        // The two ranges may overlap, hence memmove.
        if (begin != 0 && kept != 0)
            std::memmove(data, data + begin, kept);
    } else if (begin == 0 && kept == capacity) {
        // All of it is kept: realloc may grow it in place, or move its pages.
        reserve(new_capacity);
    } else {
        auto* fresh = static_cast<char*>(std::malloc(new_capacity));
        if (!fresh)
            throw std::bad_alloc();
        if (kept != 0)
            std::memcpy(fresh, data + begin, kept);
        std::free(data);
        data = fresh;
        capacity = new_capacity;
    }
    size = kept;
}

void cf_ipc_buffer_t::release()
{
    std::free(data);
    data = nullptr;
    capacity = 0;
    size = 0;
}

void cf_ipc_buffer_t::swap(cf_ipc_buffer_t& other) noexcept
{
    std::swap(capacity, other.capacity);
    std::swap(size, other.size);
    std::swap(data, other.data);
}

// Built on a thread's first call and destroyed when it exits.
cf_ipc_scratch_t& cf_ipc_scratch_t::of_this_thread()
{
    thread_local cf_ipc_scratch_t scratch;
    return scratch;
}
