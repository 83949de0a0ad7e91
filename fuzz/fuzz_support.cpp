#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"

namespace fuzz {

namespace {

class null_log_t : public cf_log_t {
public:
    null_log_t() : cf_log_t(cf_null_callback, cf_null_callback) {}
    void open() override {}
    void write(int, const std::string&) override {}
    void write_ext(const std::string&, int, const std::string&) override {}
    void out_of_memory() override {}
};

} // namespace

void quiet_log()
{
    // The protobuf library's own complaints take the daemon's road too.
    cf_install_protobuf_log_handler();
    cf_log_threshold = cf_debug;
    cf_set_log(std::make_shared<null_log_t>());
}

framing_t split_frames(const uint8_t* data, size_t size, uint64_t max_size)
{
    framing_t framing;
    size_t at = 0;
    while (size - at >= sizeof(uint32_t)) {
        uint32_t length;
        std::memcpy(&length, data + at, sizeof length);
        if (length == 0 || length > max_size) {
            framing.bad_size = true;
            break;
        }
        if (size - at - sizeof length < length)
            break;
        framing.bodies.emplace_back(reinterpret_cast<const char*>(data + at + sizeof length), length);
        at += sizeof length + length;
    }
    return framing;
}

peer_t::peer_t(boost::asio::io_context& loop)
    : io(loop), local_(std::make_shared<boost::asio::local::stream_protocol::socket>(loop))
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    fd = fds[0];
    local_->assign(boost::asio::local::stream_protocol(), fds[1]);
}

peer_t::~peer_t()
{
    if (fd >= 0)
        ::close(fd);
}

size_t peer_t::write_piece(const uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The link reads when the loop runs; nothing to run means it
            // stopped reading for good.
            const bool idle = io.poll() == 0 && io.stopped();
            io.restart();
            drain();
            if (idle) {
                closed = true;
                return done;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            closed = true; // the link closed its end
            return done;
        }
    }
    settle();
    return done;
}

void peer_t::settle()
{
    io.poll();
    io.restart();
    drain();
}

void peer_t::finish()
{
    ::shutdown(fd, SHUT_WR);
    io.run();
    io.restart();
    drain();
}

void peer_t::drain()
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received_.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

bool is_link_fault(const boost::system::error_code& ec)
{
    if (ec.category() != nv::cf_proto_error_category())
        return false;
    switch (ec.value()) {
    case nv::EC_LINK_DISCONNECTED:
    case nv::EC_BAD_MESSAGE_SIZE:
    case nv::EC_BAD_MESSAGE_FORMAT:
    case nv::EC_UNEXPECTED_MESSAGE:
    case nv::EC_PROTOCOL_VIOLATION: return true;
    default: return false;
    }
}

} // namespace fuzz
