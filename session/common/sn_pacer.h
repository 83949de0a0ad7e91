#pragma once
// Paces the sending of a state that peers may change as fast as they like,
// such as a session's list of application information or the master's
// report of every session's lists: a throttle with a trailing edge. The
// first change after a quiet spell goes at once. A change within the window
// after a send is only marked, and the state as it is when the window ends
// goes then, built then; so the latest always goes, and what goes follows
// the window, not the rate of changes. A window lasts the longer of a
// minimum and the time the last send's size takes at the rate allowed.
// Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"

class sn_pacer_t : private sn_callback_wrapper_t {
public:
    using duration_t = std::chrono::steady_clock::duration;
    using time_point_t = std::chrono::steady_clock::time_point;
    using clock_fn_t = std::function<time_point_t()>;
    // Builds the state as it is now and sends it; gives the bytes sent (0
    // when nothing went).
    using send_fn_t = std::function<uint64_t()>;

    // `now` tells the windows' time, the loop's timer how long to wait for
    // their end; the wait never keeps the loop from running out of work.
    // A window lasts at least `min_interval`, and as long as the last send
    // takes at `rate` bytes a second.
    sn_pacer_t(boost::asio::io_context& io, send_fn_t send, duration_t min_interval, uint64_t rate,
               clock_fn_t now = std::chrono::steady_clock::now);

    // The state changed: it goes now when no window is open, else when the
    // window ends. A change that waits goes unsent with the pacer.
    void changed();
    // The state goes now, whatever the window, a change that waits with it:
    // for a change the receiver must have before what the caller sends
    // next. A new window opens.
    void send_now();
    // The same, sent by `send` rather than the pacer's own function.
    void send_now(const send_fn_t& send);
    // Whether a change waits for the window's end.
    bool waiting() const { return pending; }

private:
    void send(const send_fn_t& send);
    void window_ended();

    boost::asio::io_context& io;
    const send_fn_t send_state;
    const duration_t min_interval;
    const uint64_t rate;
    const clock_fn_t now;
    boost::asio::steady_timer timer;
    // No send before this, but by send_now.
    time_point_t window_end{};
    bool pending = false;
};
