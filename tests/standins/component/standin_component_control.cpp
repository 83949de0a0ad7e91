#include "standin_component_control.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin_component_layout.h"

extern char** environ;

namespace standin_component {

namespace {

// Longest single wait inside a poll, so that deadlines are kept.
constexpr milliseconds poll_slice{10};

// The descriptors a launcher hands over.
constexpr int child_monitor_fd = 3;
constexpr int child_log_fd = 4;
// Exit statuses of a forked child that never became the program: 120 when a descriptor could not
// be put in place, 127 when execve returned.
constexpr int exit_setup_failed = 120;
constexpr int exit_exec_failed = 127;

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

const char* file_name(role_t role)
{
    switch (role) {
    case role_t::sifter: return "sifter";
    case role_t::prober: return "prober";
    case role_t::glint: return "linux-glint";
    }
    return "?";
}

// A file that cannot be opened reads as an empty string. events() relies on this before anything
// was recorded, and live_group_members() when a process vanishes during the scan.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// True when `pid` runs the stand-in program now (not a zombie, not a reused
// pid running something else).
bool runs_standin(pid_t pid)
{
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0)
        return false;
    char real[PATH_MAX];
    if (!::realpath(STANDIN_COMPONENT_EXE, real))
        return false;
    return std::string(target, static_cast<size_t>(n)) == real;
}

// Moves a descriptor to 100 or above, clear of the low numbers the child fills. A negative value
// passes through, so an absent log pipe stays -1.
int lift(int fd) { return fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 100); }

} // namespace

// The first word of the arguments, or all of them when there is no space: "send x y" has the tag
// "send" and the body "x y".
std::string event_t::tag() const { return args.substr(0, args.find(' ')); }

std::string event_t::body() const
{
    const size_t space = args.find(' ');
    return space == std::string::npos ? std::string() : args.substr(space + 1);
}

// control_ is derived from exe_, so exe_ must be declared before it. The default pump merely
// sleeps; pump_with() replaces it when a loop has to run during waits.
component_t::component_t(const std::string& dir, role_t role)
    : pump([](milliseconds slice) { std::this_thread::sleep_for(slice); }), role_(role),
      exe_(dir + "/" + file_name(role)), control_(exe_ + control_suffix)
{
    reinstall();
    // A directory or FIFO left from before is reused, but old events and start cues are removed,
    // so event indexes start again at 0.
    if (::mkdir(control_.c_str(), 0755) != 0 && errno != EEXIST)
        fail_errno("mkdir " + control_);
    ::unlink((control_ + "/" + events_file).c_str());
    ::unlink((control_ + "/" + start_file).c_str());
    if (::mkfifo((control_ + "/" + cue_fifo).c_str(), 0600) != 0 && errno != EEXIST)
        fail_errno("mkfifo");
}

// Also reaches processes the test did not launch itself, since alive() works from the recorded
// pids. They are killed but not waited for here.
component_t::~component_t()
{
    for (const pid_t pid : alive())
        ::kill(pid, SIGKILL);
}

// Replaces the whole list of start cues, one per line; an empty vector leaves an empty file.
void component_t::at_start(const std::vector<std::string>& cues) const
{
    std::string text;
    for (const auto& cue : cues)
        text += cue + "\n";
    const std::string path = control_ + "/" + start_file;
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Flushed before the check, because a failed write may show only once the buffer is written
    // out.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

void component_t::reinstall() const
{
    // The link is made under a temporary name and renamed over the old one, so exe_ is never
    // missing in between.
    const std::string fresh = exe_ + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(STANDIN_COMPONENT_EXE, fresh.c_str()) != 0)
        fail_errno("symlink " + fresh);
    if (::rename(fresh.c_str(), exe_.c_str()) != 0)
        fail_errno("rename " + exe_);
}

// Returns true once a process has recorded the cue. False means the time ran out, which can also
// happen after the line was written, so a process may still take it later.
bool component_t::cue(const std::string& line, milliseconds timeout)
{
    const std::string bytes = line + "\n";
    // A longer write could interleave with another, or reach a process half.
    if (bytes.size() > PIPE_BUF || line.find('\n') != std::string::npos)
        throw std::invalid_argument("a cue is one line of at most PIPE_BUF bytes: " + line);
    auto taken = [&] {
        const auto all = events();
        return std::count_if(all.begin(), all.end(),
                             [&](const event_t& e) { return e.kind == "cue" && e.args == line; });
    };
    // Counting, rather than searching, lets the same line be sent again: with two equal cues
    // already recorded, only a third one ends the wait.
    const auto taken_before = taken();
    const std::string fifo = control_ + "/" + cue_fifo;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool written = false;
    for (;;) {
        if (!written) {
            // No reader (ENXIO) means no process runs now; a full FIFO, one
            // that does not read: both may change while we wait.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t n = ::write(fd, bytes.data(), bytes.size());
                // Saved at once, because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                written = n == static_cast<ssize_t>(bytes.size());
                // Only EAGAIN, a full FIFO, is worth another try. A non-blocking write of up to
                // PIPE_BUF bytes goes in whole or not at all.
                if (!written && (n >= 0 || error != EAGAIN))
                    throw std::system_error(error, std::generic_category(), "write " + fifo);
            } else if (errno != ENXIO) {
                fail_errno("open " + fifo);
            }
        }
        // Taken once its process has recorded it: what the test does next
        // comes after the cue.
        if (written && taken() > taken_before)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pump(poll_slice);
    }
}

// Parses one event per line, "<pid> <kind> <args>". From "41 cue send x" come pid 41, kind "cue"
// and args "send x".
std::vector<event_t> component_t::events() const
{
    std::vector<event_t> events;
    std::istringstream in(read_file(control_ + "/" + events_file));
    for (std::string line; std::getline(in, line);) {
        // getline reaches the end of the input only on a last line without its newline; that line
        // is left for a later call.
        if (in.eof())
            break; // a line still being written
        event_t event;
        event.index = events.size();
        std::istringstream fields(line);
        fields >> event.pid >> event.kind;
        // Searches for the second space, as the arguments keep their own spaces. A line without
        // one has empty arguments.
        const size_t args = line.find(' ', line.find(' ') + 1);
        event.args = args == std::string::npos ? std::string() : line.substr(args + 1);
        events.push_back(std::move(event));
    }
    return events;
}

// Finds the first match at index `from` or later; passing an earlier event's index plus one skips
// what was already seen. An empty tag matches any event of the kind.
std::optional<event_t> component_t::wait_event(const std::string& kind, const std::string& tag, size_t from,
                                               milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto all = events();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].kind == kind && (tag.empty() || all[i].tag() == tag))
                return all[i];
        }
        // Checked after the search, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pump(poll_slice);
    }
}

// The pid of the latest recorded start, whether or not it still runs; 0 if there was none.
pid_t component_t::last_pid() const
{
    pid_t pid = 0;
    for (const auto& event : events()) {
        if (event.kind == "start")
            pid = event.pid;
    }
    return pid;
}

std::vector<pid_t> component_t::alive() const
{
    std::vector<pid_t> pids;
    for (const auto& event : events()) {
        pid_t pid = 0;
        if (event.kind == "start")
            pid = event.pid;
        else if (event.kind == "grandchild")
            pid = static_cast<pid_t>(std::stol(event.tag()));
        // A pid may be recorded more than once, and by now may have ended or been reused, hence
        // both checks.
        if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end() && runs_standin(pid))
            pids.push_back(pid);
    }
    return pids;
}

// The pump keeps a reference to `io`, which must outlive every later wait.
void component_t::pump_with(boost::asio::io_context& io)
{
    pump = [&io](milliseconds slice) {
        // A context that ran out of work counts as stopped, and run_for would then return without
        // running newly added handlers.
        io.restart();
        const auto end = std::chrono::steady_clock::now() + slice;
        io.run_for(slice);
        // run_for returns at once when the loop has nothing to wait for.
        std::this_thread::sleep_until(end);
    };
}

std::vector<pid_t> live_group_members(pid_t pgid)
{
    std::vector<pid_t> members;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        fail_errno("opendir /proc");
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not wholly a positive number, such as "self".
        if (*end != '\0' || pid <= 0)
            continue;
        // "<pid> (<comm>) <state> <ppid> <pgrp> ...": the name may hold
        // anything, so fields are counted from its closing parenthesis.
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        pid_t ppid = 0;
        pid_t group = 0;
        // Zombies are left out: they stay listed until reaped but no longer run.
        if (fields >> state >> ppid >> group && state != "Z" && group == pgid)
            members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return members;
}

std::string send_cue(const google::protobuf::Message& message) { return "send " + message.ShortDebugString(); }

std::string client_send_cue(const google::protobuf::Message& message)
{
    return "client_send " + message.ShortDebugString();
}

process_t::process_t(component_t& component, int monitor_fd, bool log_pipe) : component_(component)
{
    // Environment and arguments are built before the fork, since a child forked from a threaded
    // process may not safely allocate memory. Inherited NIVRA_ variables are dropped, so only
    // those set here reach the program.
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "NIVRA_", 6) != 0)
            env.emplace_back(*entry);
    }
    env.push_back("NIVRA_MONITOR=" + std::to_string(child_monitor_fd));
    if (log_pipe)
        env.push_back("NIVRA_ADD_LOG_PIPE=" + std::to_string(child_log_fd));
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, which must not change from here until execve.
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe = component.exe_path();
    char* argv[] = {exe.data(), nullptr};

    int err[2];
    int log[2] = {-1, -1};
    // Close-on-exec keeps these pipe ends out of other programs started meanwhile; a stray copy of
    // a write end would hold back end of file.
    if (::pipe2(err, O_CLOEXEC) != 0 || (log_pipe && ::pipe2(log, O_CLOEXEC) != 0))
        fail_errno("pipe2");
    stderr_.fd = err[0];
    log_.fd = log[0];

    pid_ = ::fork();
    if (pid_ < 0)
        fail_errno("fork");
    if (pid_ == 0) {
        // Lifted first, so that placing one cannot overwrite another.
        const int null = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
        const int monitor = lift(monitor_fd);
        const int error_out = lift(err[1]);
        const int log_out = lift(log[1]);
        if (null < 0 || monitor < 0 || error_out < 0 || (log_pipe && log_out < 0))
            _exit(exit_setup_failed);
        // dup2 clears close-on-exec on its copies, so these survive execve. Everything above them
        // is then closed, from 4 on without a log pipe and from 5 with one.
        if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(error_out, STDERR_FILENO) < 0 ||
            ::dup2(monitor, child_monitor_fd) < 0 || (log_pipe && ::dup2(log_out, child_log_fd) < 0))
            _exit(exit_setup_failed);
        ::close_range(child_log_fd + (log_pipe ? 1 : 0), ~0u, 0);
        ::execve(argv[0], argv, envp.data());
        _exit(exit_exec_failed);
    }
    ::close(err[1]);
    // The parent must give up its write ends, or its reads would never see end of file.
    if (log_pipe)
        ::close(log[1]);
}

process_t::~process_t()
{
    // A stored status means the child was reaped and its pid may belong to another process, so it
    // must not be signalled.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (const int fd : {stderr_.fd, log_.fd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void process_t::signal(int sig) const
{
    if (::kill(pid_, sig) != 0)
        fail_errno("kill");
}

// Does at most one read per open pipe and tells whether anything changed, text or closure. Callers
// repeat it with a zero timeout until false to drain both pipes.
bool process_t::poll_outputs(int timeout_ms)
{
    std::vector<pollfd> fds;
    std::vector<pipe_end_t*> ends;
    for (pipe_end_t* end : {&stderr_, &log_}) {
        if (end->fd >= 0) {
            fds.push_back({end->fd, POLLIN, 0});
            ends.push_back(end);
        }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), timeout_ms) <= 0)
        return false;
    bool changed = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::read(ends[i]->fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        changed = true;
        if (n > 0) {
            // End of file and read errors other than EINTR both close the pipe; fd -1 then marks
            // it as finished.
            ends[i]->text.append(chunk, static_cast<size_t>(n));
        } else {
            ::close(ends[i]->fd);
            ends[i]->fd = -1;
        }
    }
    return changed;
}

template <class Done> bool process_t::wait_until(milliseconds timeout, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Draining first lets `done` judge current text, and keeps a child from blocking on a full
        // pipe while the test waits.
        while (poll_outputs(0)) {
        }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        component_.pump(poll_slice);
    }
}

std::string process_t::output(output_t which)
{
    while (poll_outputs(0)) {
    }
    return which == output_t::stderr_pipe ? stderr_.text : log_.text;
}

bool process_t::wait_output(output_t which, const std::string& text, milliseconds timeout)
{
    // A reference, so the check sees text added by later reads. The search covers all output since
    // the launch, so text that came earlier matches at once.
    const std::string& got = which == output_t::stderr_pipe ? stderr_.text : log_.text;
    return wait_until(timeout, [&] { return got.find(text) != std::string::npos; });
}

// Without a log pipe its fd is -1 from the start and counts as closed. A descendant that still
// holds a write end delays this past the child's own exit.
bool process_t::wait_outputs_closed(milliseconds timeout)
{
    return wait_until(timeout, [&] { return stderr_.fd < 0 && log_.fd < 0; });
}

// Gives the raw wait status, to be decoded with WIFEXITED and the like, or nothing on timeout. It
// is stored, because a child can be reaped only once; later calls return the same value.
std::optional<int> process_t::wait_exit(milliseconds timeout)
{
    wait_until(timeout, [&] {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    });
    return status_;
}

} // namespace standin_component
