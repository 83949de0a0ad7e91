#pragma once
// The bound on strangers' lines that session processes write to syslog
// themselves, where no master reads them: one bucket for all the sessions of
// a master, in memory the master maps shared before its first fork, from
// which every marked syslog record of every session draws (as the master's
// own limit does for the lines it relays: a burst, then a rate). A line that
// finds the bucket empty is left out and counted by its session, which says
// how many before its first record that goes once the count's window has
// passed (its exit line at the latest), drawing that line from the bucket
// too.
//
// Sessions share only one word, the time the bucket would next be full
// again as a generic cell rate (each line moves it on by one interval, and
// a line that would move it beyond the burst is refused): each draw is one
// compare-and-swap, and a session changes what another's strangers may
// write only by drawing.

#include <chrono>
#include <cstdint>

class sn_line_bucket_t {
public:
    // The master's limit of the strangers' lines it relays, for those it
    // cannot.
    static constexpr int64_t burst = 600;           // lines
    static constexpr int64_t lines_per_second = 16; // lines
    // From the first line left out to its count.
    static constexpr auto report_window = std::chrono::seconds(5);

    // Maps the bucket, once per process, and has the syslog target draw
    // from it (cf_set_syslog_gate): every process forked afterwards
    // shares it. Throws a system error ("mmap") when it cannot be mapped.
    static void share();
    // Draws one line: false when the bucket is empty. Always true where no
    // bucket is shared.
    static bool draw();
    // The syslog target's gate: a marked record draws, and one left out is
    // counted. Before the first record that goes once the window has
    // passed, the count, as the Warning "Session-<pid>: <n> lines
    // suppressed", when the bucket has a line for it too.
    static bool syslog_gate(bool marked);
};
