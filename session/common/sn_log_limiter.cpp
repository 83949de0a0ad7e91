#include "sn_log_limiter.h"

#include <algorithm>
#include <utility>

#include "cf_log.h"
#include "sn_async_wait_uncounted.h"
#include "sn_timer_fired.h"

sn_log_limiter_t::sn_log_limiter_t(boost::asio::io_context& loop, int line_level, size_t burst_lines,
                                   std::chrono::steady_clock::duration window_length, clock_fn_t clock)
    : io(loop), level(line_level), burst(burst_lines), window(window_length), now(std::move(clock)), timer(loop)
{}

sn_log_limiter_t::~sn_log_limiter_t()
{
    for (const auto& [source, state] : sources)
        write_count(source, state);
}

bool sn_log_limiter_t::admit(const std::string& source)
{
    if (cf_log_threshold > level)
        return false;
    const time_point_t at = now();
    auto found = sources.find(source);
    if (found == sources.end()) {
        const bool room = sources.size() < max_sources || make_room(at);
        found = sources.try_emplace(room ? source : std::string(other_sources), source_t{at}).first;
    }
    source_t& state = found->second;
    if (at - state.window_start >= window)
        end_window(found->first, state, at);
    if (state.written < burst) {
        ++state.written;
        return true;
    }
    if (state.suppressed++ == 0)
        arm(state.window_start + window);
    return false;
}

void sn_log_limiter_t::write_count(const std::string& source, const source_t& state) const
{
    if (state.suppressed != 0)
        CF_LOG(level, source << ": " << state.suppressed << " similar line" << (state.suppressed == 1 ? "" : "s")
                             << " suppressed");
}

void sn_log_limiter_t::end_window(const std::string& source, source_t& state, time_point_t at)
{
    write_count(source, state);
    state = source_t{at};
}

bool sn_log_limiter_t::make_room(time_point_t at)
{
    for (auto it = sources.begin(); it != sources.end();) {
        if (at - it->second.window_start >= window) {
            write_count(it->first, it->second);
            it = sources.erase(it);
        } else {
            ++it;
        }
    }
    return sources.size() < max_sources;
}

void sn_log_limiter_t::arm(time_point_t window_end)
{
    if (armed_for && *armed_for <= window_end)
        return;
    armed_for = window_end;
    // Calls off a later wait, whose handler then does nothing.
    timer.expires_after(window_end - now());
    sn_async_wait_uncounted(io, timer, wrap([this](const boost::system::error_code& ec) {
                                if (sn_timer_fired(ec))
                                    windows_ended();
                            }));
}

void sn_log_limiter_t::windows_ended()
{
    armed_for.reset();
    const time_point_t at = now();
    std::optional<time_point_t> next;
    for (auto it = sources.begin(); it != sources.end();) {
        const time_point_t end = it->second.window_start + window;
        if (it->second.suppressed == 0) {
            ++it;
        } else if (at >= end) {
            write_count(it->first, it->second);
            it = sources.erase(it);
        } else {
            next = next ? std::min(*next, end) : end;
            ++it;
        }
    }
    if (next)
        arm(*next);
}
