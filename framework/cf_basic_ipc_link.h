#pragma once
// The base of every link: length-framed protobuf messages over a connected
// stream socket. A frame is a 4-byte body length in host byte order followed
// by one serialized message.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/noncopyable.hpp>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "cf_error.h"
#include "cf_ipc_buffer.h"
#include "cf_ipc_frame.h"
#include "cf_ipc_send_queue.h"
#include "cf_loop_charge.h"
#include "cf_write_batch.h"

// The peer of a connected socket has closed its end both ways: one system
// call, whatever is still unread.
inline bool cf_peer_hung_up(int descriptor)
{
    pollfd watched{descriptor, 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
}

template <class Socket> class cf_basic_ipc_link_t : boost::noncopyable {
public:
    virtual ~cf_basic_ipc_link_t()
    {
        if (unwatched >= 0)
            ::close(unwatched);
    }

    void start_read();
    // What the peer is owed comes in order: an answer to its request (and
    // any message not sent as an event below) goes behind everything sent
    // before it, the states waiting included, which take their places in
    // the queue then. A peer that has its answer has seen all that came
    // before it.
    //
    // Queues one frame and starts writing. Throws a system error
    // (EC_BAD_MESSAGE_SIZE, "async_send_message") for a message above the
    // maximum; a send on a closed link is dropped.
    void async_send_message(const google::protobuf::MessageLite& message);
    // The same for a message that nobody changes until the link has written
    // it: its large fields go to the socket from the message itself, not
    // through a copy in the queue. The link holds it until then.
    template <class Message> void async_send_message(const std::shared_ptr<Message>& message);
    // The same for a frame built once for many links: the queue refers to
    // its bytes and holds it until written. Throws as above (with
    // "async_send_frame") for a frame above this link's maximum.
    void async_send_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame);
    // Unsolicited news (a change, statistics, a threat, a record of work
    // done): queued as above, but it may pass the states waiting, which it
    // leaves waiting, so that news flowing past a state never fixes it.
    // Events keep their order among themselves and toward the answers. With
    // `supersedes`, it is the newest form of that key's state (an exit after
    // the record it ends): the state of that key that waits is dropped.
    // Throws as above (with "async_send_event").
    void async_send_event(const google::protobuf::MessageLite& message);
    template <class Message>
    void async_send_event(const std::shared_ptr<Message>& message, std::optional<uint64_t> supersedes = {});
    void async_send_event(const std::shared_ptr<const cf_ipc_frame_t>& frame, std::optional<uint64_t> supersedes = {});
    // Sends the latest state of something that may change faster than the
    // peer reads (a list, a report, a record a subscriber follows): it goes
    // at once when nothing is being written; otherwise it waits, unsent, for
    // the next write, and a newer state of the same `key` takes its place
    // while it waits, whatever events go meanwhile. So a link holds at most
    // one state per key in the write in flight and one waiting, however fast
    // they change. A state never goes before a message sent before it; it
    // joins the queue when an answer is queued behind it or a write begins,
    // the states waiting in the order in which their keys began to wait.
    // The states waiting count against the queue's bound, by bytes and by
    // number, as events do. The message form is held, unserialized, until
    // it joins the queue; both throw as the sends above do (with
    // "async_send_state").
    template <class Message> void async_send_state(const std::shared_ptr<Message>& message, uint64_t key = 0);
    void async_send_state(const std::shared_ptr<const cf_ipc_frame_t>& frame, uint64_t key = 0);
    // Whether a state of `key` waits, unsent: a sender that paces its states
    // by its peer's reading holds the next until it is false.
    bool state_waiting(uint64_t key) { return waiting_slot(key) != waiting_states.end(); }
    bool is_open() const { return socket && (unwatched >= 0 || socket->is_open()); }
    void close();
    // Closes the link once what is queued and waiting has been written: at
    // once when nothing is. Nothing sent afterwards goes.
    void close_once_written();
    // Closes the link now and reports `ec` to on_error from the event loop,
    // never inside the caller's own call.
    void fail_later(const boost::system::error_code& ec);
    // Bytes the link holds for its peer: frames queued or being written (a
    // frame or message it refers to counts whole), the states waiting, what
    // has arrived of frames not yet delivered, and the buffers it keeps for
    // them, at their capacity.
    uint64_t backlog() const
    {
        return send_queue.kept() + send_buffer.kept() + waiting_bytes + read_buffer.capacity +
               (scratch_end - scratch_begin);
    }
    // What the link holds for its peer as a pool counts it: backlog(), but
    // the frames built once for many links (a change every subscriber is
    // sent) only while the peer keeps the link from writing them, its
    // socket full. A peer that reads all it is sent holds no more of them
    // than the loop has yet to write, which the session's own pace decides;
    // one that stops reading holds all it has not read.
    uint64_t counted() const { return backlog() - (peer_blocking ? 0 : shared_held()); }
    // The capacity of the link's own arrays: nothing once it has nothing
    // to deliver or to write.
    uint64_t kept() const { return read_buffer.capacity + send_queue.capacity() + send_buffer.capacity(); }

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
    // delivered, queued or written, buffers were given back.
    virtual void backlog_changed() {}
    // Whose the loop's time in this link's handlers is (cf_loop_charge_t):
    // every handler of the link runs in a scope of this account, and so
    // does every send through it from elsewhere. None: not timed.
    virtual cf_loop_account_t* loop_account() { return nullptr; }
    // Asked before the link queues a frame or a state, or grows its read
    // buffer, with what counted() will then be (a message whose large fields
    // are referred to is counted as if copied): the owner counts it before
    // it is allocated. False, and the link takes nothing and fails: the
    // owner fails it (fail_later) with a code of its choice, or the link
    // does with EC_LIMIT_REACHED. backlog_changed() follows with the figure
    // itself.
    virtual bool may_hold(uint64_t /*backlog_after*/) { return true; }
    // Whether the link takes no further frame of its peer for now: a peer
    // that reads none of what it is sent has its next request read once it
    // has read enough, and its further requests wait in its socket, costing
    // nothing here. Asked before each frame is delivered and before each
    // read, and again whenever a write ends or resume_reading is called.
    virtual bool reading_held() { return false; }
    // Reading held at reading_held() goes on once it is false, for a hold
    // that something other than a write ends.
    void resume_reading()
    {
        if (read_held && is_open() && !reading_held()) {
            read_held = false;
            if (watch())
                continue_later();
        }
    }
    // The same, but the link takes its turn now, inside the caller's call:
    // for an owner that resumes held links one after another and weighs
    // what each took before it resumes the next.
    void resume_reading_now();
    // The frame being delivered (during message_received), taken over whole
    // when it alone fills the link's own buffer, as a large frame read
    // there does: a handler that passes it on as it came sends it without a
    // copy, and the link reads on into a buffer of its own. Null otherwise:
    // the handler copies what it passes on.
    std::shared_ptr<const cf_ipc_frame_t> take_frame();
    // Bytes sent to the peer and not yet written: queued, waiting as
    // states, or left of the write in flight.
    uint64_t unwritten() const { return send_buffer.unwritten_size() + send_queue.size() + waiting_bytes; }

    uint64_t max_message_size = cf_max_message_size;
    // Past this many bytes queued behind the write in flight or waiting as
    // states, the peer is taken to have stopped reading and the link fails
    // with EC_LIMIT_REACHED. A frame that finds nothing queued and no state
    // waiting always goes. 0: twice the largest frame.
    uint64_t queue_limit = 0;
    // The same for the number of states waiting: each key that a peer which
    // stops reading is still owed holds a slot, and keys come and go (a
    // record per pid).
    size_t max_waiting_states = 4096;
    // Whether what the link is sent while a write batch is in force
    // (cf_write_batch_t) is written by the batch's owner rather than at
    // once: links to clients that many changes fan out to take part.
    bool batch_writes = false;
    // Whether frames that wait in the buffer are still delivered once the
    // peer has closed its end (a half-close still gets its answers). A peer
    // that sends a flood and goes should cost nothing: nobody reads what
    // would be built for it. Links to peers we do not trust clear it.
    bool serve_departed_peer = true;
    // Whether the event loop stops watching the link's socket while its
    // reading is held and nothing is being written: a peer that keeps
    // sending to a link that takes nothing would otherwise wake the loop
    // at each of its writes, with no handler of the link to charge it to.
    // Links to peers we do not trust set it.
    bool unwatched_while_held = false;
    std::shared_ptr<Socket> socket;

    // The link's descriptor, watched or not.
    int descriptor() const { return unwatched >= 0 ? unwatched : socket->native_handle(); }
    // Closes the socket now, watched or not; an error is ignored.
    void close_socket() noexcept;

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
    // A send array up to this size is reused while frames keep coming; an
    // idle link gives its arrays back whatever their size.
    static constexpr uint64_t keep_capacity = 1 << 20;
    // A read may take what a full socket buffer holds (208 KiB by default),
    // so that a burst of frames costs few system calls. Reads go into the
    // thread's scratch array of this size, shared by its links: an idle link
    // keeps no read buffer, only the bytes of a frame begun.
    static constexpr uint64_t read_chunk = 256 << 10;
    // A read into the link's own buffer takes at most this much: one that
    // took a large frame's whole room would copy as much as the peer keeps
    // writing while it runs, into pages faulted in as it goes, in one turn
    // of the loop. Large enough that a stream of large frames costs few more
    // system calls.
    static constexpr uint64_t read_most = 1 << 20;
    // Bytes left in the scratch when a turn ends are copied into a buffer of
    // the link's own, or, from this many on, the link takes the scratch
    // array itself (the thread makes a new one when it next reads) and reads
    // into it while the burst lasts: a flood of small frames is then never
    // copied.
    static constexpr uint64_t take_scratch_from = read_chunk / 4;
    // A buffer a large frame leaves is kept for the next one up to this
    // size; above it, a link must not sit on that much between rare frames.
    uint64_t kept_for_frame() const { return max_message_size / 4 + sizeof(uint32_t); }
    // Room for a frame's body is made only as its bytes arrive: a peer makes
    // the link hold at most this many times what it has sent (and
    // read_chunk while its bytes keep coming). A frame larger than
    // read_chunk is read straight into the link's own buffer.
    static constexpr uint64_t room_per_byte = 16;
    // Buffers per system call when a write gathers frames.
    static constexpr size_t gather_buffers = 64;

    // How a turn of deliveries ended: whole frames are left for another
    // turn, the link needs more bytes, it has failed or closed, or its
    // reading is held until a write has ended.
    enum class turn_end_t { more, read, stop, held };

    // A state waiting for the next write: a frame, or a message serialized
    // only when the write begins; `body` is its body's size.
    struct waiting_state_t {
        uint64_t key;
        std::shared_ptr<const cf_ipc_frame_t> frame;
        std::shared_ptr<const google::protobuf::MessageLite> message;
        uint32_t body;
    };

    // may_hold with the figure counted() will then be (`shared_added` of
    // it the bytes of frames built once), and a link that the owner refused
    // but left open fails all the same: a link that took nothing cannot go
    // on as if it had.
    bool allowed(uint64_t backlog_after, uint64_t shared_added = 0);
    // Of backlog(), the bytes of frames built once for many links.
    uint64_t shared_held() const { return send_queue.shared() + send_buffer.shared() + waiting_shared; }
    // Whether an event that makes the link hold `added` bytes more may be
    // queued: a closed link drops it, a frame of `frame_size` past the
    // queue's bound fails the link, and the owner is asked (may_hold).
    bool may_queue(uint64_t frame_size, uint64_t added, uint64_t shared_added = 0);
    // Bytes queued behind the write in flight, and waiting as states.
    uint64_t held_for_peer() const { return send_queue.size() + waiting_bytes; }
    // Queues the frame of a message of `size` as an answer (`in_order`) or an
    // event that `supersedes` a key's state; `what` names the send that throws.
    void queue_copy(const google::protobuf::MessageLite& message, size_t size, bool in_order, const char* what);
    template <class Message>
    void queue_message(const std::shared_ptr<Message>& message, bool in_order, std::optional<uint64_t> supersedes,
                       const char* what);
    void queue_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame, bool in_order,
                     std::optional<uint64_t> supersedes, const char* what);
    // Before a frame joins the queue: an answer fixes the states waiting
    // behind what came before it; an event drops the state it supersedes.
    void place(bool in_order, std::optional<uint64_t> supersedes);
    // Drops the state that waits in `slot`.
    void drop_waiting(typename std::vector<waiting_state_t>::iterator slot);
    // Queues the frame of a shared message, referring to its large fields.
    template <class Message> void queue_shared(const std::shared_ptr<Message>& message, uint32_t size);
    // The state of `key` waits for the next write, in place of the one that
    // waited.
    void wait_state(waiting_state_t state);
    // The slot of the state of `key` that waits; the end when none does.
    typename std::vector<waiting_state_t>::iterator waiting_slot(uint64_t key);
    // Indexes the states waiting once there are more than searched_states;
    // the index is empty before.
    void index_waiting_states();
    // The states waiting join the queue, behind the events there: an answer
    // follows them, or a write begins.
    void queue_waiting_states();
    // Reads what the socket has, into the scratch or the link's own buffer.
    void read_ready();
    void read_into_scratch(cf_ipc_scratch_t& scratch);
    void read_into_own(uint64_t frame);
    // What read_some left in `ec`: true when bytes came.
    bool read_result(const boost::system::error_code& ec);
    // Delivers one turn's frames from the bytes [begin, end) of `data`,
    // moving `begin` past them.
    turn_end_t deliver_turn(const char* data, uint64_t& begin, uint64_t end);
    // Turns until the slice is over; the rest after the loop's own turn.
    void deliver_slice();
    void continue_later();
    // No whole frame is left: the next read, with the buffer settled first.
    void next_read();
    // Before a read: the link's own buffer keeps only the frame begun. When
    // the link is `waiting` for bytes, its buffer is sized for what has
    // arrived of that frame, none when there is none; while they keep
    // coming, it may keep an array of the scratch's size, or a larger one
    // between frames. An array of the scratch's size that it gives up goes
    // back to the thread when the thread has none.
    void settle_read_buffer(bool waiting);
    // The 4 + length of the frame begun in the link's own buffer; 0 while
    // its header is not whole.
    uint64_t frame_begun() const;
    // A peer we do not trust has closed its end, both ways: nobody reads
    // what would be built for it, so the link ends as at its close. Asked
    // when bytes arrive and once a slice, never per turn: it costs a system
    // call.
    bool peer_gone();
    // Reading is held: the socket is left unwatched if the link may be.
    void hold_reading();
    // The event loop stops watching the socket, when unwatched_while_held
    // and no write needs it.
    void unwatch();
    // It watches the socket again before the link reads or writes. False:
    // it could not, and the link has failed.
    bool watch();
    void shut(boost::system::error_code& ec);
    void flush();
    // flush(), or left to the write batch in force for a link that takes
    // part; then written by write_deferred().
    void flush_or_defer();
    void write_deferred();
    void write_some();
    void write_done(const boost::system::error_code& ec);
    void handle_error(const boost::system::error_code& ec);

    cf_ipc_buffer_t read_buffer; // bytes [read_begin, size) are not yet delivered
    uint64_t read_begin = 0;
    // The frame being delivered, and whether its handler took it over.
    const char* delivering = nullptr;
    uint64_t delivering_size = 0;
    bool frame_taken = false;
    // The bytes of the scratch not yet delivered while the link delivers
    // from it.
    uint64_t scratch_begin = 0;
    uint64_t scratch_end = 0;
    // The last read filled what it was given: more is likely there, so the
    // next read is tried at once rather than after a wait.
    bool read_again = false;
    cf_ipc_send_queue_t send_queue;
    cf_ipc_send_queue_t send_buffer; // non-empty exactly while a write is in flight
    std::vector<waiting_state_t> waiting_states;
    // Few keys wait at once on most links, and a search costs less than an
    // index; a subscriber that stops reading while every record of a list
    // changes has one waiting per record, and each new state must not cost
    // a search of them all.
    static constexpr size_t searched_states = 16;
    // The place of each key in waiting_states once more than searched_states
    // wait; empty otherwise.
    std::unordered_map<uint64_t, size_t> state_index;
    uint64_t waiting_bytes = 0;  // the frames of the states waiting
    uint64_t waiting_shared = 0; // of them, frames built once
    // A write waits for the peer to make room in its socket.
    bool peer_blocking = false;
    bool closing = false; // close_once_written
    // Reading stopped at reading_held(), until a write ends.
    bool read_held = false;
    // A write batch holds this link's write.
    bool write_batched = false;
    // The socket's descriptor while the event loop does not watch it, the
    // link's own then; -1 while it does.
    int unwatched = -1;
};

template <class Socket> void cf_basic_ipc_link_t<Socket>::start_read()
{
    // A read runs from a handler of the event loop, never inside the
    // caller's call: it delivers frames. After a read that filled what it
    // was given, the next is tried at once; otherwise the link waits until
    // the socket is readable. Reads are non-blocking reads into the scratch,
    // not asynchronous ones: the event library would read before running
    // the handler, and two links would read into one array.
    auto self = shared_link();
    if (read_again) {
        boost::asio::post(socket->get_executor(), [self] {
            const cf_loop_charge_t charge(self->loop_account());
            if (self->is_open())
                self->read_ready();
        });
        return;
    }
    socket->async_wait(Socket::wait_read, [self](const boost::system::error_code& ec) {
        if (!self->is_open())
            return;
        const cf_loop_charge_t charge(self->loop_account());
        if (ec) {
            self->handle_error(ec);
            return;
        }
        self->read_ready();
    });
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::resume_reading_now()
{
    if (!read_held || !is_open() || reading_held())
        return;
    read_held = false;
    const cf_loop_charge_t charge(loop_account());
    if (!watch())
        return;
    // Held before a frame it had whole, or before it read.
    const uint64_t frame = frame_begun();
    if (frame != 0 && read_buffer.size - read_begin >= frame)
        deliver_slice();
    else
        read_ready();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::hold_reading()
{
    read_held = true;
    unwatch();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::unwatch()
{
    // No operation waits on the socket here: reading is held, and nothing
    // is being written.
    if (!unwatched_while_held || unwatched >= 0 || !send_buffer.empty() || !socket->is_open())
        return;
    boost::system::error_code ec;
    const auto released = socket->release(ec);
    if (!ec)
        unwatched = released;
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::watch()
{
    if (unwatched < 0)
        return true;
    boost::system::error_code ec;
    socket->assign(typename Socket::protocol_type(), unwatched, ec);
    if (ec) {
        fail_later(ec);
        return false;
    }
    unwatched = -1;
    return true;
}

template <class Socket> uint64_t cf_basic_ipc_link_t<Socket>::frame_begun() const
{
    if (read_buffer.size - read_begin < sizeof(uint32_t))
        return 0;
    uint32_t length;
    std::memcpy(&length, read_buffer.data + read_begin, sizeof length);
    return sizeof length + length;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::read_ready()
{
    if (reading_held()) {
        hold_reading();
        return;
    }
    if (!socket->non_blocking()) {
        boost::system::error_code ec;
        socket->non_blocking(true, ec);
    }
    // Only a frame begun is in the link's own buffer here: whole frames are
    // all delivered before a read. A large frame is read into the link's
    // own buffer, and so is a burst while the link holds an array of the
    // scratch's size.
    const uint64_t frame = frame_begun();
    auto& scratch = cf_ipc_scratch_t::of_this_thread();
    if (frame > read_chunk || read_buffer.capacity >= read_chunk || scratch.busy)
        read_into_own(frame);
    else
        read_into_scratch(scratch);
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::read_result(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        read_again = false;
        next_read();
        return false;
    }
    if (ec) {
        handle_error(ec);
        return false;
    }
    return true;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::read_into_scratch(cf_ipc_scratch_t& scratch)
{
    if (scratch.buffer.capacity < read_chunk)
        scratch.buffer.resize(read_chunk, false);
    // The frame begun goes in front of the new bytes once they are there.
    const uint64_t begun = read_buffer.size - read_begin;
    const uint64_t room = read_chunk - begun;
    boost::system::error_code ec;
    const size_t bytes = socket->read_some(boost::asio::buffer(scratch.buffer.data + begun, room), ec);
    if (!read_result(ec))
        return;
    read_again = bytes == room;
    if (begun != 0)
        std::memcpy(scratch.buffer.data, read_buffer.data + read_begin, begun);
    read_buffer.release();
    read_begin = 0;

    struct lent_t {
        cf_ipc_scratch_t& scratch;
        uint64_t& begin;
        uint64_t& end;
        ~lent_t()
        {
            scratch.busy = false;
            begin = end = 0;
        }
    } lent{scratch, scratch_begin, scratch_end};
    scratch.busy = true;
    scratch_end = begun + bytes;
    backlog_changed();
    if (!is_open() || peer_gone())
        return;
    const turn_end_t end = deliver_turn(scratch.buffer.data, scratch_begin, scratch_end);
    if (end == turn_end_t::stop)
        return;
    // What is left must wait in the link's own buffer: the scratch is the
    // next reader's.
    const uint64_t left = scratch_end - scratch_begin;
    if (left != 0) {
        const bool take = end == turn_end_t::more || left >= take_scratch_from;
        if (!allowed(backlog() - left + (take ? read_chunk : left)))
            return;
        if (take) {
            read_buffer.swap(scratch.buffer);
            read_buffer.size = scratch_end;
            read_begin = scratch_begin;
        } else {
            read_buffer.resize(left, false);
            std::memcpy(read_buffer.data, scratch.buffer.data + scratch_begin, left);
        }
    }
    scratch_begin = scratch_end = 0;
    scratch.busy = false;
    if (end == turn_end_t::more) {
        backlog_changed();
        continue_later();
    } else if (end == turn_end_t::held) {
        backlog_changed();
    } else {
        next_read();
    }
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::read_into_own(uint64_t frame)
{
    // Room for the whole frame begun, made in one step, unless the frame is
    // far larger than what has arrived of it; made once the room there is
    // full, so that the buffer grows in few steps, each with all its bytes
    // in use (which the allocator may then grow in place). A read goes no
    // further than the frame's end: the bytes behind it go through the
    // scratch.
    uint64_t capacity = std::max(read_buffer.capacity, read_chunk);
    uint64_t end = 0;
    if (frame > read_chunk) {
        const uint64_t begun = read_buffer.size - read_begin;
        if (begun == read_buffer.capacity)
            capacity = std::max(capacity, std::min(frame, room_per_byte * begun));
        end = std::min(capacity, frame);
    }
    if (capacity > read_buffer.capacity) {
        // Grown only for bytes that are there: a read tried at once after
        // a full one may find none, and the room would go again at the
        // wait. A peek tells that apart from the peer's end.
        char next;
        const ssize_t there = ::recv(descriptor(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (there == 0) {
            handle_error(boost::asio::error::eof);
            return;
        }
        if (there < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            read_result(boost::asio::error::would_block);
            return;
        }
        if (!allowed(backlog() - read_buffer.capacity + capacity))
            return;
    }
    // Only the bytes not yet delivered are kept, at the front.
    if (capacity != read_buffer.capacity || read_begin != 0)
        read_buffer.keep_tail(read_begin, capacity);
    read_begin = 0;
    if (end == 0)
        end = read_buffer.capacity;

    const uint64_t room = std::min(end - read_buffer.size, read_most);
    boost::system::error_code ec;
    const size_t bytes = socket->read_some(boost::asio::buffer(read_buffer.data + read_buffer.size, room), ec);
    if (!read_result(ec))
        return;
    read_again = bytes == room;
    read_buffer.size += bytes;
    backlog_changed();
    if (peer_gone())
        return;
    switch (deliver_turn(read_buffer.data, read_begin, read_buffer.size)) {
    case turn_end_t::stop: return;
    case turn_end_t::read: next_read(); return;
    case turn_end_t::held: backlog_changed(); return;
    case turn_end_t::more:
        backlog_changed();
        continue_later();
        return;
    }
}

template <class Socket>
typename cf_basic_ipc_link_t<Socket>::turn_end_t
cf_basic_ipc_link_t<Socket>::deliver_turn(const char* data, uint64_t& begin, uint64_t end)
{
    // Frames that arrived together are delivered one after another; a
    // handler that closes the link stops the rest, and the next read waits
    // until none is left.
    uint64_t bytes = 0;
    for (unsigned delivered = 0; is_open(); ++delivered) {
        if (reading_held()) {
            hold_reading();
            return turn_end_t::held;
        }
        const uint64_t pending = end - begin;
        if (pending < sizeof(uint32_t))
            return turn_end_t::read;
        uint32_t length;
        std::memcpy(&length, data + begin, sizeof length);
        if (length == 0 || length > max_message_size) {
            handle_error(nv::EC_BAD_MESSAGE_SIZE);
            return turn_end_t::stop;
        }
        if (pending < sizeof length + length)
            return turn_end_t::read;
        if (delivered == frames_per_turn || bytes >= bytes_per_turn)
            return turn_end_t::more;
        google::protobuf::io::ArrayInputStream body(data + begin + sizeof length, static_cast<int>(length),
                                                    static_cast<int>(length));
        delivering = data + begin;
        delivering_size = sizeof length + length;
        begin += delivering_size;
        bytes += delivering_size;
        message_received(&body);
        delivering = nullptr;
        // The array the frames were in went with it.
        if (std::exchange(frame_taken, false))
            return is_open() ? turn_end_t::read : turn_end_t::stop;
    }
    return turn_end_t::stop;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::deliver_slice()
{
    if (peer_gone())
        return;
    const auto until = std::chrono::steady_clock::now() + turn_slice;
    for (;;) {
        switch (deliver_turn(read_buffer.data, read_begin, read_buffer.size)) {
        case turn_end_t::stop: return;
        case turn_end_t::read: next_read(); return;
        case turn_end_t::held: backlog_changed(); return;
        case turn_end_t::more: break;
        }
        backlog_changed();
        if (std::chrono::steady_clock::now() >= until) {
            continue_later();
            return;
        }
    }
}

template <class Socket> std::shared_ptr<const cf_ipc_frame_t> cf_basic_ipc_link_t<Socket>::take_frame()
{
    if (!delivering || delivering != read_buffer.data || delivering_size != read_buffer.size)
        return nullptr;
    auto frame = cf_ipc_frame_t::adopt(read_buffer);
    read_begin = 0;
    delivering = nullptr;
    frame_taken = true;
    backlog_changed();
    return frame;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::continue_later()
{
    auto self = shared_link();
    boost::asio::post(socket->get_executor(), [self] {
        const cf_loop_charge_t charge(self->loop_account());
        if (self->is_open())
            self->deliver_slice();
    });
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::next_read()
{
    settle_read_buffer(!read_again);
    backlog_changed();
    if (is_open())
        start_read();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::settle_read_buffer(bool waiting)
{
    const uint64_t begun = read_buffer.size - read_begin;
    // Between the frames of a stream the buffer stays: the next large
    // frame finds its room made and its pages in place.
    if (!waiting && begun == 0) {
        read_buffer.size = 0;
        read_begin = 0;
        return;
    }
    const uint64_t frame = frame_begun();
    // A frame that the scratch holds whole is read through it; a larger one
    // keeps room made as its bytes have arrived, or the room a frame before
    // it made, up to a quarter of the largest frame: a stream of large
    // frames, which the reader often catches up with, does not give its
    // buffer up and fault it in again for each.
    uint64_t wanted = begun;
    if (frame > read_chunk)
        wanted = std::min(frame, std::max(room_per_byte * begun, std::min(read_buffer.capacity, kept_for_frame())));
    if (!waiting)
        wanted = std::max(wanted, read_chunk);
    if (read_buffer.capacity <= wanted) {
        if (read_begin != 0)
            read_buffer.keep_tail(read_begin, read_buffer.capacity);
        read_begin = 0;
        return;
    }
    cf_ipc_buffer_t kept;
    if (wanted != 0) {
        kept.resize(wanted, false);
        std::memcpy(kept.data, read_buffer.data + read_begin, begun);
        kept.size = begun;
    }
    read_buffer.swap(kept);
    read_begin = 0;
    auto& scratch = cf_ipc_scratch_t::of_this_thread();
    if (kept.capacity == read_chunk && scratch.buffer.capacity == 0 && !scratch.busy)
        scratch.buffer.swap(kept);
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::peer_gone()
{
    if (serve_departed_peer)
        return false;
    if (!cf_peer_hung_up(descriptor()))
        return false;
    on_error(boost::asio::error::eof);
    return true;
}

template <class Socket>
bool cf_basic_ipc_link_t<Socket>::may_queue(uint64_t frame_size, uint64_t added, uint64_t shared_added)
{
    if (!is_open())
        return false;
    const uint64_t held = held_for_peer();
    if (held != 0 && held + frame_size > send_limit()) {
        fail_later(nv::EC_LIMIT_REACHED);
        return false;
    }
    return allowed(backlog() + added, shared_added);
}

template <class Socket> bool cf_basic_ipc_link_t<Socket>::allowed(uint64_t backlog_after, uint64_t shared_added)
{
    if (may_hold(backlog_after - (peer_blocking ? 0 : shared_held() + shared_added)))
        return true;
    fail_later(nv::EC_LIMIT_REACHED);
    return false;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::fail_later(const boost::system::error_code& ec)
{
    if (!is_open())
        return;
    close_socket();
    auto self = shared_link();
    boost::asio::post(socket->get_executor(), [self, ec] {
        const cf_loop_charge_t charge(self->loop_account());
        self->on_error(ec);
    });
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::async_send_message(const google::protobuf::MessageLite& message)
{
    queue_copy(message, message.ByteSizeLong(), true, "async_send_message");
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::async_send_message(const std::shared_ptr<Message>& message)
{
    queue_message(message, true, std::nullopt, "async_send_message");
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::async_send_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame)
{
    queue_frame(frame, true, std::nullopt, "async_send_frame");
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::async_send_event(const google::protobuf::MessageLite& message)
{
    queue_copy(message, message.ByteSizeLong(), false, "async_send_event");
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::async_send_event(const std::shared_ptr<Message>& message,
                                                   std::optional<uint64_t> supersedes)
{
    queue_message(message, false, supersedes, "async_send_event");
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::async_send_event(const std::shared_ptr<const cf_ipc_frame_t>& frame,
                                                   std::optional<uint64_t> supersedes)
{
    queue_frame(frame, false, supersedes, "async_send_event");
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::queue_copy(const google::protobuf::MessageLite& message, size_t size, bool in_order,
                                             const char* what)
{
    if (size > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, what);
    const uint64_t frame = sizeof(uint32_t) + size;
    if (!may_queue(frame, send_queue.growth(frame)))
        return;
    place(in_order, std::nullopt);
    send_queue.append(message, static_cast<uint32_t>(size));
    flush_or_defer();
    backlog_changed();
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::queue_message(const std::shared_ptr<Message>& message, bool in_order,
                                                std::optional<uint64_t> supersedes, const char* what)
{
    static_assert(std::is_base_of_v<google::protobuf::MessageLite, Message>, "a protobuf message");
    const google::protobuf::MessageLite& body = *message;
    const size_t size = body.ByteSizeLong();
    if (size > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, what);
    const uint64_t frame = sizeof(uint32_t) + size;
    if (!may_queue(frame, send_queue.growth(frame)))
        return;
    place(in_order, supersedes);
    queue_shared(message, static_cast<uint32_t>(size));
    flush_or_defer();
    backlog_changed();
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::queue_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame, bool in_order,
                                              std::optional<uint64_t> supersedes, const char* what)
{
    if (frame->body_size() > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, what);
    const uint64_t size = frame->size();
    if (!may_queue(size, send_queue.growth(*frame), cf_ipc_send_queue_t::shared_growth(*frame)))
        return;
    place(in_order, supersedes);
    send_queue.append_frame(frame);
    flush_or_defer();
    backlog_changed();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::place(bool in_order, std::optional<uint64_t> supersedes)
{
    if (in_order) {
        queue_waiting_states();
        return;
    }
    if (supersedes) {
        const auto slot = waiting_slot(*supersedes);
        if (slot != waiting_states.end())
            drop_waiting(slot);
    }
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::drop_waiting(typename std::vector<waiting_state_t>::iterator slot)
{
    waiting_bytes -= sizeof(uint32_t) + slot->body;
    if (slot->frame)
        waiting_shared -= sizeof(uint32_t) + slot->body;
    waiting_states.erase(slot);
    // The places after it moved.
    state_index.clear();
    index_waiting_states();
}

template <class Socket>
template <class Message>
void cf_basic_ipc_link_t<Socket>::async_send_state(const std::shared_ptr<Message>& message, uint64_t key)
{
    static_assert(std::is_base_of_v<google::protobuf::MessageLite, Message>, "a protobuf message or a frame");
    // Its size is taken now, as the sender's other messages' are, so that
    // an oversized state fails the caller's call; serializing waits.
    const size_t size = static_cast<const google::protobuf::MessageLite&>(*message).ByteSizeLong();
    if (size > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_state");
    wait_state({key, nullptr, message, static_cast<uint32_t>(size)});
}

template <class Socket>
void cf_basic_ipc_link_t<Socket>::async_send_state(const std::shared_ptr<const cf_ipc_frame_t>& frame, uint64_t key)
{
    if (frame->body_size() > max_message_size)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_state");
    wait_state({key, frame, nullptr, frame->body_size()});
}

template <class Socket>
typename std::vector<typename cf_basic_ipc_link_t<Socket>::waiting_state_t>::iterator
cf_basic_ipc_link_t<Socket>::waiting_slot(uint64_t key)
{
    if (!state_index.empty()) {
        const auto found = state_index.find(key);
        return found == state_index.end() ? waiting_states.end()
                                          : waiting_states.begin() + static_cast<std::ptrdiff_t>(found->second);
    }
    return std::find_if(waiting_states.begin(), waiting_states.end(),
                        [&](const waiting_state_t& waiting) { return waiting.key == key; });
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::index_waiting_states()
{
    if (waiting_states.size() <= searched_states)
        return;
    for (size_t i = 0; i < waiting_states.size(); ++i)
        state_index.emplace(waiting_states[i].key, i);
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::wait_state(waiting_state_t state)
{
    if (!is_open())
        return;
    const auto slot = waiting_slot(state.key);
    const bool replaces = slot != waiting_states.end();
    const uint64_t replaced = replaces ? sizeof(uint32_t) + slot->body : 0;
    const uint64_t added = sizeof(uint32_t) + state.body;
    // Bounded as events are, once something is held for a peer that may
    // have stopped reading: the latest of a key replaces, but keys come new.
    const uint64_t held = held_for_peer() - replaced;
    if (held != 0 && (held + added > send_limit() || (!replaces && waiting_states.size() >= max_waiting_states))) {
        fail_later(nv::EC_LIMIT_REACHED);
        return;
    }
    const uint64_t shared_replaced = replaces && slot->frame ? replaced : 0;
    const uint64_t shared_added = state.frame ? added : 0;
    // What the replaced one counted goes as the new one comes.
    if (!allowed(backlog() - replaced + added, shared_added - std::min(shared_added, shared_replaced)))
        return;
    waiting_bytes += added - replaced;
    waiting_shared += shared_added - shared_replaced;
    if (replaces) {
        *slot = std::move(state);
    } else {
        waiting_states.push_back(std::move(state));
        if (!state_index.empty())
            state_index.emplace(waiting_states.back().key, waiting_states.size() - 1);
        else
            index_waiting_states();
    }
    flush_or_defer();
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

template <class Socket> void cf_basic_ipc_link_t<Socket>::queue_waiting_states()
{
    if (waiting_states.empty())
        return;
    for (waiting_state_t& state : waiting_states) {
        if (state.frame)
            send_queue.append_frame(state.frame);
        else
            queue_shared(state.message, state.body);
    }
    // A burst of many keys leaves no arrays behind it.
    if (waiting_states.capacity() > searched_states)
        std::vector<waiting_state_t>().swap(waiting_states);
    else
        waiting_states.clear();
    if (!state_index.empty())
        std::unordered_map<uint64_t, size_t>().swap(state_index);
    waiting_bytes = 0;
    waiting_shared = 0;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::flush()
{
    if (!send_buffer.empty())
        return;
    queue_waiting_states();
    if (send_queue.empty()) {
        write_queue_drained();
        return;
    }
    if (!watch())
        return;
    // Everything queued so far goes out in one write; the emptied queue
    // reuses the other's arrays.
    send_queue.swap(send_buffer);
    before_write();
    write_some();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::flush_or_defer()
{
    cf_write_batch_t* const batch = batch_writes && send_buffer.empty() ? cf_write_batch_t::current() : nullptr;
    if (!batch) {
        flush();
        return;
    }
    if (write_batched)
        return;
    write_batched = true;
    std::weak_ptr<cf_basic_ipc_link_t> self = shared_link();
    batch->defer(
        [self] {
            if (auto link = self.lock())
                link->write_deferred();
        },
        loop_account());
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::write_deferred()
{
    if (!std::exchange(write_batched, false) || !is_open())
        return;
    const cf_loop_charge_t charge(loop_account());
    flush();
    backlog_changed();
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
            const cf_loop_charge_t charge(self->loop_account());
            self->peer_blocking = false;
            if (wait_ec)
                self->write_done(wait_ec);
            else if (self->is_open())
                self->write_some();
        });
        // What it shares with other links now counts as its own.
        if (!std::exchange(peer_blocking, true) && shared_held() != 0)
            backlog_changed();
        return;
    }
    // Completed (or failed) from the event loop, never inside the sender's
    // call, so that frames sent meanwhile are batched into the next write.
    boost::asio::post(socket->get_executor(), [self, ec] {
        const cf_loop_charge_t charge(self->loop_account());
        self->write_done(ec);
    });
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
    resume_reading();
    // Nothing more to write: a link that only now and then answers keeps
    // no array between its answers.
    if (send_buffer.empty()) {
        send_queue.release();
        send_buffer.release();
        if (closing) {
            close();
            return;
        }
    }
    if (read_held)
        unwatch();
    backlog_changed();
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::handle_error(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    on_error(ec);
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::close_once_written()
{
    if (!is_open())
        return;
    flush();
    if (send_buffer.empty())
        close();
    else
        closing = true;
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::close()
{
    boost::system::error_code ec;
    shut(ec);
    if (ec)
        cf_throw_system_error(ec, "close");
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::close_socket() noexcept
{
    boost::system::error_code ignored;
    shut(ignored);
}

template <class Socket> void cf_basic_ipc_link_t<Socket>::shut(boost::system::error_code& ec)
{
    if (unwatched >= 0)
        ::close(std::exchange(unwatched, -1));
    else if (socket)
        socket->close(ec);
}

using cf_local_socket_t = boost::asio::local::stream_protocol::socket;
using cf_ipc_link_t = cf_basic_ipc_link_t<cf_local_socket_t>;
