/*
 * Accepts connections on a Unix stream socket and throws away what they send, all on one
 * background thread. The constructor listens and makes the wake pipe before it starts the thread,
 * so clients can connect as soon as it returns. The connections belong to run() alone; the
 * listener and the pipe are shared with it and must stay open until the destructor has woken and
 * joined the thread.
 */
#include "public_sink.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_hubd {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

public_sink_t::public_sink_t(std::string path) : path_(std::move(path))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path)
        throw std::invalid_argument("public_sink_t: socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        fail("socket");
    ::unlink(path_.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        // close() may change errno, which fail() reads.
        const int error = errno;
        ::close(listener);
        errno = error;
        fail("public_sink_t: " + path_);
    }
    thread = std::thread([this] { run(); });
}

public_sink_t::~public_sink_t()
{
    const char stop = 0;
    while (::write(wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    ::close(wake[0]);
    ::close(wake[1]);
    ::close(listener);
    ::unlink(path_.c_str());
}

void public_sink_t::run()
{
    // Entry 0 wakes the thread to stop, entry 1 is the listener, the rest
    // are connections.
    std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            // The listener does not block, so this takes all waiting connections and then ends
            // with an error instead of hanging.
            for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                fds.push_back({fd, POLLIN, 0});
                ++accepted_;
            }
        }
        // Connections just added have no revents yet and wait for the next poll. After an erase
        // the next entry slides into place i, so i stays.
        for (size_t i = 2; i < fds.size();) {
            char buffer[4096];
            ssize_t got = 0;
            if (fds[i].revents)
                while ((got = ::read(fds[i].fd, buffer, sizeof buffer)) > 0) {
                }
            // A read of 0 means that the peer has closed; EAGAIN only means that the connection is
            // drained.
            if (fds[i].revents && (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (size_t i = 2; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

} // namespace test_hubd
