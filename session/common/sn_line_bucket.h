#pragma once
// The bound on strangers' lines that session processes write to syslog
// themselves, where no master reads them: one bucket for all the sessions of
// a master, in memory the master maps shared before its first fork, from
// which every marked syslog record of every session draws (as the master's
// own limit does for the lines it relays: a burst, then a rate, of lines and
// of bytes). A line that finds the bucket empty is left out and counted by
// its session, which says how many at its first record, written or left
// out, once the count's window has passed (its exit line at the latest).
// That line is the session's own and draws nothing: strangers who keep the
// bucket empty cannot keep it back.
//
// Sessions share only two words, the times at which the lines and the bytes
// would next be full again, each as a generic cell rate (a draw moves it on
// by the draw's cost, and one that would move it beyond the burst is
// refused): each draw is a compare-and-swap on each, and a session changes
// what another's strangers may write only by drawing.

#include <chrono>
#include <cstddef>
#include <cstdint>

class sn_line_bucket_t {
public:
    // The master's limit of the strangers' lines it relays, for those it
    // cannot.
    static constexpr int64_t burst = 600;           // lines
    static constexpr int64_t lines_per_second = 16; // lines
    // Lines of a few KiB each spend the bytes first: 256 of them at once,
    // then four a second, a log that grows by 1.4 GB a day at most.
    static constexpr int64_t bytes_burst = 1 << 20;       // bytes
    static constexpr int64_t bytes_per_second = 16 << 10; // bytes
    // Each line costs its text and this, for what the log puts around it
    // (a time stamp, an ident or prefix, the newline), so that the bytes
    // bound what the log grows by.
    static constexpr int64_t line_overhead = 64; // bytes
    // From the first line left out to its count.
    static constexpr auto report_window = std::chrono::seconds(5);

    // The bytes a line of `text_bytes` costs.
    static constexpr int64_t cost(size_t text_bytes) { return static_cast<int64_t>(text_bytes) + line_overhead; }

    // Maps the bucket, once per process, and has the syslog target draw
    // from it (cf_set_syslog_gate): every process forked afterwards
    // shares it. Throws a system error ("mmap") when it cannot be mapped.
    static void share();
    // Draws one line of `text_bytes`: false, and nothing drawn, when the
    // bucket has not the line or its cost. Always true where no bucket is
    // shared.
    static bool draw(size_t text_bytes);
    // The syslog target's gate: a marked record draws, and one left out is
    // counted. At every record once the window has passed, first the
    // count, as the Warning "Session-<pid>: <n> lines suppressed".
    static bool syslog_gate(bool marked, size_t text_bytes);
};
