// Start of a session process: the master forks itself, and the child enters
// the login's mount namespace and leaves the master's call stack by
// exception.

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/lexical_cast.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_fork_exception.h"
#include "sn_log_setup.h"
#include "sn_session_manager.h"
#include "sn_signal_handler.h"

namespace {

using boost::asio::posix::stream_descriptor;

struct pipe_t {
    stream_descriptor read_end;
    stream_descriptor write_end;
};

pipe_t make_pipe(boost::asio::io_context& io)
{
    int fds[2];
    // Close-on-exec from the start, so that a program started later does not inherit an end and
    // hold back the reader's end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        cf_throw_errno("pipe2", errno);
    return {stream_descriptor(io, fds[0]), stream_descriptor(io, fds[1])};
}

// Returns `to`, or -1 with errno set; a dup2 interrupted by a signal is tried again.
int dup_onto(int from, int to)
{
    int result;
    do
        result = ::dup2(from, to);
    while (result < 0 && errno == EINTR);
    return result;
}

// The login's user name, from its login uid.
std::string session_user(int pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/loginuid";
    const auto uid = boost::lexical_cast<uint32_t>(sn_load_file(path));
    // The kernel shows 4294967295 for a process whose login uid was never set.
    if (uid == UINT32_MAX)
        throw std::runtime_error("Failed to get user ID: " + cf_quote_path(path));
    std::vector<char> buffer(128);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int err;
    // ERANGE means the record did not fit: the buffer grows from 128 to 256, 512 and so on.
    while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0)
        cf_throw_errno("getpwuid_r", err);
    // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null.
    if (!found)
        throw std::runtime_error("getpwuid_r: Record not found");
    return entry.pw_name;
}

} // namespace

void sn_session_manager_t::notify_fork(boost::asio::execution_context::fork_event event)
{
    try {
        io.notify_fork(event);
    } catch (...) {
        std::throw_with_nested(notify_fork_exception_t());
    }
}

// Gets the label, pipes and socket pair before the fork, so that a failure there reaches the
// caller with no child to clean up. Returns only in the master: the child leaves by
// sn_fork_exception_t or _exit.
void sn_session_manager_t::do_fork(cf_scoped_fd ns_fd, const struct stat& ns_stat, int pid)
{
    sn_label_ptr_t label(nullptr, parsec ? parsec->pdpl_put : nullptr);
    if (parsec) {
        label.reset(parsec->pdp_get_pid(pid));
        if (!label)
            cf_throw_errno("pdp_get_pid", errno);
    }

    pipe_t stderr_pipe = make_pipe(io);
    const int log_fd = get_add_log_pipe();
    pipe_t log_pipe{stream_descriptor(io), stream_descriptor(io)};
    if (log_fd >= 0)
        log_pipe = make_pipe(io);

    cf_local_socket_t session_end(io);
    cf_local_socket_t master_end(io);
    boost::system::error_code ec;
    boost::asio::local::connect_pair(session_end, master_end, ec);
    if (ec)
        cf_throw_system_error(ec, "connect_pair");
    // A copy of either end inherited by a started program would keep the other side from seeing
    // end of file.
    for (const int fd : {session_end.native_handle(), master_end.native_handle()}) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            cf_throw_errno("fcntl", errno);
    }

    sn_signal_blocker_t blocker;
    notify_fork(boost::asio::execution_context::fork_prepare);
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved because the notification may overwrite errno. It is due after a failed fork too,
        // to match fork_prepare.
        const int err = errno;
        notify_fork(boost::asio::execution_context::fork_parent);
        cf_throw_errno("fork", err);
    }

    if (child == 0) {
        // Any failure here ends the child before it becomes a session.
        if (dup_onto(stderr_pipe.write_end.native_handle(), STDERR_FILENO) < 0)
            _exit(nv::EC_UNEXPECTED_ERROR);
        // dup2 leaves its target without close-on-exec, so the flag is set again for the log.
        // Standard error goes without it and is inherited by programs the session starts.
        if (log_fd >= 0) {
            if (dup_onto(log_pipe.write_end.native_handle(), log_fd) < 0 || ::fcntl(log_fd, F_SETFD, FD_CLOEXEC) != 0)
                _exit(nv::EC_UNEXPECTED_ERROR);
        }
        if (::setns(ns_fd.get(), CLONE_NEWNS) != 0)
            _exit(nv::EC_UNEXPECTED_ERROR);
        try {
            // Not through the wrapper above: its exception would run the master's error handling
            // in the child.
            io.notify_fork(boost::asio::execution_context::fork_child);
        } catch (...) {
            _exit(nv::EC_UNEXPECTED_ERROR);
        }
        // Unwinding closes the child's copies of master_end and of the pipe ends; the descriptors
        // dup2 made stay open.
        throw sn_fork_exception_t{std::move(session_end), std::move(label)};
    }

    notify_fork(boost::asio::execution_context::fork_parent);
    blocker.release();

    try {
        auto record = std::make_shared<fork_t>();
        // The write ends and session_end stay open in the master until this method returns, so the
        // read ends cannot reach end of file before that.
        record->handle =
            std::make_unique<sn_fork_t>(io, child, std::move(stderr_pipe.read_end), std::move(log_pipe.read_end),
                                        std::move(master_end), [this, child] { fork_terminated(child); });
        record->ns = ns_stat;
        record->first_pid = pid;

        std::string user;
        try {
            user = session_user(pid);
        } catch (const std::exception& e) {
            CF_LOG(cf_warning, cf_exception_text(e));
        }
        // User "user1" with label text "L" gives "user1:L". Without a user name the owner stays
        // empty, label or not, and threats keep the user they came with.
        std::string owner = user;
        if (label) {
            record->security_context = label_text(*parsec, label.get());
            if (!user.empty())
                owner = user + ":" + record->security_context;
        }

        record->threat_connection =
            record->handle->link().threat_received.connect([this, owner](const nv::FileThreat& received) {
                if (!hubd.is_open())
                    return;
                nv::FileThreat threat = received;
                if (!owner.empty())
                    threat.mutable_who()->set_user(owner);
                hubd.send_threats({threat});
            });
        // A plain pointer, as the slot hangs on the record's own link: a shared_ptr captured there
        // would keep the record alive through itself.
        fork_t* raw = record.get();
        record->appinfo_connection = record->handle->link().appinfo_received.connect(
            [this, raw](const sn_fork_connector_t::appinfo_list_t& appinfo) {
                raw->appinfo = appinfo;
                send_info();
            });

        forks.push_back(record);
        send_info();
        count_changed(+1);

        // An entry here means the child's exit was noted before its record joined `forks`. The
        // status is delivered now, and the local `record` keeps the object alive during the call
        // even if it leaves `forks`.
        for (auto it = early_exits.begin(); it != early_exits.end(); ++it) {
            if (it->first == child) {
                const int status = it->second;
                early_exits.erase(it);
                record->handle->exited(status);
                break;
            }
        }
    } catch (...) {
        // A child without a handle would run unsupervised: end it now.
        const bool known = std::any_of(forks.begin(), forks.end(),
                                       [child](const fork_ptr_t& record) { return record->handle->pid() == child; });
        // A throw after push_back leaves the child running, since its record in `forks` still
        // supervises it.
        if (!known)
            ::kill(child, SIGKILL);
        throw;
    }
}
