#pragma once
// A listening UNIX stream socket bound to a path, whose accept loop hands
// every client to one callback. Access is governed by the socket file's mode
// alone: no credentials or labels are looked at.

#include <chrono>
#include <functional>
#include <memory>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

class sn_server_t : boost::noncopyable {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;
    using accept_callback_t = std::function<void(const std::shared_ptr<socket_t>&)>;

    static constexpr int backlog = 128;
    // Pause before accepting again after a failure that passes by itself,
    // such as running out of descriptors.
    static constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

    // The socket file is made with mode 0600. Throws when the socket cannot
    // be set up; no socket file of its own is then left behind.
    sn_server_t(boost::asio::io_context& io, const boost::filesystem::path& path, accept_callback_t on_accept);
    // Removes the socket file; a completion still queued does nothing.
    ~sn_server_t();

    void chmod(mode_t mode);

private:
    boost::filesystem::path socket_path() const;
    void remove_socket_file() noexcept;
    void async_accept();
    void accept_done(const boost::system::error_code& ec, const std::shared_ptr<socket_t>& client);
    void retry_accept();

    boost::asio::io_context& io;
    accept_callback_t on_accept;
    boost::asio::local::stream_protocol::acceptor acceptor;
    std::shared_ptr<socket_t> in_flight;
    boost::asio::steady_timer retry_timer;
    // Set when the server goes: completions already queued then return
    // without touching it.
    const std::shared_ptr<bool> gone = std::make_shared<bool>(false);
};
