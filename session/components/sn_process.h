#pragma once
// The handle of one component process (the user's Sifter, Prober or
// LinuxGlint) started by a session process: it starts the child with its end
// of a socket pair, relays its stderr and log lines, reaps it, turns its end
// into a result code, and reloads or terminates it on request. The session's
// application-information hub hears of every start, stop and exit.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "application.pb.h"
#include "cf_basic_ipc_link.h"
#include "error.pb.h"
#include "sn_callback_wrapper.h"
#include "sn_child_process.h"

class sn_app_hub_t;

class sn_process_t : public sn_callback_wrapper_t {
public:
    // Called once, with the child's result code, when the child is reaped
    // and its pipes are closed. Its owner may destroy the handle from within.
    using exit_callback_t = std::function<void(nv::ErrorCode)>;

    // Starts `path` (argument vector: the path alone) with `child_end` as
    // its socket; a `child_end` on descriptor 19 is moved to another one.
    // The child keeps nothing else of this process but its descriptors 0 to
    // 2 and its log pipe. It holds its socket and log pipe on the lowest
    // numbers after 2, named in NIVRA_MONITOR and NIVRA_ADD_LOG_PIPE,
    // whatever numbers they have here: a component that uses select() can
    // watch them however many descriptors the session holds. It leads a
    // process group of its own: SIGTERM and SIGKILL go to the group, and
    // whatever of the group still runs when the child ends is killed before
    // the child is reaped. On return the child runs and the hub knows it;
    // the caller then closes its copy of `child_end`.
    // Throws boost::filesystem::filesystem_error "Cannot launch <AppName>"
    // with the errno of the failed step when the child could not start (no
    // child is left then), and boost::system::system_error "pipe(2) failed",
    // "dup" or "fcntl".
    static std::unique_ptr<sn_process_t> launch(boost::asio::io_context& io, sn_app_hub_t& app_hub,
                                                const std::string& path, nv::Application app,
                                                cf_local_socket_t& child_end, exit_callback_t on_exit);
    // A child that has not been reaped is killed (SIGKILL), with its group,
    // and reaped.
    ~sn_process_t();

    bool is_running() const { return child->state() == sn_child_process_t::state_t::running; }
    bool is_finished() const { return child->state() == sn_child_process_t::state_t::finished; }
    int pid() const { return child->pid(); }
    // EC_UNEXPECTED_ERROR until the child is reaped.
    nv::ErrorCode exit_code() const { return exit_code_; }

    // SIGHUP, only while running.
    void send_sighup() { child->reload(); }
    // SIGTERM, then SIGKILL after the grace; only while running.
    void terminate() { child->terminate(); }
    // The grace without SIGTERM, for a failed link; only while running.
    void start_kill_timer() { child->start_kill_timer(); }

private:
    sn_process_t(boost::asio::io_context& io, sn_app_hub_t& app_hub, const std::string& path, nv::Application app,
                 cf_local_socket_t& child_end, exit_callback_t on_exit);

    void wait_sigchld();
    void on_sigchld(const boost::system::error_code& ec);
    void finished();

    sn_app_hub_t& app_hub;
    const nv::Application app;
    exit_callback_t on_exit;
    // Every handle has its own and picks out its own child.
    boost::asio::signal_set sigchld;
    nv::ErrorCode exit_code_ = nv::EC_UNEXPECTED_ERROR;
    // Set once the child has started.
    std::optional<sn_child_process_t> child;
};
