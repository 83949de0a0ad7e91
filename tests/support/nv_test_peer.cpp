/*
 * Drives one end of a stream socket from the same thread that runs the event loop of the other
 * end. Because there is just one thread, no socket call here may block: sends and receives are
 * non-blocking, and between attempts the peer steps the loop so that the other side can make
 * progress. Received bytes collect in one buffer, from which whole frames are cut, and a flag
 * remembers that the other end has closed.
 */
#include "nv_test_peer.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nv_test {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds wait,
               std::chrono::milliseconds step)
{
    // Releasing the guard of an earlier wait stopped the loop.
    io.restart();
    const auto work = boost::asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // `done` is asked before the clock, so a condition that already holds needs no time at all. It
    // is asked once more after the loop, so that one met in the very last step still counts.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        io.run_for(step);
    return done();
}

raw_peer_t::raw_peer_t(boost::asio::io_context& io) : io_(io)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    fd_ = fds[0];
    local_ = std::make_shared<boost::asio::local::stream_protocol::socket>(io, boost::asio::local::stream_protocol(),
                                                                           fds[1]);
}

// Such a peer has no local end, so `local()` throws on it.
raw_peer_t::raw_peer_t(boost::asio::io_context& io, int fd) : io_(io), fd_(fd) {}

raw_peer_t::~raw_peer_t() { close(); }

std::shared_ptr<boost::asio::local::stream_protocol::socket> raw_peer_t::local()
{
    if (!local_)
        throw std::logic_error("raw_peer_t: the local end is handed out once");
    // The move leaves the member empty. The peer then keeps no reference, so the socket closes
    // when the code under test lets go of it, and a second call throws.
    return std::move(local_);
}

void raw_peer_t::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // With -1 here a second close, or the destructor after an explicit one, does nothing.
    fd_ = -1;
}

void raw_peer_t::send_raw(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed other end into an error that is thrown, where SIGPIPE would
        // end the test process. MSG_DONTWAIT matters because the reader runs on this very thread:
        // a blocking send on a full buffer would wait for ever.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The other end reads on the event loop: let it.
            step();
            continue;
        }
        fail("send");
    }
}

void raw_peer_t::send_frame(const std::string& body)
{
    // The body "abc" goes out as 7 bytes: the number 3 in four bytes, then the text. An empty body
    // is a frame of four zero bytes.
    const auto length = static_cast<uint32_t>(body.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    send_raw(frame + body);
}

void raw_peer_t::step()
{
    // A loop that ran out of work counts as stopped, and `poll` would return at once without this.
    io_.restart();
    io_.poll();
    // Then wait a little for the other end, without spinning.
    pollfd entry{fd_, POLLIN, 0};
    ::poll(&entry, 1, 1);
}

bool raw_peer_t::pump()
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            input.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // Zero is an orderly end. An error other than "nothing there" or an interruption, such as
        // a reset, is treated as the end too.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            eof = true;
            return false;
        }
        // An interrupted read is tried again; otherwise the socket is merely empty for now and the
        // link still open.
        if (errno != EINTR)
            return true;
    }
}

std::optional<std::string> raw_peer_t::receive_frame(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (input.size() >= sizeof(uint32_t)) {
            uint32_t length;
            std::memcpy(&length, input.data(), sizeof length);
            // A length of 5 needs 9 bytes in the buffer. With 7 there, nothing is taken and the
            // loop waits for more; with 12, the last 3 stay for the next call.
            if (input.size() >= sizeof length + length) {
                std::string body = input.substr(sizeof length, length);
                input.erase(0, sizeof length + length);
                return body;
            }
        }
        // Tested after the buffer, so frames that arrived before the close, or before the
        // deadline, are still handed out.
        if (eof || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        step();
        pump();
    }
}

bool raw_peer_t::wait_closed(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        step();
        pump();
        input.clear();
    }
    return eof;
}

void raw_peer_t::settle(std::chrono::milliseconds wait)
{
    io_.restart();
    io_.run_for(wait);
    // What came in during the wait is kept in the buffer for a later `receive_frame`.
    if (fd_ >= 0)
        pump();
}

} // namespace nv_test
