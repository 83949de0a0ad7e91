#pragma once
// A listening UNIX stream socket bound to a path, whose accept loop hands
// every client to one callback. Access is governed by the socket file's mode
// alone: no credentials or labels are looked at. The file's mode is set and
// the file removed through the directory that holds it, and only while the
// entry is still the socket that bind made.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "cf_log.h"
#include "cf_scoped_fd.h"
#include "sn_log_limiter.h"

class sn_server_t : boost::noncopyable {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;
    using accept_callback_t = std::function<void(const std::shared_ptr<socket_t>&)>;
    // The client's descriptor alone, watched by no event loop: for an owner
    // that may keep a connection a while before it reads it, or close it
    // at once, and pays nothing to the loop's watch for either.
    using descriptor_callback_t = std::function<void(cf_scoped_fd)>;
    using clock_t = std::chrono::steady_clock;

    // Connections the kernel queues before connect() blocks. Peers that
    // connect and close in a loop fill whatever it holds with connections
    // already gone, each costing an accept, so a longer queue only lengthens
    // the wait of a client behind them.
    static constexpr int backlog = 128;
    // Connections taken in one turn of the loop; the rest after the others'
    // handlers.
    static constexpr unsigned accepts_per_turn = 16;
    // Pause before accepting again after a failure that passes by itself,
    // such as running out of descriptors.
    static constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

    // The socket file is made with mode 0600. Throws when the socket cannot
    // be set up; no socket file of its own is then left behind. The server
    // opens the directory of `path` and reaches the file through it from
    // then on: what later becomes of the directory's name does not matter.
    sn_server_t(boost::asio::io_context& io, const boost::filesystem::path& path, accept_callback_t on_accept);
    // The same in the directory open as `dir_fd`, which `path` must name;
    // the server keeps a copy of the descriptor (-1: as above).
    sn_server_t(boost::asio::io_context& io, int dir_fd, const boost::filesystem::path& path,
                accept_callback_t on_accept);
    // The same, handing each client over as its descriptor.
    sn_server_t(boost::asio::io_context& io, int dir_fd, const boost::filesystem::path& path,
                descriptor_callback_t on_descriptor);
    // Removes the socket file, if it is still the one made here; a
    // completion still queued does nothing.
    ~sn_server_t();

    void chmod(mode_t mode);

    // Reads `now` just before each accept, for an owner that charges an
    // accept to the peer it turns out to serve (accept_began, inside the
    // callback).
    void time_accepts(std::function<clock_t::time_point()> now) { accept_clock = std::move(now); }
    clock_t::time_point accept_began() const { return began; }
    // Takes no further connection until resumed: those that come meanwhile
    // wait in the backlog. From inside the callback, the connection being
    // handed over is the last.
    void hold() { accepts_held = true; }
    void resume();
    // resume(), for a caller that may outlive the server: nothing once the
    // server is gone.
    std::function<void()> resumer();

private:
    sn_server_t(boost::asio::io_context& io, int dir_fd, const boost::filesystem::path& path,
                accept_callback_t on_accept, descriptor_callback_t on_descriptor);

    bool is_socket_file(const struct stat& st) const;
    void open_directory(int dir_fd);
    void bind();
    void remove_socket_file() noexcept;
    // Waits until a client is there.
    void async_accept();
    // Takes the clients there, a turn's worth, unless held.
    void accept_ready();
    // A failure that passes by itself is retried after a pause; any other
    // leaves the event loop.
    void accept_failed(const boost::system::error_code& ec);
    void retry_accept();

    boost::asio::io_context& io;
    // One of the two.
    accept_callback_t on_accept;
    descriptor_callback_t on_descriptor;
    boost::asio::local::stream_protocol::acceptor acceptor;
    // The socket the next client is handed over in.
    std::shared_ptr<socket_t> next_client;
    std::function<clock_t::time_point()> accept_clock;
    clock_t::time_point began{};
    bool accepts_held = false;
    // A wait for clients, a retry or the next turn is pending.
    bool waiting = false;
    // Inside accept_ready: a resume from the callback goes on in its loop.
    bool accepting = false;
    boost::asio::steady_timer retry_timer;
    // A client can keep the descriptors used up; a failure every retry is
    // worth a line now and then, not ten a second.
    sn_log_limiter_t accept_failures{io, cf_warning};
    // The path for the texts; the file is reached through the directory.
    const boost::filesystem::path path;
    cf_scoped_fd dir;
    // The socket file as bind made it; unset until then.
    std::optional<std::pair<dev_t, ino_t>> socket_file;
    // Set when the server goes: completions already queued then return
    // without touching it.
    const std::shared_ptr<bool> gone = std::make_shared<bool>(false);
};
