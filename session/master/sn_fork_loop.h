#pragma once
// The event loop of the master's session-process handles, run from the
// master's own loop whenever it has something to do.
//
// A session process is a fork of the master and inherits every handle. Were
// the handles on the master's loop, the new process's loop would take up
// each of their descriptors when it learns of the fork, and the process
// would then have to stop and free each handle: work, and pages copied from
// the master, that grow with the sessions open. Here the new process closes
// the handles' descriptors in one call, leaves this loop and everything on
// it untouched for good, and its own loop never knew of them.

#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "cf_scoped_fd.h"
#include "sn_callback_wrapper.h"

class sn_fork_loop_t : public sn_callback_wrapper_t {
public:
    // Throws a system error when the loop's own descriptor cannot be found.
    explicit sn_fork_loop_t(boost::asio::io_context& outer);
    // In a new session process the loop and its work are left as they are.
    ~sn_fork_loop_t();

    boost::asio::io_context& io() { return inner->io; }

    // The handles' descriptors are numbered from here on, so that a new
    // session process closes them all at once: above every descriptor the
    // master held when this loop was made (its link to HubD, its own event
    // loop), and at least 64, so that those it opens later stay below.
    int first_fd() const { return first_fd_; }
    // The same descriptor, renumbered from first_fd() on (close-on-exec).
    cf_scoped_fd lift(cf_scoped_fd fd) const;

    // Runs soon what the master's loop handed the handles outside this
    // loop's own runs: posted work and completions that wait for no
    // descriptor (a write done at once) do not wake the loop's descriptor.
    // Called by every step of the master that may touch a handle.
    void kick();

    // Runs no more: the master's loop may run dry.
    void stop();

    // In a new session process, before its event loop learns of the fork:
    // closes this loop's descriptors and the handles', all but the two it
    // keeps (-1: none), should the master have had no room below first_fd.
    // Only async-signal-safe calls.
    void drop_in_child(int keep_a, int keep_b) noexcept;

    // The inner loop, never out of work: without any, its poll() returns
    // before its reactor reads anything, and what made its descriptor
    // readable (the timer descriptor of a timer cancelled before its
    // deadline: a session's kill grace once it has ended) would wake the
    // master's loop at every turn.
    struct inner_t {
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{io.get_executor()};
    };

private:
    void wait();
    void run_ready();

    int first_fd_ = 64;
    // Where close_range is missing, the child closes one by one below this.
    unsigned close_ceiling = 1U << 20;
    boost::asio::io_context& outer;
    std::unique_ptr<inner_t> inner;
    // The descriptors the inner loop opened for itself.
    std::vector<int> inner_fds;
    // A duplicate of the inner loop's epoll descriptor on the master's
    // loop: readable while something in the inner loop is ready.
    boost::asio::posix::stream_descriptor ready;
    bool kicked = false;
    bool dropped = false;
};
