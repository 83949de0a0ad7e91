#pragma once
// Clients of the user sockets from real processes of other users: a client
// connects from a forked child that drops to a uid and hands the connected
// descriptor back, as a local user's tool would; a tool may also run in a
// pid namespace of its own, where it knows itself by another pid.

#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nv_test_files.h"

namespace user_sockets {

// Hands descriptor `fd` over the UNIX socket `channel`.
inline bool send_fd(int channel, int fd)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, 0) == 1;
}

// The descriptor handed over `channel`, close-on-exec; -1 when none came.
inline int receive_fd(int channel)
{
    int fd = -1;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) == 1) {
        if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
    return fd;
}

inline bool drop_to(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

// Connects to `path` from a child process running as `uid`, and hands the
// connected descriptor back; the child's pid goes to `child`.
inline int connect_as(uid_t uid, const std::string& path, pid_t& child)
{
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return -1;
    child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (!drop_to(uid))
            ::_exit(1);
        const int fd = nv_test::connect_to(path);
        ::_exit(fd >= 0 && send_fd(channel[1], fd) ? 0 : 2);
    }
    ::close(channel[1]);
    const int fd = child > 0 ? receive_fd(channel[0]) : -1;
    ::close(channel[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? fd : -1;
}

// A tool running as `uid` in a pid namespace of its own, as in a sandbox
// that shares /tmp: pid 1 there, or `inner_pid` when given (the namespace's
// first process picks it for the tool, as any user may in a user namespace
// of its own). It connects to `path`, hands the connected descriptor over,
// and lives until the test lets it go.
class sandboxed_tool_t {
public:
    sandboxed_tool_t(uid_t uid, const std::string& path, std::optional<pid_t> inner_pid = std::nullopt)
    {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
            return;
        launcher = ::fork();
        if (launcher == 0) {
            // Nothing of the test's but its own channel: a copy of another
            // tool's would keep that tool from learning that the test let
            // it go.
            const auto kept = static_cast<unsigned>(channel[1]);
            if ((kept > 3 && ::close_range(3, kept - 1, 0) != 0) || ::close_range(kept + 1, ~0U, 0) != 0)
                ::_exit(1);
            if (::unshare(CLONE_NEWPID) != 0)
                ::_exit(1);
            const pid_t tool = ::fork();
            if (tool == 0) {
                if (inner_pid)
                    run_init(uid, path, channel[1], *inner_pid);
                run_tool(uid, path, channel[1], 1);
            }
            int status = 0;
            ::waitpid(tool, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        ::close(channel[1]);
        control = channel[0];
        fd = receive_fd(control);
    }
    ~sandboxed_tool_t()
    {
        ::close(control);
        int status = 0;
        if (launcher > 0)
            ::waitpid(launcher, &status, 0);
    }
    sandboxed_tool_t(const sandboxed_tool_t&) = delete;
    sandboxed_tool_t& operator=(const sandboxed_tool_t&) = delete;

    int fd = -1;

private:
    // Pid 1 of the namespace: the next pid it hands out is `inner_pid`.
    [[noreturn]] static void run_init(uid_t uid, const std::string& path, int channel, pid_t inner_pid)
    {
        const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        const std::string value = std::to_string(inner_pid - 1);
        if (last < 0 || ::write(last, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
            ::_exit(4);
        ::close(last);
        const pid_t tool = ::fork();
        if (tool == 0)
            run_tool(uid, path, channel, inner_pid);
        int status = 0;
        ::waitpid(tool, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }

    [[noreturn]] static void run_tool(uid_t uid, const std::string& path, int channel, pid_t expected_pid)
    {
        if (::getpid() != expected_pid || !drop_to(uid))
            ::_exit(2);
        const int socket = nv_test::connect_to(path);
        if (socket < 0 || !send_fd(channel, socket))
            ::_exit(3);
        char byte;
        (void)::read(channel, &byte, 1); // until the test closes its end
        ::_exit(0);
    }

    pid_t launcher = -1;
    int control = -1;
};

} // namespace user_sockets
