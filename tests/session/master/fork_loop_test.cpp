// The event loop of the session-process handles in-process: what is on it
// runs while only the master's loop runs, and a forked child drops it with
// every handle's descriptor and keeps what it is told to.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf_basic_ipc_link.h"
#include "nv_test_process.h"
#include "sn_fork_loop.h"

namespace {

using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

struct fork_loop_test : ::testing::Test {
    // Runs the master's loop alone until `done`, for at most ten seconds.
    template <class Done> bool run_until(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            outer.restart();
            outer.run_for(20ms);
        }
        return done();
    }

    boost::asio::io_context outer;
    sn_fork_loop_t loop{outer};
};

TEST_F(fork_loop_test, reads_timers_and_posted_work_run_from_the_masters_loop)
{
    cf_local_socket_t near(loop.io());
    cf_local_socket_t far(outer);
    boost::asio::local::connect_pair(near, far);

    std::vector<std::string> done;
    char byte = 0;
    near.async_read_some(boost::asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
        done.push_back(ec ? "read failed" : std::string("read ") + byte);
    });
    boost::asio::steady_timer timer(loop.io(), 10ms);
    timer.async_wait([&](const boost::system::error_code& ec) { done.push_back(ec ? "timer failed" : "timer"); });
    // Work given to the inner loop from a handler of the master's, as the
    // master's reaping does with a handle.
    boost::asio::post(outer, [&] { boost::asio::post(loop.io(), [&] { done.push_back("posted"); }); });
    ASSERT_EQ(::write(far.native_handle(), "x", 1), 1);

    ASSERT_TRUE(run_until([&] { return done.size() == 3; })) << done.size();
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::string>{"posted", "read x", "timer"}));

    // Stopped, it leaves the master's loop nothing to wait for.
    loop.stop();
    outer.restart();
    EXPECT_EQ(outer.run_for(2s), 1u); // the cancelled wait
    EXPECT_TRUE(outer.stopped());
}

// The master's loop waits on the handles' loop's descriptor, which stays
// readable while anything in it is ready: the handles' loop must take up
// whatever made it so even when no handler waits for it, or the master
// spins at a whole core on it.
TEST_F(fork_loop_test, the_masters_loop_rests_once_the_handles_loop_has_nothing_left_to_do)
{
    struct case_t {
        const char* name;
        bool one_fires; // a timer that fires beside the one cancelled
    };
    for (const case_t& c : {case_t{"a timer cancelled", false}, case_t{"one cancelled and one fired", true}}) {
        SCOPED_TRACE(c.name);
        // As the kill grace of a session that ended in time: cancelled
        // before its deadline, which the loop's timer descriptor keeps.
        boost::asio::steady_timer grace(loop.io(), 50ms);
        grace.async_wait([](const boost::system::error_code&) {});
        boost::asio::steady_timer soon(loop.io(), 10ms);
        if (c.one_fires)
            soon.async_wait([](const boost::system::error_code&) {});
        boost::asio::post(outer, [&] {
            grace.cancel();
            loop.kick();
        });
        // Past the deadline, the cancel and the timer that fired run.
        outer.restart();
        outer.run_for(100ms);

        outer.restart();
        const size_t ran = outer.run_for(300ms);
        // A wake-up or two for the deadline passing, not one for every turn.
        EXPECT_LE(ran, 2u);
    }
}

TEST_F(fork_loop_test, lifted_descriptors_are_numbered_from_the_first_on_and_close_on_exec)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    const cf_scoped_fd lifted = loop.lift(cf_scoped_fd(fds[0]));
    EXPECT_GE(lifted.get(), loop.first_fd());
    EXPECT_EQ(::fcntl(lifted.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_FALSE(is_open(fds[0])); // the old number is free again
}

TEST_F(fork_loop_test, a_forked_child_drops_the_handles_descriptors_and_keeps_its_own)
{
    struct case_t {
        const char* name;
        int keep_a; // index into `handles` or -1
        int keep_b;
    };
    const case_t cases[] = {{"none kept", -1, -1}, {"one kept", 1, -1}, {"two kept", 2, 0}};

    std::vector<cf_scoped_fd> handles;
    for (int i = 0; i < 3; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ::close(fds[1]);
        handles.push_back(loop.lift(cf_scoped_fd(fds[0])));
    }
    cf_scoped_fd own(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own);
    ASSERT_LT(own.get(), loop.first_fd());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto child = nv_test::run_child([&] {
            const int keep_a = c.keep_a < 0 ? -1 : handles[c.keep_a].get();
            const int keep_b = c.keep_b < 0 ? -1 : handles[c.keep_b].get();
            loop.drop_in_child(keep_a, keep_b);
            int wrong = 0;
            for (size_t i = 0; i < handles.size(); ++i) {
                const bool kept = static_cast<int>(i) == c.keep_a || static_cast<int>(i) == c.keep_b;
                wrong += is_open(handles[i].get()) != kept;
            }
            wrong += !is_open(own.get());
            return wrong;
        });
        EXPECT_EQ(child.status, 0) << child.err;
    }
    // The master's own are untouched.
    for (const auto& handle : handles)
        EXPECT_TRUE(is_open(handle.get()));
}

} // namespace
