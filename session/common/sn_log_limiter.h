#pragma once
// Keeps a kind of log line that peers can provoke at will from flooding the
// log: each source (a peer's uid, a server) gets a burst of lines per window;
// further lines in that window are only counted, and the count is written,
// at the same level, as one line "<source>: <n> similar lines suppressed"
// when the window ends, or before the source's next line should the event
// loop be busy then. A count of lines that were all marked as strangers'
// (cf_log_mark_t) is marked too, whenever it is written. Event-loop thread
// only.
//
// A line may also belong to a class of sources, which has a burst of its own
// shared by its members: one person holds thousands of uids, so strangers
// together get one burst of lines beside each uid's, and a new uid brings no
// new burst to the log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"

class sn_log_limiter_t : private sn_callback_wrapper_t {
public:
    using time_point_t = std::chrono::steady_clock::time_point;
    using clock_fn_t = std::function<time_point_t()>;

    // The kernel's own rate limit of its messages: ten lines at once show a
    // fault whole, and a source that never stops adds two lines a second.
    static constexpr size_t default_burst = 10; // lines per window
    static constexpr auto default_window = std::chrono::seconds(5);
    // Sources tracked at once, each a few dozen bytes; sources beyond it
    // within one window share the entry `other_sources`. Classes are named
    // by the code, not by peers, and are not counted here.
    static constexpr size_t max_sources = 64;
    // Of those, the members of classes: a crowd of strangers' uids leaves
    // root, the login's user and the code's own sources entries of their
    // own. Members beyond it count as their class alone.
    static constexpr size_t max_members = max_sources / 2;
    static constexpr const char* other_sources = "other sources";

    // For lines of `level`. The counts are written from `io`, whose loop the
    // wait for a window's end never keeps from running out of work: a loop
    // that ends first has them written when the limiter goes. `now` tells
    // the windows' time, the loop's timer how long to wait for their end.
    sn_log_limiter_t(boost::asio::io_context& io, int level, size_t burst = default_burst,
                     std::chrono::steady_clock::duration window = default_window,
                     clock_fn_t now = std::chrono::steady_clock::now);
    // Writes the counts whose windows have not ended yet.
    ~sn_log_limiter_t();

    // Whether the caller may write its line for `source` now. False when the
    // level is below the log threshold (nothing is counted then) or the
    // source has had its burst in this window (the line is counted). Writes
    // the count of the source's previous window first.
    bool admit(const std::string& source);
    // The same for a line of `source` that belongs to `class_source` too:
    // written only while both have room. A line the source has room for is
    // counted as the class's, so that each suppressed line is counted once,
    // and a crowd of sources whose lines the class holds back writes one
    // count, not one per source. A class may also be a source of lines of
    // its own.
    bool admit(const std::string& source, const std::string& class_source);

private:
    struct source_t {
        time_point_t window_start;
        size_t written = 0;
        size_t suppressed = 0;
        bool is_class = false;
        bool is_member = false;
        // Every line counted was marked (a stranger's): so is the count.
        bool marked = true;
    };
    using sources_t = std::unordered_map<std::string, source_t>;

    void write_count(const std::string& source, const source_t& state) const;
    void end_window(const std::string& source, source_t& state, time_point_t at);
    // Whether a new source, a class's member or not, has an entry of its
    // own.
    bool has_room(bool member) const;
    // Sources whose window has passed are let go, their counts written.
    void make_room(time_point_t at);
    // The entry of `source`, its window begun anew when it has passed; with
    // no room for a new source, that of `other_sources`, or for a member of
    // `class_source` that of its class.
    source_t& entry(const std::string& source, time_point_t at, const std::string* class_source = nullptr);
    source_t& class_entry(const std::string& class_source, time_point_t at);
    void erase(sources_t::iterator it);
    // The line is counted for `state`.
    void suppress(source_t& state);
    // The timer waits for `window_end` unless it waits for an earlier one.
    void arm(time_point_t window_end);
    // Writes the counts of the windows that have ended and lets their
    // sources go.
    void windows_ended();

    boost::asio::io_context& io;
    const int level;
    const size_t burst;
    const std::chrono::steady_clock::duration window;
    const clock_fn_t now;
    sources_t sources;
    // Of `sources`, the classes and the members of classes.
    size_t classes = 0;
    size_t members = 0;
    boost::asio::steady_timer timer;
    // The end of a window the timer waits for; unset while it waits for none.
    std::optional<time_point_t> armed_for;
};
