#pragma once
// One frame serialized once, to be sent on many links: a notification for
// every subscriber is one set of bytes that each link's queue refers to,
// however many links send it. The bytes never change once built.
//
// A frame may also be assembled from segments (cf_ipc_segment_t) that other
// frames share: its own few bytes (the length, the small fields, the key
// and length of each field a segment fills) and, between them, the
// serialized bodies of its large fields. The answers of every kind that
// carry one option map then refer to the one serialization of that map.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "cf_ipc_buffer.h"
#include "cf_ipc_segment.h"

constexpr uint64_t cf_max_message_size = 67108864; // 64 MiB, on every link

class cf_ipc_frame_t {
public:
    class builder_t;

    // A segment of the frame, after the first `at` of its own bytes (and
    // after every segment before it).
    struct splice_t {
        uint64_t at;
        std::shared_ptr<const cf_ipc_segment_t> segment;
    };

    // The frame of `message`: its 4-byte body length in host byte order,
    // then its serialized body. Throws a system error (EC_BAD_MESSAGE_SIZE,
    // "async_send_message") for a body above `max_size`, as a link does for
    // a message it cannot frame; a link with a smaller maximum refuses the
    // frame when it is sent.
    static std::shared_ptr<const cf_ipc_frame_t> make(const google::protobuf::MessageLite& message,
                                                      uint64_t max_size = cf_max_message_size);
    // The frame that `buffer` holds, its length and body, which must be all
    // the buffer holds: the frame takes the buffer's array over, copying
    // nothing, and leaves the buffer empty. A frame read whole into a
    // link's own buffer is passed on so.
    static std::shared_ptr<const cf_ipc_frame_t> adopt(cf_ipc_buffer_t& buffer);
    // The frame of a body of `body_size` bytes that `write` puts at the
    // address it is given, as a serializer of that message would. Throws
    // as above for a body above `max_size`.
    static std::shared_ptr<const cf_ipc_frame_t>
    make(uint64_t body_size, const std::function<void(uint8_t* body)>& write, uint64_t max_size = cf_max_message_size);

    cf_ipc_frame_t(const cf_ipc_frame_t&) = delete;
    cf_ipc_frame_t& operator=(const cf_ipc_frame_t&) = delete;

    static constexpr std::chrono::milliseconds pages_kept_for = cf_ipc_segment_t::pages_kept_for;

    // The whole frame, header included.
    uint64_t size() const { return sizeof(uint32_t) + body; }
    uint32_t body_size() const { return body; }
    // The frame's own bytes, header first: the whole frame when it has no
    // segments.
    const char* data() const { return own.data(); }
    uint64_t own_size() const { return own.size(); }
    const std::vector<splice_t>& segments() const { return segments_; }
    // `visit(data, size, segment)` for each run of the frame's bytes in order:
    // its own bytes (`segment` null) and its segments. Empty runs are skipped.
    template <class Visit> void for_each_run(Visit&& visit) const;

private:
    cf_ipc_frame_t(uint32_t body_size, uint64_t own_size, std::vector<splice_t> segments);
    cf_ipc_frame_t(uint32_t body_size, cf_ipc_segment_t own);

    const uint32_t body;
    cf_ipc_segment_t own;
    const std::vector<splice_t> segments_;
};

// A frame assembled field by field, as the generated serializer writes the
// message: the caller gives the fields in the order of their numbers, and
// the frame's bytes are then exactly the serializer's. Small fields are
// written into the frame's own bytes; a message field is given as the
// segment of its serialized body, which the frame refers to.
class cf_ipc_frame_t::builder_t {
public:
    // A varint field: an unsigned integer, a bool, or an enumeration's
    // non-negative value. Throws std::logic_error for a field out of order.
    builder_t& varint(uint32_t field, uint64_t value);
    // A length-delimited field (a message, a string, bytes) whose bytes
    // are `serialized`. Throws as above.
    builder_t& segment(uint32_t field, std::shared_ptr<const cf_ipc_segment_t> serialized);

    uint64_t body_size() const { return body; }
    // The frame of what was given. Throws a system error
    // (EC_BAD_MESSAGE_SIZE, "async_send_message") for a body above
    // `max_size`.
    std::shared_ptr<const cf_ipc_frame_t> make(uint64_t max_size = cf_max_message_size) const;

private:
    void key(uint32_t field, uint32_t wire_type);
    void put_varint(uint64_t value);

    std::string own;                // the body's own bytes
    std::vector<splice_t> segments; // `at` counts the body's own bytes
    uint64_t body = 0;
    uint32_t last_field = 0;
};

template <class Visit> void cf_ipc_frame_t::for_each_run(Visit&& visit) const
{
    uint64_t done = 0;
    for (const splice_t& splice : segments_) {
        if (splice.at > done)
            visit(own.data() + done, splice.at - done, nullptr);
        done = splice.at;
        if (splice.segment->size() != 0)
            visit(splice.segment->data(), splice.segment->size(), splice.segment.get());
    }
    if (own.size() > done)
        visit(own.data() + done, own.size() - done, nullptr);
}
