/*
 * Builds frames in three ways: serializing into new bytes, taking over a filled buffer, or
 * assembling fields around shared segments. Except when adopting, the body size is checked before
 * anything is allocated, then the length header is written and the body follows it. The builder
 * gathers bytes and splice positions over many calls, and its make leaves them unchanged.
 */
#include "cf_ipc_frame.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "cf_error.h"

namespace {

// Compared before it is narrowed: 4 GiB + 10 must not pass as 10.
uint32_t checked_body(uint64_t size, uint64_t max_size)
{
    // `max_size` may be larger than the 4-byte header can count, so both bounds apply. A body of
    // exactly `max_size` passes.
    if (size > max_size || size > UINT32_MAX)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message");
    return static_cast<uint32_t>(size);
}

} // namespace

// The own bytes are left uninitialized: the maker fills all of them.
cf_ipc_frame_t::cf_ipc_frame_t(uint32_t body_size, uint64_t own_size, std::vector<splice_t> segments)
    : body(body_size), own(own_size), segments_(std::move(segments))
{}

cf_ipc_frame_t::cf_ipc_frame_t(uint32_t body_size, cf_ipc_segment_t adopted) : body(body_size), own(std::move(adopted))
{}

std::shared_ptr<const cf_ipc_frame_t> cf_ipc_frame_t::adopt(cf_ipc_buffer_t& buffer)
{
    uint32_t length = 0;
    if (buffer.size < sizeof length)
        throw std::logic_error("cf_ipc_frame_t::adopt: no frame");
    std::memcpy(&length, buffer.data, sizeof length);
    // A buffer of 14 bytes must announce a body of 10.
    if (buffer.size != sizeof length + uint64_t{length})
        throw std::logic_error("cf_ipc_frame_t::adopt: the buffer holds more or less than its frame");
    std::shared_ptr<const cf_ipc_frame_t> frame(new cf_ipc_frame_t(length, cf_ipc_segment_t(buffer.data, buffer.size)));
    // The segment owns the array now and frees it with free, matching the buffer's malloc. Calling
    // release here would free the bytes under the frame.
    buffer.data = nullptr;
    buffer.capacity = 0;
    buffer.size = 0;
    return frame;
}

std::shared_ptr<const cf_ipc_frame_t> cf_ipc_frame_t::make(const google::protobuf::MessageLite& message,
                                                           uint64_t max_size)
{
    // ByteSizeLong caches the sizes that the serializing call relies on, so the message must not
    // change in between.
    return make(
        message.ByteSizeLong(), [&](uint8_t* at) { message.SerializeWithCachedSizesToArray(at); }, max_size);
}

std::shared_ptr<const cf_ipc_frame_t>
cf_ipc_frame_t::make(uint64_t size, const std::function<void(uint8_t* body)>& write, uint64_t max_size)
{
    const uint32_t length = checked_body(size, max_size);
    std::shared_ptr<cf_ipc_frame_t> frame(new cf_ipc_frame_t(length, sizeof length + uint64_t{length}, {}));
    char* bytes = frame->own.writable();
    std::memcpy(bytes, &length, sizeof length);
    // `write` must fill exactly `size` bytes: the memory is uninitialized and nothing checks
    // afterwards.
    write(reinterpret_cast<uint8_t*>(bytes + sizeof length));
    return frame;
}

// As `last_field` starts at 0, field 0 is refused too, and so is a field given twice.
void cf_ipc_frame_t::builder_t::key(uint32_t field, uint32_t wire_type)
{
    // The serializer writes fields in the order of their numbers; a frame
    // given them otherwise would differ from the message's bytes.
    if (field <= last_field)
        throw std::logic_error("cf_ipc_frame_t::builder_t: field " + std::to_string(field) + " after field " +
                               std::to_string(last_field));
    last_field = field;
    put_varint(uint64_t{field} << 3 | wire_type);
}

void cf_ipc_frame_t::builder_t::put_varint(uint64_t value)
{
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. The cast drops the bits above the low eight.
    for (; value >= 0x80; value >>= 7) {
        own.push_back(static_cast<char>(value | 0x80));
        ++body;
    }
    own.push_back(static_cast<char>(value));
    ++body;
}

// A value of 0 is written too, so the caller leaves out a field that the serializer would omit.
cf_ipc_frame_t::builder_t& cf_ipc_frame_t::builder_t::varint(uint32_t field, uint64_t value)
{
    key(field, 0);
    put_varint(value);
    return *this;
}

cf_ipc_frame_t::builder_t& cf_ipc_frame_t::builder_t::segment(uint32_t field,
                                                              std::shared_ptr<const cf_ipc_segment_t> serialized)
{
    key(field, 2);
    put_varint(serialized->size());
    body += serialized->size();
    // The position is taken after the key and length are written. For field 3 with 300 bytes as
    // the first field, those take 3 bytes, so `at` is 3 and `body` 303.
    segments.push_back({own.size(), std::move(serialized)});
    return *this;
}

std::shared_ptr<const cf_ipc_frame_t> cf_ipc_frame_t::builder_t::make(uint64_t max_size) const
{
    // The header counts the segments' bytes as well, while the frame allocates only its own: in
    // that example 303 against 4 + 3, with the splice moved from 3 to 7.
    const uint32_t length = checked_body(body, max_size);
    // The header goes before the body's own bytes: every segment moves by it.
    std::vector<splice_t> placed = segments;
    for (splice_t& splice : placed)
        splice.at += sizeof length;
    std::shared_ptr<cf_ipc_frame_t> frame(new cf_ipc_frame_t(length, sizeof length + own.size(), std::move(placed)));
    char* bytes = frame->own.writable();
    std::memcpy(bytes, &length, sizeof length);
    std::memcpy(bytes + sizeof length, own.data(), own.size());
    return frame;
}
