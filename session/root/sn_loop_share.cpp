#include "sn_loop_share.h"

#include <algorithm>
#include <utility>

sn_loop_share_t::sn_loop_share_t(boost::asio::io_context& io, clock_t::time_point (*clock)())
    : timer(io), now(clock), refilled(clock())
{}

void sn_loop_share_t::refill()
{
    const auto at = now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - refilled).count();
    if (elapsed <= 0)
        return;
    // Whole units only, so that no time is lost to rounding.
    const int64_t gained = elapsed / (1'000'000'000 / static_cast<int64_t>(per_second));
    if (gained == 0)
        return;
    tokens = std::min<int64_t>(burst, tokens + gained);
    refilled = at;
}

bool sn_loop_share_t::exhausted()
{
    refill();
    return tokens <= 0;
}

int64_t sn_loop_share_t::left()
{
    refill();
    return tokens;
}

void sn_loop_share_t::charge(uint64_t work)
{
    refill();
    tokens -= static_cast<int64_t>(std::min<uint64_t>(work, frame_bound + burst));
}

void sn_loop_share_t::wait(std::function<void()> resume)
{
    waiters.push_back(std::move(resume));
    arm();
}

void sn_loop_share_t::arm()
{
    if (armed || waiters.empty())
        return;
    armed = true;
    // Until the share is above nothing again.
    const int64_t missing = std::max<int64_t>(1, 1 - left());
    timer.expires_after(std::chrono::nanoseconds(missing * (1'000'000'000 / static_cast<int64_t>(per_second))));
    timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        armed = false;
        if (ec)
            return;
        if (exhausted()) {
            arm();
            return;
        }
        // Those that wait again go behind the others.
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& resume : woken)
            resume();
        arm();
    }));
}
