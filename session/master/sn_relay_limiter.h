#pragma once
// The master's limit on the lines that strangers cause in its session
// processes (the lines a session marks, sn_fork_t). Every session limits the
// lines its peers provoke, but only per session: a person who reaches many
// sessions would still have each of them write its share into the master's
// one log. So the marked lines of all sessions together get a burst of
// lines and one of bytes, each refilled at a rate; a line beyond either is
// left out and counted, and one line says, when the window that began with
// the first one left out ends, how many lines of which sessions were left
// out:
//
//   "Session-<pid>: <n> lines suppressed"
//   "Session-<pid> (<n>), Session-<pid> (<n>) and <m> more sessions (<n>): <total> lines suppressed"
//
// The lines of root, the login's user, the components and the sessions
// themselves are never asked about: nothing here can hold them back.
// Memory does not grow with the sessions: each session's state is kept by
// its handle, and a report names a bounded number of them. Runs on the
// event loop of the handles.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"
#include "sn_line_bucket.h"

// The limits of sn_relay_limiter_t, those of the sessions' shared bucket
// where they log to syslog themselves; a test may make them small.
struct sn_relay_limits_t {
    // A dozen sessions whose strangers all err at once show whole; whatever
    // the number of sessions and of their strangers, the log then gets at
    // most sixteen of their lines a second and one report a window, under
    // the twenty a log reader can still follow.
    double burst = sn_line_bucket_t::burst;                       // lines
    double lines_per_second = sn_line_bucket_t::lines_per_second; // lines
    // And as many bytes as sn_line_bucket_t, each line counted with its
    // sn_line_bucket_t::line_overhead: long lines cannot grow the log
    // faster.
    double bytes_burst = sn_line_bucket_t::bytes_burst;           // bytes
    double bytes_per_second = sn_line_bucket_t::bytes_per_second; // bytes
    // From the first line left out to the report.
    std::chrono::steady_clock::duration window = std::chrono::seconds(5);
};

class sn_relay_limiter_t : private sn_callback_wrapper_t {
public:
    using time_point_t = std::chrono::steady_clock::time_point;
    using clock_fn_t = std::function<time_point_t()>;
    using limits_t = sn_relay_limits_t;

    // Sessions a report names with their counts; the others are counted
    // together.
    static constexpr size_t max_named_sessions = 8;

    // What the limiter knows of one session process; its handle keeps it.
    class share_t {
        friend sn_relay_limiter_t;
        // The window in which its lines were last left out, and its place
        // among the sessions that window's report names (or
        // max_named_sessions when counted with the others).
        uint64_t window = 0;
        size_t slot = 0;
    };

    // The report is written from `io`, whose loop the wait for a window's
    // end never keeps from running out of work: a loop that ends first has
    // it written when the limiter goes. `now` tells the rates' and windows'
    // time, the loop's timer how long to wait for a window's end.
    sn_relay_limiter_t(boost::asio::io_context& io, limits_t limits = {},
                       clock_fn_t now = std::chrono::steady_clock::now);
    // Writes the report of a window that has not ended yet.
    ~sn_relay_limiter_t();

    // Whether a marked line of session process `pid`, whose place in the
    // reports is `share`, may be relayed now: `bytes` long (its text, the
    // mark and newline left out), or a piece of that many bytes that
    // `continues` a line cut by the relay whose earlier pieces went. A line
    // costs one line and sn_line_bucket_t::cost(bytes); a piece that
    // continues one costs its bytes alone. A line that may not go, or the
    // first piece of one that may not, is counted: the caller drops the
    // rest of its line and asks nothing more of it. Writes the report of a
    // window that has ended first.
    bool admit(share_t& share, int pid, size_t bytes, bool continues = false);

private:
    struct named_t {
        int pid;
        uint64_t lines;
    };

    void leave_out(share_t& share, int pid, time_point_t at);
    void arm();
    void window_ended();
    void report();

    boost::asio::io_context& io;
    const limits_t limits;
    const clock_fn_t now;
    // Full until first used.
    double lines = std::numeric_limits<double>::infinity();
    double bytes = std::numeric_limits<double>::infinity();
    time_point_t refilled{};
    // The window of lines left out, from its first one; unset while none
    // are.
    std::optional<time_point_t> window_end;
    uint64_t window = 0;
    uint64_t left_out = 0;
    std::array<named_t, max_named_sessions> named{};
    size_t named_count = 0;
    uint64_t other_sessions = 0;
    uint64_t other_lines = 0;
    boost::asio::steady_timer timer;
};
