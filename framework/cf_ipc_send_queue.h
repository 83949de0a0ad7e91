#pragma once
// Frames of a link waiting to be written, or being written: each a 4-byte
// body length in host byte order and the serialized message. Messages
// queued by copy are serialized into one byte array, so that many small
// frames go out in one write. The large fields of a message that its owner
// shares with the queue are not copied: the frame refers to them in the
// message, which the queue holds until it is cleared, and a write gathers
// them from there. A frame built once for many links (cf_ipc_frame_t) is
// referred to in the same way: whole, or, for a frame assembled from
// segments that other frames share, segment by segment, its own few bytes copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <google/protobuf/message_lite.h>

#include "cf_ipc_buffer.h"
#include "cf_ipc_frame.h"

class cf_ipc_send_queue_t {
public:
    // String and bytes fields of at least this many bytes, at any depth, are
    // written from the shared message itself; smaller ones cost less to copy
    // than to gather. (The serializer copies the items of repeated fields
    // whatever their size.)
    static constexpr size_t alias_threshold = 4096;

    // A run of buffers to write, as a buffer sequence for the socket.
    struct buffers_t {
        const boost::asio::const_buffer* first;
        const boost::asio::const_buffer* last;
        const boost::asio::const_buffer* begin() const { return first; }
        const boost::asio::const_buffer* end() const { return last; }
    };

    // Queues the frame of a message whose serialized size, cached by
    // ByteSizeLong, is `body`.
    void append(const google::protobuf::MessageLite& message, uint32_t body);
    // The same, but the frame refers to the message's large fields rather
    // than copying them. True when it does: the message must then stay as
    // it is until the queue is cleared, and `hold` keep it alive until then.
    bool append_referring(const google::protobuf::MessageLite& message, uint32_t body);
    void hold(std::shared_ptr<const void> owner) { held.push_back(std::move(owner)); }
    // Queues a frame built once: each of its runs (the frame whole, or its
    // own bytes and its segments) referred to, or copied when it is smaller
    // than a field worth referring to. A frame referred to is held until
    // the queue is cleared, and the bytes it refers to count in kept().
    void append_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame);

    // Bytes of all frames queued, written or not.
    uint64_t size() const { return total; }
    bool empty() const { return total == 0; }
    bool written() const { return done == total; }
    // Bytes of the frames queued not yet written.
    uint64_t unwritten_size() const { return total - done; }
    // What the queue holds: its array, whatever it has in use, and the bytes
    // its frames refer to.
    uint64_t kept() const { return bytes.capacity + referred; }
    // How much kept() grows when `copied` more bytes are copied in.
    uint64_t growth(uint64_t copied) const { return bytes.capacity_for(bytes.size + copied) - bytes.capacity; }
    // How much kept() grows when `frame` is appended.
    uint64_t growth(const cf_ipc_frame_t& frame) const;
    // Of kept(), the bytes of frames built once for many links that the
    // queue refers to; and how much that grows when `frame` is appended.
    uint64_t shared() const { return shared_referred; }
    static uint64_t shared_growth(const cf_ipc_frame_t& frame);
    // The array's capacity alone.
    uint64_t capacity() const { return bytes.capacity; }

    // The bytes not yet written, in order, as at most `max` buffers placed
    // in `room`.
    buffers_t unwritten(boost::asio::const_buffer* room, size_t max) const;
    // Marks the next `count` bytes as written.
    void consume(uint64_t count);

    // Drops every frame and releases the messages held for them. The
    // array's capacity stays, unless it is above `keep_capacity`.
    void clear(uint64_t keep_capacity);
    // The same, and the array and the bookkeeping go back to the allocator:
    // a queue left empty holds nothing.
    void release();
    void swap(cf_ipc_send_queue_t& other) noexcept;

private:
    class aliasing_stream_t;

    // `size` bytes at `data`, written after the first `at` bytes of the
    // array (and after every earlier alias).
    struct alias_t {
        uint64_t at;
        const char* data;
        size_t size;
    };

    // The end in the array of the run of copied bytes before alias `index`
    // (the array's end after the last one).
    uint64_t copied_end(size_t index) const { return index < aliases.size() ? aliases[index].at : bytes.size; }

    cf_ipc_buffer_t bytes;
    std::vector<alias_t> aliases;
    std::vector<std::shared_ptr<const void>> held;
    uint64_t total = 0;
    uint64_t referred = 0;        // bytes of the aliases
    uint64_t shared_referred = 0; // of them, in frames built once

    // Where writing stands: bytes of the array written, the alias it has
    // reached and how much of that alias is written.
    uint64_t done = 0;
    uint64_t bytes_done = 0;
    size_t alias_index = 0;
    size_t alias_done = 0;
};
