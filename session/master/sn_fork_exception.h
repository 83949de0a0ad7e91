#pragma once
// Thrown in a freshly forked session process to leave the master's call
// stack: the entry catches it and runs the session process.

#include <exception>
#include <memory>
#include <optional>

#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "sn_libparsec.h"

struct sn_fork_exception_t {
    boost::asio::local::stream_protocol::socket socket; // the session's end of the link to the master
    std::unique_ptr<PDP_LABEL_T, pdpl_put_fn> label;    // the session's label; null without PARSEC
    std::optional<uid_t> login_uid;                     // the login's user, when the kernel names one
};

// A failure of the event loop's fork notification, told apart from the
// ordinary failures of a request.
struct notify_fork_exception_t : std::nested_exception {};
