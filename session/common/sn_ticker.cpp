/*
 * Each wait's handler runs the callback and then starts the next wait, so ticks of one ticker
 * never overlap.
 */
#include "sn_ticker.h"

#include "cf_error.h"
#include "sn_timer_fired.h"

sn_ticker_t::sn_ticker_t(boost::asio::io_context& io, std::chrono::steady_clock::duration tick_period,
                         std::function<void()> callback)
    : period(tick_period), on_tick(std::move(callback)), timer(io)
{
    schedule();
}

void sn_ticker_t::schedule()
{
    timer.expires_after(period);
    timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (!sn_timer_fired(ec))
            return;
        on_tick();
        // A stop() from within the callback finds no wait to cancel; this flag is what ends the
        // chain then.
        if (!stopped)
            schedule();
    }));
}

void sn_ticker_t::stop()
{
    stopped = true;
    invalidate();
    boost::system::error_code ec;
    timer.cancel(ec);
    if (ec)
        cf_throw_system_error(ec, "cancel");
}
