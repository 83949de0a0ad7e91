/*
 * Relays requests from a UNIX stream socket to the master and carries its answers back. A call to
 * serve() takes one connection, reads a length and a protobuf body, sends the matching request
 * through hubd_t, waits for the response and writes the answer to the same connection. There are
 * no threads: while waiting for a connection or for bytes, the code keeps calling hubd.pump(), so
 * the daemon's output goes on being read.
 */
#include "admin_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_hubd {

namespace {

using clock_type = std::chrono::steady_clock;

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Never negative. The cast cuts off fractions, so 0.7 ms left already counts as 0, which the
// callers take as time being up.
int left_ms(clock_type::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads `size` bytes before the deadline, reading the daemon's output while
// it waits.
bool read_exact(int fd, char* data, size_t size, hubd_t& hubd, clock_type::time_point deadline)
{
    // Polls without waiting and leaves the waiting to hubd.pump(). A stream may deliver in pieces:
    // of 4 bytes, 1 may come first and 3 later, and `done` carries the position between rounds.
    // The deadline is looked at only when nothing is ready.
    for (size_t done = 0; done < size;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 0);
        if (ready > 0) {
            const ssize_t got = ::read(fd, data + done, size - done);
            // End of stream and real errors give up; an interrupted read adds 0 bytes and is tried
            // again.
            if (got <= 0 && !(got < 0 && errno == EINTR))
                return false;
            done += got > 0 ? static_cast<size_t>(got) : 0;
            continue;
        }
        if (left_ms(deadline) == 0)
            return false;
        hubd.pump(milliseconds(10));
    }
    return true;
}

} // namespace

admin_socket_t::admin_socket_t(std::string path) : path_(std::move(path))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` keeps room for the terminating zero byte that the copy below includes: with the 108
    // bytes of Linux, a path may have at most 107.
    if (path_.size() >= sizeof address.sun_path)
        throw std::invalid_argument("admin_socket_t: socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // Non-blocking, so that accept4 in serve() returns at once when nobody is there and the daemon
    // can be pumped in between.
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        fail("socket");
    ::unlink(path_.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        // close() may change errno, which fail() reads, hence the saved copy.
        const int error = errno;
        ::close(listener);
        errno = error;
        fail("admin_socket_t: " + path_);
    }
}

admin_socket_t::~admin_socket_t()
{
    ::close(listener);
    ::unlink(path_.c_str());
}

std::optional<admin_exchange_t> admin_socket_t::serve(hubd_t& hubd, milliseconds timeout)
{
    // Covers the connection and the reading of the request. The wait for the master's response
    // gets the full timeout again, so with 60 s the call may take about twice that.
    const auto deadline = clock_type::now() + timeout;
    int fd = -1;
    while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            fail("accept");
        if (left_ms(deadline) == 0)
            return std::nullopt;
        hubd.pump(milliseconds(10));
    }
    // Closes the connection on every way out, exceptions included.
    struct closer_t {
        int fd;
        ~closer_t() { ::close(fd); }
    } closer{fd};

    admin_exchange_t exchange;
    // The length arrives as four bytes in the machine's own byte order and is read straight into
    // the integer.
    uint32_t length = 0;
    std::string body;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length, hubd, deadline))
        return std::nullopt;
    body.resize(length);
    if (!read_exact(fd, body.data(), length, hubd, deadline))
        return std::nullopt;
    if (!exchange.request.ParseFromString(body))
        throw std::runtime_error("admin_socket_t: a request that does not parse");

    const auto pid = static_cast<pid_t>(exchange.request.pid());
    switch (exchange.request.tag()) {
    case nv::Admin2HubdMessage::OPEN_SESSION_REQUEST:
        hubd.send(open_request(pid));
        exchange.response = hubd.expect(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE, timeout);
        exchange.answer.set_tag(nv::Hubd2AdminMessage::OPEN_SESSION_RESPONSE);
        break;
    case nv::Admin2HubdMessage::CLOSE_SESSION_REQUEST:
        hubd.send(close_request(pid));
        exchange.response = hubd.expect(nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE, timeout);
        exchange.answer.set_tag(nv::Hubd2AdminMessage::CLOSE_SESSION_RESPONSE);
        break;
    case nv::Admin2HubdMessage::CLEANUP_SESSIONS_REQUEST:
        hubd.send(cleanup_request());
        exchange.response = hubd.expect(nv::Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE, timeout);
        exchange.answer.set_tag(nv::Hubd2AdminMessage::CLEANUP_SESSIONS_RESPONSE);
        break;
    default: throw std::runtime_error("admin_socket_t: not a session request: " + exchange.request.ShortDebugString());
    }
    // Both are copied only when present, so the module can tell an absent value from an empty one.
    if (exchange.response.has_put_env())
        exchange.answer.set_put_env(exchange.response.put_env());
    if (exchange.response.has_error())
        *exchange.answer.mutable_error() = exchange.response.error();

    const std::string reply = frame(exchange.answer.SerializeAsString());
    // send() may take only part of the reply, so the loop continues from `done`. With MSG_NOSIGNAL
    // a module that has hung up causes an error here instead of a SIGPIPE that would end the
    // process.
    for (size_t done = 0; done < reply.size();) {
        const ssize_t put = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            fail("admin_socket_t: send");
        done += static_cast<size_t>(put);
    }
    return exchange;
}

} // namespace test_hubd
