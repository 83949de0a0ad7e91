#pragma once
// Keeps a kind of log line that peers can provoke at will from flooding the
// log: each source (a peer's uid, a server) gets a burst of lines per window;
// further lines in that window are only counted, and the count is written,
// at the same level, as one line "<source>: <n> similar lines suppressed"
// before the source's first line after the window. Event-loop thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include <boost/noncopyable.hpp>

class sn_log_limiter_t : boost::noncopyable {
public:
    using time_point_t = std::chrono::steady_clock::time_point;
    using clock_fn_t = std::function<time_point_t()>;

    // The kernel's own rate limit of its messages: ten lines at once show a
    // fault whole, and a source that never stops adds two lines a second.
    static constexpr size_t default_burst = 10; // lines per window
    static constexpr auto default_window = std::chrono::seconds(5);
    // Sources tracked at once, each a few dozen bytes; sources beyond it
    // within one window share the entry `other_sources`.
    static constexpr size_t max_sources = 64;
    static constexpr const char* other_sources = "other sources";

    // For lines of `level`.
    explicit sn_log_limiter_t(int level, size_t burst = default_burst,
                              std::chrono::steady_clock::duration window = default_window,
                              clock_fn_t now = std::chrono::steady_clock::now);

    // Whether the caller may write its line for `source` now. False when the
    // level is below the log threshold (nothing is counted then) or the
    // source has had its burst in this window (the line is counted). Writes
    // the count of the source's previous window first.
    bool admit(const std::string& source);

private:
    struct source_t {
        time_point_t window_start;
        size_t written = 0;
        size_t suppressed = 0;
    };

    void end_window(const std::string& source, source_t& state, time_point_t at);
    // Room for a new source: sources whose window has passed are let go,
    // their counts written.
    bool make_room(time_point_t at);

    const int level;
    const size_t burst;
    const std::chrono::steady_clock::duration window;
    const clock_fn_t now;
    std::unordered_map<std::string, source_t> sources;
};
