#include "sn_log_limiter.h"

#include <utility>

#include "cf_log.h"

sn_log_limiter_t::sn_log_limiter_t(int line_level, size_t burst_lines,
                                   std::chrono::steady_clock::duration window_length, clock_fn_t clock)
    : level(line_level), burst(burst_lines), window(window_length), now(std::move(clock))
{}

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
    ++state.suppressed;
    return false;
}

void sn_log_limiter_t::end_window(const std::string& source, source_t& state, time_point_t at)
{
    if (state.suppressed != 0)
        CF_LOG(level, source << ": " << state.suppressed << " similar line" << (state.suppressed == 1 ? "" : "s")
                             << " suppressed");
    state = source_t{at};
}

bool sn_log_limiter_t::make_room(time_point_t at)
{
    for (auto it = sources.begin(); it != sources.end();) {
        if (at - it->second.window_start >= window) {
            end_window(it->first, it->second, at);
            it = sources.erase(it);
        } else {
            ++it;
        }
    }
    return sources.size() < max_sources;
}
