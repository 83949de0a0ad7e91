// What the clients of ".public" and ".admin" may hold of a session: the
// connections and records of each user, the bytes of all of them together,
// and the pools they share with each other and the session's components.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "nv_test_log.h"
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

TEST(UserBudget, PastTheBudgetTheUserWhoHoldsTheMostLosesItsLargestClient)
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
        {"the trusted lose a client only when they hold the most",
         {{login_user, 40}, {stranger, 25}, {other_stranger, 25}, {0, 30}},
         {true, false, false, false},
         80},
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

// --- Connections and records of each user ---

TEST(UserQuota, EachUserHasItsShareOfConnectionsAndRootHasNoBound)
{
    nv_test::take_log_lines();
    sn_user_quota_t quota;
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
    sn_user_quota_t quota(login_user);
    auto root = quota.admit(0);
    auto user = quota.admit(login_user);
    auto other = quota.admit(stranger);
    ASSERT_TRUE(root && user && other);
    EXPECT_EQ(root->holder().kind, sn_holder_t::kind_t::trusted);
    EXPECT_EQ(user->holder().kind, sn_holder_t::kind_t::trusted);
    EXPECT_EQ(other->holder().kind, sn_holder_t::kind_t::stranger);
    EXPECT_EQ(other->holder().uid, stranger);

    sn_user_quota_t without_login;
    auto unknown = without_login.admit(login_user);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->holder().kind, sn_holder_t::kind_t::stranger);
}

// A clock the tests move by hand.
sn_user_quota_t::clock_t::time_point fake_now;
sn_user_quota_t::clock_t::time_point fake_clock() { return fake_now; }

using key_t = sn_user_quota_t::record_key_t;

key_t record(int32_t pid) { return {nv::APP_CONSOLE_TOOL, pid}; }

// Registers `count` records from pid `first` on, as `place`'s first.
void register_records(sn_user_quota_t::place_t& place, int32_t first, unsigned count, uint64_t bytes)
{
    for (unsigned i = 0; i < count; ++i) {
        const key_t key = record(first + static_cast<int32_t>(i));
        ASSERT_EQ(place.may_register(key, bytes), nv::EC_OK) << i;
        place.registered(key, bytes, true);
    }
}

TEST(UserQuota, EachUserRegistersItsShareOfRecordsAndRootHasNoBound)
{
    fake_now = {};
    sn_user_quota_t quota(login_user, fake_clock);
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
        place.registered(key, 100, true);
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
    other->registered(record(2000), room - 10, true);
    EXPECT_EQ(other->may_register(record(2001), 11), nv::EC_LIMIT_REACHED);
    EXPECT_EQ(other->may_register(record(2000), room + 1), nv::EC_LIMIT_REACHED);
    EXPECT_EQ(other->may_register(record(2000), room), nv::EC_OK);
}

TEST(UserQuota, ARecordIsItsUsersUntilNoneOfItsClientsHoldsIt)
{
    fake_now = {};
    sn_user_quota_t quota(login_user, fake_clock);
    auto mine = quota.admit(login_user);
    auto mine_too = quota.admit(login_user);
    auto theirs = quota.admit(stranger);
    auto root = quota.admit(0);
    ASSERT_TRUE(mine && mine_too && theirs && root);

    mine->registered(record(42), 100, true);
    mine_too->registered(record(42), 100, true);
    // Another user names it: refused as a wrong pid is, root included.
    EXPECT_EQ(theirs->may_register(record(42), 100), nv::EC_PERMISSION_DENIED);
    EXPECT_EQ(root->may_register(record(42), 100), nv::EC_PERMISSION_DENIED);
    // A withdrawal by a client that never held it changes nothing.
    theirs->withdrawn(record(42));
    EXPECT_EQ(theirs->may_register(record(42), 100), nv::EC_PERMISSION_DENIED);

    // The user's last client lets it go: free for anyone again.
    mine->withdrawn(record(42));
    EXPECT_EQ(theirs->may_register(record(42), 100), nv::EC_PERMISSION_DENIED);
    mine_too->withdrawn(record(42));
    EXPECT_EQ(theirs->may_register(record(42), 100), nv::EC_OK);
}

TEST(UserQuota, StrangersTogetherHoldAtMostHalfOfTheList)
{
    fake_now = {};
    sn_user_quota_t quota(login_user, fake_clock);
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

TEST(UserQuota, ChangesOfAUsersRecordsComeInABurstThenAtTheirRate)
{
    fake_now = {};
    sn_user_quota_t quota(login_user, fake_clock);
    auto place = quota.admit(stranger);
    auto root = quota.admit(0);
    ASSERT_TRUE(place && root);
    const unsigned burst = sn_user_quota_t::change_burst;
    for (unsigned i = 0; i < burst; ++i) {
        ASSERT_EQ(place->may_register(record(7), 100 + i), nv::EC_OK) << i;
        place->registered(record(7), 100 + i, i == 0);
    }
    EXPECT_EQ(place->may_register(record(7), 1), nv::EC_LIMIT_REACHED);
    // Root is not counted.
    EXPECT_EQ(root->may_register(record(8), 1), nv::EC_OK);

    // The rate refills; never beyond the burst.
    fake_now += std::chrono::milliseconds(1000 / sn_user_quota_t::changes_per_second);
    EXPECT_EQ(place->may_register(record(7), 1), nv::EC_OK);
    place->registered(record(7), 1, false);
    EXPECT_EQ(place->may_register(record(7), 1), nv::EC_LIMIT_REACHED);

    // Leaving and coming back does not refill it.
    place.reset();
    auto back = quota.admit(stranger);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->may_register(record(9), 1), nv::EC_LIMIT_REACHED);
    fake_now += 1h;
    for (unsigned i = 0; i < burst; ++i) {
        ASSERT_EQ(back->may_register(record(9), 1), nv::EC_OK) << i;
        back->registered(record(9), 1, i == 0);
    }
    EXPECT_EQ(back->may_register(record(9), 1), nv::EC_LIMIT_REACHED);
}

} // namespace
