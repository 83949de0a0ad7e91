// The pieces both fork paths share, over real pipes and real children: how a
// child's wait status reads, pipes with and without close-on-exec, and a
// failed pipe that leaves errno for the caller.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "sn_fork_plumbing.h"

namespace {

// Forks a child that runs `body` and ends; returns its wait status.
int status_of_child(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct end_case_t {
    const char* name;
    std::function<void()> body;
    bool killed;
    int code;
};

TEST(fork_plumbing_test, child_end_of_real_children)
{
    const end_case_t cases[] = {
        {"exit 0", [] { ::_exit(0); }, false, 0},
        {"exit 3", [] { ::_exit(3); }, false, 3},
        {"exit 255", [] { ::_exit(255); }, false, 255},
        {"SIGKILL", [] { ::raise(SIGKILL); }, true, SIGKILL},
        {"SIGTERM", [] { ::raise(SIGTERM); }, true, SIGTERM},
        {"SIGHUP", [] { ::raise(SIGHUP); }, true, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sn_child_end_t end = sn_child_end(status_of_child(c.body));
        EXPECT_EQ(end.killed, c.killed);
        EXPECT_EQ(end.code, c.code);
    }
}

TEST(fork_plumbing_test, child_end_of_a_dumped_core)
{
    // The core-dump flag sits beside the signal number; it is not part of
    // it. Made by hand: a real dump would leave a core file behind.
    const sn_child_end_t end = sn_child_end(SIGSEGV | 0x80);
    EXPECT_TRUE(end.killed);
    EXPECT_EQ(end.code, SIGSEGV);
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(fork_plumbing_test, pipe_flags_reach_both_ends)
{
    for (const int flags : {0, O_CLOEXEC}) {
        SCOPED_TRACE(flags);
        const sn_pipe_t pipe = sn_open_pipe(flags);
        ASSERT_TRUE(pipe.read_end);
        ASSERT_TRUE(pipe.write_end);
        EXPECT_EQ(cloexec(pipe.read_end.get()), flags != 0);
        EXPECT_EQ(cloexec(pipe.write_end.get()), flags != 0);
        ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
        char byte = 0;
        ASSERT_EQ(::read(pipe.read_end.get(), &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
    }
}

TEST(fork_plumbing_test, failed_pipe_opens_nothing_and_keeps_errno)
{
    // In a child: the descriptor limit it lowers is the whole process's.
    const int status = status_of_child([] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0)
            ::_exit(2);
        errno = 0;
        const sn_pipe_t pipe = sn_open_pipe(O_CLOEXEC);
        ::_exit(!pipe.read_end && !pipe.write_end && errno == EMFILE ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(fork_plumbing_test, dup_onto_a_chosen_descriptor)
{
    sn_pipe_t pipe = sn_open_pipe(O_CLOEXEC);
    ASSERT_TRUE(pipe.read_end);
    // A number far above what the test has open.
    const int target = 200;
    ASSERT_EQ(sn_dup_onto(pipe.write_end.get(), target), target);
    const cf_scoped_fd copy(target);
    // dup2 never copies close-on-exec: the child keeps what it was given.
    EXPECT_FALSE(cloexec(target));
    ASSERT_EQ(::write(target, "y", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(pipe.read_end.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'y');

    errno = 0;
    EXPECT_EQ(sn_dup_onto(-1, target), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(fork_plumbing_test, adopt_descriptor_takes_it_over_or_gives_a_closed_one)
{
    boost::asio::io_context io;
    sn_pipe_t pipe = sn_open_pipe(O_CLOEXEC);
    ASSERT_TRUE(pipe.read_end);
    const int fd = pipe.read_end.get();
    auto adopted = sn_adopt_descriptor(io, pipe.read_end);
    EXPECT_TRUE(adopted.is_open());
    EXPECT_EQ(adopted.native_handle(), fd);
    EXPECT_FALSE(pipe.read_end);

    cf_scoped_fd closed;
    EXPECT_FALSE(sn_adopt_descriptor(io, closed).is_open());
}

} // namespace
