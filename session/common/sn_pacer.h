#pragma once
// Paces the sending of a state that peers may change as fast as they like,
// such as a session's list of application information or the master's
// report of every session's lists: a throttle with a trailing edge. The
// first change after a quiet spell goes at once. A change within the window
// after a send is only marked, and the state as it is when the window ends
// goes then, built then; so the latest always goes, and what goes follows
// the window, not the rate of changes. A window lasts the longer of a
// minimum and the time the last send's size takes at the rate allowed; a
// change that only strangers made waits for a longer minimum, which a
// change of anyone else's cuts short. Nothing goes while the receiver has
// not taken the last send (its link still holds it unsent): a receiver that
// stops reading costs one send, however long it stops. Event-loop thread
// only.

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
    // Whether the receiver has taken the last send.
    using ready_fn_t = std::function<bool()>;

    struct pace_t {
        // A window lasts at least this...
        duration_t min_interval;
        // ...and as long as the last send takes at this many bytes a second.
        uint64_t rate;
        // After a change that strangers alone made, at least this.
        duration_t stranger_interval = min_interval;
    };

    // `now` tells the windows' time, the loop's timer how long to wait for
    // their end; the wait never keeps the loop from running out of work.
    // Without `ready`, the receiver always is.
    sn_pacer_t(boost::asio::io_context& io, send_fn_t send, pace_t pace,
               clock_fn_t now = std::chrono::steady_clock::now, ready_fn_t ready = {});

    // The state changed: it goes now when no window is open, else when the
    // window ends. `strangers_only`: strangers alone changed it. A change
    // that waits goes unsent with the pacer. Called by the send function
    // itself, it asks for a follow-up at the end of the window that send
    // opens.
    void changed(bool strangers_only = false);
    // The state goes now, whatever the window and the receiver, a change
    // that waits with it: for a change the receiver must have before what
    // the caller sends next. A new window opens.
    void send_now();
    // The same, sent by `send` rather than the pacer's own function.
    void send_now(const send_fn_t& send);
    // The receiver may have taken the last send: a change that waited for
    // it goes, from the event loop, once its window has ended.
    void resume();
    // Whether a change waits for the window's end or the receiver.
    bool waiting() const { return pending; }
    // Within the send function: whether strangers' changes alone asked for
    // this send, which is then theirs to pay for.
    bool strangers_only() const { return sending && sending_for_strangers; }

private:
    void send(const send_fn_t& send, bool for_strangers);
    // Sends what waits when its time has come and the receiver is ready;
    // otherwise waits for the time, or for resume().
    void try_send();
    void arm(time_point_t at);
    bool receiver_ready() const { return !ready || ready(); }

    boost::asio::io_context& io;
    const send_fn_t send_state;
    const pace_t pace;
    const clock_fn_t now;
    const ready_fn_t ready;
    boost::asio::steady_timer timer;
    // The last send, and how long its size takes at the rate.
    time_point_t last_send{};
    duration_t size_time{};
    bool sent_once = false;
    // A change waits; when it is due. A change of anyone but strangers
    // makes it due at the end of the shorter window.
    bool pending = false;
    time_point_t due{};
    // Within the send function, and what changed meanwhile.
    bool sending = false;
    bool changed_while_sending = false;
    bool changes_strangers_only = true;
    // Whether every change that waits was strangers' alone; and of the send
    // in progress.
    bool pending_strangers_only = false;
    bool sending_for_strangers = false;
};

// The pace of the lists and reports of application information in force
// (sn_timings).
sn_pacer_t::pace_t sn_report_pace();
