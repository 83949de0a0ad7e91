// The pace of a state's sends: at once after a quiet spell, under churn once
// a window with the latest, the window widened by a large state, and a
// send asked for at once; on a clock the test moves, with the window's end
// waited for on a real event loop, which the wait never keeps from running
// out of work.

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "nv_test_peer.h"
#include "sn_pacer.h"

namespace {

using namespace std::chrono_literals;

// Two bytes a millisecond: a state of 600 bytes takes 300 ms.
constexpr uint64_t test_rate = 2000;      // bytes per second
constexpr auto test_min_interval = 100ms; // the pacer's minimum in these tests

struct Pacer : ::testing::Test {
    // What went: when, on the test's clock, and how many changes the state
    // had seen by then.
    struct sent_t {
        std::chrono::milliseconds at;
        int changes;
        bool operator==(const sent_t& other) const { return at == other.at && changes == other.changes; }
    };

    boost::asio::io_context io;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point now = start;
    int changes = 0;
    uint64_t size = 10; // of each send
    std::vector<sent_t> sent;

    std::unique_ptr<sn_pacer_t> make()
    {
        return std::make_unique<sn_pacer_t>(
            io,
            [this] {
                sent.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(now - start), changes});
                return size;
            },
            sn_pacer_t::pace_t{test_min_interval, test_rate}, [this] { return now; });
    }
    void at(std::chrono::milliseconds since_start) { now = start + since_start; }
    // Runs the loop until no change waits: the window's end has come.
    bool window_ends(const sn_pacer_t& pacer)
    {
        return nv_test::run_until(
            io, [&] { return !pacer.waiting(); }, 10s);
    }
};

void PrintTo(const Pacer::sent_t& sent, std::ostream* out) { *out << sent.at.count() << "ms:" << sent.changes; }

TEST_F(Pacer, SendsAtOnceAfterAQuietSpellAndOnceAWindowUnderChurn)
{
    enum action_t { change, now_please, window_end };
    struct step_t {
        std::chrono::milliseconds at;
        action_t action;
    };
    struct row_t {
        const char* name;
        uint64_t size;
        std::vector<step_t> steps;
        std::vector<sent_t> sent;
    };
    const std::vector<row_t> rows{
        {"a change after a quiet spell goes at once", 10, {{0ms, change}}, {{0ms, 1}}},
        {"changes within the window go once at its end, the latest",
         10,
         {{0ms, change}, {10ms, change}, {20ms, change}, {99ms, change}, {100ms, window_end}},
         {{0ms, 1}, {100ms, 4}}},
        {"a change once the window is over goes at once",
         10,
         {{0ms, change}, {100ms, change}, {250ms, change}},
         {{0ms, 1}, {100ms, 2}, {250ms, 3}}},
        {"quiet again after a window's send: the next change goes at once",
         10,
         {{0ms, change}, {50ms, change}, {100ms, window_end}, {200ms, change}},
         {{0ms, 1}, {100ms, 2}, {200ms, 3}}},
        {"a large state widens the window to its size at the rate",
         600,
         {{0ms, change}, {100ms, change}, {299ms, change}, {300ms, window_end}, {599ms, change}, {600ms, window_end}},
         {{0ms, 1}, {300ms, 3}, {600ms, 4}}},
        {"below the minimum, the minimum",
         100,
         {{0ms, change}, {50ms, change}, {100ms, window_end}},
         {{0ms, 1}, {100ms, 2}}},
        {"sent now when asked, a waiting change with it, and a new window opens",
         10,
         {{0ms, change}, {50ms, change}, {60ms, now_please}, {100ms, window_end}, {120ms, change}, {160ms, window_end}},
         {{0ms, 1}, {60ms, 2}, {160ms, 3}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        changes = 0;
        sent.clear();
        size = row.size;
        auto pacer = make();
        for (const auto& step : row.steps) {
            at(step.at);
            switch (step.action) {
            case change:
                ++changes;
                pacer->changed();
                break;
            case now_please: pacer->send_now(); break;
            case window_end: EXPECT_TRUE(window_ends(*pacer)) << step.at.count() << " ms"; break;
            }
        }
        EXPECT_FALSE(pacer->waiting());
        EXPECT_EQ(sent, row.sent);
    }
}

// A change that strangers alone made waits for the strangers' longer
// window after the last send; a change of anyone else's cuts the wait short
// to the usual window; a quiet spell longer than the strangers' window lets
// theirs go at once.
TEST_F(Pacer, AChangeOfStrangersAloneWaitsLongerUnlessAnotherComes)
{
    enum action_t { strangers, trusted, window_end };
    struct step_t {
        std::chrono::milliseconds at;
        action_t action;
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
        std::vector<sent_t> sent;
    };
    const std::vector<row_t> rows{
        {"strangers after a send wait for their window",
         {{0ms, trusted}, {50ms, strangers}, {100ms, strangers}, {1000ms, window_end}},
         {{0ms, 1}, {1000ms, 3}}},
        {"a trusted change cuts the strangers' wait short",
         {{0ms, trusted}, {50ms, strangers}, {120ms, trusted}},
         {{0ms, 1}, {120ms, 3}}},
        {"a trusted change within the window goes at its end, the strangers' with it",
         {{0ms, trusted}, {20ms, strangers}, {40ms, trusted}, {100ms, window_end}},
         {{0ms, 1}, {100ms, 3}}},
        {"strangers after a quiet spell go at once", {{0ms, strangers}, {1000ms, strangers}}, {{0ms, 1}, {1000ms, 2}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        changes = 0;
        sent.clear();
        auto pacer = std::make_unique<sn_pacer_t>(
            io,
            [this] {
                sent.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(now - start), changes});
                return size;
            },
            sn_pacer_t::pace_t{test_min_interval, test_rate, 1000ms}, [this] { return now; });
        for (const auto& step : row.steps) {
            at(step.at);
            switch (step.action) {
            case strangers:
            case trusted:
                ++changes;
                pacer->changed(step.action == strangers);
                break;
            case window_end: EXPECT_TRUE(window_ends(*pacer)) << step.at.count() << " ms"; break;
            }
        }
        EXPECT_FALSE(pacer->waiting());
        EXPECT_EQ(sent, row.sent);
    }
}

// Nothing goes while the receiver has not taken the last send: however long
// it stops, the sender builds one more state at most, the latest, once it
// is ready again and the window is over.
TEST_F(Pacer, NothingGoesWhileTheReceiverHoldsTheLastSendUnsent)
{
    bool ready = true;
    sn_pacer_t pacer(
        io,
        [this] {
            sent.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(now - start), changes});
            return size;
        },
        sn_pacer_t::pace_t{test_min_interval, test_rate}, [this] { return now; }, [&] { return ready; });
    ++changes;
    pacer.changed();
    ready = false;
    for (int i = 0; i < 5; ++i) {
        at(std::chrono::milliseconds(200 * (i + 1)));
        ++changes;
        pacer.changed();
        io.restart();
        io.poll();
    }
    EXPECT_EQ(sent, (std::vector<sent_t>{{0ms, 1}}));
    EXPECT_TRUE(pacer.waiting());
    // Resumed while not ready: still nothing.
    pacer.resume();
    io.restart();
    io.poll();
    EXPECT_EQ(sent.size(), 1u);
    ready = true;
    pacer.resume();
    io.restart();
    io.poll();
    EXPECT_EQ(sent, (std::vector<sent_t>{{0ms, 1}, {1000ms, 6}}));
    EXPECT_FALSE(pacer.waiting());
}

// A change that waits holds nothing up: the loop runs out of work before
// the window ends, and a pacer that goes sends nothing more.
TEST_F(Pacer, AWaitingChangeNeverKeepsTheLoopAndGoesWithThePacer)
{
    auto pacer = make();
    size = 60 * test_rate; // a window of a minute
    ++changes;
    pacer->changed();
    ++changes;
    pacer->changed();
    ASSERT_TRUE(pacer->waiting());
    io.run();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(pacer->waiting());

    pacer.reset();
    io.restart();
    io.run();
    EXPECT_EQ(sent.size(), 1u);
}

// The window's end is the loop's timer's, not the test's clock: on a real
// clock the latest goes no sooner than the window allows, and then goes.
TEST_F(Pacer, TheLatestGoesWhenTheWindowEndsOnARealClock)
{
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> times;
    sn_pacer_t pacer(
        io,
        [&] {
            times.push_back(std::chrono::steady_clock::now());
            return uint64_t{200}; // 100 ms at the test's rate
        },
        sn_pacer_t::pace_t{50ms, test_rate});
    for (int i = 0; i < 5; ++i)
        pacer.changed();
    ASSERT_EQ(times.size(), 1u);
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return times.size() == 2; }, 10s));
    EXPECT_GE(times[1] - times[0], 100ms);
    EXPECT_GE(times[1] - began, 100ms);
    EXPECT_FALSE(pacer.waiting());
}

} // namespace
