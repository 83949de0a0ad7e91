#pragma once
// What the fuzz targets share: a log that formats every record and writes
// none, the frames of a byte stream as the link framing cuts them, a peer
// that feeds a stream to a link under test over a real socket pair, and for
// the targets that play a script of steps, a reader of the script and the
// plain end of a socket that a step writes to and reads from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/message_lite.h>

#include "cf_basic_ipc_link.h"

// Stops the run with a report: the fuzzer keeps the input that got here.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

namespace fuzz {

// Every record, the protobuf library's own ones included, is built
// (threshold Debug) and dropped, so the texts of the log lines are
// exercised too without filling a buffer or a terminal. `observer`, when
// given, sees each line's level and text first.
void quiet_log(std::function<void(int level, const std::string& text)> observer = {});

// A byte stream cut into frames the way a link reads it: 4-byte host-order
// length, then the body.
struct framing_t {
    std::vector<std::string> bodies; // whole frames, in order
    bool bad_size = false;           // a length of 0 or above the limit ends the stream
    size_t used = 0;                 // the bytes of the whole frames
};
framing_t split_frames(const uint8_t* data, size_t size, uint64_t max_size);
framing_t split_frames(const std::string& stream, uint64_t max_size = cf_max_message_size);

// The peer of a link under test: `local` goes to the link; `feed` writes a
// stream in chunks, running the loop between them, then closes the peer's
// end and runs the loop until the link has nothing left to do. What the link
// sends is read as it comes, so that the link never waits on a full socket,
// and kept in `received`. With `settled`, the loop first runs until the link
// has handled the whole stream and written all it had to, and `settled` is
// called then, before the close.
class peer_t {
public:
    explicit peer_t(boost::asio::io_context& io);
    ~peer_t();
    peer_t(const peer_t&) = delete;
    peer_t& operator=(const peer_t&) = delete;

    std::shared_ptr<boost::asio::local::stream_protocol::socket> local() { return local_; }

    // `chunk` gives the size of the n-th chunk (at least 1).
    template <class Chunk>
    void feed(const uint8_t* data, size_t size, Chunk chunk, const std::function<void()>& settled = {})
    {
        for (size_t done = 0, n = 0; done < size && !closed;) {
            const size_t length = std::min(size - done, std::max<size_t>(1, chunk(n++)));
            done += write_chunk(data + done, length);
        }
        if (settled) {
            settle_all();
            settled();
        }
        finish();
    }
    void feed(const uint8_t* data, size_t size)
    {
        feed(data, size, [size](size_t) { return size; });
    }
    // The whole stream at once, `settled` called before the close.
    void feed_settled(const uint8_t* data, size_t size, const std::function<void()>& settled)
    {
        feed(
            data, size, [size](size_t) { return size; }, settled);
    }

    // Runs the loop until it has nothing ready, then reads what the link sent.
    void settle();
    // The same until neither the loop nor the link has anything more.
    void settle_all();
    const std::string& received() const { return received_; }

private:
    // Writes up to `length` bytes, running the loop while the socket is
    // full; the bytes written, all unless the link has gone.
    size_t write_chunk(const uint8_t* data, size_t length);
    void finish();
    void drain();

    boost::asio::io_context& io;
    int fd = -1;
    bool closed = false;
    std::shared_ptr<boost::asio::local::stream_protocol::socket> local_;
    std::string received_;
};

// An input read as a script: bytes, numbers and strings, zeros past its end.
class cursor_t {
public:
    cursor_t(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}

    bool empty() const { return size == 0; }
    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::string bytes(size_t wanted)
    {
        const size_t n = std::min(wanted, size);
        std::string taken(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return taken;
    }
    template <class Number> Number number()
    {
        Number value{};
        const std::string raw = bytes(sizeof value);
        std::memcpy(&value, raw.data(), raw.size());
        return value;
    }

private:
    const uint8_t* data;
    size_t size;
};

// A new directory, `name` with a unique ending, in memory (/dev/shm) where
// there is some, else in /tmp; it goes, with all it holds, when the process
// exits.
std::string scratch_dir(const std::string& name);

// Runs the loop until nothing is ready, timers aside.
void run_ready(boost::asio::io_context& io);

// The plain end of a stream socket whose other end the code under test
// holds: a client or a peer process as a script plays it. Reads never
// block; what arrives is cut into frames.
class endpoint_t {
public:
    // A socket pair; `local` is the end for the code under test.
    explicit endpoint_t(boost::asio::io_context& io);
    // An end already connected, taken over.
    endpoint_t(boost::asio::io_context& io, int fd);
    // A pair made elsewhere, both ends taken over: `fd` is this end,
    // `local_fd` the one for the code under test.
    endpoint_t(boost::asio::io_context& io, int fd, int local_fd);
    ~endpoint_t();
    endpoint_t(const endpoint_t&) = delete;
    endpoint_t& operator=(const endpoint_t&) = delete;

    std::shared_ptr<boost::asio::local::stream_protocol::socket> local() { return local_; }
    int fd() const { return fd_; }

    // Writes all of `bytes`, running the loop while the socket is full;
    // stops early when the other end has gone or stopped reading for good.
    void write(const std::string& bytes);
    // One frame: the length, then the body.
    void send_frame(const std::string& body);
    // Reads what has arrived; the whole frames not taken before.
    std::vector<std::string> frames();
    // The other end has closed (seen by the last read).
    bool ended() const { return ended_; }
    // Closes this end, as a client going away.
    void close();

private:
    void read();

    boost::asio::io_context& io;
    int fd_ = -1;
    bool ended_ = false;
    std::shared_ptr<boost::asio::local::stream_protocol::socket> local_;
    std::string input;
};

std::string frame_of(const std::string& body);

// A message's bytes, required fields or not, so that messages compare and
// show by content.
inline std::string bytes_of(const google::protobuf::MessageLite& message) { return message.SerializePartialAsString(); }

// Each body parsed as `Message` and serialized again, so that lists compare
// by content; a body that does not parse stops the run.
template <class Message> std::vector<std::string> reparsed(const std::vector<std::string>& bodies)
{
    std::vector<std::string> all;
    for (const auto& body : bodies) {
        Message message;
        FUZZ_CHECK(message.ParseFromString(body));
        all.push_back(message.SerializePartialAsString());
    }
    return all;
}

// Stops the run when two lists of serialized messages differ, showing both;
// with `prefix`, `got` may also stop short of `want`.
template <class Message>
void check_same(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what,
                bool prefix = false)
{
    if (got == want || (prefix && got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin())))
        return;
    auto show = [](const char* name, const std::vector<std::string>& list) {
        std::fprintf(stderr, "%s:\n", name);
        for (const auto& bytes : list) {
            Message message;
            message.ParsePartialFromString(bytes);
            std::fprintf(stderr, "  %s\n", message.ShortDebugString().c_str());
        }
    };
    std::fprintf(stderr, "%s differ\n", what);
    show("got", got);
    show("want", want);
    FUZZ_CHECK(!"the lists differ");
}

// The result codes with which a link may end: the peer's close (6), a bad
// size (7), a bad format (8), an unexpected message (11), a protocol
// violation (12).
bool is_link_fault(const boost::system::error_code& ec);

// How a link was asked to send a message (cf_basic_ipc_link_t): an answer,
// behind everything sent before it, the states waiting included; an event,
// which may pass the states waiting and may supersede the state of a key;
// or the latest state of a key, which a newer one of its key replaces while
// it waits.
enum class send_kind_t { answer, event, state };

const char* kind_name(send_kind_t kind);

// What a peer may receive of what a link was sent, item by item as it
// arrives (check_sent and check_frames share it). Each item has its kind,
// and the key of a state or the key an event supersedes. The rules:
//  - answers and events arrive all, in the order sent;
//  - each key's states arrive in the order sent, a state left out only
//    where a newer one of its key or an event superseding it came after it
//    (the last of each key arrives unless such an event followed it);
//  - a state never arrives before an answer or event sent before it, nor
//    after an answer, or an event superseding its key, sent after it;
//  - an answer arrives after the last state of each key sent before it,
//    unless an event superseding that key came between them;
//  - a state arrives before one of another key sent before it only if its
//    own key was waiting already (the states waiting join the queue in the
//    order in which their keys began to wait).
// A state received in the place of another of the same content (`same`)
// counts as that one where the rules ask for the last of a key.
class order_check_t {
public:
    struct item_t {
        send_kind_t kind;
        std::optional<uint64_t> key;
    };
    // `same`: whether two items have the same content; `describe`: an
    // item's name in a reason.
    order_check_t(std::vector<item_t> sent, std::function<bool(size_t, size_t)> same,
                  std::function<std::string(size_t)> describe);

    // Why item `at` may not be the next to arrive, or empty.
    std::string refused(size_t at) const;
    void take(size_t at);
    // Why what arrived cannot be all of it when the link wrote all it was
    // given (`complete`), or empty. A link that failed may have written
    // only a part: each item that arrived was checked on its arrival.
    std::string missing(bool complete) const;
    // The first answer or event not yet received (the count when none is
    // left).
    size_t next_in_order() const { return next_ordered; }
    bool received(size_t at) const { return taken[at]; }

private:
    static constexpr size_t none = SIZE_MAX;
    // The first answer after `at` (`superseding` empty), or the first event
    // superseding that key, before `before`; none if none.
    size_t next_after(size_t at, size_t before, std::optional<uint64_t> superseding) const;
    // Whether the state `owed` of `key` has arrived: itself, or one of its
    // very content as the last of its key.
    bool arrived(uint64_t key, size_t owed) const;
    // Why the state `at` may not arrive now, of another key's states
    // received before it and sent after it; or empty.
    std::string passed(size_t at) const;

    std::vector<item_t> items;
    std::function<bool(size_t, size_t)> same_content;
    std::function<std::string(size_t)> name;
    std::vector<bool> taken;
    size_t next_ordered = 0;
    // Per key, every state sent, and those received, in order.
    std::map<uint64_t, std::vector<size_t>> states_of_key;
    std::map<uint64_t, std::vector<size_t>> received_of_key;
    // Per answer, the state of each key that must have arrived before it:
    // the last sent before it that no event superseded.
    std::map<size_t, std::map<uint64_t, size_t>> owed;
};

// A message a link was asked to send, named so that the peer's copy can be
// told apart: its kind, and the key of a state or the key an event
// supersedes.
struct sent_t {
    std::string name;
    send_kind_t kind = send_kind_t::answer;
    std::optional<uint64_t> key;
};
// Stops the run, with the reason on stderr, unless `received` (the names of
// what the peer got, in order) is what the link may make of `sent` by the
// rules of order_check_t. `complete`: the link wrote all it was given;
// otherwise it failed, and what it had not written may be missing at the
// end.
void check_sent(const std::vector<sent_t>& sent, const std::vector<std::string>& received, bool complete);

// A frame a peer should get: its bytes, how it was sent, and the key of a
// state or the key an event supersedes (a name of the model's own for what
// the state is of).
struct expected_frame_t {
    std::string bytes;
    send_kind_t kind = send_kind_t::answer;
    std::optional<std::string> key;
};
inline expected_frame_t answer_frame(std::string bytes) { return {std::move(bytes), send_kind_t::answer, {}}; }
inline expected_frame_t event_frame(std::string bytes, std::optional<std::string> supersedes = {})
{
    return {std::move(bytes), send_kind_t::event, std::move(supersedes)};
}
inline expected_frame_t state_frame(std::string bytes, std::string key)
{
    return {std::move(bytes), send_kind_t::state, std::move(key)};
}

// The same for frames, matched by their bytes: a frame is the next answer
// or event when it has its bytes and may come now, else the first state of
// its bytes that may. Stops the run with the reason, what was sent and what
// arrived, as `show` or `Message` shows them. With `prefix` (the link
// failed), what was not yet written may be missing at the end.
void check_order(const std::vector<std::string>& got, const std::vector<expected_frame_t>& want, const char* what,
                 bool prefix, const std::function<std::string(const std::string&)>& show);

template <class Message>
void check_frames(const std::vector<std::string>& got, const std::vector<expected_frame_t>& want, const char* what,
                  bool prefix = false)
{
    check_order(got, want, what, prefix, [](const std::string& bytes) {
        Message message;
        message.ParsePartialFromString(bytes);
        return message.ShortDebugString();
    });
}

} // namespace fuzz
