#include "sn_user_budget.h"

#include <algorithm>

void sn_user_budget_t::update(member_t& member, uint64_t held)
{
    uint64_t& counted = members[&member];
    sum = sum - counted + held;
    counted = held;
    // Rare: a scan of the members is cheap next to what brought them here.
    while (sum > limit) {
        const auto largest = std::max_element(members.begin(), members.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
        member_t* victim = largest->first;
        sum -= largest->second;
        members.erase(largest);
        victim->drop();
    }
}

void sn_user_budget_t::remove(member_t& member)
{
    const auto found = members.find(&member);
    if (found == members.end())
        return;
    sum -= found->second;
    members.erase(found);
}
