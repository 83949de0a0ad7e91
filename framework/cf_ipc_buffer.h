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
