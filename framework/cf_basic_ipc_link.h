#pragma once
// The base of every link: length-framed protobuf messages over a connected
// stream socket. A frame is a 4-byte body length in host byte order followed
// by one serialized message.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <poll.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/noncopyable.hpp>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "cf_error.h"
#include "cf_ipc_buffer.h"
#include "cf_ipc_send_queue.h"

constexpr uint64_t cf_max_message_size = 67108864; // 64 MiB, on every link

template <class Socket> class cf_basic_ipc_link_t : boost::noncopyable {
public:
    virtual ~cf_basic_ipc_link_t() = default;

    void start_read();
    // Queues one frame and starts writing. Throws a system error
    // (EC_BAD_MESSAGE_SIZE, "async_send_message") for a message above the
    // maximum; a send on a closed link is dropped.
    void async_send_message(const google::protobuf::MessageLite& message);
    // The same for a message that nobody changes until the link has written
    // it: its large fields go to the socket from the message itself, not
    // through a copy in the queue. The link holds it until then.
    template <class Message> void async_send_message(const std::shared_ptr<Message>& message);
    // Sends the latest state of something that may change faster than the
    // peer reads (a list, a report): the message goes at once when nothing
    // is being written; otherwise it waits for the write in flight, and a
    // newer state replaces the one waiting, unsent. So a link holds at most
    // one state in flight and one waiting, however fast it changes. A
    // message sent after a state goes behind it. Held as the shared form
    // above until written or replaced; throws as it does (with
    // "async_send_state").
    template <class Message> void async_send_state(const std::shared_ptr<Message>& message);
    bool is_open() const { return socket && socket->is_open(); }
    void close();
    // Closes the link now and reports `ec` to on_error from the event loop,
    // never inside the caller's own call.
    void fail_later(const boost::system::error_code& ec);
    // Bytes the link holds for its peer: frames queued or being written, and
    // what has arrived of frames not yet delivered.
    uint64_t backlog() const
    {
        return send_queue.size() + send_buffer.size() + (waiting_state ? sizeof(uint32_t) + waiting_state_size : 0) +
               (read_buffer.size - read_begin);
    }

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
    // Called after backlog() may have changed: bytes arrived, frames were
    // delivered, queued or written.
    virtual void backlog_changed() {}

    uint64_t max_message_size = cf_max_message_size;
    // Past this many bytes queued behind the write in flight, the peer is
    // taken to have stopped reading and the link fails with
    // EC_LIMIT_REACHED. A frame that finds nothing queued always goes.
    // 0: twice the largest frame.
    uint64_t queue_limit = 0;
    // Whether frames that wait in the buffer are still delivered once the
    // peer has closed its end (a half-close still gets its answers). A peer
    // that sends a flood and goes should cost nothing: nobody reads what
    // would be built for it. Links to peers we do not trust clear it.
    bool serve_departed_peer = true;
    std::shared_ptr<Socket> socket;

private:
    uint64_t send_limit() const { return queue_limit ? queue_limit : 2 * (max_message_size + sizeof(uint32_t)); }
    // A turn: the frames a link delivers before it lets others go first. A
    // peer that sends many at once must not hold up every other handler of
    // the process. A turn ends after this many frames...
    static constexpr unsigned frames_per_turn = 32;
    // ...or at the frame that reaches this many bytes.
    static constexpr uint64_t bytes_per_turn = 64 << 10;
    // The turn in which bytes arrive is one turn: the handlers that the loop
    // found ready at the same time go next. The frames left go on in turns
    // of their own, one after another for this long at a stretch before the
    // loop has its turn again: giving the loop back costs a system call (it
    // polls every socket), which a turn of small, quick frames is not worth.
    static constexpr auto turn_slice = std::chrono::microseconds(100);
    // Buffers up to this size are kept for the life of the link.
    static constexpr uint64_t keep_capacity = 1 << 20;
    // A read may take what a full socket buffer holds (208 KiB by default),
    // so that a burst of frames costs few system calls.
    static constexpr uint64_t read_chunk = 256 << 10;
    // A larger read buffer serves the frames that follow, so that a stream
    // of large frames does not allocate and fault in a fresh one per frame.
    // It goes back after this many frames in a row under keep_capacity...
    static constexpr uint64_t release_after = 16;
    // ...and at once when it is above a quarter of the largest frame: a
    // link must not sit on that much between rare frames.
    uint64_t kept_read_capacity() const { return max_message_size / 4 + sizeof(uint32_t); }
    // Room for a frame's body is made only as its bytes arrive: a peer makes
    // the link hold at most this many times what it has sent (and read_chunk).
    static constexpr uint64_t room_per_byte = 16;
    // Buffers per system call when a write gathers frames.
    static constexpr size_t gather_buffers = 64;

    // Whether a frame with a body of `size` bytes may be queued, behind the
    // state waiting, which this queues first; throws for a body above the
    // maximum.
    bool may_queue(size_t size);
    // Queues the frame of a shared message, referring to its large fields.
    template <class Message> void queue_shared(const std::shared_ptr<Message>& message, uint32_t size);
    // The state waiting joins the queue, behind what is there: before a
    // message sent after it, or once the write in flight is done. It never
    // counts against the queue's bound: it was the one waiting.
    void queue_waiting_state();
    void read_done(const boost::system::error_code& ec, size_t bytes);
    // Delivers one turn's frames; true when whole frames are left for
    // another. With none left it starts the next read.
    bool deliver_turn();
    // Turns until the slice is over; the rest after the loop's own turn.
    void deliver_slice();
    void continue_later();
    // A peer we do not trust has closed its end, both ways: nobody reads
    // what would be built for it, so the link ends as at its close. Asked
    // when bytes arrive and once a slice, never per turn: it costs a system
    // call.
    bool peer_gone();
    void flush();
    void write_some();
    void write_done(const boost::system::error_code& ec);
    void handle_error(const boost::system::error_code& ec);

    cf_ipc_buffer_t read_buffer; // bytes [read_begin, size) are not yet delivered
    uint64_t read_begin = 0;
    uint64_t small_frames = 0; // frames in a row under keep_capacity
    cf_ipc_send_queue_t send_queue;
    cf_ipc_send_queue_t send_buffer; // non-empty exactly while a write is in flight
    // The state waiting for the write in flight, not yet serialized, and the
    // size of its body.
    std::shared_ptr<const google::protobuf::MessageLite> waiting_state;
    uint32_t waiting_state_size = 0;
};

template <class Socket> void cf_basic_ipc_link_t<Socket>::start_read()
{
    // Room for the whole frame begun in the buffer, made in one step, unless
    // the frame is far larger than what has arrived of it.
    const uint64_t pending = read_buffer.size - read_begin;
    uint64_t wanted = read_chunk;
    if (pending >= sizeof(uint32_t)) {
        uint32_t length;
        std::memcpy(&length, read_buffer.data + read_begin, sizeof length);
        const uint64_t frame = sizeof length + length;
        wanted = std::max(read_chunk, std::min(frame, room_per_byte * pending));
    }
    uint64_t capacity = read_buffer.capacity;
    if (capacity < wanted) {
        capacity = wanted;
    } else if (capacity > keep_capacity && wanted <= keep_capacity &&
               (small_frames >= release_after || capacity > kept_read_capacity())) {
        capacity = wanted;
    }
    // Only the bytes not yet delivered are kept, at the front.
    if (capacity != read_buffer.capacity || read_begin != 0)
        read_buffer.keep_tail(read_begin, capacity);
    read_begin = 0;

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
    backlog_changed();
    if (peer_gone())
        return;
    if (deliver_turn())
        continue_later();
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::deliver_turn()
{
    // Frames that arrived together are delivered one after another; a
    // handler that closes the link stops the rest, and the next read waits
    // until none is left.
    uint64_t bytes = 0;
    for (unsigned delivered = 0; is_open(); ++delivered) {
        const uint64_t pending = read_buffer.size - read_begin;
        if (pending < sizeof(uint32_t))
            break;
        uint32_t length;
        std::memcpy(&length, read_buffer.data + read_begin, sizeof length);
        if (length == 0 || length > max_message_size) {
            handle_error(nv::EC_BAD_MESSAGE_SIZE);
            return false;
        }
        if (pending < sizeof length + length)
            break;
        if (delivered == frames_per_turn || bytes >= bytes_per_turn) {
            backlog_changed();
            return true;
        }
        google::protobuf::io::ArrayInputStream body(read_buffer.data + read_begin + sizeof length,
                                                    static_cast<int>(length), static_cast<int>(length));
        read_begin += sizeof length + length;
        bytes += sizeof length + length;
        small_frames = length < keep_capacity ? std::min(small_frames + 1, release_after) : 0;
        message_received(&body);
    }
    if (is_open()) {
        backlog_changed();
        start_read();
    }
    return false;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::deliver_slice()
{
    if (peer_gone())
        return;
    const auto end = std::chrono::steady_clock::now() + turn_slice;
    while (deliver_turn()) {
        if (std::chrono::steady_clock::now() >= end) {
            continue_later();
            return;
        }
    }
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::continue_later()
{
    auto self = shared_link();
    boost::asio::post(socket->get_executor(), [self] {
        if (self->is_open())
            self->deliver_slice();
    });
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::peer_gone()
{
    if (serve_departed_peer)
        return false;
    pollfd watched{socket->native_handle(), 0, 0};
    if (::poll(&watched, 1, 0) != 1 || (watched.revents & POLLHUP) == 0)
        return false;
    on_error(boost::asio::error::eof);
    return true;
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::may_queue(size_t size)
{
    if (size > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message");
    if (!is_open())
        return false;
    queue_waiting_state();
    const uint64_t queued = send_queue.size();
    if (queued != 0 && queued + sizeof(uint32_t) + size > send_limit()) {
        fail_later(nv::EC_LIMIT_REACHED);
        return false;
    }
    return true;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::fail_later(const boost::system::error_code& ec)
{
    if (!is_open())
        return;
    boost::system::error_code ignored;
    socket->close(ignored);
    auto self = shared_link();
    boost::asio::post(socket->get_executor(), [self, ec] { self->on_error(ec); });
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::async_send_message(const google::protobuf::MessageLite& message)
{
    const size_t size = message.ByteSizeLong();
    if (!may_queue(size))
        return;
    send_queue.append(message, static_cast<uint32_t>(size));
    flush();
    backlog_changed();
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::async_send_message(const std::shared_ptr<Message>& message)
{
    static_assert(std::is_base_of_v<google::protobuf::MessageLite, Message>, "a protobuf message");
    const google::protobuf::MessageLite& body = *message;
    const size_t size = body.ByteSizeLong();
    if (!may_queue(size))
        return;
    queue_shared(message, static_cast<uint32_t>(size));
    flush();
    backlog_changed();
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::async_send_state(const std::shared_ptr<Message>& message)
{
    static_assert(std::is_base_of_v<google::protobuf::MessageLite, Message>, "a protobuf message");
    // Its size is taken now, as the sender's other messages' are, so that
    // an oversized state fails the caller's call; serializing waits.
    const size_t size = static_cast<const google::protobuf::MessageLite&>(*message).ByteSizeLong();
    if (size > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_state");
    if (!is_open())
        return;
    waiting_state = message;
    waiting_state_size = static_cast<uint32_t>(size);
    flush();
    backlog_changed();
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::queue_shared(const std::shared_ptr<Message>& message, uint32_t size)
{
    // The pointer is copied only for a frame that refers to the message.
    if (send_queue.append_referring(*message, size))
        send_queue.hold(message);
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::queue_waiting_state()
{
    if (!waiting_state)
        return;
    const auto state = std::exchange(waiting_state, nullptr);
    queue_shared(state, waiting_state_size);
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::flush()
{
    if (!send_buffer.empty())
        return;
    queue_waiting_state();
    if (send_queue.empty()) {
        write_queue_drained();
        return;
    }
    // Everything queued so far goes out in one write; the emptied queue
    // reuses the other's arrays.
    send_queue.swap(send_buffer);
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
    boost::asio::const_buffer room[gather_buffers];
    while (!ec && !send_buffer.written())
        send_buffer.consume(socket->write_some(send_buffer.unwritten(room, gather_buffers), ec));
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
    // The messages held for the write are let go here.
    send_buffer.clear(keep_capacity);
    after_write();
    flush();
    backlog_changed();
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
