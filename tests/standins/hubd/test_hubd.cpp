/*
 * Starts a daemon as a child process and holds the other end of its monitor socket, its stderr
 * and, when asked, its log pipe and syslog socket. poll_once moves what arrives into one text
 * buffer per source; the waiting methods call it, mostly through pump_until, and look for their
 * condition in those buffers. take_message cuts framed messages out of the monitor buffer, and
 * send() frames outgoing ones the same way. The daemon's output is read only while one of these
 * methods runs, so a test that stays away too long can leave the daemon blocked on a full pipe.
 */
#include "test_hubd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_process.h"

extern char** environ;

namespace test_hubd {

namespace {

// How long wait_exit goes on reading pipes that a leftover holder keeps open.
constexpr milliseconds drain_timeout{2000};
// Longest single wait inside a pump, so that deadlines are kept.
constexpr int poll_slice_ms = 50;

// Exit statuses of the spawned child when it fails before exec.
constexpr int exit_setup_failed = 120;
constexpr int exit_exec_failed = 127;

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Looks at the name alone: "NIVRA_X=1" is dropped, "MY_NIVRA_X=1" stays. What is dropped here
// reaches the daemon only when options.env or spawn sets it again.
bool inherited_env_dropped(const std::string& entry)
{
    const std::string name = entry.substr(0, entry.find('='));
    return name.rfind("NIVRA_", 0) == 0 || name.rfind("STANDIN_PARSEC_", 0) == 0 || name == "LD_LIBRARY_PATH";
}

bool verbose() { return std::getenv("TEST_HUBD_VERBOSE") != nullptr; }

// A descriptor moved above the range the child assigns, so that assigning
// the fixed numbers cannot overwrite a source not yet assigned.
int lift(int fd) { return fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 100); }

// The mount namespace of the daemon, in the child before exec: everything
// private, and a /dev of its own whose entries point to the real ones, but
// whose "log" is the stand-in's socket.
bool make_private_dev(const std::string& old_dev, const std::vector<std::string>& names, const std::string& socket)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // Has to come before the mounts below, which could otherwise spread to the parent's namespace
    // where "/" is shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // The real /dev is bound aside before the tmpfs covers it; the links made below lead through
    // this copy, "/dev/null" to old_dev + "/null" for example.
    if (::mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    if (::mount("test-hubd-dev", "/dev", "tmpfs", 0, "mode=755") != 0)
        return false;
    for (const auto& name : names) {
        if (::symlink((old_dev + "/" + name).c_str(), ("/dev/" + name).c_str()) != 0)
            return false;
    }
    return ::symlink(socket.c_str(), "/dev/log") == 0;
}

// "log" is left out because make_private_dev creates that name itself, and symlink fails on a name
// that exists.
std::vector<std::string> dev_entries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        const std::string name = entry.path().filename();
        if (name != "log")
            names.push_back(name);
    }
    return names;
}

} // namespace

// Tries the steps in a forked child, so the caller's own namespace stays as it is and the probe's
// mount goes away with the child. The child's exit status is the number of the step that failed:
// status 2 picks "mount --make-rprivate /".
bool private_syslog_supported(std::string* why)
{
    scratch_dir_t dir;
    const pid_t pid = ::fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            _exit(1);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(2);
        if (::mount("test-hubd-probe", dir.path().c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && why) {
        static const char* const steps[] = {"?", "unshare(CLONE_NEWNS)", "mount --make-rprivate /", "mount tmpfs"};
        // A child ended by a signal has no step number and is reported as "?".
        const int step = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        *why = std::string("cannot make a private mount namespace: ") + steps[step >= 1 && step <= 3 ? step : 0];
    }
    return ok;
}

hubd_t::fd_t::~fd_t() { close(); }

void hubd_t::fd_t::close()
{
    if (fd >= 0)
        ::close(fd);
    // With -1 a second close does nothing, and poll_once leaves the source out.
    fd = -1;
}

hubd_t::hubd_t(options_t options) { spawn(options); }

hubd_t::~hubd_t()
{
    // With a pid_ of 0, kill(-pid_) would signal the caller's own process group.
    if (pid_ > 0) {
        // The whole group: session processes that a test left behind, even
        // stopped ones, end with the daemon.
        ::kill(-pid_, SIGKILL);
        // The direct kill covers a child that has not reached setpgid yet, when its group does not
        // exist. Once exit_ is set the process has been reaped and its number may belong to
        // another, so it is neither signalled nor waited for.
        if (!exit_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // The bind mount on the "dev" directory in here exists only in the daemon's namespace; this
    // side sees an empty directory, so the removal does not reach the real devices.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Prepares the environment, the descriptors and the syslog directory in the parent, then forks;
// the child puts them in place and executes the program. A failure before the fork throws, while
// one in the child shows only as exit status 120 or 127.
void hubd_t::spawn(const options_t& options)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (!inherited_env_dropped(*entry))
            env.emplace_back(*entry);
    }
    std::map<std::string, std::string> set = options.env;
    // emplace keeps an existing entry, so a NIVRA_MONITOR given in options.env wins over
    // monitor_fd; the same goes for the log pipe below.
    set.emplace("NIVRA_MONITOR", std::to_string(options.monitor_fd));
    if (options.log_pipe)
        set.emplace("NIVRA_ADD_LOG_PIPE", std::to_string(options.log_pipe_fd));
    for (const auto& [name, value] : set)
        env.push_back(name + "=" + value);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail_errno("socketpair");
    // The parent's end goes into the member and the daemon's into a local fd_t, so both are closed
    // if a later step throws.
    monitor_.fd = pair[0];
    fd_t daemon_monitor{pair[1]};

    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        fail_errno("pipe2");
    stderr_.fd = err_pipe[0];
    fd_t daemon_stderr{err_pipe[1]};

    fd_t daemon_log;
    if (options.log_pipe) {
        int log[2];
        if (::pipe2(log, O_CLOEXEC) != 0)
            fail_errno("pipe2");
        log_pipe_.fd = log[0];
        daemon_log.fd = log[1];
    }

    std::string old_dev;
    std::string socket_path;
    std::vector<std::string> dev_names;
    if (options.private_syslog) {
        std::string pattern = "/tmp/nv-hubd-log-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            fail_errno("mkdtemp");
        dir_ = pattern;
        old_dev = dir_ + "/dev";
        socket_path = dir_ + "/log.sock";
        if (::mkdir(old_dev.c_str(), 0755) != 0)
            fail_errno("mkdir");
        // Bound before the fork, so that the daemon's first syslog datagram already finds a
        // receiver.
        syslog_.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (syslog_.fd < 0)
            fail_errno("socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(syslog_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail_errno("bind " + socket_path);
        dev_names = dev_entries();
    }

    // These point into the strings of `env`, which must not change from here to the exec.
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe = options.executable.empty() ? std::string(NIVRA_SESSION_EXE) : options.executable;
    rlimit fd_limit{};
    if (::getrlimit(RLIMIT_NOFILE, &fd_limit) != 0)
        fail_errno("getrlimit");
    // A soft limit above the hard one would make setrlimit fail: 4096 asked against a hard limit
    // of 1024 becomes 1024.
    if (options.fd_soft_limit)
        fd_limit.rlim_cur = std::min<rlim_t>(*options.fd_soft_limit, fd_limit.rlim_max);
    char* argv[] = {exe.data(), nullptr};

    pid_ = ::fork();
    if (pid_ < 0)
        fail_errno("fork");
    if (pid_ == 0) {
        // Its own process group: the stand-in can end the daemon together
        // with its session processes.
        ::setpgid(0, 0);
        // Lifting also helps when a source already has its target number: dup2 onto itself would
        // change nothing and leave close-on-exec set.
        const int null = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
        const int monitor = lift(daemon_monitor.fd);
        const int err = lift(daemon_stderr.fd);
        const int log = lift(daemon_log.fd);
        if (null < 0 || monitor < 0 || err < 0 || (daemon_log.fd >= 0 && log < 0))
            _exit(exit_setup_failed);
        if (options.private_syslog && !make_private_dev(old_dev, dev_names, socket_path))
            _exit(exit_setup_failed);
        // Comes after the lifting, which needs numbers from 100 up. The dup2 targets below must
        // lie under the new limit, or dup2 refuses them.
        if (::setrlimit(RLIMIT_NOFILE, &fd_limit) != 0)
            _exit(exit_setup_failed);
        // dup2 leaves close-on-exec off on the new number, so these descriptors survive the exec
        // while the lifted sources close.
        if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
            ::dup2(monitor, options.monitor_fd) < 0 || (log >= 0 && ::dup2(log, options.log_pipe_fd) < 0))
            _exit(exit_setup_failed);
        ::execve(argv[0], argv, envp.data());
        _exit(exit_exec_failed);
    }
    // The parent's copies of the daemon's ends close here (fd_t), so that
    // the daemon's end is the only one left.
}

// Waits once for the open sources and reads each ready one at most once. True means that some data
// arrived; false covers a timeout, an interrupted wait and a round that only found ended streams.
// With `monitor` false, messages stay unread in the socket.
bool hubd_t::poll_once(int timeout_ms, bool monitor)
{
    struct source_fd_t {
        fd_t* fd;
        std::string* text;
        const char* name;
    };
    source_fd_t sources[] = {{&monitor_, &monitor_in_, "monitor"},
                             {&stderr_, &stderr_text_, "stderr"},
                             {&log_pipe_, &log_pipe_text_, "log pipe"},
                             {&syslog_, &syslog_text_, "syslog"}};
    std::vector<pollfd> fds;
    // polled[i] is the source behind fds[i]; the index into `sources` would not do, since closed
    // ones are skipped.
    std::vector<source_fd_t*> polled;
    for (auto& source : sources) {
        if (source.fd->fd >= 0 && (monitor || source.fd != &monitor_)) {
            fds.push_back({source.fd->fd, POLLIN, 0});
            polled.push_back(&source);
        }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready <= 0)
        return false;
    bool got = false;
    char buffer[65536];
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        source_fd_t& source = *polled[i];
        // One read: a chunk of a stream, or one whole syslog datagram.
        const ssize_t got_bytes = ::read(source.fd->fd, buffer, sizeof buffer);
        if (got_bytes < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A closed source gets the number -1, which wait_exit takes as the end of that pipe. The
        // syslog socket stays open, because an empty datagram also reads as 0 bytes.
        if (got_bytes <= 0) {
            if (source.fd != &syslog_)
                source.fd->close();
            continue;
        }
        got = true;
        std::string chunk(buffer, static_cast<size_t>(got_bytes));
        // Datagrams carry their own bounds, which would be lost in one running text without a
        // newline.
        if (source.fd == &syslog_)
            chunk += '\n';
        if (verbose() && source.fd != &monitor_)
            std::fprintf(stderr, "[hubd %s] %s", source.name, chunk.c_str());
        source.text->append(chunk);
    }
    return got;
}

// Checks `done` before each wait, so a timeout of 0 checks it once and reads nothing. `done` runs
// on every turn and may have effects of its own, such as taking messages or reaping the daemon.
template <class Done> bool hubd_t::pump_until(milliseconds timeout, Done done, bool monitor)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Some conditions, such as the daemon's exit, need not wake the poll; the slice has them
        // checked again after 50 ms at the latest.
        poll_once(static_cast<int>(std::min<long long>(left, poll_slice_ms)), monitor);
    }
}

void hubd_t::pump(milliseconds duration)
{
    pump_until(duration, [] { return false; });
}

void hubd_t::pump_logs(milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // Rounding down would turn the last 0.4 ms into a wait of 0 and make the loop spin; the added
    // 1 makes it a real wait.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
        poll_once(static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count()) + 1, false);
}

// Needs a 4-byte length in host byte order and the whole body: a body of 10 bytes is taken once 14
// bytes are there. Until then it returns nothing and leaves the buffer alone.
std::optional<nv::Session2HubdMessage> hubd_t::take_message()
{
    uint32_t length = 0;
    if (monitor_in_.size() < sizeof length)
        return std::nullopt;
    std::memcpy(&length, monitor_in_.data(), sizeof length);
    if (monitor_in_.size() < sizeof length + length)
        return std::nullopt;
    nv::Session2HubdMessage message;
    if (!message.ParseFromArray(monitor_in_.data() + sizeof length, static_cast<int>(length)))
        throw std::runtime_error("the daemon sent a frame that does not parse");
    monitor_in_.erase(0, sizeof length + length);
    return message;
}

// Messages already buffered are looked at before any waiting, and one is returned per call while
// the rest stay buffered. Statistics go to stats_ and are passed over unless `with_stats` is set;
// other messages are also recorded in history_.
std::optional<nv::Session2HubdMessage> hubd_t::recv(milliseconds timeout, bool with_stats)
{
    std::optional<nv::Session2HubdMessage> result;
    pump_until(timeout, [&] {
        while (auto message = take_message()) {
            if (message->tag() == nv::Session2HubdMessage::MY_STAT_NOTIFICATION) {
                stats_.push_back(message->stat());
                if (!with_stats)
                    continue;
            } else {
                history_.push_back(*message);
            }
            result = std::move(message);
            return true;
        }
        return false;
    });
    return result;
}

// Messages with another tag are used up on the way and will not come from recv again; they remain
// only in history_ or stats_. One deadline covers them all, so a stream of other messages does not
// extend the wait.
nv::Session2HubdMessage hubd_t::expect(nv::Session2HubdMessage::MessageTag tag, milliseconds timeout)
{
    const bool stats = tag == nv::Session2HubdMessage::MY_STAT_NOTIFICATION;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline this still takes what is buffered, and the first empty result throws.
        auto message = recv(std::max(left, milliseconds(0)), stats);
        if (!message)
            throw std::runtime_error("no " + tag_name(tag) + " from the daemon within " +
                                     std::to_string(timeout.count()) + " ms");
        if (message->tag() == tag)
            return *message;
    }
}

// Takes bytes from the same buffer as take_message, without regard to frames. A count that ends
// inside a frame makes the next recv read its length from the wrong place.
std::string hubd_t::recv_raw(size_t count, milliseconds timeout)
{
    if (!pump_until(timeout, [&] { return monitor_in_.size() >= count; }))
        throw std::runtime_error("fewer than " + std::to_string(count) + " bytes from the daemon");
    std::string bytes = monitor_in_.substr(0, count);
    monitor_in_.erase(0, count);
    return bytes;
}

bool hubd_t::send(const nv::Hubd2SessionMessage& message)
{
    std::string body;
    if (!message.SerializeToString(&body))
        throw std::runtime_error("cannot serialize a HubD message");
    return send_raw(frame(body));
}

bool hubd_t::send_raw(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Checked on each turn because poll_once below may close the monitor.
        if (monitor_.fd < 0)
            return false;
        // MSG_NOSIGNAL turns a vanished daemon into an error and a false result; otherwise SIGPIPE
        // would end the test process.
        const ssize_t n = ::send(monitor_.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                poll_once(poll_slice_ms);
                continue;
            }
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

void hubd_t::close_monitor() { monitor_.close(); }

void hubd_t::configure(unsigned revision, const nv::SessionConfig& config, milliseconds timeout)
{
    // The response must follow the daemon's request, so this waits for it first and passes over
    // messages that come before it.
    expect(nv::Session2HubdMessage::GET_CONFIG_REQUEST, timeout);
    if (!send(config_response(revision, config)))
        throw std::runtime_error("cannot send the configuration");
}

// Reaches the daemon alone, not its process group as the destructor does.
void hubd_t::signal(int sig) const
{
    if (::kill(pid_, sig) != 0)
        fail_errno("kill");
}

bool hubd_t::running()
{
    if (exit_)
        return false;
    // This can be the call that reaps the daemon and stores its exit, after which it also reads
    // the rest of the pipes.
    return !wait_exit(milliseconds(0));
}

// Keeps reading while it waits, so a daemon blocked on a full pipe can still finish. The result is
// stored because a process can be reaped only once; later calls return the same one.
std::optional<exit_t> hubd_t::wait_exit(milliseconds timeout)
{
    if (exit_)
        return exit_;
    pump_until(timeout, [&] {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped != pid_)
            return false;
        exit_t end;
        end.exited = WIFEXITED(status);
        // Exit code 3 gives exited true, status 3 and signal 0; a SIGKILL gives exited false,
        // status -1 and signal 9.
        end.status = end.exited ? WEXITSTATUS(status) : -1;
        end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        exit_ = end;
        return true;
    });
    // The pipes may still hold output from before the exit, so they are read to their end; a
    // surviving session process can hold them open, hence the limit.
    if (exit_)
        pump_until(drain_timeout, [&] { return stderr_.fd < 0 && log_pipe_.fd < 0; });
    return exit_;
}

std::string hubd_t::log(source_t source)
{
    // Whatever has already arrived, syslog datagrams of an ended daemon too.
    while (poll_once(0)) {
    }
    switch (source) {
    case source_t::stderr_pipe: return stderr_text_;
    case source_t::log_pipe: return log_pipe_text_;
    case source_t::syslog: return syslog_text_;
    }
    return {};
}

const std::string& hubd_t::text_of(source_t source) const
{
    return source == source_t::stderr_pipe ? stderr_text_
           : source == source_t::log_pipe  ? log_pipe_text_
                                           : syslog_text_;
}

bool hubd_t::wait_log(source_t source, const std::string& text, milliseconds timeout)
{
    // A reference and not a copy, so that the check sees what each round appends. The search
    // covers the whole log, so text that was read earlier counts too.
    const std::string& buffer = text_of(source);
    return pump_until(timeout, [&] { return buffer.find(text) != std::string::npos; });
}

// Counts only what has been read so far, and without overlaps: "aa" occurs twice in "aaaa". The
// step of at least 1 keeps an empty text from looping on one place.
size_t hubd_t::log_count(source_t source, const std::string& text) const
{
    const std::string& buffer = text_of(source);
    size_t found = 0;
    for (size_t at = buffer.find(text); at != std::string::npos;
         at = buffer.find(text, at + std::max<size_t>(text.size(), 1)))
        ++found;
    return found;
}

bool hubd_t::wait_log_count(source_t source, const std::string& text, size_t times, milliseconds timeout)
{
    // The monitor is left out, so messages that arrive meanwhile stay in the socket for a later
    // recv.
    return pump_until(
        timeout, [&] { return log_count(source, text) >= times; }, false);
}

// The counterpart of take_message: "abc" becomes 7 bytes, the length 3 in host byte order and the
// body.
std::string frame(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

nv::Log stderr_log(bool show_timestamp)
{
    nv::Log log;
    log.set_type(nv::Log::STDERR);
    log.set_show_timestamp(show_timestamp);
    return log;
}

nv::Log file_log(const std::string& path)
{
    nv::Log log;
    log.set_type(nv::Log::FILE);
    log.set_path(path);
    return log;
}

nv::Log syslog_log(const std::string& ident, nv::Log::LogFacility facility)
{
    nv::Log log;
    log.set_type(nv::Log::SYSLOG);
    log.set_facility(facility);
    // An empty ident leaves the field unset.
    if (!ident.empty())
        log.set_ident(ident);
    return log;
}

nv::SessionConfig make_config(const std::string& state_path, nv::LogLevel level,
                              const std::optional<nv::Log>& actual_log)
{
    nv::SessionConfig config;
    config.set_log_level(level);
    // Without a log the field stays unset, which is not the same as sending an empty one.
    if (actual_log)
        *config.mutable_actual_log() = *actual_log;
    config.set_state_path(state_path);
    return config;
}

nv::Hubd2SessionMessage config_response(unsigned revision, const nv::SessionConfig& config)
{
    nv::Hubd2SessionMessage message;
    message.set_tag(nv::Hubd2SessionMessage::GET_CONFIG_RESPONSE);
    message.set_config_revision(revision);
    *message.mutable_config() = config;
    return message;
}

// The message carries the pid unsigned, so it has to be a real one: -1 would go out as 4294967295.
nv::Hubd2SessionMessage open_request(pid_t pid)
{
    nv::Hubd2SessionMessage message;
    message.set_tag(nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST);
    message.set_pid(static_cast<uint32_t>(pid));
    return message;
}

nv::Hubd2SessionMessage close_request(pid_t pid)
{
    nv::Hubd2SessionMessage message;
    message.set_tag(nv::Hubd2SessionMessage::CLOSE_SESSION_REQUEST);
    message.set_pid(static_cast<uint32_t>(pid));
    return message;
}

nv::Hubd2SessionMessage cleanup_request()
{
    nv::Hubd2SessionMessage message;
    message.set_tag(nv::Hubd2SessionMessage::CLEANUP_SESSIONS_REQUEST);
    return message;
}

std::string tag_name(nv::Session2HubdMessage::MessageTag tag) { return nv::Session2HubdMessage::MessageTag_Name(tag); }

} // namespace test_hubd
