#pragma once
// What a part of the event loop's time is charged to: a class of peers
// whose work is timed where it is done (cf_loop_charge_t) and counted in
// its share, the way a scheduler charges a task the time it ran.

#include <chrono>
#include <cstdint>
#include <memory>

class cf_loop_account_t {
public:
    using clock_t = std::chrono::steady_clock;

    cf_loop_account_t(const cf_loop_account_t&) = delete;
    cf_loop_account_t& operator=(const cf_loop_account_t&) = delete;

    // The clock the work charged here is timed by.
    virtual clock_t::time_point charge_now() = 0;
    // The loop spent `nanoseconds` more on this account's work; less, when
    // it corrects a figure charged ahead of the measure.
    virtual void charge(int64_t nanoseconds) = 0;

    // Expires with the account: for work charged later than it is asked for.
    std::weak_ptr<cf_loop_account_t> handle() const { return self; }

protected:
    cf_loop_account_t() = default;
    // A scope still open on this account charges nothing more.
    ~cf_loop_account_t();

private:
    const std::shared_ptr<cf_loop_account_t> self{this, [](cf_loop_account_t*) {}};
};
