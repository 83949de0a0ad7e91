#include "cf_ipc_send_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

// The serializer's output: it copies into the queue's array, block by
// block, and records a field handed over for aliasing as an alias, unless
// it is small.
class cf_ipc_send_queue_t::aliasing_stream_t final : public google::protobuf::io::ZeroCopyOutputStream {
public:
    explicit aliasing_stream_t(cf_ipc_send_queue_t& queue) : target(queue), start(queue.bytes.size) {}

    bool Next(void** data, int* size) override
    {
        // Blocks of the threshold's size: the serializer offers a field for
        // aliasing only when it does not fit in the current block, so every
        // field of at least that size is offered.
        const uint64_t at = target.bytes.size;
        target.bytes.resize(at + block, true);
        *data = target.bytes.data + at;
        *size = static_cast<int>(block);
        return true;
    }

    void BackUp(int count) override { target.bytes.size -= static_cast<uint64_t>(count); }

    int64_t ByteCount() const override { return static_cast<int64_t>(target.bytes.size - start + aliased); }

    bool WriteAliasedRaw(const void* data, int size) override
    {
        const auto length = static_cast<size_t>(size);
        if (length < alias_threshold) {
            const uint64_t at = target.bytes.size;
            target.bytes.resize(at + length, true);
            std::memcpy(target.bytes.data + at, data, length);
            return true;
        }
        target.aliases.push_back({target.bytes.size, static_cast<const char*>(data), length});
        target.referred += length;
        aliased += length;
        return true;
    }

    bool AllowsAliasing() const override { return true; }

private:
    static constexpr uint64_t block = alias_threshold;

    cf_ipc_send_queue_t& target;
    const uint64_t start; // the array's size when the message began
    uint64_t aliased = 0;
};

namespace {

// The bytes of `frame` that a queue copies: the runs too small to refer to.
uint64_t copied_of(const cf_ipc_frame_t& frame)
{
    uint64_t copied = 0;
    frame.for_each_run([&](const char*, uint64_t size, const cf_ipc_segment_t*) {
        if (size < cf_ipc_send_queue_t::alias_threshold)
            copied += size;
    });
    return copied;
}

void append_header(cf_ipc_buffer_t& bytes, uint32_t body)
{
    const uint64_t at = bytes.size;
    bytes.resize(at + sizeof body, true);
    std::memcpy(bytes.data + at, &body, sizeof body);
}

} // namespace

void cf_ipc_send_queue_t::append(const google::protobuf::MessageLite& message, uint32_t body)
{
    const uint64_t at = bytes.size;
    bytes.resize(at + sizeof body + body, true);
    std::memcpy(bytes.data + at, &body, sizeof body);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes.data + at + sizeof body));
    total += sizeof body + body;
}

bool cf_ipc_send_queue_t::append_referring(const google::protobuf::MessageLite& message, uint32_t body)
{
    // A message too small to hold a field worth referring to takes the
    // direct path.
    if (body < alias_threshold) {
        append(message, body);
        return false;
    }
    append_header(bytes, body);
    const size_t aliases_before = aliases.size();
    {
        aliasing_stream_t stream(*this);
        google::protobuf::io::CodedOutputStream out(&stream);
        out.EnableAliasing(true);
        message.SerializeWithCachedSizes(&out);
        // The destructor gives back the unused end of the last block.
    }
    total += sizeof body + body;
    return aliases.size() != aliases_before;
}

void cf_ipc_send_queue_t::append_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame)
{
    // The array grows once for all the runs copied, as growth() counts it.
    uint64_t at = bytes.size;
    bytes.resize(at + copied_of(*frame), true);
    bool refers = false;
    frame->for_each_run([&](const char* data, uint64_t size, const cf_ipc_segment_t*) {
        if (size < alias_threshold) {
            std::memcpy(bytes.data + at, data, size);
            at += size;
            return;
        }
        aliases.push_back({at, data, size});
        referred += size;
        shared_referred += size;
        refers = true;
    });
    // The frame holds its segments.
    if (refers)
        held.push_back(frame);
    total += frame->size();
}

uint64_t cf_ipc_send_queue_t::shared_growth(const cf_ipc_frame_t& frame) { return frame.size() - copied_of(frame); }

uint64_t cf_ipc_send_queue_t::growth(const cf_ipc_frame_t& frame) const
{
    const uint64_t copied = copied_of(frame);
    return growth(copied) + (frame.size() - copied);
}

cf_ipc_send_queue_t::buffers_t cf_ipc_send_queue_t::unwritten(boost::asio::const_buffer* room, size_t max) const
{
    size_t count = 0;
    uint64_t copied = bytes_done;
    size_t index = alias_index;
    size_t alias_offset = alias_done;
    while (count < max) {
        const uint64_t end = copied_end(index);
        if (copied < end) {
            room[count++] = boost::asio::const_buffer(bytes.data + copied, end - copied);
            copied = end;
            continue;
        }
        if (index == aliases.size())
            break;
        const alias_t& alias = aliases[index++];
        room[count++] = boost::asio::const_buffer(alias.data + alias_offset, alias.size - alias_offset);
        alias_offset = 0;
    }
    return {room, room + count};
}

void cf_ipc_send_queue_t::consume(uint64_t count)
{
    done += count;
    while (count > 0) {
        const uint64_t end = copied_end(alias_index);
        if (bytes_done < end) {
            const uint64_t step = std::min(count, end - bytes_done);
            bytes_done += step;
            count -= step;
            continue;
        }
        const alias_t& alias = aliases[alias_index];
        const uint64_t step = std::min<uint64_t>(count, alias.size - alias_done);
        alias_done += step;
        count -= step;
        if (alias_done == alias.size) {
            ++alias_index;
            alias_done = 0;
        }
    }
}

void cf_ipc_send_queue_t::clear(uint64_t keep_capacity)
{
    bytes.size = 0;
    if (bytes.capacity > keep_capacity)
        bytes.release();
    aliases.clear();
    held.clear();
    total = 0;
    referred = 0;
    shared_referred = 0;
    done = 0;
    bytes_done = 0;
    alias_index = 0;
    alias_done = 0;
}

void cf_ipc_send_queue_t::release()
{
    clear(0);
    std::vector<alias_t>().swap(aliases);
    std::vector<std::shared_ptr<const void>>().swap(held);
}

void cf_ipc_send_queue_t::swap(cf_ipc_send_queue_t& other) noexcept
{
    bytes.swap(other.bytes);
    aliases.swap(other.aliases);
    held.swap(other.held);
    std::swap(total, other.total);
    std::swap(referred, other.referred);
    std::swap(shared_referred, other.shared_referred);
    std::swap(done, other.done);
    std::swap(bytes_done, other.bytes_done);
    std::swap(alias_index, other.alias_index);
    std::swap(alias_done, other.alias_done);
}
