#include "sn_user_budget.h"

#include <algorithm>

void sn_user_budget_t::update(member_t& member, const sn_holder_t& holder, uint64_t held)
{
    const auto [found, added] = members.try_emplace(&member, entry_t{holder, 0});
    entry_t& entry = found->second;
    sum = sum - entry.held + held;
    uint64_t& user = users[entry.holder.uid];
    user = user - entry.held + held;
    entry.held = held;
    if (user == 0)
        users.erase(entry.holder.uid);

    // Rare: a scan of the members is cheap next to what brought them here.
    if (holder.kind == sn_holder_t::kind_t::stranger) {
        while (held_by(holder.uid) > stranger_limit())
            drop_largest(holder.uid);
    }
    while (sum > limit) {
        const auto most = std::max_element(users.begin(), users.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        drop_largest(most->first);
    }
}

void sn_user_budget_t::remove(member_t& member)
{
    const auto found = members.find(&member);
    if (found != members.end())
        forget(found);
}

uint64_t sn_user_budget_t::held_by(uid_t uid) const
{
    const auto found = users.find(uid);
    return found == users.end() ? 0 : found->second;
}

void sn_user_budget_t::drop_largest(uid_t uid)
{
    auto largest = members.end();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->second.holder.uid == uid && (largest == members.end() || it->second.held > largest->second.held))
            largest = it;
    }
    member_t* victim = largest->first;
    forget(largest);
    victim->drop();
}

void sn_user_budget_t::forget(members_t::iterator member)
{
    const uint64_t held = member->second.held;
    const auto user = users.find(member->second.holder.uid);
    sum -= held;
    if (user != users.end() && (user->second -= held) == 0)
        users.erase(user);
    members.erase(member);
}
