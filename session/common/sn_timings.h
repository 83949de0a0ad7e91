#pragma once
// Every grace, delay and bound of the supervision of child processes, and
// the pace of the reports of application information, in one place. The
// daemon keeps the defaults; a test may shorten them before it creates the
// objects that read them.

#include <chrono>
#include <cstdint>

struct sn_timings_t {
    using duration = std::chrono::steady_clock::duration;

    // SIGTERM (or the end of a component's pipe or link) to SIGKILL.
    duration component_grace = std::chrono::seconds(20);
    // The same for a session process.
    duration session_grace = std::chrono::seconds(25);
    // Once a component is reaped, how long its pipes may still be read: a
    // grandchild that holds them must not hold up its relaunch or shutdown.
    duration drain_bound = std::chrono::seconds(2);
    // A component that failed soon after its start is relaunched this much
    // later...
    duration relaunch_delay = std::chrono::seconds(2);
    // ...where "soon" is at most this many wall-clock seconds.
    std::chrono::seconds relaunch_window = std::chrono::seconds(60);
    // One statistics notification without clients counts for this much of
    // a component's idle_time_limit (milliseconds).
    std::chrono::milliseconds idle_tick = std::chrono::milliseconds(1000);
    // The session's list to the master and the master's report to HubD go
    // at once after a quiet spell, then at most once a window (sn_pacer_t).
    // Ten a second at most, however small: the receiver handles each one
    // whole, and HubD hears from every session through one master.
    duration report_interval = std::chrono::milliseconds(100);
    // Larger ones no faster than this, so that however many peers churn, a
    // report of many sessions' lists (up to 48 MiB) costs its receiver a
    // bounded share of its link and its time.
    uint64_t report_rate = 8'000'000; // bytes per second
    // A session's list changed by strangers alone goes to the master at
    // most this often: every session's list is open to every local user,
    // and the master hears from all of them.
    duration stranger_report_interval = std::chrono::seconds(1);
};

// The timings in force.
sn_timings_t& sn_timings();
