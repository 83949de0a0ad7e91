// The timer guard every completion handler starts with, and the ticker over
// a real event loop: when ticks stop, and that nothing is left pending on
// the loop once they have.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "sn_ticker.h"
#include "sn_timer_fired.h"

namespace {

using namespace std::chrono_literals;

constexpr auto period = 10ms;
// Far longer than any test here needs; reached only when ticks never stop.
constexpr auto run_bound = 60s;

TEST(timer_fired_test, fired_called_off_or_failed)
{
    EXPECT_TRUE(sn_timer_fired({}));
    EXPECT_FALSE(sn_timer_fired(boost::asio::error::operation_aborted));

    const boost::system::error_code failure = boost::asio::error::bad_descriptor;
    try {
        sn_timer_fired(failure);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), failure);
        EXPECT_EQ(std::string(e.what()).rfind("Timer: ", 0), 0u) << e.what();
    }
}

// Runs the loop until it has nothing left to do; false when it still had
// work at the bound, i.e. a wait was left pending.
bool run_to_idle(boost::asio::io_context& io)
{
    io.restart();
    io.run_for(run_bound);
    return io.stopped();
}

TEST(ticker_test, ticks_no_sooner_than_each_period)
{
    boost::asio::io_context io;
    int ticks = 0;
    std::optional<sn_ticker_t> ticker;
    const auto start = std::chrono::steady_clock::now();
    ticker.emplace(io, period, [&] {
        if (++ticks == 5)
            ticker->stop();
    });
    ASSERT_TRUE(run_to_idle(io));
    EXPECT_EQ(ticks, 5);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * period);
}

TEST(ticker_test, stop_from_outside_leaves_nothing_pending)
{
    boost::asio::io_context io;
    int ticks = 0;
    sn_ticker_t ticker(io, period, [&] { ++ticks; });
    boost::asio::post(io, [&] { ticker.stop(); });
    ASSERT_TRUE(run_to_idle(io));
    EXPECT_EQ(ticks, 0);
}

TEST(ticker_test, destroyed_ticker_never_ticks)
{
    boost::asio::io_context io;
    int ticks = 0;
    auto ticker = std::make_unique<sn_ticker_t>(io, period, [&] { ++ticks; });
    ticker.reset();
    ASSERT_TRUE(run_to_idle(io));
    EXPECT_EQ(ticks, 0);
}

TEST(ticker_test, throwing_callback_ends_the_ticks)
{
    boost::asio::io_context io;
    int ticks = 0;
    sn_ticker_t ticker(io, period, [&] {
        ++ticks;
        throw std::runtime_error("tick failed");
    });
    EXPECT_THROW(io.run_for(run_bound), std::runtime_error);
    ASSERT_TRUE(run_to_idle(io));
    EXPECT_EQ(ticks, 1);
}

} // namespace
