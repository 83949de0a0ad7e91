#pragma once
// The test's side of the stand-in component (standin_component_layout.h
// tells what the program does and which cues it takes): install it under a
// role's name, write its start cues, send cues while it runs, and read and
// wait for its events. `process_t` starts it directly, as a launcher would,
// for tests that play the session themselves.
//
// Waits poll files and pipes on the caller's thread; while they wait they
// call `component_t::pump`, which a test sets to run its event loop when the
// code under test lives there.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace boost::asio {
class io_context;
}

namespace standin_component {

using std::chrono::milliseconds;

// Generous: the stand-in and the code under test may run under
// AddressSanitizer on a busy machine.
constexpr milliseconds default_timeout{10000};

enum class role_t { sifter, prober, glint };

// One line of the event log: "<pid> <kind> <args>".
struct event_t {
    size_t index = 0; // position in the log
    pid_t pid = 0;
    std::string kind;
    std::string args;

    // The first word of `args`: the tag of a message event.
    std::string tag() const;
    // `args` after the first word: the message of a message event.
    std::string body() const;
    // The message of a message event; throws when `body` is not one.
    template <class Message> Message message() const
    {
        Message message;
        google::protobuf::TextFormat::Parser parser;
        parser.AllowPartialMessage(true);
        if (!parser.ParseFromString(body(), &message))
            throw std::runtime_error("not a " + message.GetTypeName() + ": " + body());
        return message;
    }
};

class component_t {
public:
    // Installs the stand-in as `role` in `dir`: a symbolic link to the
    // program named after the role, its control directory and cue FIFO. An
    // event log or start file left there before is removed.
    component_t(const std::string& dir, role_t role);
    // Kills (SIGKILL) every process of its event log that still runs the
    // stand-in, grandchildren included, so that no test leaves one behind.
    ~component_t();
    component_t(const component_t&) = delete;
    component_t& operator=(const component_t&) = delete;

    role_t role() const { return role_; }
    // The path to configure as the component's `exe_path`.
    const std::string& exe_path() const { return exe_; }
    const std::string& control_dir() const { return control_; }

    // Replaces the start file: cues that every later process runs first.
    void at_start(const std::vector<std::string>& cues) const;
    // Makes the link anew (another inode, as a package upgrade would).
    void reinstall() const;

    // Hands `line` to the process that runs now and returns once that process
    // has taken it (recorded its "cue" event), so that whatever the test does
    // next comes after the cue. False when no process took it within
    // `timeout`. A cue is one line of at most PIPE_BUF bytes.
    bool cue(const std::string& line, milliseconds timeout = default_timeout);

    // Every event so far.
    std::vector<event_t> events() const;
    size_t event_count() const { return events().size(); }
    // The first event at `from` or later of `kind` (and `tag`, when given),
    // waiting up to `timeout`.
    std::optional<event_t> wait_event(const std::string& kind, const std::string& tag = {}, size_t from = 0,
                                      milliseconds timeout = default_timeout);
    // The pid of the last process that started; 0 before any.
    pid_t last_pid() const;
    // The processes of the event log (starts and grandchildren) that still
    // run the stand-in.
    std::vector<pid_t> alive() const;

    // Runs while a wait polls, for about the slice given. By default it
    // sleeps; `pump_with` makes it run an event loop instead.
    std::function<void(milliseconds)> pump;
    void pump_with(boost::asio::io_context& io);

private:
    role_t role_;
    std::string exe_;
    std::string control_;
};

// The live (not zombie) processes of process group `pgid`: what of a
// component still runs once its group should be gone.
std::vector<pid_t> live_group_members(pid_t pgid);

// The cue that sends `message` on the monitor socket, or to the Prober's
// client connections (a prc::ServerMessage); fields the schema requires may
// be left out.
std::string send_cue(const google::protobuf::Message& message);
std::string client_send_cue(const google::protobuf::Message& message);

// The stand-in started as a launcher starts a component: `monitor_fd`
// becomes its descriptor 3 and NIVRA_MONITOR; with `log_pipe` the write end
// of a pipe becomes 4 and NIVRA_ADD_LOG_PIPE; stderr is a pipe read here;
// nothing else is inherited. The caller keeps its own copy of `monitor_fd`.
class process_t {
public:
    enum class output_t { stderr_pipe, log_pipe };

    process_t(component_t& component, int monitor_fd, bool log_pipe = true);
    // Kills (SIGKILL) and reaps it unless it has ended.
    ~process_t();
    process_t(const process_t&) = delete;
    process_t& operator=(const process_t&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;

    // Everything read so far from an output.
    std::string output(output_t which);
    // Waits until an output holds `text`.
    bool wait_output(output_t which, const std::string& text, milliseconds timeout = default_timeout);
    // Waits until both outputs have ended: no process holds them any more.
    bool wait_outputs_closed(milliseconds timeout = default_timeout);
    // The wait status once it has ended; nothing when it still runs after
    // `timeout`.
    std::optional<int> wait_exit(milliseconds timeout = default_timeout);

private:
    struct pipe_end_t {
        int fd = -1;
        std::string text;
    };
    // Reads what is there; true when anything changed.
    bool poll_outputs(int timeout_ms);
    template <class Done> bool wait_until(milliseconds timeout, Done done);

    component_t& component_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    pipe_end_t stderr_;
    pipe_end_t log_;
};

} // namespace standin_component
