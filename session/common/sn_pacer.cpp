#include "sn_pacer.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "sn_async_wait_uncounted.h"
#include "sn_timer_fired.h"
#include "sn_timings.h"

sn_pacer_t::sn_pacer_t(boost::asio::io_context& loop, send_fn_t send, pace_t pacing, clock_fn_t clock,
                       ready_fn_t receiver_ready)
    : io(loop), send_state(std::move(send)), pace{pacing.min_interval, std::max<uint64_t>(pacing.rate, 1),
                                                  std::max(pacing.stranger_interval, pacing.min_interval)},
      now(std::move(clock)), ready(std::move(receiver_ready)), timer(loop)
{}

void sn_pacer_t::changed(bool strangers_only)
{
    // A change made by the send itself (what it sent asks for a follow-up)
    // is due at the end of the window that send opens, which its size sets.
    if (sending) {
        changed_while_sending = true;
        changes_strangers_only &= strangers_only;
        return;
    }
    pending_strangers_only = pending ? pending_strangers_only && strangers_only : strangers_only;
    const time_point_t window_end =
        sent_once ? last_send + std::max(strangers_only ? pace.stranger_interval : pace.min_interval, size_time)
                  : time_point_t{};
    if (pending && window_end >= due)
        return;
    pending = true;
    due = window_end;
    try_send();
}

void sn_pacer_t::send_now() { send_now(send_state); }

void sn_pacer_t::send_now(const send_fn_t& send_it)
{
    pending = false;
    send(send_it, false);
}

void sn_pacer_t::resume()
{
    if (!pending)
        return;
    boost::asio::post(io, wrap([this] {
                          if (pending)
                              try_send();
                      }));
}

void sn_pacer_t::try_send()
{
    const time_point_t at = now();
    if (at < due) {
        arm(due);
        return;
    }
    if (!receiver_ready())
        return;
    pending = false;
    send(send_state, pending_strangers_only);
}

void sn_pacer_t::arm(time_point_t at)
{
    // Calls off the wait of an earlier window, whose handler then does
    // nothing.
    timer.expires_after(at - now());
    sn_async_wait_uncounted(io, timer, wrap([this](const boost::system::error_code& ec) {
                                if (sn_timer_fired(ec) && pending)
                                    try_send();
                            }));
}

void sn_pacer_t::send(const send_fn_t& send_it, bool for_strangers)
{
    const time_point_t at = now();
    // The window opens before the send, so that a send that throws still
    // leaves one.
    last_send = at;
    size_time = {};
    sent_once = true;
    sending = true;
    sending_for_strangers = for_strangers;
    changed_while_sending = false;
    changes_strangers_only = true;
    uint64_t bytes = 0;
    try {
        bytes = send_it();
    } catch (...) {
        sending = false;
        throw;
    }
    sending = false;
    // In two parts, so that neither product overflows, whatever the rate.
    size_time = std::chrono::microseconds(bytes / pace.rate * 1'000'000 + bytes % pace.rate * 1'000'000 / pace.rate);
    if (changed_while_sending)
        changed(changes_strangers_only);
}

sn_pacer_t::pace_t sn_report_pace()
{
    const sn_timings_t& timings = sn_timings();
    return {timings.report_interval, timings.report_rate, timings.stranger_report_interval};
}
