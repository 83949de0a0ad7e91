// What the clients of ".public" and ".admin" may hold of a session: the
// connections and records of each user, the bytes of all of them together,
// and the pools they share with each other and the session's components.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <boost/asio/io_context.hpp>

#include "cf_loop_charge.h"
#include "cf_scoped_fd.h"
#include "nv_test_log.h"
#include "nv_test_process.h"
#include "sn_accept_share.h"
#include "sn_log_limiter.h"
#include "sn_loop_share.h"
#include "sn_user_budget.h"
#include "sn_user_quota.h"
#include "sn_user_share.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t login_user = 1000;
constexpr uid_t stranger = 1001;
constexpr uid_t other_stranger = 1002;

sn_holder_t client(uid_t uid)
{
    const uid_t login = login_user;
    return sn_holder_t::client(uid, &login);
}

// --- Pools shared per user ---

TEST(UserShare, RootAndTheLoginsUserAreTrustedWithoutALoginOnlyRoot)
{
    EXPECT_EQ(client(0).kind, sn_holder_t::kind_t::trusted);
    EXPECT_EQ(client(login_user).kind, sn_holder_t::kind_t::trusted);
    EXPECT_EQ(client(stranger).kind, sn_holder_t::kind_t::stranger);
    EXPECT_EQ(sn_holder_t::client(login_user, nullptr).kind, sn_holder_t::kind_t::stranger);
    EXPECT_EQ(sn_holder_t::client(static_cast<uid_t>(-1), nullptr).kind, sn_holder_t::kind_t::stranger);
}

// Each row takes in order from a fresh pool of 100 for clients and 10 for
// components; the amounts each take is given or refused.
TEST(UserShare, AStrangerHoldsAQuarterStrangersHalfAndComponentsTheirOwnRoom)
{
    struct take_t {
        sn_holder_t holder;
        uint64_t amount;
        bool taken;
    };
    struct row_t {
        const char* name;
        std::vector<take_t> takes;
    };
    const row_t rows[] = {
        {"a stranger up to a quarter", {{client(stranger), 25, true}, {client(stranger), 1, false}}},
        {"strangers together up to half",
         {{client(stranger), 25, true}, {client(other_stranger), 25, true}, {client(1003), 1, false}}},
        {"the trusted find the other half",
         {{client(stranger), 25, true},
          {client(other_stranger), 25, true},
          {client(0), 30, true},
          {client(login_user), 20, true},
          {client(login_user), 1, false}}},
        {"the trusted may take it all, and then a stranger finds nothing",
         {{client(login_user), 100, true}, {client(stranger), 1, false}}},
        {"components have room of their own",
         {{client(0), 100, true}, {sn_holder_t::component(), 10, true}, {sn_holder_t::component(), 1, false}}},
        {"more than the whole pool at once", {{client(0), 101, false}, {client(0), 100, true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_user_share_t share(100, 10);
        std::vector<sn_user_share_t::ticket_t> held;
        for (size_t i = 0; i < row.takes.size(); ++i) {
            const take_t& take = row.takes[i];
            auto ticket = share.take(take.holder, take.amount);
            EXPECT_EQ(ticket.has_value(), take.taken) << "take " << i;
            if (ticket)
                held.push_back(std::move(*ticket));
        }
    }
}

TEST(UserShare, WhatIsTakenIsGivenBackOnceWhenItsTicketGoes)
{
    sn_user_share_t share(100, 10);
    auto first = share.take(client(stranger), 20);
    ASSERT_TRUE(first);
    EXPECT_EQ(share.held_by(stranger), 20u);
    EXPECT_FALSE(share.may_take(client(stranger), 6));

    // Moved, still held once; reset, given back; reset again, nothing more.
    sn_user_share_t::ticket_t moved = std::move(*first);
    first.reset();
    EXPECT_EQ(share.held_by(stranger), 20u);
    moved.reset();
    moved.reset();
    EXPECT_EQ(share.held_by(stranger), 0u);
    EXPECT_EQ(share.clients_held(), 0u);
    EXPECT_TRUE(share.may_take(client(stranger), 25));

    // Assigning over a ticket gives back what it held.
    auto a = share.take(sn_holder_t::component(), 4);
    auto b = share.take(sn_holder_t::component(), 5);
    ASSERT_TRUE(a && b);
    *a = std::move(*b);
    EXPECT_EQ(share.components_held(), 5u);
}

// --- The bytes clients make the session hold ---

// A member that records whether it was dropped.
struct member_t : sn_user_budget_t::member_t {
    void drop() override { dropped = true; }
    bool dropped = false;
};

TEST(UserBudget, PastTheBudgetStrangersGoFirstThenTheUserWhoHoldsTheMost)
{
    struct report_t {
        uid_t uid;
        uint64_t held;
    };
    struct row_t {
        const char* name;
        std::vector<report_t> reports; // by members 0, 1, 2... in this order
        std::vector<bool> dropped;
        uint64_t total;
    };
    const row_t rows[] = {
        {"under the budget", {{0, 40}, {login_user, 50}, {0, 10}}, {false, false, false}, 100},
        {"the last report passes it: the user who holds the most loses its largest",
         {{0, 40}, {login_user, 45}, {0, 20}},
         {true, false, false},
         65},
        {"the one that reports is the largest", {{0, 30}, {login_user, 45}, {0, 35}}, {false, false, true}, 75},
        {"past the budget the strangers lose theirs, the uid that holds the most first",
         {{login_user, 40}, {stranger, 20}, {other_stranger, 25}, {0, 30}},
         {false, false, true, false},
         90},
        {"however little they hold: while they hold anything, no trusted client goes",
         {{0, 60}, {stranger, 5}, {other_stranger, 4}, {login_user, 40}},
         {false, true, true, false},
         100},
        {"the trusted lose a client only for what they themselves hold beyond it",
         {{login_user, 95}, {stranger, 5}, {0, 10}},
         {true, true, false},
         10},
        {"strangers together past half: the stranger uid that holds the most loses its largest",
         {{stranger, 20}, {other_stranger, 15}, {other_stranger, 10}, {1003, 10}},
         {false, true, false, false},
         40},
        {"one drop is not enough",
         {{0, 40}, {0, 39}, {login_user, 15}, {login_user, 55}},
         {true, false, false, true},
         54},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_user_budget_t budget(100);
        std::vector<member_t> members(row.reports.size());
        for (size_t i = 0; i < row.reports.size(); ++i)
            budget.update(members[i], client(row.reports[i].uid), row.reports[i].held);
        for (size_t i = 0; i < members.size(); ++i)
            EXPECT_EQ(members[i].dropped, row.dropped[i]) << "member " << i;
        EXPECT_EQ(budget.total(), row.total);
    }
}

TEST(UserBudget, AStrangerPastItsQuarterLosesItsOwnLargestClientAlone)
{
    sn_user_budget_t budget(100);
    member_t root, user, small, large, other;
    budget.update(root, client(0), 30);
    budget.update(user, client(login_user), 30);
    budget.update(small, client(stranger), 10);
    budget.update(large, client(stranger), 14);
    budget.update(other, client(other_stranger), 10);
    EXPECT_FALSE(root.dropped || user.dropped || small.dropped || large.dropped || other.dropped);

    // Its quarter passed: its largest goes, whoever reported.
    budget.update(small, client(stranger), 12);
    EXPECT_TRUE(large.dropped);
    EXPECT_FALSE(root.dropped || user.dropped || small.dropped || other.dropped);
    EXPECT_EQ(budget.held_by(stranger), 12u);
    EXPECT_EQ(budget.total(), 82u);
}

// One person with many uids: each holds little, together they hold at most
// half, and they give way to root and the login's user.
TEST(UserBudget, ManyStrangerUidsTogetherHoldAtMostHalfAndGiveWayToTheTrusted)
{
    sn_user_budget_t budget(1000);
    std::vector<member_t> strangers(200);
    for (size_t i = 0; i < strangers.size(); ++i)
        budget.update(strangers[i], client(static_cast<uid_t>(5000 + i)), 5);
    EXPECT_EQ(budget.strangers_total(), budget.strangers_limit());
    EXPECT_EQ(std::count_if(strangers.begin(), strangers.end(), [](const member_t& m) { return m.dropped; }), 100);

    member_t root, user;
    budget.update(root, client(0), 300);
    budget.update(user, client(login_user), 200);
    EXPECT_FALSE(root.dropped || user.dropped);
    EXPECT_EQ(budget.total(), 1000u);
    // The login's user asks for more: strangers make room, to the last one.
    budget.update(user, client(login_user), 650);
    EXPECT_FALSE(root.dropped || user.dropped);
    EXPECT_EQ(budget.strangers_total(), 50u);
    budget.update(user, client(login_user), 700);
    EXPECT_FALSE(root.dropped || user.dropped);
    EXPECT_EQ(budget.strangers_total(), 0u);
    EXPECT_EQ(budget.total(), 1000u);
    // Beyond the budget by itself: its own largest goes.
    budget.update(root, client(0), 301);
    EXPECT_TRUE(user.dropped);
    EXPECT_FALSE(root.dropped);
    EXPECT_EQ(budget.total(), 301u);
}

TEST(UserBudget, MembersAreCountedByTheirLastReportUntilTheyLeave)
{
    sn_user_budget_t budget(100);
    member_t a, b;
    budget.update(a, client(0), 60);
    budget.update(a, client(0), 10);
    budget.update(b, client(login_user), 80);
    EXPECT_EQ(budget.total(), 90u);
    budget.remove(a);
    budget.remove(a); // once only
    EXPECT_EQ(budget.total(), 80u);
    EXPECT_EQ(budget.held_by(0), 0u);
    budget.update(a, client(0), 20);
    EXPECT_FALSE(a.dropped || b.dropped);
    // A dropped member is forgotten: its bytes no longer count.
    budget.update(a, client(0), 30);
    EXPECT_TRUE(b.dropped);
    EXPECT_EQ(budget.total(), 30u);
    EXPECT_EQ(budget.held_by(login_user), 0u);
}

// The room a member has is what it may hold in all before a client of its
// own kind is dropped (strangers give way to the trusted as ever): each
// row reports members 0, 1, 2... and asks the last one's room.
TEST(UserBudget, AMembersRoomIsWhatItMayHoldWithoutADrop)
{
    struct report_t {
        uid_t uid;
        uint64_t held;
    };
    const struct {
        const char* name;
        std::vector<report_t> reports;
        uint64_t room;
    } rows[] = {
        {"a stranger alone: its quarter", {{stranger, 0}}, 25},
        {"a stranger's own bytes count in its room", {{stranger, 10}}, 25},
        {"its other clients' bytes do not", {{stranger, 10}, {stranger, 5}}, 15},
        {"strangers together: their half", {{other_stranger, 20}, {1003, 20}, {stranger, 0}}, 10},
        {"and the whole budget", {{0, 90}, {stranger, 0}}, 10},
        {"the login user: the budget, beside what it holds elsewhere", {{login_user, 30}, {login_user, 0}}, 70},
        {"the trusted are not held back by strangers", {{stranger, 25}, {other_stranger, 25}, {0, 0}}, 100},
        {"root and the login user together within the budget", {{login_user, 60}, {0, 0}}, 40},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_user_budget_t budget(100);
        std::vector<member_t> members(row.reports.size());
        for (size_t i = 0; i < row.reports.size(); ++i)
            budget.update(members[i], client(row.reports[i].uid), row.reports[i].held);
        const auto& last = row.reports.back();
        const uint64_t room = budget.room(members.back(), client(last.uid));
        EXPECT_EQ(room, row.room);
        // Taking all of it drops no client of its kind; one more byte does.
        const auto kind = client(last.uid).kind;
        const auto dropped_of_kind = [&] {
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].dropped && client(row.reports[i].uid).kind == kind)
                    return true;
            }
            return false;
        };
        budget.update(members.back(), client(last.uid), room);
        EXPECT_FALSE(dropped_of_kind());
        budget.update(members.back(), client(last.uid), room + 1);
        EXPECT_TRUE(dropped_of_kind());
    }
}

// --- The part of the loop strangers take ---

sn_loop_share_t::clock_t::time_point share_now{};
sn_loop_share_t::clock_t::time_point read_share_now() { return share_now; }
// Strangers' work is timed by a clock of its own, which the tests move.
sn_loop_share_t::clock_t::time_point work_now{};
sn_loop_share_t::clock_t::time_point read_work_now() { return work_now; }

// Runs the loop until `done`, or for long enough that it never will.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until)
        io.run_for(5ms);
    return done();
}

// Strangers' work that takes `taken`, timed in the share's scope.
void work_for(sn_loop_share_t& share, std::chrono::nanoseconds taken)
{
    const cf_loop_charge_t scope(&share);
    work_now += taken;
}

// Strangers' work draws on one share of the loop, refilled by the time that
// passes: a burst, then a rate, and never past the burst; what was spent is
// charged whole.
TEST(LoopShare, ABurstThenARateAndNeverMoreThanTheBurst)
{
    boost::asio::io_context io;
    share_now = {};
    sn_loop_share_t share(io, read_share_now, read_work_now);
    EXPECT_EQ(share.left(), static_cast<int64_t>(sn_loop_share_t::burst));
    work_for(share, std::chrono::nanoseconds(sn_loop_share_t::burst - 1));
    EXPECT_FALSE(share.exhausted());
    work_for(share, std::chrono::nanoseconds(sn_loop_share_t::frame_bound));
    EXPECT_TRUE(share.exhausted());
    EXPECT_EQ(share.left(), 1 - static_cast<int64_t>(sn_loop_share_t::frame_bound));

    // A tenth of a second brings a tenth of the rate.
    share_now += std::chrono::milliseconds(100);
    EXPECT_EQ(share.left(), 1 - static_cast<int64_t>(sn_loop_share_t::frame_bound) +
                                static_cast<int64_t>(sn_loop_share_t::per_second / 10));
    // However long it rests, a burst at most.
    share_now += std::chrono::hours(1);
    EXPECT_EQ(share.left(), static_cast<int64_t>(sn_loop_share_t::burst));
    // A long stretch of work is charged whole, and waited for.
    work_for(share, std::chrono::seconds(3));
    EXPECT_EQ(share.left(), static_cast<int64_t>(sn_loop_share_t::burst) - 3'000'000'000);
    share_now += std::chrono::seconds(14);
    EXPECT_TRUE(share.exhausted());
    share_now += std::chrono::seconds(1);
    EXPECT_FALSE(share.exhausted());
}

// A frame admitted is charged its estimate at once, so that the frames
// after it wait; the measure of its scope then takes the estimate's place.
TEST(LoopShare, AFramesEstimateCountsUntilItsTimeIsMeasured)
{
    boost::asio::io_context io;
    share_now = {};
    sn_loop_share_t share(io, read_share_now, read_work_now);
    {
        const cf_loop_charge_t scope(&share);
        share.admit(sn_loop_share_t::burst);
        EXPECT_EQ(share.admitted(), 1u);
        EXPECT_EQ(share.left(), 0);
        // Asked whether the next frame may go, the share reads the clock.
        work_now += std::chrono::milliseconds(3);
        EXPECT_FALSE(share.exhausted());
        EXPECT_EQ(share.left(), static_cast<int64_t>(sn_loop_share_t::burst) - 3'000'000);
        share.admit(1'000'000);
        work_now += std::chrono::milliseconds(30);
    }
    EXPECT_EQ(share.admitted(), 2u);
    EXPECT_EQ(share.left(), static_cast<int64_t>(sn_loop_share_t::burst) - 33'000'000);
    EXPECT_TRUE(share.exhausted());
}

// Links that wait are resumed, once each and in the order they began to
// wait, when the share has room again; one whose owner has gone is not.
TEST(LoopShare, ThoseWhoWaitAreResumedInOrderOnceThereIsRoom)
{
    boost::asio::io_context io;
    share_now = {};
    sn_loop_share_t share(io, read_share_now, read_work_now);
    work_for(share, std::chrono::nanoseconds(sn_loop_share_t::burst + sn_loop_share_t::frame_bound));
    std::vector<int> resumed;
    for (int i = 0; i < 3; ++i)
        share.wait([&resumed, i] { resumed.push_back(i); });
    EXPECT_EQ(share.waiting(), 3u);
    // The clock has not moved: the timer finds no room and waits again.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(resumed.empty());
    share_now += std::chrono::milliseconds(100);
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(resumed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(share.waiting(), 0u);
}

// A link woken takes its turn inside the wake-up, and the share is weighed
// before the next: once the first has taken the room, the others are not
// woken at all and keep their places ahead of it. A link woken that found
// the share spent before it took a frame keeps its place ahead of those
// that took one, so that the first to wake does not take every wake-up's
// room; and links wait until the share has room for a few frames, not for
// one.
TEST(LoopShare, ALinkPassedOverKeepsItsPlaceAhead)
{
    boost::asio::io_context io;
    share_now = {};
    sn_loop_share_t share(io, read_share_now, read_work_now);
    work_for(share, std::chrono::nanoseconds(sn_loop_share_t::burst));
    std::vector<int> resumed;
    // Link 1, woken, finds the share spent before it takes a frame; the
    // others take the room there is.
    std::function<void(int)> wait = [&](int link) {
        share.wait(
            [&, link] {
                resumed.push_back(link);
                const bool served = link != 1;
                if (served)
                    work_now += std::chrono::nanoseconds(share.left());
                wait(link);
            },
            link == 1 ? resumed.empty() : true);
    };
    for (int link = 0; link < 3; ++link)
        wait(link);
    // Room for less than a few frames wakes no one.
    share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5 - 10);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(resumed.empty());
    // Each wake-up ends once a link has taken the room.
    const auto wake = [&](size_t until) {
        share_now += std::chrono::milliseconds(10);
        return run_until(io, [&] { return resumed.size() >= until && share.left() <= 0; });
    };
    ASSERT_TRUE(wake(1));
    ASSERT_EQ(resumed, (std::vector<int>{0}));
    ASSERT_TRUE(wake(3));
    ASSERT_EQ(resumed, (std::vector<int>{0, 1, 2}));
    // 0, never woken then, comes first; 1 was passed over and goes before
    // 2, which took its turn.
    ASSERT_TRUE(wake(4));
    ASSERT_EQ(resumed, (std::vector<int>{0, 1, 2, 0}));
    ASSERT_TRUE(wake(6));
    EXPECT_EQ(resumed, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

// A share spent to nothing, its clocks the tests'.
struct LoopShareSpent : ::testing::Test {
    static sn_loop_share_t::now_fn_t from_zero()
    {
        share_now = {};
        return read_share_now;
    }
    LoopShareSpent() { work_for(share, std::chrono::nanoseconds(sn_loop_share_t::burst)); }

    boost::asio::io_context io;
    sn_loop_share_t share{io, from_zero(), read_work_now};
};

// However many links wait, one refill wakes as many as its room serves:
// each takes its turn, and the share is weighed before the next.
TEST_F(LoopShareSpent, AWakeUpResumesNoMoreLinksThanItsRoomServes)
{
    constexpr auto turn = std::chrono::microseconds(100);
    size_t resumed = 0;
    for (int link = 0; link < 1000; ++link) {
        share.wait([&] {
            ++resumed;
            work_now += turn;
        });
    }
    share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5);
    ASSERT_TRUE(run_until(io, [&] { return share.left() <= 0; }));
    io.run_for(std::chrono::milliseconds(20));
    const size_t served = sn_loop_share_t::resume_room / std::chrono::nanoseconds(turn).count();
    EXPECT_GE(resumed, served);
    EXPECT_LE(resumed, served + 1);
    EXPECT_EQ(share.waiting(), 1000 - resumed);
    EXPECT_LE(share.left(), 0);
}

// A wake-up with much room still gives the loop its turn after a batch:
// the handlers waiting run before the next links are resumed.
TEST_F(LoopShareSpent, AWakeUpIsABatchAndTheLoopHasItsTurnAfterIt)
{
    constexpr auto turn = std::chrono::microseconds(100);
    const size_t batch = std::chrono::nanoseconds(sn_loop_share_t::wake_batch) / turn;
    std::vector<size_t> seen_by_others;
    size_t resumed = 0;
    std::function<void()> other = [&] {
        seen_by_others.push_back(resumed);
        if (resumed < 50)
            boost::asio::post(io, other);
    };
    for (int link = 0; link < 50; ++link) {
        share.wait([&] {
            if (resumed == 0)
                boost::asio::post(io, other);
            ++resumed;
            work_now += turn;
        });
    }
    // Room for all of them at once.
    share_now += std::chrono::seconds(1);
    ASSERT_TRUE(run_until(io, [&] { return resumed == 50; }));
    ASSERT_FALSE(seen_by_others.empty());
    // Between batches, the others ran: none saw more than a batch more.
    size_t before = 0;
    for (const size_t seen : seen_by_others) {
        EXPECT_LE(seen - before, batch + 1);
        before = seen;
    }
}

// The writes a stranger's change left go in order while the share has
// room, some at once and the rest at its pace, ahead of the links that
// wait.
TEST_F(LoopShareSpent, WritesLeftByAStrangersChangeGoAtTheSharesPace)
{
    constexpr auto write_time = std::chrono::microseconds(100);
    std::vector<int> written;
    std::deque<std::function<void()>> writes;
    for (int i = 0; i < 500; ++i) {
        writes.push_back([&, i] {
            written.push_back(i);
            work_now += write_time;
        });
    }
    bool link_resumed = false;
    // Room for two.
    share.charge(-std::chrono::nanoseconds(2 * write_time).count());
    share.wait([&] {
        link_resumed = true;
        EXPECT_EQ(written.size(), 500u);
    });
    share.write_later(std::move(writes));
    // Those the room there was served, at once.
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(share.writes_waiting(), 498u);
    const size_t per_wake = sn_loop_share_t::resume_room / std::chrono::nanoseconds(write_time).count();
    share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5);
    ASSERT_TRUE(run_until(io, [&] { return written.size() > 2 && share.left() <= 0; }));
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_LE(written.size(), 2 + per_wake + 1);
    // Each second's burst serves some more, the writes before the link.
    for (int second = 0; second < 10 && !link_resumed; ++second) {
        share_now += std::chrono::seconds(1);
        ASSERT_TRUE(run_until(io, [&] { return link_resumed || share.left() < sn_loop_share_t::resume_room; }));
    }
    ASSERT_TRUE(link_resumed);
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_EQ(written[i], static_cast<int>(i));
}

// Listeners held after a stranger's connection take their turn first at
// each wake-up, outside the share's scope, before any link.
TEST_F(LoopShareSpent, ListenersAreResumedFirst)
{
    std::vector<std::string> resumed;
    share.wait([&] { resumed.push_back("link"); });
    share.wait_first([&] {
        resumed.push_back("listener");
        EXPECT_EQ(cf_loop_charge_t::current(), nullptr);
    });
    EXPECT_EQ(share.waiting(), 2u);
    share_now += std::chrono::milliseconds(10);
    ASSERT_TRUE(run_until(io, [&] { return resumed.size() == 2; }));
    EXPECT_EQ(resumed, (std::vector<std::string>{"listener", "link"}));
    EXPECT_EQ(share.waiting(), 0u);
}

// Connections that wait first (strangers' accepted while the share was
// spent, each made a link in its turn) are taken in order only while the
// share has room; the rest keep their places, ahead of any link.
TEST_F(LoopShareSpent, ConnectionsWaitingFirstAreTakenWhileTheShareHasRoom)
{
    constexpr auto accept = std::chrono::microseconds(300);
    std::vector<std::string> resumed;
    share.wait([&] { resumed.push_back("link"); });
    for (int connection = 0; connection < 10; ++connection) {
        share.wait_first([&, connection] {
            resumed.push_back(std::to_string(connection));
            work_for(share, accept);
        });
    }
    share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5);
    ASSERT_TRUE(run_until(io, [&] { return !resumed.empty() && share.left() <= 0; }));
    io.run_for(std::chrono::milliseconds(20));
    const size_t served = (sn_loop_share_t::resume_room + accept.count() * 1000 - 1) / (accept.count() * 1000);
    EXPECT_EQ(resumed.size(), served);
    EXPECT_EQ(share.waiting(), 11 - served);

    share_now += std::chrono::seconds(1);
    ASSERT_TRUE(run_until(io, [&] { return resumed.size() == 11; }));
    std::vector<std::string> expected;
    for (int connection = 0; connection < 10; ++connection)
        expected.push_back(std::to_string(connection));
    expected.push_back("link");
    EXPECT_EQ(resumed, expected);
}

// A link whose peer hangs up while it waits leaves, though the share stays
// spent: its place goes back, and it is never resumed.
TEST_F(LoopShareSpent, ALinkWhosePeerHasGoneStopsWaitingWhileTheShareIsSpent)
{
    int pairs[2][2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[0]), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[1]), 0);
    std::vector<int> resumed;
    std::vector<int> gone;
    for (int link = 0; link < 2; ++link) {
        share.wait({[&, link] { resumed.push_back(link); }, pairs[link][0], [&, link] { gone.push_back(link); }});
    }
    ::close(pairs[1][1]);
    ASSERT_TRUE(run_until(io, [&] { return !gone.empty(); }));
    EXPECT_EQ(gone, std::vector<int>{1});
    EXPECT_EQ(share.waiting(), 1u);
    EXPECT_TRUE(resumed.empty());
    share_now += std::chrono::milliseconds(10);
    ASSERT_TRUE(run_until(io, [&] { return !resumed.empty(); }));
    EXPECT_EQ(resumed, std::vector<int>{0});
    ::close(pairs[0][0]);
    ::close(pairs[0][1]);
    ::close(pairs[1][0]);
}

// A parked connection that waits for anyone's place holds those parked
// behind it, and is not looked at again until something changes: links
// woken meanwhile cost no look at the parked ones. One that waits for a
// place of its own uid's waits apart and holds nobody. Once the first's
// peer has gone, the one behind it is looked at and goes.
TEST_F(LoopShareSpent, AParkedConnectionThatMayNotGoIsLookedAtAgainOnlyOnceItsPeerHasGone)
{
    using room_t = sn_loop_share_t::room_t;
    struct case_t {
        room_t first;
        // What has gone once links have had their turns.
        std::vector<std::string> passed;
    };
    for (const case_t& c : {case_t{room_t::anyones, {}}, case_t{room_t::own, {"second"}}}) {
        SCOPED_TRACE(c.first == room_t::own ? "own" : "anyone's");
        int first[2];
        int second[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
        int looks = 0;
        std::vector<std::string> resumed;
        sn_loop_share_t::waiter_t held{[&] { resumed.push_back("first"); }, first[0], {}};
        held.room = [&] {
            ++looks;
            return c.first;
        };
        held.group = 1;
        share.wait_first(std::move(held));
        sn_loop_share_t::waiter_t behind{[&] { resumed.push_back("second"); }, second[0], {}};
        behind.room = [] { return room_t::go; };
        behind.group = 2;
        share.wait_first(std::move(behind));
        share_now += std::chrono::seconds(1);
        ASSERT_TRUE(run_until(io, [&] { return looks == 1; }));

        // Links keep being woken while the connection stays parked.
        int link_turns = 0;
        std::function<void()> link = [&] {
            ++link_turns;
            if (link_turns < 5)
                share.wait(link);
        };
        share.wait(link);
        ASSERT_TRUE(run_until(io, [&] { return link_turns == 5; }));
        EXPECT_EQ(looks, 1);
        EXPECT_EQ(resumed, c.passed);
        EXPECT_EQ(share.parked_waiting(), 2 - c.passed.size());

        ::close(first[1]);
        ASSERT_TRUE(run_until(io, [&] { return share.parked_waiting() == 0; }));
        ASSERT_TRUE(run_until(io, [&] { return !resumed.empty(); }));
        EXPECT_EQ(resumed, std::vector<std::string>{"second"});
        EXPECT_EQ(looks, 1);
        for (const int fd : {first[0], second[0], second[1]})
            ::close(fd);
    }
}

// One that waits for its own uid's place goes to the front once that uid
// gives one back, ahead of those parked since; another uid's place given
// back leaves it waiting.
TEST_F(LoopShareSpent, AParkedConnectionWaitingForItsOwnUidsPlaceGoesFirstOnceThatUidGivesOneBack)
{
    using room_t = sn_loop_share_t::room_t;
    std::vector<std::string> resumed;
    bool room = false;
    int looks = 0;
    sn_loop_share_t::waiter_t own{[&] { resumed.push_back("own"); }, -1, {}};
    own.room = [&] {
        ++looks;
        return room ? room_t::go : room_t::own;
    };
    own.group = 7;
    share.wait_first(std::move(own));
    share_now += std::chrono::seconds(1);
    ASSERT_TRUE(run_until(io, [&] { return looks == 1; }));
    EXPECT_EQ(share.parked_waiting(), 1u);

    share.wait_first([&] { resumed.push_back("later"); });
    ASSERT_TRUE(run_until(io, [&] { return resumed.size() == 1; }));
    share.parked_may_go(8);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(resumed, std::vector<std::string>{"later"});
    EXPECT_EQ(looks, 1);

    room = true;
    share.parked_may_go(7);
    share.wait_first([&] { resumed.push_back("last"); });
    ASSERT_TRUE(run_until(io, [&] { return resumed.size() == 3; }));
    EXPECT_EQ(resumed, (std::vector<std::string>{"later", "own", "last"}));
    EXPECT_EQ(share.parked_waiting(), 0u);
}

// Many links whose peers go together are ended in batches, with the loop's
// turn between them, though the share stays spent; what their ends cost
// leaves strangers owing at most max_debt, while work that is held back is
// charged whole.
TEST_F(LoopShareSpent, LinksWhosePeersHaveGoneEndInBatchesAndTheirDebtIsBounded)
{
    constexpr int links = 50;
    // A close that frees what a trickling peer left queued.
    constexpr auto close_time = std::chrono::microseconds(300);
    const size_t batch = std::chrono::nanoseconds(sn_loop_share_t::wake_batch) / close_time;
    std::vector<std::array<int, 2>> pairs(links);
    size_t ended = 0;
    std::vector<size_t> seen_by_others;
    std::function<void()> other = [&] {
        seen_by_others.push_back(ended);
        if (ended < links)
            boost::asio::post(io, other);
    };
    for (auto& pair : pairs) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
        share.wait({[] { FAIL() << "resumed"; }, pair[0],
                    [&] {
                        if (ended++ == 0)
                            boost::asio::post(io, other);
                        work_now += close_time;
                    }});
    }
    // Owed already: 10 ms short of the bound.
    work_for(share, std::chrono::nanoseconds(sn_loop_share_t::max_debt) - 10ms);
    for (auto& pair : pairs)
        ::close(pair[1]);
    ASSERT_TRUE(run_until(io, [&] { return ended == links; }));
    EXPECT_EQ(share.waiting(), 0u);
    ASSERT_FALSE(seen_by_others.empty());
    size_t before = 0;
    for (const size_t seen : seen_by_others) {
        EXPECT_LE(seen - before, batch + 1);
        before = seen;
    }
    // 15 ms of ends: owed up to the bound, no further.
    EXPECT_EQ(share.left(), -sn_loop_share_t::max_debt);
    for (auto& pair : pairs)
        ::close(pair[0]);

    // Work held back is charged whole, past the bound.
    work_for(share, 10ms);
    EXPECT_EQ(share.left(), -sn_loop_share_t::max_debt - 10'000'000);
}

// While anything waits for the share, no stranger's work goes ahead of it,
// though the room has come back: a link whose write ended, one whose peer
// just sent, a new connection all ask and join the queue. The link resumed
// in its turn weighs the share alone; once nothing waits, the room is
// there for whoever asks.
TEST_F(LoopShareSpent, WhileAnythingWaitsNoStrangersWorkGoesAheadOfIt)
{
    struct case_t {
        const char* name;
        enum { link, connection, write } waits;
    };
    for (const case_t& c : {case_t{"a link", case_t::link}, case_t{"a connection", case_t::connection},
                            case_t{"a write", case_t::write}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> turns;
        std::optional<bool> held_inside;
        switch (c.waits) {
        case case_t::link:
            share.wait([&] {
                turns.push_back("waiter");
                held_inside = share.exhausted();
            });
            break;
        case case_t::connection: share.wait_first([&] { turns.push_back("waiter"); }); break;
        case case_t::write: {
            std::deque<std::function<void()>> writes;
            writes.push_back([&] { turns.push_back("waiter"); });
            share.write_later(std::move(writes));
            break;
        }
        }
        // Some room back, less than a wake-up waits for.
        share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5 / 2);
        ASSERT_GT(share.left(), 0);
        ASSERT_LT(share.left(), sn_loop_share_t::resume_room);
        EXPECT_TRUE(share.exhausted());
        // The one who asks now waits behind.
        share.wait([&] { turns.push_back("later"); });
        EXPECT_TRUE(turns.empty());

        // The wake-up comes once the room has refilled, plus a turn.
        share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5);
        ASSERT_TRUE(run_until(io, [&] { return turns.size() == 2; }));
        EXPECT_EQ(turns, (std::vector<std::string>{"waiter", "later"}));
        if (c.waits == case_t::link) {
            // Only the link behind it waited then, which does not hold it.
            ASSERT_TRUE(held_inside);
            EXPECT_FALSE(*held_inside);
        }
        EXPECT_EQ(share.waiting(), 0u);
        EXPECT_FALSE(share.exhausted());
        work_for(share, std::chrono::nanoseconds(share.left()));
    }
}

// A link that ends while it waits leaves the queue at once: nobody waits
// behind it, and it is never resumed. One whose descriptor was closed
// under it leaves at the next look for peers that have gone.
TEST_F(LoopShareSpent, ALinkThatHasEndedLeavesTheQueueAtOnce)
{
    const int owners[3] = {};
    std::vector<int> resumed;
    for (int link = 0; link < 3; ++link)
        share.wait({[&, link] { resumed.push_back(link); }, -1, {}, &owners[link]});
    share.withdraw(&owners[1]);
    EXPECT_EQ(share.waiting(), 2u);
    share.withdraw(&owners[0]);
    share.withdraw(&owners[2]);
    EXPECT_EQ(share.waiting(), 0u);
    // Room back: nothing held any more.
    share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5);
    EXPECT_FALSE(share.exhausted());
    io.run_for(20ms);
    EXPECT_TRUE(resumed.empty());

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    work_for(share, std::chrono::nanoseconds(share.left()));
    bool gone = false;
    share.wait({[&] { resumed.push_back(9); }, pair[0], [&] { gone = true; }});
    ::close(pair[0]);
    ASSERT_TRUE(run_until(io, [&] { return share.waiting() == 0; }));
    EXPECT_TRUE(gone);
    EXPECT_TRUE(resumed.empty());
    ::close(pair[1]);
}

// However much strangers owe and however many wait, the session's stop
// leaves its loop nothing of the share's: what waited is dropped unresumed
// (a connection that waited is closed, and its peer sees the end), and the
// timers stop, so that the loop runs dry at once.
TEST_F(LoopShareSpent, AStopLeavesNothingWaitingAndTheLoopRunsDry)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto parked = std::make_shared<cf_scoped_fd>(pair[0]);
    work_for(share, 10s);
    int resumed = 0;
    for (int link = 0; link < 100; ++link)
        share.wait({[&] { ++resumed; }, -1, [&] { ++resumed; }});
    share.wait_first([&resumed, parked] { ++resumed; });
    std::deque<std::function<void()>> writes(10, [&] { ++resumed; });
    share.write_later(std::move(writes));
    parked.reset();

    share.stop();
    EXPECT_EQ(share.waiting(), 0u);
    EXPECT_EQ(share.writes_waiting(), 0u);
    char byte;
    EXPECT_EQ(::read(pair[1], &byte, 1), 0); // the end
    // Nothing left to run: the loop returns at once.
    const auto began = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    // Later waits are dropped as they come.
    share.wait([&] { ++resumed; });
    share.wait_first([&] { ++resumed; });
    EXPECT_EQ(share.waiting(), 0u);
    EXPECT_EQ(resumed, 0);
    ::close(pair[1]);
}

// A resume that throws (an accept that fails, a link that cannot be made,
// memory run short) leaves the share as it was for those it did not reach:
// they keep their places, a wake-up is due for them, and it comes.
TEST_F(LoopShareSpent, AThrowInsideAWakeUpLeavesTheShareConsistent)
{
    struct case_t {
        const char* name;
        bool listener; // a connection waiting first throws, else a link
    };
    for (const case_t& c : {case_t{"a connection", true}, case_t{"a link", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<int> resumed;
        const auto throwing = [] { throw std::runtime_error("resume"); };
        if (c.listener)
            share.wait_first(throwing);
        else
            share.wait(throwing);
        for (int link = 0; link < 3; ++link)
            share.wait([&, link] { resumed.push_back(link); });
        share_now += std::chrono::nanoseconds(sn_loop_share_t::resume_room * 5);
        EXPECT_THROW(run_until(io, [] { return false; }), std::runtime_error);
        EXPECT_EQ(share.waiting(), 3u);
        io.restart();
        ASSERT_TRUE(run_until(io, [&] { return resumed.size() == 3; }));
        EXPECT_EQ(resumed, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(share.waiting(), 0u);
        work_for(share, std::chrono::nanoseconds(share.left()));
    }
}

// The writes a change strangers did not make left to their links are never
// held back, though the share is spent: they go in batches with the loop's
// turn between, and what they cost leaves strangers owing at most max_debt.
TEST_F(LoopShareSpent, WritesOfAChangeStrangersDidNotMakeGoInBatchesAndTheirDebtIsBounded)
{
    constexpr int links = 50;
    // A first write of a socket buffer's worth.
    constexpr auto write_time = std::chrono::microseconds(300);
    const size_t batch = std::chrono::nanoseconds(sn_loop_share_t::wake_batch) / write_time;
    size_t written = 0;
    std::vector<size_t> seen_by_others;
    std::function<void()> other = [&] {
        seen_by_others.push_back(written);
        if (written < links)
            boost::asio::post(io, other);
    };
    std::deque<std::function<void()>> writes;
    for (int link = 0; link < links; ++link) {
        writes.push_back([&] {
            ++written;
            work_now += write_time;
        });
    }
    // Owed already: 10 ms short of the bound.
    work_for(share, std::chrono::nanoseconds(sn_loop_share_t::max_debt) - 10ms);
    boost::asio::post(io, other);
    share.write_unheld(std::move(writes));
    // Some at once, in the change's own handler.
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, batch + 1);
    ASSERT_TRUE(run_until(io, [&] { return written == links; }));
    size_t before = 0;
    for (const size_t seen : seen_by_others) {
        EXPECT_LE(seen - before, batch + 1);
        before = seen;
    }
    // 15 ms of writes: owed up to the bound, no further.
    EXPECT_EQ(share.left(), -sn_loop_share_t::max_debt);
}

// --- The part of the loop strangers' accepts take ---

sn_accept_share_t::clock_t::time_point accept_now{};
sn_accept_share_t::clock_t::time_point read_accept_now() { return accept_now; }

// An accept that takes `taken`, timed in the accepts' scope.
void accept_for(sn_accept_share_t& share, std::chrono::nanoseconds taken)
{
    const cf_loop_charge_t scope(&share);
    accept_now += taken;
}

// Past their own share, accepts take what is left of the frames' share,
// counted half again, ahead of whatever waits for it there, so that a
// trusted connection queued behind strangers' never waits on their frames;
// once both are spent, the listener holds. Those that waited are not
// resumed by it.
TEST(AcceptShare, PastItsOwnItTakesWhatTheFramesShareHasLeftAheadOfThoseWhoWait)
{
    enum class waiting_t { nothing, link, parked };
    for (const auto waiting : {waiting_t::nothing, waiting_t::link, waiting_t::parked}) {
        SCOPED_TRACE(static_cast<int>(waiting));
        boost::asio::io_context io;
        share_now = {};
        sn_loop_share_t frames(io, read_share_now, read_work_now);
        sn_accept_share_t accepts(io, read_share_now, read_accept_now, &frames);
        work_for(frames, std::chrono::nanoseconds(sn_loop_share_t::burst));
        // A millisecond of the frames' share back; the accepts' own is full.
        share_now += std::chrono::milliseconds(5);
        ASSERT_EQ(frames.left(), 1'000'000);
        ASSERT_EQ(accepts.left(), sn_accept_share_t::burst);
        bool resumed = false;
        if (waiting == waiting_t::link)
            frames.wait([&resumed] { resumed = true; });
        if (waiting == waiting_t::parked)
            frames.wait_first([&resumed] { resumed = true; });
        EXPECT_EQ(frames.exhausted(), waiting != waiting_t::nothing);

        accept_for(accepts, std::chrono::nanoseconds(sn_accept_share_t::burst));
        EXPECT_EQ(accepts.left(), 0);
        EXPECT_FALSE(accepts.exhausted());
        accept_for(accepts, std::chrono::microseconds(400));
        EXPECT_EQ(accepts.left(), 0);
        EXPECT_EQ(frames.left(), 1'000'000 - 400'000 * sn_accept_share_t::spare_weight_halves / 2);
        EXPECT_FALSE(accepts.exhausted());
        accept_for(accepts, std::chrono::microseconds(400));
        EXPECT_TRUE(accepts.exhausted());
        EXPECT_EQ(frames.left(), 1'000'000 - 800'000 * sn_accept_share_t::spare_weight_halves / 2);
        EXPECT_FALSE(resumed);
    }
}

// --- Connections and records of each user ---

TEST(UserQuota, EachUserHasItsShareOfConnectionsAndRootHasNoBound)
{
    nv_test::take_log_lines();
    boost::asio::io_context io;
    sn_user_quota_t quota(io);
    const unsigned max = sn_user_quota_t::max_connections;
    std::vector<sn_user_quota_t::place_t> places;
    for (unsigned i = 0; i < max; ++i) {
        auto place = quota.admit(1000);
        ASSERT_TRUE(place) << i;
        places.push_back(std::move(*place));
    }
    // A burst of refusals: one line.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(quota.admit(1000));
    EXPECT_EQ(nv_test::take_log_lines(),
              std::vector<std::string>{"Warning: sn_user_quota_t: uid 1000 holds 256 connections: more are closed"});

    // Other users and root are served meanwhile.
    auto other = quota.admit(1001);
    EXPECT_TRUE(other);
    std::vector<sn_user_quota_t::place_t> root;
    for (unsigned i = 0; i < max + 10; ++i) {
        auto place = quota.admit(0);
        ASSERT_TRUE(place) << i;
        root.push_back(std::move(*place));
    }

    // A place given back is free again; the next burst is logged anew.
    places.pop_back();
    EXPECT_EQ(quota.connections(1000), max - 1);
    auto again = quota.admit(1000);
    EXPECT_TRUE(again);
    EXPECT_FALSE(quota.admit(1000));
    EXPECT_EQ(nv_test::take_log_lines().size(), 1u);
    places.clear();
    again.reset();
    EXPECT_EQ(quota.connections(1000), 0u);
}

TEST(UserQuota, APlaceNamesItsClientAsTheSessionsPoolsCountIt)
{
    boost::asio::io_context io;
    sn_user_quota_t quota(io, login_user);
    auto root = quota.admit(0);
    auto user = quota.admit(login_user);
    auto other = quota.admit(stranger);
    ASSERT_TRUE(root && user && other);
    EXPECT_EQ(root->holder().kind, sn_holder_t::kind_t::trusted);
    EXPECT_EQ(user->holder().kind, sn_holder_t::kind_t::trusted);
    EXPECT_EQ(other->holder().kind, sn_holder_t::kind_t::stranger);
    EXPECT_EQ(other->holder().uid, stranger);

    sn_user_quota_t without_login(io);
    auto unknown = without_login.admit(login_user);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->holder().kind, sn_holder_t::kind_t::stranger);
}

// A clock the tests move by hand.
sn_user_quota_t::clock_t::time_point fake_now;
sn_user_quota_t::clock_t::time_point fake_clock() { return fake_now; }

// The login's user's quota on the hand-moved clock, which starts at zero
// before the quota reads it.
struct QuotaOnFakeClock : ::testing::Test {
    static boost::asio::io_context& reset_clock(boost::asio::io_context& loop)
    {
        fake_now = {};
        return loop;
    }

    boost::asio::io_context io;
    sn_user_quota_t quota{reset_clock(io), login_user, fake_clock};
};

using key_t = sn_user_quota_t::record_key_t;

key_t record(int32_t pid) { return {nv::APP_CONSOLE_TOOL, pid}; }

// Registers `count` records from pid `first` on, as `place`'s first.
void register_records(sn_user_quota_t::place_t& place, int32_t first, unsigned count, uint64_t bytes)
{
    for (unsigned i = 0; i < count; ++i) {
        const key_t key = record(first + static_cast<int32_t>(i));
        ASSERT_EQ(place.may_register(key, bytes), nv::EC_OK) << i;
        place.registered(key, bytes);
    }
}

TEST_F(QuotaOnFakeClock, EachUserRegistersItsShareOfRecordsAndRootHasNoBound)
{
    auto first = quota.admit(stranger);
    auto second = quota.admit(stranger);
    auto other = quota.admit(other_stranger);
    auto root = quota.admit(0);
    ASSERT_TRUE(first && second && other && root);
    const unsigned max = sn_user_quota_t::max_records;

    // By count, over all of the user's clients, the rate allowing.
    for (unsigned i = 0; i < max; ++i) {
        fake_now += 1s;
        auto& place = i % 2 ? *first : *second;
        const key_t key = record(static_cast<int32_t>(i));
        ASSERT_EQ(place.may_register(key, 100), nv::EC_OK) << i;
        place.registered(key, 100);
    }
    fake_now += 1h;
    EXPECT_EQ(first->may_register(record(1000), 100), nv::EC_LIMIT_REACHED);
    // Changing a record is no new one; another user and root are not held.
    EXPECT_EQ(first->may_register(record(1), 150), nv::EC_OK);
    EXPECT_EQ(other->may_register(record(2000), 100), nv::EC_OK);
    EXPECT_EQ(root->may_register(record(3000), uint64_t{1} << 40), nv::EC_OK);
    // Withdrawn by the client that registered it: room again.
    first->withdrawn(record(1));
    EXPECT_EQ(second->may_register(record(1000), 100), nv::EC_OK);

    // By bytes.
    const uint64_t room = sn_user_quota_t::max_record_bytes;
    EXPECT_EQ(other->may_register(record(2000), room), nv::EC_OK);
    other->registered(record(2000), room - 10);
    EXPECT_EQ(other->may_register(record(2001), 11), nv::EC_LIMIT_REACHED);
    EXPECT_EQ(other->may_register(record(2000), room + 1), nv::EC_LIMIT_REACHED);
    EXPECT_EQ(other->may_register(record(2000), room), nv::EC_OK);
}

// One client holds a record at a time: the one of its user that registered
// it last, whose withdrawal alone takes it from the list. A stranger's never
// keeps root or the login's user from theirs: the stranger's client that
// held it is evicted.
TEST_F(QuotaOnFakeClock, ARecordIsHeldByTheClientThatRegisteredItLast)
{
    auto mine = quota.admit(login_user);
    auto mine_too = quota.admit(login_user);
    auto theirs = quota.admit(stranger);
    auto theirs_too = quota.admit(stranger);
    auto other = quota.admit(other_stranger);
    auto root = quota.admit(0);
    ASSERT_TRUE(mine && mine_too && theirs && theirs_too && other && root);
    std::vector<std::string> evicted;
    theirs->on_evicted([&] { evicted.push_back("theirs"); });
    theirs_too->on_evicted([&] { evicted.push_back("theirs_too"); });

    // Another client of the same user takes it over; the first one's
    // withdrawal then changes nothing.
    mine->registered(record(42), 100);
    ASSERT_EQ(mine_too->may_register(record(42), 100), nv::EC_OK);
    mine_too->registered(record(42), 100);
    EXPECT_FALSE(mine->withdrawn(record(42)));
    // Another user names it: refused as a wrong pid is, root included.
    EXPECT_EQ(theirs->may_register(record(42), 100), nv::EC_PERMISSION_DENIED);
    EXPECT_EQ(root->may_register(record(42), 100), nv::EC_PERMISSION_DENIED);
    EXPECT_FALSE(theirs->withdrawn(record(42)));
    // Its holder lets it go: it is nobody's any more.
    EXPECT_TRUE(mine_too->withdrawn(record(42)));
    EXPECT_FALSE(mine_too->withdrawn(record(42)));
    EXPECT_EQ(other->may_register(record(42), 100), nv::EC_OK);

    // Among strangers the first holds it.
    theirs->registered(record(43), 100);
    EXPECT_EQ(other->may_register(record(43), 100), nv::EC_PERMISSION_DENIED);
    theirs_too->registered(record(43), 100);
    EXPECT_FALSE(theirs->withdrawn(record(43)));

    // Root takes it from the stranger, whose client that held it is
    // evicted, once; the login's user, from root, may not.
    ASSERT_EQ(root->may_register(record(43), 100), nv::EC_OK);
    root->registered(record(43), 100);
    EXPECT_EQ(evicted, std::vector<std::string>{"theirs_too"});
    EXPECT_FALSE(theirs_too->withdrawn(record(43)));
    EXPECT_EQ(theirs->may_register(record(43), 100), nv::EC_PERMISSION_DENIED);
    EXPECT_EQ(mine->may_register(record(43), 100), nv::EC_PERMISSION_DENIED);

    // The login's user, likewise; root may not take the user's.
    other->registered(record(44), 100);
    ASSERT_EQ(mine->may_register(record(44), 100), nv::EC_OK);
    mine->registered(record(44), 100);
    EXPECT_EQ(root->may_register(record(44), 100), nv::EC_PERMISSION_DENIED);
    EXPECT_TRUE(mine->withdrawn(record(44)));
    EXPECT_FALSE(other->withdrawn(record(44)));
}

// A record taken over counts for its new owner alone: the stranger that
// lost it has room for another.
TEST_F(QuotaOnFakeClock, ARecordTakenFromAStrangerLeavesItsShare)
{
    auto theirs = quota.admit(stranger);
    auto mine = quota.admit(login_user);
    ASSERT_TRUE(theirs && mine);
    const uint64_t room = sn_user_quota_t::max_record_bytes;
    theirs->registered(record(1), room);
    EXPECT_EQ(theirs->may_register(record(2), 1), nv::EC_LIMIT_REACHED);
    mine->registered(record(1), room);
    fake_now += 1h;
    EXPECT_EQ(theirs->may_register(record(2), room), nv::EC_OK);
    EXPECT_EQ(mine->may_register(record(2), 1), nv::EC_LIMIT_REACHED);
}

TEST_F(QuotaOnFakeClock, StrangersTogetherHoldAtMostHalfOfTheList)
{
    const unsigned per_user = sn_user_quota_t::max_records;
    const unsigned users = sn_user_quota_t::max_stranger_records / per_user;
    std::vector<sn_user_quota_t::place_t> places;
    for (unsigned u = 0; u < users; ++u) {
        auto place = quota.admit(2000 + u);
        ASSERT_TRUE(place);
        for (unsigned i = 0; i < per_user; i += sn_user_quota_t::change_burst) {
            fake_now += 1h;
            register_records(*place, static_cast<int32_t>(u * 1000 + i), sn_user_quota_t::change_burst, 10);
        }
        places.push_back(std::move(*place));
    }
    fake_now += 1h;
    auto late = quota.admit(3000);
    auto user = quota.admit(login_user);
    ASSERT_TRUE(late && user);
    EXPECT_EQ(late->may_register(record(99999), 10), nv::EC_LIMIT_REACHED);
    EXPECT_EQ(user->may_register(record(99999), 10), nv::EC_OK);
}

TEST_F(QuotaOnFakeClock, ChangesOfAUsersRecordsComeInABurstThenAtTheirRate)
{
    auto place = quota.admit(stranger);
    auto root = quota.admit(0);
    ASSERT_TRUE(place && root);
    const unsigned burst = sn_user_quota_t::change_burst;
    for (unsigned i = 0; i < burst; ++i) {
        ASSERT_EQ(place->may_register(record(7), 100 + i), nv::EC_OK) << i;
        place->registered(record(7), 100 + i);
    }
    EXPECT_EQ(place->may_register(record(7), 1), nv::EC_LIMIT_REACHED);
    // Root is not counted.
    EXPECT_EQ(root->may_register(record(8), 1), nv::EC_OK);

    // The rate refills; never beyond the burst.
    fake_now += std::chrono::milliseconds(1000 / sn_user_quota_t::changes_per_second);
    EXPECT_EQ(place->may_register(record(7), 1), nv::EC_OK);
    place->registered(record(7), 1);
    EXPECT_EQ(place->may_register(record(7), 1), nv::EC_LIMIT_REACHED);

    // Leaving and coming back does not refill it.
    place.reset();
    auto back = quota.admit(stranger);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->may_register(record(9), 1), nv::EC_LIMIT_REACHED);
    fake_now += 1h;
    for (unsigned i = 0; i < burst; ++i) {
        ASSERT_EQ(back->may_register(record(9), 1), nv::EC_OK) << i;
        back->registered(record(9), 1);
    }
    EXPECT_EQ(back->may_register(record(9), 1), nv::EC_LIMIT_REACHED);
}

// Many stranger uids each within their own rate: together they get one
// burst and one rate, and root and the login's user are not held by it.
TEST_F(QuotaOnFakeClock, StrangersTogetherShareOneRateOfChanges)
{
    std::vector<sn_user_quota_t::place_t> places;
    for (uid_t uid = 3000; uid < 3020; ++uid) {
        auto place = quota.admit(uid);
        ASSERT_TRUE(place);
        places.push_back(std::move(*place));
    }
    // A round of changes from every uid, each within its own burst, until
    // none is taken.
    const auto round = [&](unsigned per_uid) {
        unsigned taken = 0;
        for (unsigned i = 0; i < per_uid; ++i) {
            for (auto& place : places) {
                const key_t key = record(static_cast<int32_t>(place.holder().uid));
                if (place.may_register(key, 10) == nv::EC_OK) {
                    place.registered(key, 10);
                    ++taken;
                }
            }
        }
        return taken;
    };
    EXPECT_EQ(round(sn_user_quota_t::change_burst), sn_user_quota_t::stranger_change_burst);
    auto user = quota.admit(login_user);
    auto root = quota.admit(0);
    ASSERT_TRUE(user && root);
    EXPECT_EQ(user->may_register(record(1), 10), nv::EC_OK);
    EXPECT_EQ(root->may_register(record(2), 10), nv::EC_OK);

    // A second's worth later, a second's worth of changes.
    fake_now += 1s;
    EXPECT_EQ(round(sn_user_quota_t::change_burst), sn_user_quota_t::stranger_changes_per_second);
    // New uids bring no new burst.
    auto newcomer = quota.admit(4000);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->may_register(record(4000), 10), nv::EC_LIMIT_REACHED);
}

// However many uids they use, strangers hold a bounded number of
// connections, and never so many that the session lacks descriptors for
// root, the login's user and its own: one line tells.
TEST(UserQuota, StrangersTogetherHoldBoundedConnectionsBelowTheDescriptorLimit)
{
    const unsigned max = sn_user_quota_t::max_stranger_connections;
    const unsigned reserve = sn_user_quota_t::descriptor_reserve;
    const struct {
        const char* name;
        rlim_t soft;
    } rows[] = {
        {"a limit far above the bound", max + 4 * reserve},
        {"a limit that leaves less than the bound", reserve + max / 2},
        {"a limit below the reserve", reserve / 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nv_test::take_log_lines();
        nv_test::fd_limit_scope_t limit;
        const rlim_t soft = limit.set_soft(row.soft);
        ASSERT_NE(soft, 0u);
        const unsigned bound = static_cast<unsigned>(std::min<rlim_t>(max, soft > reserve ? soft - reserve : 0));
        EXPECT_EQ(sn_user_quota_t::stranger_connection_bound(), bound);

        boost::asio::io_context io;
        sn_user_quota_t quota(io, login_user);
        std::vector<sn_user_quota_t::place_t> strangers, places;
        unsigned refused = 0;
        for (unsigned i = 0; i < max + 64; ++i) {
            auto place = quota.admit(static_cast<uid_t>(5000 + i / 128));
            if (place)
                strangers.push_back(std::move(*place));
            else
                ++refused;
        }
        EXPECT_EQ(quota.stranger_connections(), bound);
        EXPECT_EQ(refused, max + 64 - bound);
        EXPECT_EQ(nv_test::take_log_lines(),
                  std::vector<std::string>{"Warning: sn_user_quota_t: strangers hold " + std::to_string(bound) +
                                           " connections: more are closed"});
        // Root and the login's user are admitted, the user to its own share.
        for (unsigned i = 0; i < sn_user_quota_t::max_connections; ++i) {
            auto place = quota.admit(login_user);
            ASSERT_TRUE(place) << i;
            places.push_back(std::move(*place));
        }
        EXPECT_TRUE(quota.admit(0));
        // One stranger leaves: another comes in.
        if (bound != 0) {
            strangers.pop_back();
            EXPECT_TRUE(quota.admit(9999));
        }
    }
}

// A stranger at its bound that closes one connection and opens two, again
// and again, gets a burst of lines, not one a turn.
TEST(UserQuota, RefusalsOfAChurningStrangerWriteABurstOfLines)
{
    nv_test::take_log_lines();
    boost::asio::io_context io;
    sn_user_quota_t quota(io, login_user);
    std::vector<sn_user_quota_t::place_t> places;
    for (unsigned i = 0; i < sn_user_quota_t::max_connections; ++i)
        places.push_back(std::move(*quota.admit(stranger)));
    constexpr int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        places.pop_back();
        auto again = quota.admit(stranger);
        ASSERT_TRUE(again);
        places.push_back(std::move(*again));
        EXPECT_FALSE(quota.admit(stranger));
    }
    const std::string line =
        "Warning: sn_user_quota_t: uid " + std::to_string(stranger) + " holds 256 connections: more are closed";
    auto lines = nv_test::take_log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), static_cast<long>(sn_log_limiter_t::default_burst));
}

// A person with several uids, each at its own bound and churning, that
// also keep the strangers' share full: the refusals of all of them write
// one burst of lines and one count; the login user's refusal is still
// written.
TEST(UserQuota, RefusalsOfManyStrangerUidsWriteOneBurstInAll)
{
    nv_test::take_log_lines();
    nv_test::fd_limit_scope_t limit;
    ASSERT_NE(limit.set_soft(sn_user_quota_t::max_stranger_connections + 4 * sn_user_quota_t::descriptor_reserve), 0u);
    boost::asio::io_context io;
    auto quota = std::make_unique<sn_user_quota_t>(io, login_user);
    // As many uids at their bound as fill the strangers' share.
    constexpr unsigned uids = sn_user_quota_t::max_stranger_connections / sn_user_quota_t::max_connections;
    constexpr uid_t first = 2000;
    constexpr uid_t newcomer = 3000;
    std::vector<std::vector<sn_user_quota_t::place_t>> held(uids);
    for (unsigned u = 0; u < uids; ++u) {
        for (unsigned i = 0; i < sn_user_quota_t::max_connections; ++i)
            held[u].push_back(std::move(*quota->admit(first + u)));
    }
    ASSERT_EQ(quota->stranger_connections(), sn_user_quota_t::max_stranger_connections);
    // Each round a uid closes one, opens it again and one more, and a new
    // uid tries: a refusal of the uid and one of the strangers' share.
    constexpr int rounds = 50;
    for (int round = 0; round < rounds; ++round) {
        for (unsigned u = 0; u < uids; ++u) {
            held[u].pop_back();
            auto again = quota->admit(first + u);
            ASSERT_TRUE(again);
            held[u].push_back(std::move(*again));
            EXPECT_FALSE(quota->admit(first + u));
            EXPECT_FALSE(quota->admit(newcomer));
        }
    }
    const auto refusals = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(": more are closed") != std::string::npos;
        });
    };
    EXPECT_EQ(refusals(nv_test::take_log_lines()), static_cast<long>(sn_log_limiter_t::default_burst));

    std::vector<sn_user_quota_t::place_t> mine;
    for (unsigned i = 0; i < sn_user_quota_t::max_connections; ++i)
        mine.push_back(std::move(*quota->admit(login_user)));
    EXPECT_FALSE(quota->admit(login_user));
    EXPECT_EQ(nv_test::take_log_lines(),
              std::vector<std::string>{"Warning: sn_user_quota_t: uid " + std::to_string(login_user) +
                                       " holds 256 connections: more are closed"});

    mine.clear();
    held.clear();
    quota.reset();
    const long tried = 2 * rounds * uids;
    EXPECT_EQ(nv_test::take_log_lines(),
              std::vector<std::string>{"Warning: sn_user_quota_t: strangers: " +
                                       std::to_string(tried - static_cast<long>(sn_log_limiter_t::default_burst)) +
                                       " similar lines suppressed"});
}

// The quota keeps a user that holds nothing while its rate refills; such
// users are let go only once the map has doubled since it was last looked
// at, so that each new uid costs O(1).
TEST_F(QuotaOnFakeClock, IdleUsersAreLetGoOnceTheMapHasDoubled)
{
    // Users that each made a change and left: kept for their rate.
    const auto changed_and_left = [&](uid_t first, unsigned count) {
        for (uid_t uid = first; uid < first + count; ++uid) {
            auto place = quota.admit(uid);
            ASSERT_TRUE(place);
            place->registered(record(static_cast<int32_t>(uid)), 10);
            ASSERT_TRUE(place->withdrawn(record(static_cast<int32_t>(uid))));
        }
    };
    changed_and_left(10000, 1500);
    EXPECT_EQ(quota.users_kept(), 1500u);
    // Their rates refill: they may go, but one more user is no reason to
    // look at all of them again.
    fake_now += 1h;
    changed_and_left(20000, 1);
    EXPECT_EQ(quota.users_kept(), 1501u);
    // Once the map has doubled, they go: the newer ones are kept.
    changed_and_left(30000, 3000);
    EXPECT_EQ(quota.users_kept(), 3001u);
}

} // namespace
