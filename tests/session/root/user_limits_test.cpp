// What the clients of ".public" and ".admin" may hold of a session: the
// connections of each user, and the bytes of all of them together.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nv_test_log.h"
#include "sn_user_budget.h"
#include "sn_user_quota.h"

namespace {

// A member that records whether it was dropped.
struct member_t : sn_user_budget_t::member_t {
    void drop() override { dropped = true; }
    bool dropped = false;
};

TEST(UserBudget, PastTheLimitTheLargestHoldersAreDroppedFirst)
{
    struct row_t {
        const char* name;
        std::vector<uint64_t> held; // reported in this order, by members 0, 1, 2...
        std::vector<bool> dropped;
        uint64_t total;
    };
    const row_t rows[] = {
        {"under the limit", {40, 50, 10}, {false, false, false}, 100},
        {"the last report passes it: the largest goes", {40, 50, 20}, {false, true, false}, 60},
        {"the one that reports is the largest", {30, 20, 90}, {false, false, true}, 50},
        {"one drop is not enough", {45, 46, 44, 100}, {false, true, false, true}, 89},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_user_budget_t budget(100);
        std::vector<member_t> members(row.held.size());
        for (size_t i = 0; i < row.held.size(); ++i)
            budget.update(members[i], row.held[i]);
        for (size_t i = 0; i < members.size(); ++i)
            EXPECT_EQ(members[i].dropped, row.dropped[i]) << "member " << i;
        EXPECT_EQ(budget.total(), row.total);
    }
}

TEST(UserBudget, MembersAreCountedByTheirLastReportUntilTheyLeave)
{
    sn_user_budget_t budget(100);
    member_t a, b;
    budget.update(a, 60);
    budget.update(a, 10);
    budget.update(b, 80);
    EXPECT_EQ(budget.total(), 90u);
    budget.remove(a);
    budget.remove(a); // once only
    EXPECT_EQ(budget.total(), 80u);
    budget.update(a, 20);
    EXPECT_FALSE(a.dropped || b.dropped);
    // A dropped member is forgotten: its bytes no longer count.
    budget.update(a, 30);
    EXPECT_TRUE(b.dropped);
    EXPECT_EQ(budget.total(), 30u);
}

TEST(UserQuota, EachUserHasItsShareAndRootHasNoBound)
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

TEST(UserQuota, EachUserRegistersItsShareOfRecordsAndRootHasNoBound)
{
    sn_user_quota_t quota;
    auto first = quota.admit(1000);
    auto second = quota.admit(1000);
    auto other = quota.admit(1001);
    auto root = quota.admit(0);
    ASSERT_TRUE(first && second && other && root);
    const unsigned max = sn_user_quota_t::max_records;
    const int64_t record = 100;

    // By count, over all of the user's clients.
    for (unsigned i = 0; i < max; ++i) {
        auto& place = i % 2 ? *first : *second;
        ASSERT_TRUE(place.may_register(true, record)) << i;
        place.registered(true, record);
    }
    EXPECT_FALSE(first->may_register(true, record));
    EXPECT_FALSE(second->may_register(true, 1));
    // Changing a record is no new one; another user and root are not held.
    EXPECT_TRUE(first->may_register(false, 50));
    EXPECT_TRUE(other->may_register(true, record));
    EXPECT_TRUE(root->may_register(true, int64_t{1} << 40));
    first->withdrawn(record);
    EXPECT_TRUE(second->may_register(true, record));

    // By bytes.
    const int64_t room = static_cast<int64_t>(sn_user_quota_t::max_record_bytes);
    EXPECT_TRUE(other->may_register(true, room));
    other->registered(true, room - 10);
    EXPECT_FALSE(other->may_register(true, 11));
    EXPECT_FALSE(other->may_register(false, 11));
    EXPECT_TRUE(other->may_register(false, 10));
    EXPECT_TRUE(other->may_register(false, -room));
}

} // namespace
