#include "sn_child_process.h"

#include <csignal>
#include <utility>

#include "cf_error.h"
#include "cf_log.h"
#include "sn_log_setup.h"
#include "sn_timer_fired.h"

enum sn_child_process_t::event_t : int {
    ev_terminate,   // terminate()
    ev_reload,      // reload()
    ev_link_failed, // start_kill_timer()
    ev_pipe_ended,  // a pipe reached end of file or failed (already closed)
    ev_kill_timer,  // the grace is over
    ev_reaped,      // reaped()
    ev_drain_timer, // the drain bound is over
};

enum sn_child_process_t::action_t : int {
    nothing,
    sigterm_and_arm, // SIGTERM, then the kill timer
    sighup,
    arm,     // the kill timer
    sigkill, // the result is not examined: the child may be gone
    cancel,  // the kill timer
    close_pipes,
};

enum sn_child_process_t::next_t : int {
    stay,
    to_terminating,
    to_exited,   // or finished when both pipes are closed
    to_finished, // when both pipes are closed; else stay
};

struct sn_child_process_t::cell_t {
    action_t action;
    next_t next;
};

// Entering a state has effects of its own (set_state): terminating tells
// on_stopping, exited starts the drain bound, finished tells on_finished.
// Cells marked "never" are events that cannot reach that state: the kill
// timer runs only from terminating on, and a child is reaped once.
// clang-format off
const sn_child_process_t::cell_t sn_child_process_t::transitions[][4] = {
    //                     running                        terminating                exited                      finished
    /* ev_terminate   */ {{sigterm_and_arm, to_terminating}, {nothing, stay},         {nothing, stay},            {nothing, stay}},
    /* ev_reload      */ {{sighup, stay},                    {nothing, stay},         {nothing, stay},            {nothing, stay}},
    /* ev_link_failed */ {{arm, to_terminating},             {nothing, stay},         {nothing, stay},            {nothing, stay}},
    /* ev_pipe_ended  */ {{arm, to_terminating},             {nothing, stay},         {nothing, to_finished},     {nothing, stay} /* never */},
    /* ev_kill_timer  */ {{nothing, stay} /* never */,       {sigkill, stay},         {nothing, stay},            {nothing, stay}},
    /* ev_reaped      */ {{cancel, to_exited},               {cancel, to_exited},     {nothing, stay} /* never */, {nothing, stay} /* never */},
    /* ev_drain_timer */ {{nothing, stay} /* never */,       {nothing, stay} /* never */, {close_pipes, to_finished}, {nothing, stay}},
};
// clang-format on

sn_child_process_t::sn_child_process_t(boost::asio::io_context& io, int pid,
                                       boost::asio::posix::stream_descriptor stderr_end,
                                       boost::asio::posix::stream_descriptor log_end, settings_t child_settings,
                                       std::function<void()> stopping_callback, std::function<void()> finished_callback)
    : pid_(pid), settings(std::move(child_settings)), peer_(settings.name + "-" + std::to_string(pid)),
      log_prefix(settings.tag + "-" + std::to_string(pid) + ": "), on_stopping(std::move(stopping_callback)),
      on_finished(std::move(finished_callback)), kill_timer(io), drain_timer(io)
{
    // A relayed line is the child's, never a stranger's of this process:
    // the mark was the child's to say, and is taken off here.
    stderr_pipe.emplace(
        std::move(stderr_end),
        [this, dropping = false](std::string_view line, bool marked, bool continues) mutable {
            if (admitted(line, marked, continues, dropping)) {
                const cf_log_mark_t unmarked(false);
                cf_log_ext(settings.tag, pid_, std::string(line));
            }
        },
        [this](const boost::system::error_code& ec) { pipe_ended("Stderr", ec); }, settings.reads_marks);
    // Written as it came, but for the mark; what it contains was escaped by
    // the child's log.
    log_pipe.emplace(
        std::move(log_end),
        [this, dropping = false](std::string_view line, bool marked, bool continues) mutable {
            if (admitted(line, marked, continues, dropping))
                write_add_log_pipe({{log_prefix.data(), log_prefix.size()}, {line.data(), line.size()}, {"\n", 1}});
        },
        [this](const boost::system::error_code& ec) { pipe_ended("Log", ec); }, settings.reads_marks);
    stderr_pipe->start();
    log_pipe->start();
}

sn_child_process_t::~sn_child_process_t() = default;

void sn_child_process_t::terminate() { handle(ev_terminate); }
void sn_child_process_t::reload() { handle(ev_reload); }
void sn_child_process_t::start_kill_timer() { handle(ev_link_failed); }
void sn_child_process_t::reaped() { handle(ev_reaped); }

void sn_child_process_t::handle(event_t event)
{
    const cell_t cell = transitions[event][static_cast<int>(state_)];
    act(cell.action);
    switch (cell.next) {
    case stay:
        break;
    case to_terminating:
        set_state(state_t::terminating);
        break;
    case to_exited:
        set_state(pipes_open() ? state_t::exited : state_t::finished);
        break;
    case to_finished:
        if (!pipes_open())
            set_state(state_t::finished);
        break;
    }
}

void sn_child_process_t::act(action_t action)
{
    switch (action) {
    case nothing:
        break;
    case sigterm_and_arm:
        CF_LOG(cf_debug, peer_ << ": Send SIGTERM");
        send_ending(SIGTERM);
        arm_kill_timer();
        break;
    case sighup:
        CF_LOG(cf_debug, peer_ << ": Send SIGHUP");
        ::kill(pid_, SIGHUP);
        break;
    case arm:
        arm_kill_timer();
        break;
    case sigkill:
        CF_LOG(cf_debug, peer_ << ": Send SIGKILL");
        send_ending(SIGKILL);
        break;
    case cancel: {
        boost::system::error_code ec;
        kill_timer.cancel(ec);
        if (ec)
            cf_throw_system_error(ec, "cancel");
        break;
    }
    case close_pipes:
        CF_LOG(cf_debug, peer_ << ": Output still open after the exit: pipes closed");
        // Destroying a relay drops its pending read without a report.
        stderr_pipe.reset();
        log_pipe.reset();
        break;
    }
}

void sn_child_process_t::set_state(state_t new_state)
{
    state_ = new_state;
    switch (new_state) {
    case state_t::running:
        break;
    case state_t::terminating:
        if (on_stopping)
            on_stopping();
        break;
    case state_t::exited:
        if (settings.drain_bound) {
            drain_timer.expires_after(*settings.drain_bound);
            drain_timer.async_wait(wrap([this](const boost::system::error_code& ec) {
                if (sn_timer_fired(ec))
                    handle(ev_drain_timer);
            }));
        }
        break;
    case state_t::finished: {
        // A pending drain wait would keep the event loop busy for nothing.
        boost::system::error_code ignored;
        drain_timer.cancel(ignored);
        // The owner may destroy this handle from within on_finished: keep
        // the callable alive on the stack and touch nothing afterwards.
        const auto callback = std::move(on_finished);
        if (callback)
            callback();
        break;
    }
    }
}

// The relay has closed the pipe already.
void sn_child_process_t::pipe_ended(const char* name, const boost::system::error_code& ec)
{
    CF_LOG(cf_debug, peer_ << ": " << name << ": " << ec.message());
    handle(ev_pipe_ended);
}

// The table sends it only while running or terminating, before the owner
// reports the reaping: until then the child, a zombie at worst, keeps its
// pid, which is also its group's id, from being reused.
void sn_child_process_t::send_ending(int signal)
{
    if (settings.signal_group) {
        ::kill(-pid_, signal);
        // A child that has moved to another group is not reached through
        // its own; one that has not gets the signal once.
        if (::getpgid(pid_) == pid_)
            return;
    }
    ::kill(pid_, signal);
}

void sn_child_process_t::arm_kill_timer()
{
    kill_timer.expires_after(settings.kill_grace);
    kill_timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (sn_timer_fired(ec))
            handle(ev_kill_timer);
    }));
}

bool sn_child_process_t::admitted(std::string_view line, bool marked, bool continues, bool& dropping) const
{
    if (!settings.admit_line || (settings.reads_marks && !marked))
        return true;
    // The pieces of a cut line are one line: what its first piece found
    // holds for the rest once one is left out.
    if (continues && dropping)
        return false;
    dropping = !settings.admit_line(marked, line.size(), continues);
    return !dropping;
}

bool sn_child_process_t::pipes_open() const
{
    return (stderr_pipe && stderr_pipe->is_open()) || (log_pipe && log_pipe->is_open());
}
