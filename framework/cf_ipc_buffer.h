#pragma once
// A growable byte array for the frames of a link.

#include <cstddef>
#include <cstdint>

struct cf_ipc_buffer_t {
    cf_ipc_buffer_t() = default;
    ~cf_ipc_buffer_t();
    cf_ipc_buffer_t(const cf_ipc_buffer_t&) = delete;
    cf_ipc_buffer_t& operator=(const cf_ipc_buffer_t&) = delete;

    // Sets `size`; grows the capacity by half, or to new_size if that is
    // more, when new_size exceeds it. `keep` preserves the contents.
    void resize(size_t new_size, bool keep);
    // The capacity that resize(new_size) leaves.
    uint64_t capacity_for(uint64_t new_size) const;
    // Grows the capacity to exactly `new_capacity`, keeping the contents.
    void reserve(size_t new_capacity);
    // Keeps only the bytes [begin, size), moved to the front, in an array of
    // `new_capacity` bytes (at least those kept); copies nothing else.
    void keep_tail(size_t begin, size_t new_capacity);
    // Frees the array: the capacity goes back to 0.
    void release();
    void swap(cf_ipc_buffer_t& other) noexcept;

    uint64_t capacity = 0;
    uint64_t size = 0;
    char* data = nullptr;
};

// The array into which a thread's links read: whole frames are delivered
// from it, so that a link keeps a read buffer of its own only for what must
// wait. `busy` while a link delivers from it: a handler that ran the loop
// would otherwise let another link read over the frames.
struct cf_ipc_scratch_t {
    cf_ipc_buffer_t buffer;
    bool busy = false;

    static cf_ipc_scratch_t& of_this_thread();
};
