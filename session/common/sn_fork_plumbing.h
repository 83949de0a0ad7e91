#pragma once
// What both fork paths (the master's session processes, a session's
// components) need around fork: pipes made before it, the child's end put
// onto a fixed descriptor after it, the parent's end handed to the event
// loop, and the child's wait status read once it is reaped.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "cf_scoped_fd.h"

// Plain descriptors until the fork: objects of an event loop would be
// destroyed in the child too, on a loop that the child must not touch.
struct sn_pipe_t {
    cf_scoped_fd read_end;
    cf_scoped_fd write_end;
};

// pipe2 with `flags`; on failure neither end is open and errno says why, so
// that each fork path reports it in its own words.
sn_pipe_t sn_open_pipe(int flags);

// dup2 retried while interrupted; async-signal-safe, for the child between
// fork and execve. -1 with errno on failure.
int sn_dup_onto(int from, int to);

// `fd` taken over by an object of `io`; one that is not open gives an
// object that is not open. `fd` is left as it was when this throws.
boost::asio::posix::stream_descriptor sn_adopt_descriptor(boost::asio::io_context& io, cf_scoped_fd& fd);

// How a reaped child ended: killed by the signal `code`, or exited with the
// status `code`.
struct sn_child_end_t {
    bool killed;
    int code;
};

// Of a wait status from waitpid without WUNTRACED, WCONTINUED: the child
// has ended.
sn_child_end_t sn_child_end(int wait_status);
