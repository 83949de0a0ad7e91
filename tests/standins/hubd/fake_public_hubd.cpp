/*
 * Plays the server end of a UNIX socket for a session under test. fake_public_hubd_t listens and
 * turns each accepted connection into a public_client_t, which it owns. A client appends incoming
 * frames to `frames_` and keeps them there; `taken` separately marks how far receive() has got, so
 * counting frames and consuming them do not disturb each other. Waiting also runs the event loop,
 * because the code under test may live on that same loop and thread. The free functions at the end
 * build the messages a test pushes with send().
 */
#include "fake_public_hubd.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_hubd {

namespace {

// Takes the reason from errno, so nothing that could change it may come between the failed call
// and this one.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

// The one place that adds to `frames_`; the waiting methods all go through it, so no frame is lost
// whichever of them happens to read it.
bool public_client_t::read_frame(std::chrono::milliseconds wait)
{
    auto body = peer.receive_frame(wait);
    if (!body)
        return false;
    frames_.push_back(std::move(*body));
    return true;
}

bool public_client_t::wait_frames(size_t count, std::chrono::milliseconds wait)
{
    // One deadline for all frames: each read gets only what is left of it. `count` is a total
    // since the connection, so with 5 frames recorded wait_frames(5) returns at once and
    // wait_frames(6) reads one more.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (frames_.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_frame(left))
            return false;
    }
    return true;
}

std::optional<nv::Public2HubdMessage> public_client_t::receive(std::chrono::milliseconds wait)
{
    // Reads from the peer only when every recorded frame has been taken; frames gathered by
    // wait_frames() or settle() are handed out first.
    if (taken == frames_.size() && !read_frame(wait))
        return std::nullopt;
    nv::Public2HubdMessage message;
    // `taken` advances before the result of parsing is known, so a frame that does not parse is
    // skipped by the next call, though frames() still shows it.
    if (!message.ParseFromString(frames_[taken++]))
        return std::nullopt;
    return message;
}

std::optional<nv::Public2HubdMessage> public_client_t::expect(nv::Public2HubdMessage::MessageTag tag,
                                                              std::chrono::milliseconds wait)
{
    auto message = receive(wait);
    // A message with another tag is used up all the same: the next receive() returns the one after
    // it.
    if (message && message->tag() != tag)
        return std::nullopt;
    return message;
}

bool public_client_t::wait_closed(std::chrono::milliseconds wait)
{
    // Reading the remaining frames and waiting for the close share this deadline, so the whole
    // call is bounded by one `wait`.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Frames sent before the close are kept; the close itself ends the read.
    while (
        read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        ;
    return peer.wait_closed(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

void public_client_t::settle(std::chrono::milliseconds wait)
{
    peer.settle(wait);
    // Zero wait: collects only what has arrived by now, until no further frame is ready.
    while (read_frame(std::chrono::milliseconds(0)))
        ;
}

bool public_client_t::run_until(const std::function<bool()>& done, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time to wait, and one met during the last step still counts. Each step also records frames,
    // so `done` may look at frames().
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        settle(1ms);
    }
    return true;
}

// The loop stays the caller's and is held by reference, so it must outlive this object. `own_io`
// remains empty.
fake_public_hubd_t::fake_public_hubd_t(std::string path, boost::asio::io_context& loop)
    : io(loop), path_(std::move(path))
{
    listen();
}

// `io` refers to the loop created just before it. This relies on `own_io` being declared ahead of
// `io` in the class, since members are initialized in the order of declaration.
fake_public_hubd_t::fake_public_hubd_t(std::string path)
    : own_io(std::make_unique<boost::asio::io_context>()), io(*own_io), path_(std::move(path))
{
    listen();
}

fake_public_hubd_t::~fake_public_hubd_t()
{
    clients.clear();
    if (listener >= 0)
        ::close(listener);
    ::unlink(path_.c_str());
}

void fake_public_hubd_t::listen()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero byte must fit as well, so a path exactly as long as sun_path is
    // refused.
    if (path_.size() >= sizeof address.sun_path)
        throw std::invalid_argument("fake_public_hubd_t: socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        fail("socket");
    ::unlink(path_.c_str());
    // The old socket file had to be removed first: bind() fails on a path that exists, even when
    // nobody listens there any more.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("bind " + path_);
    if (::listen(listener, 16) != 0)
        fail("listen");
}

public_client_t& fake_public_hubd_t::accept(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // An io_context that has run out of work counts as stopped, and poll() would then run
        // nothing; restart() makes it usable again in each round.
        io.restart();
        io.poll();
        pollfd entry{listener, POLLIN, 0};
        // Waits at most 1 ms for a connection, then goes round again, so handlers on the loop are
        // not held up for long.
        if (::poll(&entry, 1, 1) > 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Held by pointer so that the returned reference stays valid when later clients
                // make the vector grow.
                clients.push_back(std::make_unique<public_client_t>(io, fd));
                return *clients.back();
            }
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                fail("accept");
        }
        // Checked after the attempt, so even a wait of 0 looks for a client once.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("fake_public_hubd_t: nobody connected to " + path_);
    }
}

nv::Hubd2PublicMessage config_notification(uint32_t revision, const nv::AppConfig& config)
{
    nv::Hubd2PublicMessage message = reply(nv::Hubd2PublicMessage::CONFIG_NOTIFICATION);
    message.set_config_revision(revision);
    *message.mutable_config() = config;
    return message;
}

nv::Hubd2PublicMessage lexmap_notification(const nv::LexMap& active, const nv::LexMap& hardcoded,
                                           const nv::LexMap& master)
{
    // Touching a field through mutable_ marks it as present, so all three maps are sent as set
    // even when they are empty.
    nv::Hubd2PublicMessage message = reply(nv::Hubd2PublicMessage::LEXMAP_NOTIFICATION);
    *message.mutable_active_map() = active;
    *message.mutable_hardcoded_map() = hardcoded;
    *message.mutable_master_map() = master;
    return message;
}

nv::Hubd2PublicMessage appinfo_notification(const std::vector<nv::AppInfo>& entries)
{
    nv::Hubd2PublicMessage message = reply(nv::Hubd2PublicMessage::APPINFO_NOTIFICATION);
    // An empty list yields a message with the tag alone, which is still a valid notification; the
    // incident and statistics builders work the same way.
    for (const auto& entry : entries)
        *message.add_appinfo() = entry;
    return message;
}

nv::Hubd2PublicMessage incidents_notification(const std::vector<nv::NetIncident>& incidents)
{
    nv::Hubd2PublicMessage message = reply(nv::Hubd2PublicMessage::INCIDENTS_NOTIFICATION);
    for (const auto& incident : incidents)
        *message.add_incident() = incident;
    return message;
}

nv::Hubd2PublicMessage stat_notification(const std::vector<nv::AppStat>& entries)
{
    nv::Hubd2PublicMessage message = reply(nv::Hubd2PublicMessage::STAT_NOTIFICATION);
    for (const auto& entry : entries)
        *message.add_stat() = entry;
    return message;
}

nv::Hubd2PublicMessage update_notification(const nv::UpdateInfo& info)
{
    nv::Hubd2PublicMessage message = reply(nv::Hubd2PublicMessage::UPDATE_NOTIFICATION);
    *message.mutable_update_info() = info;
    return message;
}

// Starting point of all the builders above, which add their payload to the message it returns.
nv::Hubd2PublicMessage reply(nv::Hubd2PublicMessage::MessageTag tag)
{
    nv::Hubd2PublicMessage message;
    message.set_tag(tag);
    return message;
}

} // namespace test_hubd
