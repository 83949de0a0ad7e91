#pragma once
// The other end of a link under test, in the test's own thread: a real
// socket pair whose one end the code under test uses on an event loop, and
// whose other end the test drives. While the peer waits for a frame it runs
// the event loop, so the code under test answers in between.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace nv_test {

using namespace std::chrono_literals;

// The default wait for something the code under test should do at once.
constexpr auto peer_wait = 5s;

// Runs `io` in steps of `step` until `done` holds or `wait` has passed;
// whether `done` holds. Work is held meanwhile, so that a step waits for what
// other threads post instead of spinning.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds wait,
               std::chrono::milliseconds step = 5ms);

// A peer that speaks raw frames: 4-byte host-order length, then the body.
class raw_peer_t {
public:
    // A connected pair: `local()` is handed to the code under test, the
    // other end stays with the peer.
    explicit raw_peer_t(boost::asio::io_context& io);
    // A peer on a descriptor the test already holds (an accepted client, a
    // connected socket); the peer owns it.
    raw_peer_t(boost::asio::io_context& io, int fd);
    ~raw_peer_t();
    raw_peer_t(const raw_peer_t&) = delete;
    raw_peer_t& operator=(const raw_peer_t&) = delete;

    // The end for the code under test, once.
    std::shared_ptr<boost::asio::local::stream_protocol::socket> local();
    int fd() const { return fd_; }

    void send_raw(const std::string& bytes);
    void send_frame(const std::string& body);
    // The next frame's body, running the event loop while it waits; nothing
    // when the wait ends or the other end closes first.
    std::optional<std::string> receive_frame(std::chrono::milliseconds wait = peer_wait);
    // True once the other end has closed (end of file or reset), running the
    // event loop while it waits; frames that arrive meanwhile are dropped.
    bool wait_closed(std::chrono::milliseconds wait = peer_wait);
    // Runs the event loop for a while: for checks that nothing happens.
    void settle(std::chrono::milliseconds wait = 50ms);
    // Closes the peer's end.
    void close();
    boost::asio::io_context& io() { return io_; }

private:
    // Runs what is ready on the event loop, then waits up to 1 ms for input.
    void step();
    // Reads what is there without blocking; false at end of file.
    bool pump();

    boost::asio::io_context& io_;
    int fd_ = -1;
    std::shared_ptr<boost::asio::local::stream_protocol::socket> local_;
    std::string input;
    bool eof = false;
};

// A peer that speaks messages: it sends `Sent` and receives `Received`.
template <class Received, class Sent> class peer_t : public raw_peer_t {
public:
    using raw_peer_t::raw_peer_t;

    void send(const Sent& message) { send_frame(message.SerializeAsString()); }

    // The next message; nothing when none arrives in time or it does not parse.
    std::optional<Received> receive(std::chrono::milliseconds wait = peer_wait)
    {
        const auto body = receive_frame(wait);
        Received message;
        if (!body || !message.ParseFromString(*body))
            return std::nullopt;
        return message;
    }

    // The next message when it carries `tag`; nothing otherwise.
    template <class Tag> std::optional<Received> expect(Tag tag, std::chrono::milliseconds wait = peer_wait)
    {
        auto message = receive(wait);
        if (message && message->tag() != tag)
            return std::nullopt;
        return message;
    }
};

} // namespace nv_test
