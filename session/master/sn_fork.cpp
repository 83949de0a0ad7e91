#include "sn_fork.h"

#include <csignal>

#include "cf_error.h"
#include "cf_log.h"
#include "sn_log_setup.h"

sn_fork_t::sn_fork_t(boost::asio::io_context& io, int session_pid, boost::asio::posix::stream_descriptor stderr_end,
                     boost::asio::posix::stream_descriptor log_end, cf_local_socket_t socket,
                     std::function<void()> exit_callback)
    : pid_(session_pid), log_prefix(log_end.is_open() ? "F-" + std::to_string(session_pid) + ": " : std::string()),
      stderr_pipe(
          std::move(stderr_end), [this](std::string_view line) { cf_log_ext("F", pid_, std::string(line)); },
          [this](const boost::system::error_code& ec) { pipe_closed("Stderr", ec); }),
      log_pipe(
          std::move(log_end),
          [this](std::string_view line) {
              write_add_log_pipe({{log_prefix.data(), log_prefix.size()}, {line.data(), line.size()}, {"\n", 1}});
          },
          [this](const boost::system::error_code& ec) { pipe_closed("Log", ec); }),
      on_exit(std::move(exit_callback)), kill_timer(io)
{
    link_ = sn_fork_connector_t::create(std::make_shared<cf_local_socket_t>(std::move(socket)), pid_,
                                        wrap([this](const boost::system::error_code& ec) {
                                            CF_LOG(cf_debug, peer() << ": IPC: " << ec.message());
                                            arm_kill_timer();
                                        }));
    stderr_pipe.start();
    log_pipe.start();
}

sn_fork_t::~sn_fork_t()
{
    // Nothing is signalled: a process whose handle goes keeps running.
    boost::system::error_code ignored;
    try {
        link_->close();
    } catch (const std::exception&) {
    }
    kill_timer.cancel(ignored);
}

std::string sn_fork_t::peer() const { return "Session-" + std::to_string(pid_); }

// The relay has closed the pipe already.
void sn_fork_t::pipe_closed(const char* name, const boost::system::error_code& ec)
{
    CF_LOG(cf_debug, peer() << ": " << name << ": " << ec.message());
    arm_kill_timer();
    if (state_ == exited_state && !stderr_pipe.is_open() && !log_pipe.is_open())
        set_state(finished);
}

void sn_fork_t::terminate()
{
    if (state_ != running)
        return;
    CF_LOG(cf_debug, peer() << ": Send SIGTERM");
    ::kill(pid_, SIGTERM);
    arm_kill_timer();
}

void sn_fork_t::arm_kill_timer()
{
    if (state_ != running)
        return;
    kill_timer.expires_after(kill_grace);
    kill_timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            cf_throw_system_error(ec, "Timer");
        if (state_ == exited_state || state_ == finished)
            return;
        CF_LOG(cf_debug, peer() << ": Send SIGKILL");
        ::kill(pid_, SIGKILL);
    }));
    set_state(terminating);
}

void sn_fork_t::exited(int status)
{
    if ((status & 0x7f) != 0)
        CF_LOG(cf_error, peer() << ": Killed by signal " << (status & 0x7f));
    else
        CF_LOG(cf_debug, peer() << ": Exited with status " << ((status >> 8) & 0xff));
    boost::system::error_code ec;
    kill_timer.cancel(ec);
    if (ec)
        cf_throw_system_error(ec, "cancel");
    set_state(!stderr_pipe.is_open() && !log_pipe.is_open() ? finished : exited_state);
}

void sn_fork_t::send_config(const nv::SessionConfig& config)
{
    if (state_ == running)
        link_->send_config(config);
}

void sn_fork_t::set_state(state_t new_state)
{
    state_ = new_state;
    if (new_state != finished)
        return;
    // The owner may destroy this handle from within on_exit: keep the
    // callable alive on the stack and touch nothing afterwards.
    const auto callback = std::move(on_exit);
    if (callback)
        callback();
}
