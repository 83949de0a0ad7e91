#include "sn_user_budget.h"

#include <algorithm>

void sn_user_budget_t::update(member_t& member, const sn_holder_t& holder, uint64_t held)
{
    set(member, holder, held);
    if (holder.kind == sn_holder_t::kind_t::stranger) {
        while (held_by(holder.uid) > stranger_limit())
            drop_largest_of(holder.uid);
    }
    while (strangers_sum > strangers_limit())
        drop_largest_of(strangers.rbegin()->second);
    // The strangers go first, whatever they hold: room for root and the
    // login's user is what the budget keeps.
    while (sum > limit)
        drop_largest_of((strangers_sum != 0 ? strangers : trusted).rbegin()->second);
}

void sn_user_budget_t::remove(member_t& member) { set(member, sn_root_holder, 0); }

uint64_t sn_user_budget_t::room(const member_t& member, const sn_holder_t& holder) const
{
    const auto known = members.find(const_cast<member_t*>(&member));
    const uint64_t own = known == members.end() ? 0 : known->second.held;
    const uid_t uid = known == members.end() ? holder.uid : known->second.uid;
    // What others hold, and the member's own user besides it.
    const auto left = [&](uint64_t bound, uint64_t held) { return held - own >= bound ? 0 : bound - (held - own); };
    const uint64_t user_held = std::max(held_by(uid), own);
    if (holder.kind != sn_holder_t::kind_t::stranger)
        return left(limit, std::max(sum - strangers_sum, own));
    return std::min({left(stranger_limit(), user_held), left(strangers_limit(), std::max(strangers_sum, own)),
                     left(limit, std::max(sum, own))});
}

uint64_t sn_user_budget_t::held_by(uid_t uid) const
{
    const auto found = users.find(uid);
    return found == users.end() ? 0 : found->second.held;
}

void sn_user_budget_t::set(member_t& member, const sn_holder_t& holder, uint64_t held)
{
    const auto known = members.find(&member);
    // A member counts for the user it first reported as.
    const uid_t uid = known == members.end() ? holder.uid : known->second.uid;
    const uint64_t before = known == members.end() ? 0 : known->second.held;
    if (before == held)
        return;
    if (known == members.end() && held != 0 && users.count(uid) == 0)
        users.emplace(uid, user_t{holder.kind == sn_holder_t::kind_t::stranger, 0, {}});
    const auto found = users.find(uid);
    if (found == users.end())
        return;
    user_t& user = found->second;
    ranking_t& ranking = ranking_of(user);
    ranking.erase({user.held, uid});
    user.members.erase({before, &member});
    user.held = user.held - before + held;
    sum = sum - before + held;
    if (user.stranger)
        strangers_sum = strangers_sum - before + held;
    if (held != 0) {
        user.members.emplace(held, &member);
        members.insert_or_assign(&member, entry_t{uid, held});
    } else {
        members.erase(&member);
    }
    if (user.held != 0)
        ranking.emplace(user.held, uid);
    else
        users.erase(found);
}

void sn_user_budget_t::drop_largest_of(uid_t uid)
{
    member_t* victim = users.at(uid).members.rbegin()->second;
    // Forgotten first: the member may report again from inside drop.
    set(*victim, sn_root_holder, 0);
    victim->drop();
}
