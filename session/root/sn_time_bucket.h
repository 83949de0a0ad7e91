#pragma once
// Time of the event loop that a class of peers may take: a burst, refilled
// at a rate, never past the burst, and below nothing while more was spent
// than there was. Counted in nanoseconds of the loop, refilled by a clock
// that a test may replace.

#include <chrono>
#include <cstdint>

class sn_time_bucket_t {
public:
    using clock_t = std::chrono::steady_clock;
    using now_fn_t = clock_t::time_point (*)();

    // Whole nanoseconds of the clock per unit refilled.
    static constexpr bool exact(int64_t per_second) { return 1'000'000'000 % per_second == 0; }

    // `per_second` must be exact.
    sn_time_bucket_t(int64_t burst, int64_t per_second, now_fn_t now);

    // What is left now.
    int64_t left();
    // `nanoseconds` spent (given back, when negative).
    void take(int64_t nanoseconds) { tokens -= nanoseconds; }
    // How long from now until `room` is left, at least a unit's time.
    std::chrono::nanoseconds until(int64_t room);

private:
    const int64_t burst;
    const int64_t nanoseconds_per_unit;
    const now_fn_t now;
    int64_t tokens;
    clock_t::time_point refilled;
};
