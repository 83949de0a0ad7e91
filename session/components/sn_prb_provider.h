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
// States and what moves them (every transition is in this table):
//
//   from                 event                              to
//   any but locked,      Prober launched                    asking (get_prb)
//     unlocked
//   locked, unlocked     Prober launched                    reconnect pending
//   asking               answer with an error               retry wait (no timer)
//   asking               answer with a path, connected      locked (signal)
//   asking               answer with a path, connect fails  retry wait (1 s timer)
//   retry wait           timer expires, or `retry`          asking (get_prb)
//   locked               last subscriber's `unlock`         unlocked (monitor told)
//   idle, locked,        link failure                       idle (signal)
//     unlocked
//   reconnect pending    link failure                       asking (signal, get_prb)
//   any                  stop                               idle (link closed)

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

    enum class state_t { idle, asking, locked, unlocked, retry_wait, reconnect_pending };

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
    void socket_answered(const nv::Error& error, const std::string& path);
    void connect_failed(const boost::system::system_error& e);
    // Closes the connector, if any, quietly: it may be closed already.
    void close_connector() noexcept;
    void retry_timer_expired(const boost::system::error_code& ec);
    void prb_launched();
    void link_failed(const boost::system::error_code& ec);

    boost::asio::io_context& io;
    monitor_t monitor;
    state_t state_ = state_t::idle;
    boost::signals2::scoped_connection launched_connection;
    std::shared_ptr<sn_prb_connector_t> connector;
    boost::asio::steady_timer retry_timer;
    int64_t unlock_count = 0;
};
