#pragma once
// What taking strangers' connections from the kernel may take of the event
// loop, apart from what their frames take (sn_loop_share_t): the accept, the
// peer's credentials, its place in the quota, and then its connection
// parked or closed; a link made at once is the frames' share's, as a parked
// one's is at its turn. A connection held costs a descriptor and
// a few bytes; what makes connections expensive is churn, a peer that
// connects and closes in a loop, each connection costing its accept and its
// close for nothing. Past this share accepts take what is left of the
// frames' share, ahead of the frames that wait for it; past both the
// listeners take nothing until this one has room again, and every
// connection, trusted ones too, waits in the kernel's queue meanwhile: a
// trusted connection waits for the strangers' connections queued ahead of
// it, taken at both shares' rates, and never for strangers' frames, which
// wait instead while strangers' connections come faster than that.
// Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf_loop_account.h"
#include "sn_callback_wrapper.h"
#include "sn_loop_share.h"
#include "sn_time_bucket.h"

class sn_accept_share_t : public cf_loop_account_t, private sn_callback_wrapper_t {
public:
    using clock_t = cf_loop_account_t::clock_t;
    using now_fn_t = sn_time_bucket_t::now_fn_t;

    // What is left of a third of the loop beside the frames' fifth: peers
    // that only churn stay within it, and at an accept's cost of ten to
    // thirty microseconds of the loop's own time (its accept and its close
    // in the kernel) two to six thousand connections are taken a second, so
    // that the kernel's queue ahead of a trusted connection (sn_server_t's
    // backlog) is taken in a fraction of a second. The burst is a tenth of
    // a second: a herd of thousands of connects that come at once is taken
    // in one run of the listener's turns, each blocked connect costing the
    // kernel's wake-up of all the others at every accept, rather than at
    // the rate while a trusted connection waits among them. Turns of
    // sn_server_t::accepts_per_turn keep the loop's other work between.
    static constexpr int64_t burst = 100'000'000;
    static constexpr int64_t per_second = 62'500'000;
    // What an accept costs the loop beside its own measure (the listener's
    // wake-ups, the reactor's turns between accepts): about half again, so
    // that accepts that take what the frames leave count half again there,
    // and strangers' churn stays within the loop's third.
    static constexpr int64_t spare_weight_halves = 3;
    // A held listener is resumed once this much has come back: a few
    // accepts a wake-up.
    static constexpr int64_t resume_room = 200'000;

    // The time of the loop's own thread on the CPU: what an accept costs
    // the session, however busy the machine keeps it from running.
    static clock_t::time_point thread_time();

    // Past its own share, accepts take what is left of the frames' share
    // (`spare`), whoever waits for it there, so that strangers' connections
    // are slowed only as far as all strangers' work together must be, and
    // their frames never slow the accepts a trusted connection waits for.
    explicit sn_accept_share_t(boost::asio::io_context& io, now_fn_t refill_time = clock_t::now,
                               now_fn_t charge_time = thread_time, sn_loop_share_t* spare = nullptr);

    // Whether the listeners must hold now: this share is spent, and so is
    // the frames'.
    bool exhausted();
    // `resume` (a held listener) is called once, when the share has room
    // again.
    void when_room(std::function<void()> resume);
    // The session stops: nothing is resumed any more.
    void stop();

    int64_t left() { return bucket.left(); }

    clock_t::time_point charge_now() override { return charge_clock(); }
    void charge(int64_t nanoseconds) override;

private:
    void arm();

    boost::asio::steady_timer timer;
    const now_fn_t charge_clock;
    sn_time_bucket_t bucket;
    sn_loop_share_t* const spare;
    std::vector<std::function<void()>> held;
    bool armed = false;
    bool stopped = false;
};
