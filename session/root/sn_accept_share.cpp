/*
 * Charges accepts to a time bucket, with the frames' share as a reserve once that bucket is empty.
 * While exhausted() holds, listeners leave a callback with when_room(), and one timer wait calls
 * them back when the bucket has refilled to resume_room. stop() drops the callbacks for good.
 */
#include "sn_accept_share.h"

#include <ctime>
#include <iterator>
#include <utility>

#include "cf_loop_charge.h"

static_assert(sn_time_bucket_t::exact(sn_accept_share_t::per_second));

sn_accept_share_t::clock_t::time_point sn_accept_share_t::thread_time()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return clock_t::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

sn_accept_share_t::sn_accept_share_t(boost::asio::io_context& io, now_fn_t refill_time, now_fn_t charge_time,
                                     sn_loop_share_t* spare_share)
    : timer(io), charge_clock(charge_time), bucket(burst, per_second, refill_time), spare(spare_share)
{}

bool sn_accept_share_t::exhausted()
{
    cf_loop_charge_t::settle(this);
    return bucket.left() <= 0 && (!spare || spare->spent());
}

void sn_accept_share_t::charge(int64_t nanoseconds)
{
    // The whole charge goes to one share. In the spare, 200,000 ns count as 300,000; multiplying
    // first matters, since 3 / 2 alone is 1 in integers.
    if (spare && bucket.left() <= 0 && !spare->spent())
        spare->charge(nanoseconds * spare_weight_halves / 2);
    else
        bucket.take(nanoseconds);
}

void sn_accept_share_t::when_room(std::function<void()> resume)
{
    if (stopped)
        return;
    held.push_back(std::move(resume));
    arm();
}

void sn_accept_share_t::stop()
{
    // Set before the cancel: a handler already queued gets no error from it and sees only this
    // flag.
    stopped = true;
    boost::system::error_code ignored;
    timer.cancel(ignored);
    held.clear();
}

void sn_accept_share_t::arm()
{
    if (armed || stopped || held.empty())
        return;
    armed = true;
    timer.expires_after(bucket.until(resume_room));
    timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        armed = false;
        if (ec || stopped)
            return;
        // Charges made during the wait can leave the bucket short again.
        if (bucket.left() < resume_room) {
            arm();
            return;
        }
        // Moved out first: a listener resumed may be held again at once.
        auto ready = std::exchange(held, {});
        for (size_t i = 0; i < ready.size(); ++i) {
            try {
                ready[i]();
            } catch (...) {
                // An accept that fails for good: those not resumed wait on.
                held.insert(held.begin(), std::make_move_iterator(ready.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                            std::make_move_iterator(ready.end()));
                // If the second of three callbacks throws, the third is back in the list and needs
                // this new wait.
                arm();
                throw;
            }
        }
    }));
}
