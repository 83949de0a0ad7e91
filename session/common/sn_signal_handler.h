#pragma once
// POSIX signals of the daemon's processes: SIGHUP and SIGTERM as signals on
// the event loop, SIGPIPE ignored.

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "sn_callback_wrapper.h"
#include "sn_signal.h"

class sn_signal_handler_t : public sn_callback_wrapper_t {
public:
    explicit sn_signal_handler_t(boost::asio::io_context& io);

    // Disconnects every slot and cancels the waits; the signals stay caught
    // and from then on do nothing.
    void stop();

    boost::asio::signal_set hup_set;
    boost::asio::signal_set term_set;
    sn_signal_t<void()> hup;  // every SIGHUP
    sn_signal_t<void()> term; // the first SIGTERM only

private:
    void wait_hup();
    void wait_term();
};

// Blocks SIGHUP, SIGTERM and SIGCHLD in the calling thread for a scope.
class sn_signal_blocker_t {
public:
    sn_signal_blocker_t();
    ~sn_signal_blocker_t();
    sn_signal_blocker_t(const sn_signal_blocker_t&) = delete;
    sn_signal_blocker_t& operator=(const sn_signal_blocker_t&) = delete;

    void release();

private:
    bool held = true;
    sigset_t saved{};
};

// Between fork and execve: an empty signal mask and default dispositions.
void reset_signals();
