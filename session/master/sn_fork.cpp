#include "sn_fork.h"

#include <csignal>

#include <boost/asio/read_until.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "sn_log_setup.h"

sn_fork_t::sn_fork_t(boost::asio::io_context& io, int session_pid, boost::asio::posix::stream_descriptor stderr_end,
                     boost::asio::posix::stream_descriptor log_end, cf_local_socket_t socket,
                     std::function<void()> exit_callback)
    : pid_(session_pid), stderr_pipe(std::move(stderr_end)), log_pipe(std::move(log_end)),
      on_exit(std::move(exit_callback)), stderr_buffer(std::make_shared<std::string>()),
      log_buffer(std::make_shared<std::string>()), kill_timer(io)
{
    link_ = sn_fork_connector_t::create(std::make_shared<cf_local_socket_t>(std::move(socket)), pid_,
                                        wrap([this](const boost::system::error_code& ec) {
                                            CF_LOG(cf_debug, peer() << ": IPC: " << ec.message());
                                            arm_kill_timer();
                                        }));
    read_stderr();
    if (log_pipe.is_open()) {
        log_prefix = "F-" + std::to_string(pid_) + ": ";
        read_log();
    }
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
    log_pipe.close(ignored);
    stderr_pipe.close(ignored);
}

std::string sn_fork_t::peer() const { return "Session-" + std::to_string(pid_); }

void sn_fork_t::read_stderr()
{
    boost::asio::async_read_until(
        stderr_pipe, boost::asio::dynamic_buffer(*stderr_buffer), '\n',
        wrap([this, buffer = stderr_buffer](const boost::system::error_code& ec, size_t length) {
            if (ec) {
                pipe_closed(stderr_pipe, "Stderr", ec);
                return;
            }
            cf_log_ext("F", pid_, buffer->substr(0, length - 1));
            buffer->erase(0, length);
            read_stderr();
        }));
}

void sn_fork_t::read_log()
{
    boost::asio::async_read_until(
        log_pipe, boost::asio::dynamic_buffer(*log_buffer), '\n',
        wrap([this, buffer = log_buffer](const boost::system::error_code& ec, size_t length) {
            if (ec) {
                pipe_closed(log_pipe, "Log", ec);
                return;
            }
            write_add_log_pipe({{log_prefix.data(), log_prefix.size()}, {buffer->data(), length}});
            buffer->erase(0, length);
            read_log();
        }));
}

void sn_fork_t::pipe_closed(boost::asio::posix::stream_descriptor& pipe, const char* name,
                            const boost::system::error_code& ec)
{
    CF_LOG(cf_debug, peer() << ": " << name << ": " << ec.message());
    boost::system::error_code close_ec;
    pipe.close(close_ec);
    if (close_ec)
        cf_throw_system_error(close_ec, "close");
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
