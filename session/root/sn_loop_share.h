#pragma once
// The part of the event loop's time that strangers take, all of them
// together however many uids they use: the time measured in their scopes
// (cf_loop_charge_t, whose comment says what is theirs), charged as it is
// spent. A stranger's frame is charged ahead, when it is admitted, the
// estimate of its work (cf_parse_cost_t::cost_t::work), which the measure
// then replaces. Once the share is spent, strangers' links take no further
// frame until it has room again, so that root's and the login's user's
// requests keep their answer times however many strangers send at once.
//
// What it bounds: strangers' frames are admitted only while the share is
// above nothing, and the clock is read before each further frame of a
// scope, so over any t seconds the time charged to strangers is at most the
// burst, plus per_second for each of the t seconds, plus what the last frame
// admitted took past the share (its estimate is within frame_bound). Work
// charged that no frame is admitted for (a connection accepted, a trusted
// change written to strangers' subscriber links) counts in the share too,
// but is not held back by it. Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf_loop_account.h"
#include "sn_callback_wrapper.h"

class sn_loop_share_t : public cf_loop_account_t, private sn_callback_wrapper_t {
public:
    using clock_t = cf_loop_account_t::clock_t;
    using now_fn_t = clock_t::time_point (*)();

    // The share, in nanoseconds of the loop. A stranger's single frame whose
    // estimate is past this is refused whole, unparsed.
    static constexpr uint64_t frame_bound = 10'000'000;
    // Strangers together: at most 20 ms of each 100 ms.
    static constexpr uint64_t burst = 20'000'000;
    static constexpr uint64_t per_second = 200'000'000;
    // Links that wait are woken once this much has come back, so that each
    // wake-up serves a few frames rather than one: waking costs the loop too.
    static constexpr int64_t resume_room = 1'000'000;

    // `refill_time` tells the time the share refills by, `charge_time` the time
    // strangers' work is measured by; the loop's timer wakes the links that
    // wait.
    explicit sn_loop_share_t(boost::asio::io_context& io, now_fn_t refill_time = clock_t::now,
                             now_fn_t charge_time = clock_t::now);

    // Whether strangers' frames must wait now: what was measured so far of
    // the work in progress counts.
    bool exhausted();
    // A stranger's frame is admitted, its work estimated at `estimate`.
    void admit(uint64_t estimate);
    // `resume` is called once, from the loop, when the share has room again.
    // A link that took a frame since it was last resumed (`served`) waits
    // behind the others; one that found the share spent before it took any
    // keeps its place ahead of them, so that no stranger's link is passed
    // over at every wake-up.
    void wait(std::function<void()> resume, bool served = true);

    clock_t::time_point charge_now() override { return charge_clock(); }
    // Not capped: what was spent was spent.
    void charge(int64_t nanoseconds) override;

    // What is left now; below 0 while the share is spent.
    int64_t left();
    size_t waiting() const { return waiters.size(); }
    // Frames admitted so far.
    uint64_t admitted() const { return frames; }

private:
    void refill();
    void arm();

    boost::asio::steady_timer timer;
    const now_fn_t refill_clock;
    const now_fn_t charge_clock;
    int64_t tokens = burst;
    clock_t::time_point refilled;
    std::deque<std::function<void()>> waiters;
    // Of the waiters, those ahead that were not served since the last wake.
    size_t passed_over = 0;
    bool armed = false;
    uint64_t frames = 0;
};
