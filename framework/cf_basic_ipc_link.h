#pragma once
// The base of every link: length-framed protobuf messages over a connected
// stream socket. A frame is a 4-byte body length in host byte order followed
// by one serialized message.

#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/noncopyable.hpp>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "cf_error.h"
#include "cf_ipc_buffer.h"

constexpr uint64_t cf_max_message_size = 67108864; // 64 MiB, on every link

template <class Socket> class cf_basic_ipc_link_t : boost::noncopyable {
public:
    virtual ~cf_basic_ipc_link_t() = default;

    void start_read();
    // Queues one frame and starts writing. Throws a system error
    // (EC_BAD_MESSAGE_SIZE, "async_send_message") for a message above the
    // maximum; a send on a closed link is dropped.
    void async_send_message(const google::protobuf::MessageLite& message);
    bool is_open() const { return socket && socket->is_open(); }
    void close();

protected:
    cf_basic_ipc_link_t() = default;

    // The body is valid only during the call.
    virtual void message_received(google::protobuf::io::ZeroCopyInputStream* body) = 0;
    // Called once per failure of the link, never for an aborted operation.
    virtual void on_error(const boost::system::error_code& ec) = 0;
    virtual std::shared_ptr<cf_basic_ipc_link_t> shared_link() = 0;
    virtual void before_write() {}
    virtual void after_write() {}
    virtual void write_queue_drained() {}

    uint64_t max_message_size = cf_max_message_size;
    std::shared_ptr<Socket> socket;

private:
    // Past this many queued bytes the peer is taken to have stopped reading.
    uint64_t send_limit() const { return 2 * (max_message_size + sizeof(uint32_t)); }
    // A read buffer above this is given back once it holds no partial frame.
    static constexpr uint64_t keep_capacity = 1 << 20;
    static constexpr uint64_t read_chunk = 64 << 10;

    void read_done(const boost::system::error_code& ec, size_t bytes);
    void deliver_frames();
    void flush();
    void write_some();
    void write_done(const boost::system::error_code& ec);
    void handle_error(const boost::system::error_code& ec);

    cf_ipc_buffer_t read_buffer; // bytes [read_begin, size) are not yet delivered
    uint64_t read_begin = 0;
    cf_ipc_buffer_t send_queue;
    cf_ipc_buffer_t send_buffer; // non-empty exactly while a write is in flight
    uint64_t send_offset = 0;    // bytes of send_buffer already written
};

template <class Socket> void cf_basic_ipc_link_t<Socket>::start_read()
{
    // Compact what is left of a partial frame to the front.
    const uint64_t pending = read_buffer.size - read_begin;
    if (pending == 0 && read_buffer.capacity > keep_capacity) {
        read_buffer.release();
        read_begin = 0;
    }
    if (read_begin != 0) {
        std::memmove(read_buffer.data, read_buffer.data + read_begin, pending);
        read_buffer.size = pending;
        read_begin = 0;
    }

    // Grow as bytes arrive, never to a size a header merely announces: a
    // peer must send the bytes before it makes us hold them. Only a full
    // buffer doubles, so a large frame costs a few reallocations, not one
    // per read.
    uint64_t wanted = read_chunk;
    if (pending >= sizeof(uint32_t)) {
        uint32_t length;
        std::memcpy(&length, read_buffer.data, sizeof length);
        const uint64_t frame = sizeof length + length;
        const uint64_t room = read_buffer.capacity > pending ? read_buffer.capacity : 2 * pending;
        wanted = std::max(read_chunk, std::min(frame, room));
    }
    if (read_buffer.capacity < wanted)
        read_buffer.reserve(wanted);

    auto self = shared_link();
    socket->async_read_some(
        boost::asio::buffer(read_buffer.data + read_buffer.size, read_buffer.capacity - read_buffer.size),
        [self](const boost::system::error_code& ec, size_t bytes) { self->read_done(ec, bytes); });
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::read_done(const boost::system::error_code& ec, size_t bytes)
{
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    read_buffer.size += bytes;
    deliver_frames();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::deliver_frames()
{
    // Frames that arrived together are delivered one after another; a
    // handler that closes the link stops the rest.
    while (is_open()) {
        const uint64_t pending = read_buffer.size - read_begin;
        if (pending < sizeof(uint32_t))
            break;
        uint32_t length;
        std::memcpy(&length, read_buffer.data + read_begin, sizeof length);
        if (length == 0 || length > max_message_size) {
            handle_error(nv::EC_BAD_MESSAGE_SIZE);
            return;
        }
        if (pending < sizeof length + length)
            break;
        google::protobuf::io::ArrayInputStream body(read_buffer.data + read_begin + sizeof length,
                                                    static_cast<int>(length), static_cast<int>(length));
        read_begin += sizeof length + length;
        message_received(&body);
    }
    if (is_open())
        start_read();
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::async_send_message(const google::protobuf::MessageLite& message)
{
    const size_t size = message.ByteSizeLong();
    if (size > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message");
    if (!is_open())
        return;
    if (send_queue.size + send_buffer.size + sizeof(uint32_t) + size > send_limit()) {
        // Fail the link from the event loop, not inside the sender's call.
        boost::system::error_code ignored;
        socket->close(ignored);
        auto self = shared_link();
        boost::asio::post(socket->get_executor(), [self] { self->on_error(nv::EC_LIMIT_REACHED); });
        return;
    }
    const uint64_t offset = send_queue.size;
    send_queue.resize(offset + sizeof(uint32_t) + size, true);
    const auto length = static_cast<uint32_t>(size);
    std::memcpy(send_queue.data + offset, &length, sizeof length);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(send_queue.data + offset + sizeof length));
    flush();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::flush()
{
    if (send_buffer.size != 0)
        return;
    if (send_queue.size == 0) {
        write_queue_drained();
        return;
    }
    // Everything queued so far goes out in one write; the emptied queue
    // reuses the other array.
    send_queue.swap(send_buffer);
    send_queue.size = 0;
    send_offset = 0;
    before_write();
    write_some();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::write_some()
{
    // Write as much as the socket takes, then wait until it has room again:
    // a socket that reports room has a good part of its buffer free, so each
    // wake-up moves a large chunk rather than a few bytes.
    boost::system::error_code ec;
    if (!socket->non_blocking())
        socket->non_blocking(true, ec);
    while (!ec && send_offset < send_buffer.size) {
        send_offset +=
            socket->write_some(boost::asio::buffer(send_buffer.data + send_offset, send_buffer.size - send_offset), ec);
    }
    auto self = shared_link();
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        socket->async_wait(Socket::wait_write, [self](const boost::system::error_code& wait_ec) {
            if (wait_ec)
                self->write_done(wait_ec);
            else if (self->is_open())
                self->write_some();
        });
        return;
    }
    // Completed (or failed) from the event loop, never inside the sender's
    // call, so that frames sent meanwhile are batched into the next write.
    boost::asio::post(socket->get_executor(), [self, ec] { self->write_done(ec); });
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::write_done(const boost::system::error_code& ec)
{
    if (!is_open())
        return;
    if (ec) {
        handle_error(ec);
        return;
    }
    send_buffer.size = 0;
    if (send_buffer.capacity > keep_capacity)
        send_buffer.release();
    after_write();
    flush();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::handle_error(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    on_error(ec);
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::close()
{
    if (!socket)
        return;
    boost::system::error_code ec;
    socket->close(ec);
    if (ec)
        cf_throw_system_error(ec, "close");
}

using cf_local_socket_t = boost::asio::local::stream_protocol::socket;
using cf_ipc_link_t = cf_basic_ipc_link_t<cf_local_socket_t>;
