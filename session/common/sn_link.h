#pragma once
// What every link of the daemon does alike on top of the link base: strict
// parsing, the traffic lines of the log, a guarded dispatch through the
// link's table of handlers, and the report of a failure to the link's owner.
// A link declares only its peer name and its table (sn_typed_link_t).

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message_lite.h>

#include "cf_basic_ipc_link.h"
#include "cf_error.h"
#include "cf_ipc_frame.h"
#include "cf_log.h"
#include "cf_parse_cost.h"
#include "cf_proto_utils.h"

using sn_error_callback_t = std::function<void(const boost::system::error_code&)>;

// "<peer> --> <tag>" for a message received, "<peer> <-- <tag>" for one sent.
void sn_log_received(const std::string& peer, const std::string& tag);
void sn_log_sent(const std::string& peer, const std::string& tag);
// "<peer> <-- <tag>: Invalid IPC message size (<size> bytes)", an Error: a
// message too large for the link was dropped.
void sn_log_unsent(const std::string& peer, const std::string& tag, size_t size);

template <class Tag> std::string sn_tag_name(Tag tag) { return cf_enum_to_string<Tag>(tag); }

class sn_link_t : public cf_ipc_link_t {
public:
    // What queueing and writing a frame of `bytes` on a link costs the
    // loop, in the walk's units (cf_parse_cost_t::cost_t::work): a system
    // call and the kernel's copy, about half a nanosecond a byte.
    static constexpr uint64_t send_call_work = 3000;
    static uint64_t send_work(uint64_t bytes) { return send_call_work + bytes / 2; }
    // What queueing a frame built once for many links costs on each, its
    // write left to a batch (cf_write_batch_t).
    static constexpr uint64_t queue_work = 2000;

    // What a kept part may hold parsed (require_kept_within): a record of
    // strings holds about its bytes, one of small fields a few times them
    // beside its objects.
    static constexpr uint64_t kept_multiple = 16;
    static constexpr uint64_t kept_floor = 4 << 10;

protected:
    sn_link_t(std::shared_ptr<cf_local_socket_t> connected, sn_error_callback_t on_failure);

    // Closes the socket, turns the peer's close into EC_LINK_DISCONNECTED and
    // tells the owner.
    void on_error(const boost::system::error_code& ec) override;

    // Parses a whole frame, every required field at every depth included;
    // on failure the link fails with EC_BAD_MESSAGE_FORMAT. A missing
    // required field is logged here rather than by the library, whose line
    // a peer could repeat without limit.
    template <class Message> bool parse(Message& message, google::protobuf::io::ZeroCopyInputStream* body)
    {
        if (message.ParsePartialFromZeroCopyStream(body)) {
            if (message.IsInitialized())
                return true;
            log_missing_fields(message);
        }
        on_error(nv::EC_BAD_MESSAGE_FORMAT);
        return false;
    }

    // Runs `dispatch`; a result code it throws fails the link, after the
    // Debug line "<peer>: <tag>: <text>" when `peer` is not empty. Other
    // exceptions leave the event loop.
    void guarded(const std::string& peer, const std::string& tag, const std::function<void()>& dispatch);

    // Whether the peer is a stranger, neither root nor the login's user:
    // its lines count against what strangers together may write too, and
    // are marked. Only the owner of a client's link knows.
    virtual bool peer_is_stranger() const { return false; }
    // The peer's name in the link's lines.
    virtual std::string peer_name() const = 0;

    // What a peer's frame may cost: its bytes and what the parse would
    // build (`heap`), and the event loop's time to check, parse, handle
    // and free it (`work`, cf_parse_cost_t::cost_t::work). None for the
    // links to the system's own processes (HubD, the master, a session),
    // whose frames are not walked.
    struct frame_room_t {
        uint64_t heap;
        uint64_t work = std::numeric_limits<uint64_t>::max();
    };
    virtual std::optional<frame_room_t> frame_room() { return std::nullopt; }
    // What a frame of one of the session's components (or of the Prober's
    // client socket) may cost: a program we did not write, but the session's
    // own, so as much as all clients together, one frame at a time. A frame
    // of strings or records up to the largest fits.
    static frame_room_t component_frame_room() { return frame_room_t{2 * cf_max_message_size}; }
    // The estimate of the loop's time a frame of the peer is admitted with
    // (or that its walk found before it was refused), charged ahead of the
    // measure of the link's handler (loop_account).
    virtual void frame_worked(uint64_t /*work*/) {}
    // What a frame whose time is bounded makes the loop do beyond its parse
    // and handler, from what its walk found (`cost`, its kind among it):
    // a request relayed to another process and what comes back, a record
    // written to many subscribers. Counted in its work before it is parsed.
    virtual uint64_t work_beyond_parse(const cf_parse_cost_t::cost_t& /*cost*/) { return 0; }
    // Whose the loop's time is while the frame in `body` is read, parsed and
    // handled, where the frame itself tells (an answer on a link that
    // relays for many callers); none: the link's own (loop_account).
    virtual cf_loop_account_t* frame_account(google::protobuf::io::ZeroCopyInputStream* /*body*/) { return nullptr; }

    // Asks, before the frame in `body` is parsed as the type of `table`
    // (asked only for a link whose frames are walked), what it would cost,
    // and admits it when that fits frame_room: its cost then counts as
    // parsed_held until frame_done. A frame past the room ends the link as
    // a budget drop does (EC_LIMIT_REACHED), after one limited Error line;
    // one the walk finds malformed fails as the parse would. False when the
    // frame is not to be parsed.
    using cost_table_t = const cf_parse_cost_t& (*)();
    bool admit_frame(cost_table_t table, google::protobuf::io::ZeroCopyInputStream* body);
    // The frame's message is gone: what it held goes back.
    void frame_done();
    // The link goes, with what it held (a client's buffers): the heap is
    // looked at once the loop has been quiet a while, and what is free of
    // it given back when it is much.
    void heap_settled();

    // A part of the frame being handled that the handler keeps parsed (a
    // record): kept only while what the frame costs parsed is within
    // kept_multiple times the part's bytes, and kept_floor more, so that
    // every pool that counts the kept bytes bounds the memory too.
    // Throws EC_LIMIT_REACHED otherwise. Links whose frames are not walked
    // keep anything.
    void require_kept_within(uint64_t kept_bytes);
    // What the walk of the frame being handled found; a frame admitted
    // without a walk, or on a link whose frames are not weighed, is walked
    // now, once. A handler asks only after its cheaper checks.
    const cf_parse_cost_t::cost_t& frame_cost();
    // The bytes on the wire of the top-level field `number` of the frame
    // being handled (cf_field_wire_bytes): what a part weighs before
    // anything walks or measures it.
    uint64_t frame_field_bytes(int number) const
    {
        return cf_field_wire_bytes(current_frame.data, current_frame.size, number);
    }

    // What the frame being handled holds once parsed, beyond its bytes: a
    // link that counts its backlog in a pool counts this too.
    uint64_t parsed_held = 0;
    // The bytes of the frame being handled.
    uint64_t frame_size() const { return current_frame.size; }
    std::string_view frame_bytes() const { return {static_cast<const char*>(current_frame.data), current_frame.size}; }

    sn_error_callback_t error_callback;

private:
    // The frame being handled, valid during message_received.
    struct frame_t {
        const void* data = nullptr;
        size_t size = 0;
        cost_table_t table_of = nullptr;
        // Set when the link weighs its frames.
        const cf_parse_cost_t* table = nullptr;
        // What the walk found, when the frame was walked.
        std::optional<cf_parse_cost_t::cost_t> cost;
    };
    // Frames that held this much parsed give it back to the system.
    static constexpr uint64_t trim_from = 1 << 20;

    // The refused frame's Error line, limited as the missing fields' are.
    void log_refused(const frame_room_t& room, const cf_parse_cost_t::cost_t& cost, uint64_t work);
    // A line a peer may cause at will: limited per uid, and for strangers
    // for all of them together too.
    bool peer_line_admitted();

    frame_t current_frame;

    // The library's own Error line, limited per peer uid, and for strangers
    // per uid and for all of them together: a stranger can send such frames
    // on one fresh connection after another, under one uid after another.
    // It names the first few fields missing alone (cf_missing_fields_text):
    // the library's names every one, as much text as the frame allows.
    void log_missing_fields(const google::protobuf::Message& message);
};

// How a protocol names the kind of a message. Most carry a required `tag`;
// a rejected message is logged with its tag.
struct sn_by_tag_t {
    template <class Message> static auto key(const Message& message) { return message.tag(); }
    template <class Message> static std::string name(const Message& message) { return sn_tag_name(message.tag()); }
    static constexpr bool log_rejected = true;
};

// The master-session messages are a oneof `kind`, named in the log by the
// member's type; that link reports its faults to its owner without a line.
struct sn_by_kind_t {
    template <class Message> static auto key(const Message& message) { return message.kind_case(); }
    template <class Message> static std::string name(const Message& message)
    {
        const auto* field = Message::descriptor()->FindFieldByNumber(static_cast<int>(message.kind_case()));
        return field && field->message_type() ? field->message_type()->name() : std::string("none");
    }
    static constexpr bool log_rejected = false;
};

// The frame of `message`, serialized once, for what many links send; null,
// with an Error line naming `peers`, when it is above the links' maximum.
template <class Kind, class Message>
std::shared_ptr<const cf_ipc_frame_t> sn_frame_of(const Message& message, const std::string& peers)
{
    try {
        return cf_ipc_frame_t::make(message);
    } catch (const boost::system::system_error& e) {
        if (e.code() != nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE))
            throw;
        sn_log_unsent(peers, Kind::name(message), message.ByteSizeLong());
        return nullptr;
    }
}

// A link that receives `Received` and sends `Sent`. `Derived` provides
//   std::string peer() const;              the name in its log lines
//   static const std::vector<handler_t> handlers;   its dispatch table
// and declares `friend base_t;` so that `create` can build it. A handler
// throws a result code (nv::ErrorCode as boost::system::error_code) to
// reject a message; a message whose kind has no handler is EC_UNEXPECTED_MESSAGE.
template <class Derived, class Received, class Sent, class Kind = sn_by_tag_t>
class sn_typed_link_t : public sn_link_t, public std::enable_shared_from_this<Derived> {
public:
    using received_t = Received;
    using sent_t = Sent;
    using key_t = decltype(Kind::key(std::declval<const Received&>()));
    struct handler_t {
        key_t key;
        void (Derived::*handle)(Received& message);
    };

    // The frame of `message`, serialized once, for a notification that many
    // links send (send_frame, send_state with a frame): every link's queue
    // refers to the same bytes. Null when the message is above the links'
    // maximum: it cannot be framed, which the Error line of a send that
    // fails says, with `peers` for the peer.
    static std::shared_ptr<const cf_ipc_frame_t> frame_of(const Sent& message, const std::string& peers)
    {
        return sn_frame_of<Kind>(message, peers);
    }
    // The name of a message in the traffic lines, for the frame sends.
    static std::string name_of(const Sent& message) { return Kind::name(message); }

    // The link, reading from the start.
    template <class... Args>
    static std::shared_ptr<Derived> create(std::shared_ptr<cf_local_socket_t> socket, Args&&... args)
    {
        std::shared_ptr<Derived> link(new Derived(std::move(socket), std::forward<Args>(args)...));
        link->start_read();
        return link;
    }

protected:
    using base_t = sn_typed_link_t;
    using sn_link_t::sn_link_t;

    // Logs "<peer> <-- <name>" and queues the message. A message above the
    // link's maximum cannot be framed: it is dropped with an Error line and
    // false, and the link goes on, so that no message built from what a
    // peer sent can end the process. It goes in order: behind every message
    // sent before it, the states waiting included (async_send_message), as
    // an answer must.
    bool send(const Sent& message) { return send(message, Kind::name(message)); }
    bool send(const Sent& message, const std::string& name)
    {
        return logged_send(
            name, [&] { return message.ByteSizeLong(); }, [&] { async_send_message(message); });
    }
    // The same for news the peer did not ask for (async_send_event): it may
    // pass the states waiting. With `supersedes`, it is the newest form of
    // that key's state, which then no longer waits.
    bool send_event(const Sent& message)
    {
        return logged_send(
            Kind::name(message), [&] { return message.ByteSizeLong(); }, [&] { async_send_event(message); });
    }
    bool send_event(const std::shared_ptr<Sent>& message, std::optional<uint64_t> supersedes = {})
    {
        return logged_send(
            Kind::name(*message), [&] { return message->ByteSizeLong(); },
            [&] { async_send_event(message, supersedes); });
    }
    // The same for the latest state of something the peer follows
    // (async_send_state): while it waits, a newer one of the same key
    // replaces it unsent.
    bool send_state(const std::shared_ptr<Sent>& message, uint64_t key = 0)
    {
        return logged_send(
            Kind::name(*message), [&] { return message->ByteSizeLong(); }, [&] { async_send_state(message, key); });
    }
    // The same for a frame built once for many links (frame_of), `name`
    // naming its message (name_of): in order, as an event, or as a state of
    // `key`. A null frame, which could not be built, is not sent.
    bool send_frame(const std::shared_ptr<const cf_ipc_frame_t>& frame, const std::string& name)
    {
        return frame && logged_send(
                            name, [&] { return size_t{frame->body_size()}; }, [&] { async_send_frame(frame); });
    }
    bool send_event(const std::shared_ptr<const cf_ipc_frame_t>& frame, const std::string& name,
                    std::optional<uint64_t> supersedes = {})
    {
        return frame &&
               logged_send(
                   name, [&] { return size_t{frame->body_size()}; }, [&] { async_send_event(frame, supersedes); });
    }
    bool send_state(const std::shared_ptr<const cf_ipc_frame_t>& frame, uint64_t key, const std::string& name)
    {
        return frame && logged_send(
                            name, [&] { return size_t{frame->body_size()}; }, [&] { async_send_state(frame, key); });
    }

    // Whether the lines written while `message` is handled are a
    // stranger's: on a stranger's link, all of them. A link that relays for
    // many callers tells whose answer a message is.
    bool strangers_message(const Received&) const { return peer_is_stranger(); }

    // Handles the frame being handled from its bytes (frame_bytes), before
    // any parse, when it is one the link passes on as it came; false: it is
    // parsed and dispatched.
    bool received_unparsed() { return false; }

    // Every line a stranger's frame causes is marked, whatever code writes
    // it: the parse's, the handler's and those of what the handler calls.
    // What the frame will cost parsed is known, and admitted, before the
    // message is built; what it held goes back once the message is gone.
    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override
    {
        const cf_log_mark_t mark(peer_is_stranger());
        const cf_loop_charge_t charge(frame_account(body));
        if (!admit_frame(&cost_table, body))
            return;
        struct done_t {
            sn_typed_link_t& link;
            ~done_t() { link.frame_done(); }
        } done{*this};
        if (derived().received_unparsed())
            return;
        Received message;
        if (!parse(message, body))
            return;
        const cf_log_mark_t message_mark(derived().strangers_message(message));
        const std::string name = Kind::name(message);
        const std::string peer = derived().peer();
        guarded(Kind::log_rejected ? peer : std::string(), name, [&] { dispatch(peer, name, message); });
    }

    std::shared_ptr<cf_ipc_link_t> shared_link() override { return this->shared_from_this(); }
    std::string peer_name() const override { return static_cast<const Derived&>(*this).peer(); }

private:
    static const cf_parse_cost_t& cost_table()
    {
        static const cf_parse_cost_t& table = cf_parse_cost_t::of<Received>();
        return table;
    }

    Derived& derived() { return static_cast<Derived&>(*this); }

    // `size` is asked only for the Error line.
    template <class Size, class Queue> bool logged_send(const std::string& name, Size size, Queue queue)
    {
        // What goes to a stranger is the stranger's doing, whenever it goes,
        // and so is the time it takes.
        const cf_log_mark_t mark(cf_log_marked() || peer_is_stranger());
        const cf_loop_charge_t charge(this->loop_account());
        const std::string peer = derived().peer();
        sn_log_sent(peer, name);
        try {
            queue();
        } catch (const boost::system::system_error& e) {
            if (e.code() != nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE))
                throw;
            sn_log_unsent(peer, name, size());
            return false;
        }
        return true;
    }

    // Only a kind the link handles gets its "-->" line.
    void dispatch(const std::string& peer, const std::string& name, Received& message)
    {
        const auto key = Kind::key(message);
        for (const handler_t& handler : Derived::handlers) {
            if (handler.key == key) {
                sn_log_received(peer, name);
                (derived().*handler.handle)(message);
                return;
            }
        }
        throw nv::make_error_code(nv::EC_UNEXPECTED_MESSAGE);
    }
};

// A link that hands what it receives to the object that owns it, held by a
// plain pointer: the owner detaches before it goes, so that no call reaches
// it afterwards, not even a failure the link base has already posted to the
// event loop. `Delegate` has error_occurred(error_code), called once the
// link has failed and closed its socket.
template <class Derived, class Received, class Sent, class Delegate>
class sn_delegating_link_t : public sn_typed_link_t<Derived, Received, Sent> {
public:
    using delegate_t = Delegate;

    // The owner goes or stops listening: closes the socket and forgets it.
    void detach()
    {
        delegate = nullptr;
        this->close_socket();
    }

protected:
    sn_delegating_link_t(std::shared_ptr<cf_local_socket_t> connected, Delegate* owner)
        : sn_typed_link_t<Derived, Received, Sent>(std::move(connected),
                                                   [this](const boost::system::error_code& ec) {
                                                       if (delegate)
                                                           delegate->error_occurred(ec);
                                                   }),
          delegate(owner)
    {}

    // A tag's required field is missing.
    static void require(bool present)
    {
        if (!present)
            throw nv::make_error_code(nv::EC_PROTOCOL_VIOLATION);
    }

    Delegate* delegate;
};

// An answer carries its error exactly when the error has a code, whatever the
// code; only a success carries the answer's payload.
template <class Message> bool sn_attach_error(Message& message, const nv::Error& error)
{
    if (!error.has_code())
        return false;
    *message.mutable_error() = error;
    return true;
}
