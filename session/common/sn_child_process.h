#pragma once
// What a handle of a child process does whoever started the child (the
// master's session processes, a session's components): relay the child's
// stderr and log pipe, SIGTERM then SIGKILL after a grace, and one report
// once the child is reaped and both pipes are closed. The owner reaps the
// child and says so; every transition is in the table in the source file.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"
#include "sn_line_relay.h"

class sn_child_process_t : public sn_callback_wrapper_t {
public:
    enum class state_t {
        running,     // nothing has failed
        terminating, // the kill timer runs
        exited,      // reaped; a pipe is still open
        finished,    // reaped and both pipes closed
    };

    struct settings_t {
        // Log lines about the child begin with it, "-" and the pid.
        std::string name;
        // Relayed stderr lines carry it; log-pipe lines carry it, "-", the
        // pid and ": " in front.
        std::string tag;
        std::chrono::steady_clock::duration kill_grace;
        // How long the pipes may still be read once the child is reaped;
        // unset: until they end.
        std::optional<std::chrono::steady_clock::duration> drain_bound;
        // The child leads a process group of its own: SIGTERM and SIGKILL
        // go to the whole group, SIGHUP to the child alone.
        bool signal_group = false;
        // The child marks the lines that strangers cause (a session
        // process): the mark is taken off each line, and only marked lines
        // are asked of admit_line. Otherwise every line is asked of it.
        bool reads_marks = false;
        // Asked before a line of either pipe is relayed, with whether it is
        // marked, its bytes, and whether it continues a line cut at
        // sn_line_relay_t::max_line whose earlier pieces went: false leaves
        // it out, and the rest of its line unasked. Unset: every line is
        // relayed.
        std::function<bool(bool marked, size_t bytes, bool continues)> admit_line = nullptr;
    };

    // Takes the read ends of the child's stderr and log pipe; an end that is
    // not open counts as closed. `on_stopping` runs when the kill timer is
    // armed (once at most). `on_finished` runs once, as the last thing the
    // handle does: its owner may destroy the handle from within.
    sn_child_process_t(boost::asio::io_context& io, int pid, boost::asio::posix::stream_descriptor stderr_end,
                       boost::asio::posix::stream_descriptor log_end, settings_t settings,
                       std::function<void()> on_stopping, std::function<void()> on_finished);
    // Sends nothing: a child still running goes on running.
    ~sn_child_process_t();

    // SIGTERM, then SIGKILL after the grace. Only while running.
    void terminate();
    // SIGHUP. Only while running.
    void reload();
    // The grace without SIGTERM: the child's link failed. Only while running.
    void start_kill_timer();
    // The owner has reaped the child.
    void reaped();

    int pid() const { return pid_; }
    state_t state() const { return state_; }
    // "<name>-<pid>".
    const std::string& peer() const { return peer_; }

private:
    enum event_t : int;
    enum action_t : int;
    enum next_t : int;
    struct cell_t;
    static const cell_t transitions[][4];

    void handle(event_t event);
    void act(action_t action);
    void set_state(state_t new_state);
    void pipe_ended(const char* name, const boost::system::error_code& ec);
    void send_ending(int signal);
    void arm_kill_timer();
    bool pipes_open() const;
    // Whether a line or piece goes; `dropping` is its pipe's: a line left
    // out goes to its end.
    bool admitted(std::string_view line, bool marked, bool continues, bool& dropping) const;

    int pid_;
    settings_t settings;
    std::string peer_;
    std::string log_prefix;
    state_t state_ = state_t::running;
    std::function<void()> on_stopping;
    std::function<void()> on_finished;
    boost::asio::steady_timer kill_timer;
    boost::asio::steady_timer drain_timer;
    // After the timers: destroyed first, they close the pipes. Reset when
    // the drain bound closes the pipes.
    std::optional<sn_line_relay_t> stderr_pipe;
    std::optional<sn_line_relay_t> log_pipe;
};
