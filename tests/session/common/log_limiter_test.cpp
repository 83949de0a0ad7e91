// The limit on a kind of log line that peers can provoke: bursts, windows,
// sources apart, the count of what was suppressed, the threshold, the bound
// on sources and the burst a class of sources shares, on a clock the test
// moves; then the count written when
// its window ends on a real event loop, which the wait for it never keeps
// from running out of work.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "cf_log.h"
#include "nv_test_log.h"
#include "nv_test_peer.h"
#include "sn_log_limiter.h"

namespace {

using namespace std::chrono_literals;
using nv_test::take_log_lines;

struct Limiter : ::testing::Test {
    boost::asio::io_context io;
    std::chrono::steady_clock::time_point now{};
    std::map<std::string, int> offered;

    Limiter() { take_log_lines(); }
    ~Limiter() override { cf_log_threshold = cf_debug; }

    std::unique_ptr<sn_log_limiter_t> make(size_t burst)
    {
        return std::make_unique<sn_log_limiter_t>(io, cf_warning, burst, 5s, [this] { return now; });
    }
    // Offers `count` lines of `source`, numbered per source; each admitted
    // one is written as "<source> <n>".
    void offer(sn_log_limiter_t& limiter, const std::string& source, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int n = ++offered[source];
            if (limiter.admit(source))
                CF_LOG(cf_warning, source << " " << n);
        }
    }
    // The same for a line of `source` in `class_source`.
    void offer(sn_log_limiter_t& limiter, const std::string& source, const std::string& class_source, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int n = ++offered[source];
            if (limiter.admit(source, class_source))
                CF_LOG(cf_warning, source << " " << n);
        }
    }
};

TEST_F(Limiter, EachSourceGetsABurstPerWindowAndTheCountBeforeItsNextLine)
{
    struct step_t {
        std::chrono::milliseconds at; // since the first step
        const char* source;
        int lines;
    };
    struct row_t {
        const char* name;
        size_t burst;
        std::vector<step_t> steps;
        std::vector<std::string> lines;
    };
    const std::vector<row_t> rows{
        {"a flood: its burst, then its count",
         3,
         {{0ms, "a", 50}},
         {"a 1", "a 2", "a 3", "a: 47 similar lines suppressed"}},
        {"the count comes before the next window's first line",
         3,
         {{0ms, "a", 5}, {5000ms, "a", 1}},
         {"a 1", "a 2", "a 3", "a: 2 similar lines suppressed", "a 6"}},
        {"one suppressed line",
         3,
         {{0ms, "a", 4}, {9000ms, "a", 1}},
         {"a 1", "a 2", "a 3", "a: 1 similar line suppressed", "a 5"}},
        {"the window runs from its first line, not the last",
         2,
         {{0ms, "a", 1}, {4999ms, "a", 3}, {5000ms, "a", 1}},
         {"a 1", "a 2", "a: 2 similar lines suppressed", "a 5"}},
        {"no count where nothing was suppressed",
         3,
         {{0ms, "a", 3}, {5000ms, "a", 3}},
         {"a 1", "a 2", "a 3", "a 4", "a 5", "a 6"}},
        {"a source's flood leaves another's lines alone",
         2,
         {{0ms, "a", 20}, {1000ms, "b", 2}, {2000ms, "a", 5}, {6000ms, "b", 1}, {6000ms, "a", 1}},
         {"a 1", "a 2", "b 1", "b 2", "b 3", "a: 23 similar lines suppressed", "a 26"}},
        {"a lasting flood: a burst and a count per window",
         1,
         {{0ms, "a", 10}, {5000ms, "a", 10}, {10000ms, "a", 10}},
         {"a 1", "a: 9 similar lines suppressed", "a 11", "a: 9 similar lines suppressed", "a 21",
          "a: 9 similar lines suppressed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        now = {};
        offered.clear();
        auto limiter = make(row.burst);
        const auto start = now;
        for (const auto& step : row.steps) {
            now = start + step.at;
            offer(*limiter, step.source, step.lines);
        }
        // The counts of windows still open are written when the limiter goes.
        now = start + row.steps.back().at;
        limiter.reset();
        std::vector<std::string> expected;
        for (const auto& line : row.lines)
            expected.push_back("Warning: " + line);
        EXPECT_EQ(take_log_lines(), expected);
    }
}

// Strangers as the session sees them: each uid a source of its own, all of
// them one class, "strangers"; root's and the login user's lines belong to
// no class. A crowd of uids writes one burst and one count in all, however
// many uids it has, and leaves the trusted uids theirs.
TEST_F(Limiter, StrangersTogetherGetOneBurstBesideEachUidsOwn)
{
    struct step_t {
        std::chrono::milliseconds at; // since the first step
        const char* source;           // with `uids` > 1, followed by 1, 2...
        const char* class_source;     // none: nullptr
        int uids;
        int lines; // per uid, taken in turns
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
        // Written while the lines are offered, in this order.
        std::vector<std::string> lines;
        // The counts written when the limiter goes, in any order.
        std::vector<std::string> at_end;
    };
    const std::vector<row_t> rows{
        {"one stranger uid: its own burst, its own count",
         {{0ms, "uid 7", "strangers", 1, 20}},
         {"uid 7 1", "uid 7 2", "uid 7 3"},
         {"uid 7: 17 similar lines suppressed"}},
        {"many stranger uids: one burst, one count for all",
         {{0ms, "uid 2000", "strangers", 64, 5}},
         {"uid 20001 1", "uid 20002 1", "uid 20003 1"},
         {"strangers: 317 similar lines suppressed"}},
        {"root's lines are its own while strangers crowd",
         {{0ms, "uid 2000", "strangers", 64, 2}, {100ms, "uid 0", nullptr, 1, 4}},
         {"uid 20001 1", "uid 20002 1", "uid 20003 1", "uid 0 1", "uid 0 2", "uid 0 3"},
         {"strangers: 125 similar lines suppressed", "uid 0: 1 similar line suppressed"}},
        {"the login user's lines are its own while strangers crowd",
         {{0ms, "uid 2000", "strangers", 64, 2}, {100ms, "uid 1000", nullptr, 1, 3}},
         {"uid 20001 1", "uid 20002 1", "uid 20003 1", "uid 1000 1", "uid 1000 2", "uid 1000 3"},
         {"strangers: 125 similar lines suppressed"}},
        {"the class's burst comes again with its window, after its count",
         {{0ms, "uid 2000", "strangers", 8, 1}, {5000ms, "uid 3000", "strangers", 8, 1}},
         {"uid 20001 1", "uid 20002 1", "uid 20003 1", "strangers: 5 similar lines suppressed", "uid 30001 1",
          "uid 30002 1", "uid 30003 1"},
         {"strangers: 5 similar lines suppressed"}},
        {"a uid that had its burst is counted as itself, the others as the class",
         {{0ms, "uid 7", "strangers", 1, 5}, {100ms, "uid 2000", "strangers", 4, 1}},
         {"uid 7 1", "uid 7 2", "uid 7 3"},
         {"uid 7: 2 similar lines suppressed", "strangers: 4 similar lines suppressed"}},
        {"the class's own lines share its burst",
         {{0ms, "strangers", nullptr, 1, 2}, {100ms, "uid 2000", "strangers", 3, 1}},
         {"strangers 1", "strangers 2", "uid 20001 1"},
         {"strangers: 2 similar lines suppressed"}},
        {"uids beyond the members' bound count as their class; root still has an entry of its own",
         {{0ms, "uid 2000", "strangers", static_cast<int>(sn_log_limiter_t::max_sources), 1},
          {100ms, "uid 3000", "strangers", 8, 1},
          {200ms, "uid 0", nullptr, 1, 1}},
         {"uid 20001 1", "uid 20002 1", "uid 20003 1", "uid 0 1"},
         {"strangers: 69 similar lines suppressed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        now = {};
        offered.clear();
        auto limiter = make(3);
        const auto start = now;
        for (const auto& step : row.steps) {
            now = start + step.at;
            for (int line = 0; line < step.lines; ++line) {
                for (int uid = 1; uid <= step.uids; ++uid) {
                    const std::string source = step.uids > 1 ? step.source + std::to_string(uid) : step.source;
                    if (step.class_source)
                        offer(*limiter, source, step.class_source, 1);
                    else
                        offer(*limiter, source, 1);
                }
            }
        }
        auto lines = take_log_lines();
        std::vector<std::string> expected;
        for (const auto& line : row.lines)
            expected.push_back("Warning: " + line);
        EXPECT_EQ(lines, expected);
        limiter.reset();
        auto at_end = take_log_lines();
        std::vector<std::string> expected_at_end;
        for (const auto& line : row.at_end)
            expected_at_end.push_back("Warning: " + line);
        std::sort(at_end.begin(), at_end.end());
        std::sort(expected_at_end.begin(), expected_at_end.end());
        EXPECT_EQ(at_end, expected_at_end);
    }
}

TEST_F(Limiter, LinesBelowTheThresholdAreNeitherWrittenNorCounted)
{
    auto limiter = make(2);
    cf_log_threshold = cf_error;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(limiter->admit("a"));
    cf_log_threshold = cf_debug;
    offer(*limiter, "a", 3);
    now += 5s;
    offer(*limiter, "a", 1);
    EXPECT_EQ(take_log_lines(), (std::vector<std::string>{"Warning: a 1", "Warning: a 2",
                                                          "Warning: a: 1 similar line suppressed", "Warning: a 4"}));
}

// A peer that can appear under many names (uids) holds at most a bounded
// number of entries; beyond them, new sources share one until old windows
// have passed and their counts are written.
TEST_F(Limiter, SourcesBeyondTheBoundShareOneEntryUntilOldWindowsPass)
{
    auto limiter = make(1);
    for (size_t i = 0; i < sn_log_limiter_t::max_sources; ++i)
        offer(*limiter, "s" + std::to_string(i), 2);
    EXPECT_EQ(take_log_lines().size(), sn_log_limiter_t::max_sources);

    now += 1s;
    offer(*limiter, "late", 1);
    offer(*limiter, "later", 1); // shares the burst of the first newcomer
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{"Warning: late 1"});

    now += 4s; // the first sources' windows have passed
    offer(*limiter, "last", 1);
    auto lines = take_log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Warning: last 1");
    lines.pop_back();
    ASSERT_EQ(lines.size(), sn_log_limiter_t::max_sources);
    for (const auto& line : lines)
        EXPECT_TRUE(line.rfind("Warning: s", 0) == 0 && line.find(": 1 similar line suppressed") != std::string::npos)
            << line;
}

// On a real event loop that has other work, as a session's has: a burst,
// then silence; the count comes when the window ends.
TEST_F(Limiter, TheCountComesWhenTheWindowEndsThoughTheSourceFallsSilent)
{
    sn_log_limiter_t limiter(io, cf_warning, 2, 200ms);
    offer(limiter, "a", 5);
    offer(limiter, "b", 1);
    EXPECT_EQ(take_log_lines(), (std::vector<std::string>{"Warning: a 1", "Warning: a 2", "Warning: b 1"}));
    std::vector<std::string> lines;
    EXPECT_TRUE(nv_test::run_until(
        io,
        [&] {
            for (auto& line : take_log_lines())
                lines.push_back(std::move(line));
            return !lines.empty();
        },
        nv_test::peer_wait));
    EXPECT_EQ(lines, std::vector<std::string>{"Warning: a: 3 similar lines suppressed"});
    // The source starts afresh.
    offer(limiter, "a", 1);
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{"Warning: a 6"});
}

// A loop with nothing else to do runs out of work, its count still
// waiting for the window's end; it is written when the limiter goes.
TEST_F(Limiter, AWaitingCountNeverKeepsTheLoopFromRunningOutOfWork)
{
    auto limiter = std::make_unique<sn_log_limiter_t>(io, cf_warning, 1, 2s);
    offer(*limiter, "a", 3);
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{"Warning: a 1"});
    io.run();
    EXPECT_TRUE(take_log_lines().empty());
    limiter.reset();
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{"Warning: a: 2 similar lines suppressed"});
    // What the limiter left in the loop runs without it.
    io.restart();
    io.run();
    EXPECT_TRUE(take_log_lines().empty());
}

} // namespace
