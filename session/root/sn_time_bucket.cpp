#include "sn_time_bucket.h"

#include <algorithm>

sn_time_bucket_t::sn_time_bucket_t(int64_t full, int64_t per_second, now_fn_t clock)
    : burst(full), nanoseconds_per_unit(1'000'000'000 / per_second), now(clock), tokens(full), refilled(clock())
{}

int64_t sn_time_bucket_t::left()
{
    const auto at = now();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - refilled).count();
    const int64_t gained = elapsed / nanoseconds_per_unit;
    if (gained <= 0)
        return tokens;
    // Whole units only, the rest of the time kept for the next: no time is
    // lost to rounding however often it is asked.
    if (tokens + gained >= burst) {
        tokens = burst;
        refilled = at;
    } else {
        tokens += gained;
        refilled += std::chrono::nanoseconds(gained * nanoseconds_per_unit);
    }
    return tokens;
}

std::chrono::nanoseconds sn_time_bucket_t::until(int64_t room)
{
    const int64_t missing = std::max<int64_t>(1, room - left());
    return std::chrono::nanoseconds(missing * nanoseconds_per_unit);
}
