/*
 * Keeps one bucket of lines and one of bytes for all sessions together. admit() refills both, then
 * charges them or hands the line to leave_out(), which opens a window at the first refusal and
 * arms the timer. Whichever comes first of the next admit() past the window's end, the timer and
 * the destructor has report() write the counts and clear them. A share's slot holds only while its
 * window number is the current one, so shares are never reset.
 */
#include "sn_relay_limiter.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "cf_log.h"
#include "sn_async_wait_uncounted.h"
#include "sn_timer_fired.h"

namespace {

using time_point_t = sn_relay_limiter_t::time_point_t;

// `amount` refilled at `per_second` up to `burst` for `since`.
void refill(double& amount, double burst, double per_second, std::chrono::duration<double> since)
{
    // The infinity a bucket starts with becomes `burst` here. Later, 2 left at 4 a second make 4
    // after half a second, if the burst allows; a negative time adds nothing.
    amount = std::min(burst, amount + std::max(0.0, since.count()) * per_second);
}

const char* plural(uint64_t count) { return count == 1 ? "" : "s"; }

} // namespace

sn_relay_limiter_t::sn_relay_limiter_t(boost::asio::io_context& loop, limits_t given, clock_fn_t clock)
    : io(loop), limits(given), now(std::move(clock)), timer(loop)
{}

sn_relay_limiter_t::~sn_relay_limiter_t()
{
    if (window_end)
        report();
}

bool sn_relay_limiter_t::admit(share_t& share, int pid, size_t size, bool continues)
{
    const time_point_t at = now();
    if (window_end && at >= *window_end)
        report();
    refill(lines, limits.burst, limits.lines_per_second, at - refilled);
    refill(bytes, limits.bytes_burst, limits.bytes_per_second, at - refilled);
    refilled = at;
    const double line_cost = continues ? 0 : 1;
    const double byte_cost = continues ? static_cast<double>(size) : static_cast<double>(sn_line_bucket_t::cost(size));
    // Both are tested before either is charged: a line refused for its bytes costs nothing.
    if (lines >= line_cost && bytes >= byte_cost) {
        lines -= line_cost;
        bytes -= byte_cost;
        return true;
    }
    leave_out(share, pid, at);
    return false;
}

void sn_relay_limiter_t::leave_out(share_t& share, int pid, time_point_t at)
{
    if (!window_end) {
        window_end = at + limits.window;
        ++window;
        arm();
    }
    ++left_out;
    if (share.window != window) {
        share.window = window;
        // The ninth session gets slot 8, which is no index into `named` but marks it as counted
        // with the others.
        share.slot = named_count < max_named_sessions ? named_count++ : max_named_sessions;
        if (share.slot < max_named_sessions)
            named[share.slot] = {pid, 0};
        else
            ++other_sessions;
    }
    if (share.slot < max_named_sessions)
        ++named[share.slot].lines;
    else
        ++other_lines;
}

void sn_relay_limiter_t::arm()
{
    timer.expires_after(*window_end - now());
    sn_async_wait_uncounted(io, timer, wrap([this](const boost::system::error_code& ec) {
                                if (sn_timer_fired(ec))
                                    window_ended();
                            }));
}

void sn_relay_limiter_t::window_ended()
{
    if (!window_end)
        return;
    // The clock given may lag behind the loop's timer, or admit() may have begun a newer window:
    // then the wait starts again for what remains.
    if (now() >= *window_end)
        report();
    else
        arm();
}

void sn_relay_limiter_t::report()
{
    const bool several = named_count + other_sessions > 1;
    std::ostringstream text;
    for (size_t i = 0; i < named_count; ++i) {
        if (i != 0)
            text << ", ";
        text << "Session-" << named[i].pid;
        if (several)
            text << " (" << named[i].lines << ")";
    }
    if (other_sessions != 0)
        text << " and " << other_sessions << " more session" << plural(other_sessions) << " (" << other_lines << ")";
    text << ": " << left_out << " line" << plural(left_out) << " suppressed";
    cf_log(cf_warning, text.str());
    // `window` keeps its number: set back, it could match shares from an earlier window and their
    // old slots.
    window_end.reset();
    left_out = 0;
    named_count = 0;
    other_sessions = 0;
    other_lines = 0;
}
