#include "sn_pacer.h"

#include <algorithm>
#include <utility>

#include "sn_async_wait_uncounted.h"
#include "sn_timer_fired.h"

sn_pacer_t::sn_pacer_t(boost::asio::io_context& loop, send_fn_t send, duration_t shortest, uint64_t bytes_per_second,
                       clock_fn_t clock)
    : io(loop), send_state(std::move(send)), min_interval(shortest), rate(std::max<uint64_t>(bytes_per_second, 1)),
      now(std::move(clock)), timer(loop)
{}

void sn_pacer_t::changed()
{
    if (pending)
        return;
    const time_point_t at = now();
    if (at >= window_end) {
        send(send_state);
        return;
    }
    pending = true;
    // Calls off the wait of an earlier window, whose handler then does
    // nothing.
    timer.expires_after(window_end - at);
    sn_async_wait_uncounted(io, timer, wrap([this](const boost::system::error_code& ec) {
                                if (sn_timer_fired(ec))
                                    window_ended();
                            }));
}

void sn_pacer_t::send_now() { send_now(send_state); }

void sn_pacer_t::send_now(const send_fn_t& send_it)
{
    pending = false;
    send(send_it);
}

void sn_pacer_t::window_ended()
{
    if (!pending)
        return;
    pending = false;
    send(send_state);
}

void sn_pacer_t::send(const send_fn_t& send_it)
{
    const time_point_t at = now();
    // The window opens before the send, so that a send that throws still
    // leaves one.
    window_end = at + min_interval;
    const uint64_t bytes = send_it();
    // In two parts, so that neither product overflows, whatever the rate.
    const auto for_size = std::chrono::microseconds(bytes / rate * 1'000'000 + bytes % rate * 1'000'000 / rate);
    window_end = at + std::max<duration_t>(min_interval, for_size);
}
