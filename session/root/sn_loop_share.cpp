#include "sn_loop_share.h"

#include <algorithm>
#include <utility>

#include "cf_loop_charge.h"

namespace {

constexpr int64_t nanoseconds_per_token = 1'000'000'000 / static_cast<int64_t>(sn_loop_share_t::per_second);

} // namespace

sn_loop_share_t::sn_loop_share_t(boost::asio::io_context& io, now_fn_t refill_time, now_fn_t charge_time)
    : timer(io), refill_clock(refill_time), charge_clock(charge_time), refilled(refill_time())
{}

void sn_loop_share_t::refill()
{
    const auto at = refill_clock();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - refilled).count();
    if (elapsed <= 0)
        return;
    // Whole units only, so that no time is lost to rounding.
    const int64_t gained = elapsed / nanoseconds_per_token;
    if (gained == 0)
        return;
    tokens = std::min<int64_t>(burst, tokens + gained);
    refilled = at;
}

bool sn_loop_share_t::exhausted()
{
    cf_loop_charge_t::settle(this);
    refill();
    return tokens <= 0;
}

int64_t sn_loop_share_t::left()
{
    refill();
    return tokens;
}

void sn_loop_share_t::admit(uint64_t estimate)
{
    ++frames;
    cf_loop_charge_t::charge_ahead(this, estimate);
}

void sn_loop_share_t::charge(int64_t nanoseconds)
{
    refill();
    tokens -= nanoseconds;
}

void sn_loop_share_t::wait(std::function<void()> resume, bool served)
{
    if (served) {
        waiters.push_back(std::move(resume));
    } else {
        waiters.insert(waiters.begin() + static_cast<std::ptrdiff_t>(passed_over), std::move(resume));
        ++passed_over;
    }
    arm();
}

void sn_loop_share_t::arm()
{
    if (armed || waiters.empty())
        return;
    armed = true;
    // Until the share has room for a few frames again.
    const int64_t missing = std::max<int64_t>(1, resume_room - left());
    timer.expires_after(std::chrono::nanoseconds(missing * nanoseconds_per_token));
    timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        armed = false;
        if (ec)
            return;
        if (left() < resume_room) {
            arm();
            return;
        }
        auto woken = std::move(waiters);
        waiters.clear();
        passed_over = 0;
        for (auto& resume : woken)
            resume();
        arm();
    }));
}
