#pragma once
// The part of the event loop's time that strangers' frames may take. A
// stranger's frame costs the loop what it takes to check, parse, handle and
// free (cf_parse_cost_t::cost_t::work, about a nanosecond of the optimized
// build a unit), and the strangers share one allowance however many uids
// they use: past it their links take no further frame until it has room
// again, so that root's and the login's user's requests keep their answer
// times however many strangers send at once. Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_callback_wrapper.h"

class sn_loop_share_t : private sn_callback_wrapper_t {
public:
    using clock_t = std::chrono::steady_clock;

    // A stranger's single frame: what the optimized build does in about
    // 10 ms. A larger one is refused whole.
    static constexpr uint64_t frame_bound = 10'000'000;
    // Strangers' frames together: at most 20 ms of each 100 ms.
    static constexpr uint64_t burst = 20'000'000;
    static constexpr uint64_t per_second = 200'000'000;
    // A byte read from a stranger's socket, into pages that may be new.
    static constexpr uint64_t read_work_per_byte = 1;

    // `now` tells the time the share refills by; the loop's timer wakes the
    // links that wait.
    explicit sn_loop_share_t(boost::asio::io_context& io, clock_t::time_point (*now)() = clock_t::now);

    // Whether strangers' frames must wait now.
    bool exhausted();
    // A stranger's frame took `work`; the share may go below nothing by one
    // frame, which the next ones wait for.
    void charge(uint64_t work);
    // `resume` is called once, from the loop, when the share has room again.
    void wait(std::function<void()> resume);

    // What is left now; below 0 while the share is spent.
    int64_t left();
    size_t waiting() const { return waiters.size(); }

private:
    void refill();
    void arm();

    boost::asio::steady_timer timer;
    clock_t::time_point (*const now)();
    int64_t tokens = burst;
    clock_t::time_point refilled;
    std::deque<std::function<void()>> waiters;
    bool armed = false;
};
