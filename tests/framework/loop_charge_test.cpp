// Timing the event loop's work for an account: who reads the clock, what is
// charged, and how an estimate charged ahead gives way to the measure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "cf_loop_charge.h"

namespace {

using namespace std::chrono_literals;

// An account whose clock moves `step` at each reading.
struct stepping_account_t final : cf_loop_account_t {
    explicit stepping_account_t(clock_t::duration every = 1ms) : step(every) {}

    clock_t::time_point charge_now() override
    {
        ++readings;
        at += step;
        return at;
    }
    void charge(int64_t nanoseconds) override { charged += nanoseconds; }

    int64_t step_ns() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(step).count(); }

    const clock_t::duration step;
    clock_t::time_point at{};
    unsigned readings = 0;
    int64_t charged = 0;
};

TEST(LoopCharge, TheOutermostScopeReadsTheClockAndTakesWhatRunsWithinIt)
{
    stepping_account_t outer;
    stepping_account_t inner;
    {
        const cf_loop_charge_t scope(&outer);
        EXPECT_EQ(cf_loop_charge_t::current(), &outer);
        {
            // Within another scope, whosever: its work is the outer one's.
            const cf_loop_charge_t same(&outer);
            const cf_loop_charge_t other(&inner);
            const cf_loop_charge_t none(nullptr);
            EXPECT_EQ(cf_loop_charge_t::current(), &outer);
        }
        EXPECT_EQ(outer.readings, 1u);
    }
    EXPECT_EQ(outer.readings, 2u);
    EXPECT_EQ(outer.charged, outer.step_ns());
    EXPECT_EQ(inner.readings, 0u);
    EXPECT_EQ(inner.charged, 0);
    EXPECT_EQ(cf_loop_charge_t::current(), nullptr);

    // Work of no account, within which an account's scope is timed alone.
    {
        const cf_loop_charge_t none(nullptr);
        EXPECT_EQ(cf_loop_charge_t::current(), nullptr);
        const cf_loop_charge_t scope(&inner);
        EXPECT_EQ(cf_loop_charge_t::current(), &inner);
    }
    EXPECT_EQ(inner.readings, 2u);
    EXPECT_EQ(inner.charged, inner.step_ns());
}

// An estimate charged ahead counts at once, and the scope's measure takes
// its place; outside a scope of its account it stays as charged.
TEST(LoopCharge, AnEstimateChargedAheadGivesWayToTheMeasure)
{
    stepping_account_t account(3ms);
    {
        const cf_loop_charge_t scope(&account);
        cf_loop_charge_t::charge_ahead(&account, 10'000'000);
        EXPECT_EQ(account.charged, 10'000'000);
        cf_loop_charge_t::charge_ahead(&account, 5'000'000);
        EXPECT_EQ(account.charged, 15'000'000);
    }
    EXPECT_EQ(account.charged, 3'000'000);

    stepping_account_t elsewhere;
    {
        const cf_loop_charge_t scope(&account);
        cf_loop_charge_t::charge_ahead(&elsewhere, 7);
    }
    EXPECT_EQ(elsewhere.charged, 7);
    EXPECT_EQ(elsewhere.readings, 0u);
    cf_loop_charge_t::charge_ahead(&elsewhere, 8);
    EXPECT_EQ(elsewhere.charged, 15);
}

// Settling reads the clock only when something was charged ahead since it
// was last read, and leaves the account charged what was measured so far.
TEST(LoopCharge, SettlingChargesTheMeasureSoFarAndGoesOn)
{
    stepping_account_t account(2ms);
    const cf_loop_charge_t scope(&account);
    cf_loop_charge_t::settle(&account);
    EXPECT_EQ(account.readings, 1u);

    cf_loop_charge_t::charge_ahead(&account, 50'000'000);
    cf_loop_charge_t::settle(&account);
    EXPECT_EQ(account.readings, 2u);
    EXPECT_EQ(account.charged, 2'000'000);
    // Nothing ahead since: no reading.
    cf_loop_charge_t::settle(&account);
    EXPECT_EQ(account.readings, 2u);

    stepping_account_t other;
    cf_loop_charge_t::charge_ahead(&other, 1);
    cf_loop_charge_t::settle(&other);
    EXPECT_EQ(other.readings, 0u);
}

// An account that goes while its scope is open is charged nothing more, and
// the next scope is timed as usual.
TEST(LoopCharge, AnAccountGoneWithinItsScopeEndsIt)
{
    stepping_account_t later;
    {
        auto gone = std::make_unique<stepping_account_t>();
        const cf_loop_charge_t scope(gone.get());
        gone.reset();
        EXPECT_EQ(cf_loop_charge_t::current(), nullptr);
        const cf_loop_charge_t next(&later);
        EXPECT_EQ(cf_loop_charge_t::current(), &later);
    }
    EXPECT_EQ(later.readings, 2u);
    EXPECT_EQ(cf_loop_charge_t::current(), nullptr);

    auto account = std::make_unique<stepping_account_t>();
    const auto handle = account->handle();
    EXPECT_EQ(handle.lock().get(), account.get());
    account.reset();
    EXPECT_TRUE(handle.expired());
}

} // namespace
