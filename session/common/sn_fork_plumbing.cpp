/*
 * Wraps the pipe, dup2 and wait-status steps around a fork; pipe ends stay in scoped descriptors
 * until an event-loop object takes them over.
 */
#include "sn_fork_plumbing.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

sn_pipe_t sn_open_pipe(int flags)
{
    int fds[2];
    if (::pipe2(fds, flags) != 0)
        return {};
    return {cf_scoped_fd(fds[0]), cf_scoped_fd(fds[1])};
}

int sn_dup_onto(int from, int to)
{
    int result;
    do
        result = ::dup2(from, to);
    while (result < 0 && errno == EINTR);
    return result;
}

boost::asio::posix::stream_descriptor sn_adopt_descriptor(boost::asio::io_context& io, cf_scoped_fd& fd)
{
    boost::asio::posix::stream_descriptor descriptor(io);
    if (fd) {
        // assign throws on failure, so release comes after it: until then fd still owns the
        // descriptor and closes it.
        descriptor.assign(fd.get());
        fd.release();
    }
    return descriptor;
}

sn_child_end_t sn_child_end(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return {true, WTERMSIG(wait_status)};
    return {false, WEXITSTATUS(wait_status)};
}
