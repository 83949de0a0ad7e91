#include "sn_fork.h"

#include "cf_log.h"
#include "sn_fork_plumbing.h"
#include "sn_timings.h"

sn_fork_t::sn_fork_t(boost::asio::io_context& io, int session_pid, boost::asio::posix::stream_descriptor stderr_end,
                     boost::asio::posix::stream_descriptor log_end, cf_local_socket_t socket,
                     sn_relay_limiter_t& limiter, std::function<void()> exit_callback)
    : on_exit(std::move(exit_callback)),
      // The pipes of a session process are read until they end: only the
      // session process itself holds them.
      child(io, session_pid, std::move(stderr_end), std::move(log_end),
            // Only the lines strangers caused, which the session marks, are
            // limited: root's, the login user's, the components' and the
            // session's own all go.
            {"Session", "F", sn_timings().session_grace, std::nullopt, false, true,
             [this, &limiter, session_pid](bool, size_t bytes, bool continues) {
                 return limiter.admit(share, session_pid, bytes, continues);
             }},
            nullptr,
            [this] {
                child_finished = true;
                if (!link_->is_open()) {
                    finish();
                    return;
                }
                drain_timer.expires_after(sn_timings().drain_bound);
                drain_timer.async_wait(wrap([this](const boost::system::error_code& ec) {
                    if (ec != boost::asio::error::operation_aborted)
                        finish();
                }));
            }),
      drain_timer(io)
{
    link_ = sn_fork_connector_t::create(std::make_shared<cf_local_socket_t>(std::move(socket)), session_pid,
                                        wrap([this](const boost::system::error_code& ec) {
                                            CF_LOG(cf_debug, child.peer() << ": IPC: " << ec.message());
                                            if (child_finished) {
                                                finish();
                                                return;
                                            }
                                            child.start_kill_timer();
                                        }));
}

void sn_fork_t::finish()
{
    drain_timer.cancel();
    // The owner may destroy this handle from within on_exit.
    const auto callback = std::move(on_exit);
    on_exit = nullptr;
    if (callback)
        callback();
}

sn_fork_t::~sn_fork_t()
{
    // Nothing is signalled: a process whose handle goes keeps running.
    try {
        link_->close();
    } catch (const std::exception&) {
    }
}

void sn_fork_t::exited(int status)
{
    const sn_child_end_t end = sn_child_end(status);
    if (end.killed)
        CF_LOG(cf_error, child.peer() << ": Killed by signal " << end.code);
    else
        CF_LOG(cf_debug, child.peer() << ": Exited with status " << end.code);
    child.reaped();
}

void sn_fork_t::send_config(const nv::SessionConfig& config)
{
    if (child.state() == state_t::running)
        link_->send_config(config);
}

void sn_fork_t::request_appinfo()
{
    if (child.state() == state_t::running)
        link_->request_appinfo();
}
