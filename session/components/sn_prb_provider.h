#pragma once
// The session's own client connection to the user's Prober. After every
// launch of the Prober the provider asks the monitor for a client socket,
// connects and announces the new connector on `signal`. Its subscribers (the
// threat interchange and, with PARSEC, the file-operation handler) set up
// their traffic on it and each calls `unlock`; once all have, the monitor
// passes on the users' held Prober requests, so that no tool talks to a
// fresh Prober before the session has subscribed to its threats and
// registered its handlers.
//
// Events (the method or callback that raises each):
//
//   launched        the monitor launched the Prober (`prb_launched` slot)
//   refused         the monitor's answer is an error (logged)
//   connected       the answer is a path, and a connector on it is made
//   connect_failed  the answer is a path that cannot be connected (logged)
//   retry           `retry`, or the retry timer expires
//   all_unlocked    the last expected `unlock` for the current connector
//   link_failed     the link of the current connector fails (logged)
//   get_prb         `get_prb`
//   stop            `stop`
//
// Actions:
//
//   ask             silence every callback handed out so far, cancel the
//                   retry timer, ask the monitor for a socket
//   announce        expect an `unlock` from each subscriber present now;
//                   `signal` success with the new connector
//   arm_retry       close the old connector; retry timer of `retry_delay`
//   tell_monitor    the monitor's `prb_unlocked`
//   report          `signal` the link's error with no connector
//   report_and_ask  report, then ask
//   shut_down       silence every callback, leave the launch signal,
//                   cancel the retry timer, close the connector
//
// Every transition, one row each, in the order of `transitions` in the
// source:
//
//   from                      event           action          to
//   all but locked, unlocked  launched        ask             asking
//   locked, unlocked          launched        -               reconnect_pending
//   asking                    refused         -               retry_wait
//   asking                    connected       announce        locked
//   asking                    connect_failed  arm_retry       retry_wait
//   retry_wait                retry           ask             asking
//   locked                    all_unlocked    tell_monitor    unlocked
//   idle, locked, unlocked    link_failed     report          idle
//   reconnect_pending         link_failed     report_and_ask  asking
//   any                       get_prb         ask             asking
//   any                       stop            shut_down       idle
//
// Any other state and event changes nothing. Some never meet: an answer,
// a timer expiry or a link failure comes only while its callback has not
// been silenced by a later ask, so answers come only while asking and the
// timer expires only in retry_wait. The state changes before the action
// runs, since what an action calls may answer at once: the monitor, or a
// subscriber calling `unlock` from within `signal`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "error.pb.h"
#include "sn_callback_wrapper.h"
#include "sn_prb_connector.h"
#include "sn_signal.h"

class sn_prb_provider_t : public sn_callback_wrapper_t {
public:
    // An error with a code, or success with the socket's path.
    using socket_callback_t = std::function<void(nv::Error error, std::string path)>;
    using signal_t =
        sn_signal_t<void(const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& connector)>;

    // What the provider needs of the component monitor.
    struct monitor_t {
        // Emitted after every launch of the Prober process.
        sn_signal_t<void()>& prb_launched;
        // Asks the running Prober for a client socket for the session's own
        // user; the callback is called once with the answer, or never when
        // the Prober does not run or the monitor shuts down.
        std::function<void(socket_callback_t callback)> get_own_prb_socket;
        // The session's connection is ready: held Prober requests may go on.
        std::function<void()> prb_unlocked;
    };

    enum class state_t {
        idle,              // no connection, and none asked for
        asking,            // a socket was asked of the monitor
        locked,            // connected; the subscribers' unlocks are awaited
        unlocked,          // connected; the monitor was told
        retry_wait,        // the last attempt failed
        reconnect_pending, // connected, but the Prober was launched anew
    };

    static constexpr auto retry_delay = std::chrono::seconds(1);

    // Asks for nothing yet: the first attempt waits for the first launch.
    sn_prb_provider_t(boost::asio::io_context& io, monitor_t monitor);
    // Closes the current connector's socket, so that the Prober sees the end.
    ~sn_prb_provider_t();

    // Starts a connection attempt; every callback handed out before is
    // silenced.
    void get_prb();
    // A new attempt when the last one failed; called after each
    // configuration reload.
    void retry();
    // A subscriber's set-up on `connector` is done. Counts only while
    // locked and for the current connector.
    void unlock(const std::shared_ptr<sn_prb_connector_t>& connector);
    // The session ends and the Prober has: the connection is closed without
    // a report, since a process the Prober left behind may hold its other
    // end, and nothing is asked or retried any more.
    void stop();

    state_t state() const { return state_; }

    // (success, the new connector) after each connection; (the link's error,
    // empty) after each failure of the current link.
    signal_t signal;

private:
    enum event_t : int;
    enum action_t : int;
    struct row_t;
    static const row_t transitions[];

    // The one place where the state changes: the row for the current state
    // and `event`, if any. `link_error` is for `report`.
    void handle(event_t event, const boost::system::error_code& link_error = {});
    void act(action_t action, const boost::system::error_code& link_error);
    void ask_monitor();
    void socket_answered(const nv::Error& error, const std::string& path);
    // Closes the connector, if any, quietly: it may be closed already.
    void close_connector() noexcept;
    void retry_timer_expired(const boost::system::error_code& ec);
    void link_failed(const boost::system::error_code& ec);

    boost::asio::io_context& io;
    monitor_t monitor;
    state_t state_ = state_t::idle;
    boost::signals2::scoped_connection launched_connection;
    std::shared_ptr<sn_prb_connector_t> connector;
    boost::asio::steady_timer retry_timer;
    int64_t unlock_count = 0;
};
