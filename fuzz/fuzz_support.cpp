#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"

namespace fuzz {

namespace {

class null_log_t : public cf_log_t {
public:
    explicit null_log_t(std::function<void(int, const std::string&)> watch)
        : cf_log_t(cf_null_callback, cf_null_callback), observer(std::move(watch))
    {}
    void open() override {}
    void write(int level, const std::string& text) override
    {
        if (observer)
            observer(level, text);
    }
    void write_ext(const std::string&, int, const std::string&) override {}
    void out_of_memory() override {}

private:
    std::function<void(int, const std::string&)> observer;
};

} // namespace

void quiet_log(std::function<void(int level, const std::string& text)> observer)
{
    // The protobuf library's own complaints take the daemon's road too.
    cf_install_protobuf_log_handler();
    cf_log_threshold = cf_debug;
    cf_set_log(std::make_shared<null_log_t>(std::move(observer)));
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
    framing.used = at;
    return framing;
}

framing_t split_frames(const std::string& stream, uint64_t max_size)
{
    return split_frames(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), max_size);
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

size_t peer_t::write_chunk(const uint8_t* data, size_t length)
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

std::string scratch_dir(const std::string& name)
{
    static std::vector<std::string> made;
    std::string path;
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string candidate = std::string(base) + "/" + name + "-XXXXXX";
        if (::mkdtemp(candidate.data())) {
            path = candidate;
            break;
        }
    }
    FUZZ_CHECK(!path.empty());
    if (made.empty())
        std::atexit([] {
            for (const auto& dir : made)
                boost::filesystem::remove_all(dir);
        });
    made.push_back(path);
    return path;
}

void run_ready(boost::asio::io_context& io)
{
    for (;;) {
        io.restart();
        if (io.poll() == 0)
            break;
    }
    io.restart();
}

endpoint_t::endpoint_t(boost::asio::io_context& loop)
    : io(loop), local_(std::make_shared<boost::asio::local::stream_protocol::socket>(loop))
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    fd_ = fds[0];
    local_->assign(boost::asio::local::stream_protocol(), fds[1]);
}

endpoint_t::endpoint_t(boost::asio::io_context& loop, int fd) : io(loop), fd_(fd) {}

endpoint_t::endpoint_t(boost::asio::io_context& loop, int fd, int local_fd)
    : io(loop), fd_(fd), local_(std::make_shared<boost::asio::local::stream_protocol::socket>(loop))
{
    local_->assign(boost::asio::local::stream_protocol(), local_fd);
}

endpoint_t::~endpoint_t() { close(); }

void endpoint_t::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void endpoint_t::write(const std::string& bytes)
{
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The other end reads when the loop runs; nothing to run means
            // it stopped reading for good.
            io.restart();
            const bool idle = io.poll() == 0;
            io.restart();
            read();
            if (idle)
                return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void endpoint_t::send_frame(const std::string& body) { write(frame_of(body)); }

void endpoint_t::read()
{
    char buffer[16384];
    while (fd_ >= 0 && !ended_) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            input.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else
            ended_ = true; // the end of the stream, or a reset
    }
}

std::vector<std::string> endpoint_t::frames()
{
    read();
    std::vector<std::string> bodies;
    size_t at = 0;
    while (input.size() - at >= sizeof(uint32_t)) {
        uint32_t length;
        std::memcpy(&length, input.data() + at, sizeof length);
        if (input.size() - at - sizeof length < length)
            break;
        bodies.push_back(input.substr(at + sizeof length, length));
        at += sizeof length + length;
    }
    input.erase(0, at);
    return bodies;
}

std::string frame_of(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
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

void check_sent(const std::vector<sent_t>& sent, const std::vector<std::string>& received)
{
    size_t next_message = 0;               // the first message not yet received
    std::map<uint64_t, size_t> last_state; // per key, one past the last state received
    for (const auto& name : received) {
        size_t at = 0;
        while (at < sent.size() && sent[at].name != name)
            ++at;
        FUZZ_CHECK(at < sent.size()); // never sent
        // Every message sent before what arrived has arrived before it.
        for (; next_message < at; ++next_message) {
            if (!sent[next_message].state) {
                std::fprintf(stderr, "\"%s\" is missing before \"%s\"\n", sent[next_message].name.c_str(),
                             name.c_str());
                FUZZ_CHECK(!"a message the link had to send is missing");
            }
        }
        // A state left out before one received was replaced by it.
        if (sent[at].state) {
            size_t& last = last_state[sent[at].key];
            FUZZ_CHECK(at >= last); // a key's states in order
            last = at + 1;
        } else {
            FUZZ_CHECK(at == next_message); // messages in order
            ++next_message;
        }
    }
}

} // namespace fuzz
