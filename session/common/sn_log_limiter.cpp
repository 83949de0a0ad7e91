/*
 * Both forms of admit look up a window entry through entry(), which restarts an expired window,
 * and then either spend one line of its burst or pass it to suppress(). The first suppressed line
 * of a window arms one shared timer, and windows_ended() later writes the due counts and arms it
 * again for the earliest window left. A count is therefore written by whichever comes first: the
 * timer, the source's next line, make_room() or the destructor. The tallies of classes and members
 * must follow the map, so entries are removed through erase().
 */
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
    source_t& state = entry(source, now());
    if (state.written < burst) {
        ++state.written;
        return true;
    }
    suppress(state);
    return false;
}

bool sn_log_limiter_t::admit(const std::string& source, const std::string& class_source)
{
    if (source == class_source)
        return admit(source);
    if (cf_log_threshold > level)
        return false;
    const time_point_t at = now();
    // The source first: making room for it may let the class's entry go,
    // never the other way round.
    source_t& own = entry(source, at, &class_source);
    // Inserting here may rehash the map, but references to unordered_map elements survive that, so
    // `own` stays valid.
    source_t& together = class_entry(class_source, at);
    // A member without room was given its class's entry; going on would charge one line twice to
    // the same burst.
    if (&own == &together)
        return admit(class_source);
    if (own.written < burst && together.written < burst) {
        ++own.written;
        ++together.written;
        return true;
    }
    // With a burst of 10, a source at 3 whose class is at 10 adds to the class's count; a source
    // at 10 adds to its own, even if the class is full too.
    suppress(own.written < burst ? together : own);
    return false;
}

sn_log_limiter_t::source_t& sn_log_limiter_t::entry(const std::string& source, time_point_t at,
                                                    const std::string* class_source)
{
    auto found = sources.find(source);
    if (found == sources.end()) {
        if (!has_room(class_source != nullptr))
            make_room(at);
        if (has_room(class_source != nullptr)) {
            found = sources.try_emplace(source, source_t{at}).first;
            if (class_source) {
                found->second.is_member = true;
                ++members;
            }
        } else {
            // try_emplace leaves an existing shared entry and its counts untouched. The first use
            // of `other_sources` may take the map one entry past max_sources.
            found = sources.try_emplace(class_source ? *class_source : std::string(other_sources), source_t{at}).first;
        }
    }
    source_t& state = found->second;
    if (at - state.window_start >= window)
        end_window(found->first, state, at);
    return state;
}

sn_log_limiter_t::source_t& sn_log_limiter_t::class_entry(const std::string& class_source, time_point_t at)
{
    const auto found = sources.try_emplace(class_source, source_t{at}).first;
    source_t& state = found->second;
    if (!state.is_class) {
        state.is_class = true;
        ++classes;
    }
    if (at - state.window_start >= window)
        end_window(found->first, state, at);
    return state;
}

void sn_log_limiter_t::erase(sources_t::iterator it)
{
    if (it->second.is_class)
        --classes;
    if (it->second.is_member)
        --members;
    sources.erase(it);
}

void sn_log_limiter_t::suppress(source_t& state)
{
    // One unmarked line clears the mark for the rest of the window.
    state.marked = state.marked && cf_log_marked();
    if (state.suppressed++ == 0)
        arm(state.window_start + window);
}

void sn_log_limiter_t::write_count(const std::string& source, const source_t& state) const
{
    if (state.suppressed == 0)
        return;
    const cf_log_mark_t mark(state.marked);
    CF_LOG(level, source << ": " << state.suppressed << " similar line" << (state.suppressed == 1 ? "" : "s")
                         << " suppressed");
}

void sn_log_limiter_t::end_window(const std::string& source, source_t& state, time_point_t at)
{
    write_count(source, state);
    // The two flags are carried over because `classes` and `members` still count this entry.
    state = source_t{at, 0, 0, state.is_class, state.is_member, true};
}

bool sn_log_limiter_t::has_room(bool member) const
{
    return sources.size() - classes < max_sources && (!member || members < max_members);
}

void sn_log_limiter_t::make_room(time_point_t at)
{
    for (auto it = sources.begin(); it != sources.end();) {
        if (at - it->second.window_start >= window) {
            write_count(it->first, it->second);
            // The iterator moves on before its element is erased, which invalidates only iterators
            // to that element.
            erase(it++);
        } else {
            ++it;
        }
    }
}

void sn_log_limiter_t::arm(time_point_t window_end)
{
    // An earlier wait is enough, since windows_ended() arms again for what remains.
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
    // Left set, the old end would make arm() return early and the next window would get no wait.
    armed_for.reset();
    const time_point_t at = now();
    std::optional<time_point_t> next;
    for (auto it = sources.begin(); it != sources.end();) {
        const time_point_t end = it->second.window_start + window;
        // Entries with nothing to report stay until make_room() needs their place or their next
        // line restarts the window.
        if (it->second.suppressed == 0) {
            ++it;
        } else if (at >= end) {
            write_count(it->first, it->second);
            erase(it++);
        } else {
            next = next ? std::min(*next, end) : end;
            ++it;
        }
    }
    if (next)
        arm(*next);
}
