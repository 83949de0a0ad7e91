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
// and kept in `received`.
class peer_t {
public:
    explicit peer_t(boost::asio::io_context& io);
    ~peer_t();
    peer_t(const peer_t&) = delete;
    peer_t& operator=(const peer_t&) = delete;

    std::shared_ptr<boost::asio::local::stream_protocol::socket> local() { return local_; }

    // `chunk` gives the size of the n-th chunk (at least 1).
    template <class Chunk> void feed(const uint8_t* data, size_t size, Chunk chunk)
    {
        for (size_t done = 0, n = 0; done < size && !closed;) {
            const size_t length = std::min(size - done, std::max<size_t>(1, chunk(n++)));
            done += write_chunk(data + done, length);
        }
        finish();
    }
    void feed(const uint8_t* data, size_t size)
    {
        feed(data, size, [size](size_t) { return size; });
    }

    // Runs the loop until it has nothing ready, then reads what the link sent.
    void settle();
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

// A message a link was asked to send, named so that the peer's copy can be
// told apart, and whether it went as state (async_send_state), of which key.
struct sent_t {
    std::string name;
    bool state;
    uint64_t key = 0;
};
// Stops the run unless `received` (the names of what the peer got, in order)
// is what the link may make of `sent`: messages in order, each key's states
// in order, a state left out only when a newer one of its key was sent (it
// was replaced while it waited), and nothing received before a message sent
// before it. A state may go behind messages sent after it.
// What was not written when the link ended may be missing at the end.
void check_sent(const std::vector<sent_t>& sent, const std::vector<std::string>& received);

// A frame a peer should get: an event, or the latest state of `key` (a
// name of the model's own for what the state is of).
struct expected_frame_t {
    std::string bytes;
    std::optional<std::string> key;
};

// Stops the run unless `got` (the frames' bodies, as `Message` shows them)
// is what a link may make of `want`: every event, in order; of each key's
// states, those received in order and the last one sent (or one of its very
// bytes) among them; a state never before an event sent before it, while it
// may go behind events sent after it. With `prefix` (the link failed), what
// was not yet written may be missing at the end.
template <class Message>
void check_frames(const std::vector<std::string>& got, const std::vector<expected_frame_t>& want, const char* what,
                  bool prefix = false)
{
    std::vector<bool> taken(want.size());
    std::map<std::string, size_t> next_of_key; // per key, where its next state may be
    auto next_event = [&] {
        size_t at = 0;
        while (at < want.size() && (taken[at] || want[at].key))
            ++at;
        return at;
    };
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "%s: %s\n", what, why);
        std::vector<std::string> all;
        for (const auto& frame : want)
            all.push_back(frame.bytes);
        check_same<Message>(got, all, "what arrived and what was sent, every state included,");
        FUZZ_CHECK(!"the frames are not what the link may make of those sent");
    };
    for (const auto& bytes : got) {
        const size_t event = next_event();
        if (event < want.size() && want[event].bytes == bytes) {
            taken[event] = true;
            continue;
        }
        // A state, every event sent before it received already.
        size_t at = 0;
        for (; at < event; ++at) {
            if (!taken[at] && want[at].key && want[at].bytes == bytes && at >= next_of_key[*want[at].key])
                break;
        }
        if (at == event)
            fail("a frame that was not sent there");
        taken[at] = true;
        next_of_key[*want[at].key] = at + 1;
    }
    if (prefix)
        return;
    if (next_event() != want.size())
        fail("an event is missing");
    std::map<std::string, size_t> last_of_key;
    for (size_t at = 0; at < want.size(); ++at) {
        if (want[at].key)
            last_of_key[*want[at].key] = at;
    }
    for (const auto& [key, last] : last_of_key) {
        const size_t next = next_of_key[key];
        if (next == 0 || want[next - 1].bytes != want[last].bytes)
            fail("the latest state of a key is missing");
    }
}

} // namespace fuzz
