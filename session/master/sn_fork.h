#pragma once
// The master's handle of one session process: relays its stderr and log
// pipe, the lines strangers caused through the master's limit on them, runs
// the master's end of its link, terminates it on request, and reports once
// that the process, both pipes and its link are gone.

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"
#include "sn_child_process.h"
#include "sn_fork_connector.h"
#include "sn_relay_limiter.h"

class sn_fork_t : public sn_callback_wrapper_t {
public:
    using state_t = sn_child_process_t::state_t;

    // `limiter` must outlive the handle.
    sn_fork_t(boost::asio::io_context& io, int pid, boost::asio::posix::stream_descriptor stderr_pipe,
              boost::asio::posix::stream_descriptor log_pipe, cf_local_socket_t socket, sn_relay_limiter_t& limiter,
              std::function<void()> on_exit);
    ~sn_fork_t();

    // SIGTERM, then SIGKILL when the process is still there after the grace.
    void terminate() { child.terminate(); }
    // The manager reaped this process with `status`.
    void exited(int status);
    void send_config(const nv::SessionConfig& config);
    // Asks the session process for its whole list again.
    void request_appinfo();

    int pid() const { return child.pid(); }
    state_t state() const { return child.state(); }
    sn_fork_connector_t& link() const { return *link_; }

private:
    // Once the process and its pipes are gone and its link has ended, or
    // the link's drain bound has passed: on_exit, once.
    void finish();

    std::function<void()> on_exit;
    // Before the child, whose relays use it.
    sn_relay_limiter_t::share_t share;
    sn_child_process_t child;
    std::shared_ptr<sn_fork_connector_t> link_;
    // What a session process sent last (its final list, with its
    // components' exits) may still be unread when it has gone: its link is
    // read to its end, within a bound, before the handle reports.
    boost::asio::steady_timer drain_timer;
    bool child_finished = false;
};
