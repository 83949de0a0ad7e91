#include "sn_fork_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf_error.h"
#include "sn_fd_limit.h"

namespace {

// Never freed in a new session process: still reachable, so that a leak
// checker counts it as held.
sn_fork_loop_t::inner_t* left_behind = nullptr;

std::set<int> open_fds()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        cf_throw_errno("opendir", errno);
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own)
            fds.insert(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
}

bool is_epoll(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[64];
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    return size > 0 && std::string(target, static_cast<size_t>(size)) == "anon_inode:[eventpoll]";
}

} // namespace

sn_fork_loop_t::sn_fork_loop_t(boost::asio::io_context& master_loop)
    : outer(master_loop), inner(std::make_unique<inner_t>()), ready(master_loop)
{
    // The loop library keeps its reactor's descriptor to itself: it is the
    // epoll descriptor among those that making the reactor opened.
    const std::set<int> before = open_fds();
    const boost::asio::steady_timer make_reactor(inner->io);
    int epoll_fd = -1;
    for (const int fd : open_fds()) {
        first_fd_ = std::max(first_fd_, fd + 1);
        if (before.count(fd) != 0)
            continue;
        inner_fds.push_back(fd);
        if (is_epoll(fd))
            epoll_fd = fd;
    }
    if (epoll_fd < 0)
        cf_throw_errno("sn_fork_loop_t: no epoll descriptor", ENOENT);
    cf_scoped_fd copy(::fcntl(epoll_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        cf_throw_errno("fcntl", errno);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        close_ceiling = sn_fd_close_ceiling(limit);
    // Should the master have had no room below it, the copy stays with the
    // master too.
    first_fd_ = std::max(first_fd_, copy.get() + 1);
    boost::system::error_code ec;
    ready.assign(copy.get(), ec);
    if (ec)
        cf_throw_system_error(ec, "assign");
    copy.release();
    wait();
}

sn_fork_loop_t::~sn_fork_loop_t()
{
    // Not even the guard's end may touch it: its descriptors are closed,
    // and their numbers may be the new process's own by now.
    if (dropped)
        left_behind = inner.release();
}

cf_scoped_fd sn_fork_loop_t::lift(cf_scoped_fd fd) const
{
    if (fd.get() >= first_fd_)
        return fd;
    cf_scoped_fd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, first_fd_));
    if (!lifted)
        cf_throw_errno("fcntl", errno);
    return lifted;
}

void sn_fork_loop_t::kick()
{
    if (kicked)
        return;
    kicked = true;
    boost::asio::post(outer, wrap([this] {
        kicked = false;
        run_ready();
    }));
}

void sn_fork_loop_t::run_ready()
{
    // Never out of work (inner_t), so every poll runs the reactor and
    // takes up all it reports ready.
    inner->io.poll();
}

void sn_fork_loop_t::stop()
{
    boost::system::error_code ignored;
    ready.cancel(ignored);
}

void sn_fork_loop_t::drop_in_child(int keep_a, int keep_b) noexcept
{
    dropped = true;
    for (const int fd : inner_fds)
        ::close(fd);
    const int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
    sn_close_fds_from(static_cast<unsigned>(first_fd_), keep, 2, close_ceiling);
}

void sn_fork_loop_t::wait()
{
    ready.async_wait(boost::asio::posix::descriptor_base::wait_read,
                     wrap([this](const boost::system::error_code& ec) {
                         if (ec == boost::asio::error::operation_aborted)
                             return;
                         if (ec)
                             cf_throw_system_error(ec, "wait");
                         // Waiting again first: a handler that throws ends
                         // the master, whose shutdown still needs this loop.
                         wait();
                         run_ready();
                     }));
}
