#pragma once
// The master's handle of one session process: relays its stderr and log
// pipe, runs the master's end of its link, terminates it on request, and
// reports once that the process and both pipes are gone.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"
#include "sn_fork_connector.h"
#include "sn_line_relay.h"

class sn_fork_t : public sn_callback_wrapper_t {
public:
    // SIGTERM first; SIGKILL when the process is still there this long after.
    static constexpr auto kill_grace = std::chrono::seconds(25);

    enum state_t { running = 0, terminating = 1, exited_state = 2, finished = 3 };

    sn_fork_t(boost::asio::io_context& io, int pid, boost::asio::posix::stream_descriptor stderr_pipe,
              boost::asio::posix::stream_descriptor log_pipe, cf_local_socket_t socket, std::function<void()> on_exit);
    ~sn_fork_t();

    void terminate();
    // The manager reaped this process with `status`.
    void exited(int status);
    void send_config(const nv::SessionConfig& config);

    int pid() const { return pid_; }
    state_t state() const { return state_; }
    sn_fork_connector_t& link() const { return *link_; }

private:
    void pipe_closed(const char* name, const boost::system::error_code& ec);
    void arm_kill_timer();
    void set_state(state_t new_state);
    std::string peer() const;

    int pid_;
    // The log prefix comes before the relays, which refer to it.
    std::string log_prefix;
    sn_line_relay_t stderr_pipe;
    sn_line_relay_t log_pipe;
    std::shared_ptr<sn_fork_connector_t> link_;
    std::function<void()> on_exit;
    state_t state_ = running;
    boost::asio::steady_timer kill_timer;
};
