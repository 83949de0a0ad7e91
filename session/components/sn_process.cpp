#include "sn_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "cf_proto_utils.h"
#include "cf_scoped_fd.h"
#include "sn_app_hub.h"
#include "sn_fd_limit.h"
#include "sn_fork_plumbing.h"
#include "sn_log_setup.h"
#include "sn_signal_handler.h"
#include "sn_timings.h"

extern char** environ;

namespace {

// Components read their socket and log pipe from the environment, and
// never expect either on this descriptor.
constexpr int reserved_fd = 19;

// Where a component finds its socket and its log pipe: the lowest numbers
// after 0 to 2, so that a component that uses select() can watch them
// however many descriptors the session holds (a thousand strangers'
// connections put the session's own above the 1024 that select() takes).
constexpr int child_socket_fd = 3;
constexpr int child_log_fd = 4;
static_assert(child_socket_fd != reserved_fd && child_log_fd != reserved_fd);

std::string app_name(nv::Application app) { return cf_enum_to_string<nv::Application>(app); }

const char* app_tag(nv::Application app)
{
    switch (app) {
    case nv::APP_PROBER:
        return "PB";
    case nv::APP_LINUX_GLINT:
        return "LG";
    case nv::APP_SIFTER:
        return "SF";
    default:
        return "??";
    }
}

// Without close-on-exec: the write end goes to the child. A failure, out of
// descriptors most likely, is a failed launch like any other: the monitor
// fails the waiting requests and the session goes on.
sn_pipe_t make_pipe()
{
    sn_pipe_t pipe = sn_open_pipe(0);
    if (!pipe.read_end)
        cf_throw_errno("pipe(2) failed", errno);
    return pipe;
}

void set_cloexec(int fd)
{
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        cf_throw_errno("fcntl", errno);
}

// Replaces every entry of `name`, or adds one.
void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value)
{
    const std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
    env.push_back(prefix + value);
}

[[noreturn]] void launch_failure(const std::string& name, const std::string& path, int err)
{
    throw boost::filesystem::filesystem_error("Cannot launch " + name, path,
                                              sn_boost_ec(std::error_code(err, std::generic_category())));
}

nv::ErrorCode exit_code_of(int status)
{
    const sn_child_end_t end = sn_child_end(status);
    if (end.killed)
        return nv::EC_APP_CRASHED;
    return nv::ErrorCode_IsValid(end.code) ? static_cast<nv::ErrorCode>(end.code) : nv::EC_UNEXPECTED_ERROR;
}

// The child's wait status; nothing when waitpid fails.
std::optional<int> reap(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return status;
        if (errno != EINTR)
            return std::nullopt;
    }
}

// The component and whatever it started: it leads a group of its own. Only
// while the component is not reaped: until then its pid, which is the
// group's id, cannot be reused, even when every other member is gone.
std::optional<int> kill_group_and_reap(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    // The component too, should it have moved to another group: the
    // reaping waits for it.
    ::kill(pid, SIGKILL);
    return reap(pid);
}

// What runs between fork and execve: only async-signal-safe calls, on data
// prepared before the fork.
namespace in_child {

void write_fully(int fd, const void* data, size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, next, size);
        if (n > 0) {
            next += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            return;
        }
    }
}

// Tells the parent errno and the failed step on the error pipe.
[[noreturn]] void fail(int error_pipe, const char* step)
{
    const int32_t header[2] = {errno, static_cast<int32_t>(std::strlen(step))};
    write_fully(error_pipe, header, sizeof header);
    write_fully(error_pipe, step, std::strlen(step));
    ::_exit(1);
}

// A descriptor the child keeps, and the number it must have there; -1 for
// one that may have any number but the others' (the error pipe).
struct placed_t {
    int fd;
    int target;
};

// Puts every kept descriptor on its target. One that sits on another's
// target, as the session's pipes do when it holds few descriptors, is first
// lifted to `above` or higher, so that no dup2 lands on a descriptor still
// to be moved. Old numbers above 2 are closed; the component keeps 0 and 1
// as the session has them. Returns the failed step, with errno.
const char* place(placed_t* kept, size_t count, int above)
{
    auto is_target = [&](int fd) {
        for (size_t i = 0; i < count; ++i) {
            if (kept[i].target == fd)
                return true;
        }
        return false;
    };
    for (size_t i = 0; i < count; ++i) {
        if (kept[i].fd == kept[i].target || !is_target(kept[i].fd))
            continue;
        const int lifted = ::fcntl(kept[i].fd, F_DUPFD_CLOEXEC, above);
        if (lifted < 0)
            return "fcntl";
        ::close(kept[i].fd);
        kept[i].fd = lifted;
    }
    for (size_t i = 0; i < count; ++i) {
        placed_t& one = kept[i];
        if (one.target < 0)
            continue;
        if (one.fd == one.target) {
            // Already there: it must only outlive execve.
            if (::fcntl(one.fd, F_SETFD, 0) != 0)
                return "fcntl";
            continue;
        }
        if (sn_dup_onto(one.fd, one.target) < 0)
            return "dup2";
        if (one.fd > STDERR_FILENO)
            ::close(one.fd);
        one.fd = one.target;
    }
    return nullptr;
}

} // namespace in_child

// Reads up to `size` bytes, retrying interrupted reads: fewer only at end of
// file; -1 with errno on failure.
ssize_t read_fully(int fd, void* data, size_t size)
{
    char* next = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, next + done, size - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
    return static_cast<ssize_t>(done);
}

// Forks and execs `path`; the child's stderr becomes `stderr_write`, and of
// this process's other descriptors it keeps `socket_fd` on child_socket_fd
// and `log_write` (when not -1) on child_log_fd. Returns the child's pid;
// throws the launch failure with no child left.
pid_t start_child(const std::string& name, const std::string& path, int stderr_write, int socket_fd, int log_write,
                  const std::vector<std::string>& env)
{
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    rlimit limit{};
    const bool have_limit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
    const unsigned fd_ceiling = sn_fd_close_ceiling(have_limit ? limit : rlimit{RLIM_INFINITY, RLIM_INFINITY});
    // The daemon runs at its hard limit; a component gets the soft limit
    // the daemon started with.
    rlimit component_limit = limit;
    component_limit.rlim_cur = std::min(sn_initial_fd_limit().rlim_cur, limit.rlim_max);
    const bool restore_limit = have_limit && component_limit.rlim_cur != limit.rlim_cur;

    // Close-on-exec: end of file tells the parent that execve succeeded.
    sn_pipe_t error_pipe = sn_open_pipe(O_CLOEXEC);
    if (!error_pipe.read_end)
        launch_failure(name, path, errno);

    // The error pipe first: the child reports on it until execve.
    in_child::placed_t placed[4] = {{error_pipe.write_end.get(), -1},
                                    {stderr_write, STDERR_FILENO},
                                    {socket_fd, child_socket_fd},
                                    {log_write, child_log_fd}};
    const size_t placed_count = log_write < 0 ? 3 : 4;
    int keep[4];
    size_t kept = 0;
    for (size_t i = 0; i < placed_count; ++i) {
        const int fd = placed[i].fd;
        if (fd <= 2)
            continue;
        // In ascending order, as sn_close_fds_from takes them.
        size_t at = kept++;
        for (; at > 0 && keep[at - 1] > fd; --at)
            keep[at] = keep[at - 1];
        keep[at] = fd;
    }

    const pid_t pid = ::fork();
    if (pid < 0)
        launch_failure(name, path, errno);
    if (pid == 0) {
        ::close(error_pipe.read_end.get());
        // A group of its own, so that ending the component ends whatever it
        // starts too.
        if (::setpgid(0, 0) != 0)
            in_child::fail(placed[0].fd, "setpgid");
        // A component never holds the session's listening sockets, its
        // master link or another component's socket. Closed before the
        // kept ones move, so that there is room to move them.
        sn_close_fds_from(3, keep, kept, fd_ceiling);
        if (const char* step = in_child::place(placed, placed_count, child_log_fd + 1))
            in_child::fail(placed[0].fd, step);
        if (restore_limit && ::setrlimit(RLIMIT_NOFILE, &component_limit) != 0)
            in_child::fail(placed[0].fd, "setrlimit");
        reset_signals();
        ::execve(argv[0], argv, envp.data());
        in_child::fail(placed[0].fd, "execve");
    }

    // Here too, so that the group exists before anything may signal it,
    // whichever of the two runs first. Once the child has run execve this
    // fails (EACCES): it has made the group itself by then.
    ::setpgid(pid, pid);
    error_pipe.write_end.reset();
    int32_t header[2] = {0, 0};
    const ssize_t got = read_fully(error_pipe.read_end.get(), header, sizeof header);
    if (got == 0)
        return pid;
    int err = header[0];
    if (got < 0) {
        // What the child does is unknown: make sure it does nothing more.
        err = errno;
        ::kill(pid, SIGKILL);
    } else if (static_cast<size_t>(got) != sizeof header) {
        err = EIO;
    } else {
        // The text only names the step; the errno says enough.
        char step[64];
        if (header[1] > 0)
            read_fully(error_pipe.read_end.get(), step, std::min(sizeof step, static_cast<size_t>(header[1])));
    }
    reap(pid);
    launch_failure(name, path, err);
}

} // namespace

std::unique_ptr<sn_process_t> sn_process_t::launch(boost::asio::io_context& io, sn_app_hub_t& app_hub,
                                                   const std::string& path, nv::Application app,
                                                   cf_local_socket_t& child_end, exit_callback_t on_exit)
{
    return std::unique_ptr<sn_process_t>(new sn_process_t(io, app_hub, path, app, child_end, std::move(on_exit)));
}

sn_process_t::sn_process_t(boost::asio::io_context& io, sn_app_hub_t& hub, const std::string& path,
                           nv::Application component, cf_local_socket_t& child_end, exit_callback_t exit_callback)
    : app_hub(hub), app(component), on_exit(std::move(exit_callback)), sigchld(io, SIGCHLD)
{
    sn_pipe_t stderr_pipe = make_pipe();
    sn_pipe_t log_pipe = make_pipe();
    const std::string name = app_name(app);
    CF_LOG(cf_debug, "Launch " << name << " " << cf_quote_path(path));

    if (child_end.native_handle() == reserved_fd) {
        cf_scoped_fd copy(::dup(reserved_fd));
        if (!copy)
            cf_throw_errno("dup", errno);
        boost::system::error_code ignored;
        child_end.close(ignored);
        child_end.assign(boost::asio::local::stream_protocol(), copy.get());
        copy.release();
    }

    // Before the fork, so that no end of the child is missed.
    wait_sigchld();

    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry)
        env.emplace_back(*entry);
    // The numbers the child will hold them on, not this process's.
    set_env(env, "NIVRA_MONITOR", std::to_string(child_socket_fd));

    if (get_add_log_pipe() < 0) {
        // The child keeps whatever NIVRA_ADD_LOG_PIPE it inherits.
        log_pipe = {};
    } else {
        set_cloexec(log_pipe.read_end.get());
        set_env(env, "NIVRA_ADD_LOG_PIPE", std::to_string(child_log_fd));
    }
    // Later children never hold it either.
    set_cloexec(stderr_pipe.read_end.get());

    const pid_t pid =
        start_child(name, path, stderr_pipe.write_end.get(), child_end.native_handle(), log_pipe.write_end.get(), env);
    stderr_pipe.write_end.reset();
    log_pipe.write_end.reset();

    try {
        CF_LOG(cf_debug, name << "-" << pid << ": Started");
        child.emplace(
            io, pid, sn_adopt_descriptor(io, stderr_pipe.read_end), sn_adopt_descriptor(io, log_pipe.read_end),
            sn_child_process_t::settings_t{name, app_tag(app), sn_timings().component_grace, sn_timings().drain_bound,
                                           true},
            [this] { app_hub.stopping(app, child->pid()); }, [this] { finished(); });
    } catch (...) {
        // No child runs without a handle.
        kill_group_and_reap(pid);
        throw;
    }
    app_hub.started(app, pid);
}

sn_process_t::~sn_process_t()
{
    if (!child)
        return;
    const auto state = child->state();
    if (state == sn_child_process_t::state_t::running || state == sn_child_process_t::state_t::terminating)
        kill_group_and_reap(child->pid());
}

void sn_process_t::wait_sigchld()
{
    sigchld.async_wait(wrap([this](const boost::system::error_code& ec, int) { on_sigchld(ec); }));
}

void sn_process_t::on_sigchld(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        cf_throw_system_error(ec, "SIGCHLD");
    // Looked at, not reaped yet: the group is killed while the unreaped
    // child still holds its id.
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(child->pid()), &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
        cf_throw_errno("waitpid", errno);
    if (ended.si_pid == 0) {
        wait_sigchld();
        return;
    }
    // What the component left running ends with it: it would hold the
    // component's pipes, socket and files past its end, and past the
    // session's.
    const auto status = kill_group_and_reap(child->pid());
    if (!status)
        cf_throw_errno("waitpid", errno);
    exit_code_ = exit_code_of(*status);
    // Last: the end of the child may end in on_exit, which may destroy this.
    child->reaped();
}

void sn_process_t::finished()
{
    app_hub.exited(app, child->pid(), exit_code_);
    // The owner may destroy this handle from within on_exit.
    const auto callback = std::move(on_exit);
    const nv::ErrorCode code = exit_code_;
    if (callback)
        callback(code);
}
