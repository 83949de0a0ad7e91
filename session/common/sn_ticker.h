#pragma once
// Runs a callback once a period until it is stopped or destroyed.

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"

class sn_ticker_t : private sn_callback_wrapper_t {
public:
    // The first tick comes one period from now, each later one a period
    // after the callback last returned: the period drifts by its running
    // time. A callback that throws ends the ticks; one must not destroy the
    // ticker.
    sn_ticker_t(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<void()> on_tick);

    // No further ticks, also from within the callback. Throws
    // boost::system::system_error "cancel".
    void stop();

private:
    void schedule();

    const std::chrono::steady_clock::duration period;
    std::function<void()> on_tick;
    boost::asio::steady_timer timer;
    bool stopped = false;
};
