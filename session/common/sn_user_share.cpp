/*
 * Keeps running sums of what is held and grants an amount only while it fits every limit that
 * applies to the holder. take() adds the amount and returns a ticket, whose reset(), also run by
 * its destructor and by move assignment, subtracts it again. A stranger's amount counts under its
 * uid, in the strangers' sum and in the clients' sum.
 */
#include "sn_user_share.h"

#include <utility>

// The source is left without a pool, so its destructor gives nothing back and the amount returns
// once.
sn_user_share_t::ticket_t::ticket_t(ticket_t&& other) noexcept
    : pool(std::exchange(other.pool, nullptr)), holder(other.holder), amount(other.amount)
{}

sn_user_share_t::ticket_t& sn_user_share_t::ticket_t::operator=(ticket_t&& other) noexcept
{
    if (this != &other) {
        reset();
        pool = std::exchange(other.pool, nullptr);
        holder = other.holder;
        amount = other.amount;
    }
    return *this;
}

void sn_user_share_t::ticket_t::reset() noexcept
{
    if (pool)
        std::exchange(pool, nullptr)->give_back(holder, amount);
}

sn_user_share_t::sn_user_share_t(uint64_t clients, uint64_t components)
    : clients_limit(clients), components_limit(components)
{}

bool sn_user_share_t::may_take(const sn_holder_t& holder, uint64_t amount) const
{
    // No sum exceeds its limit, so the subtractions cannot wrap, whereas sum plus amount could.
    // With a clients' limit of 100 and only strangers holding, 40 in all and 20 of it one uid's,
    // that uid may take min(60, 10, 5) = 5 more.
    switch (holder.kind) {
    case sn_holder_t::kind_t::component: return amount <= components_limit - components_sum;
    case sn_holder_t::kind_t::trusted: return amount <= clients_limit - clients_sum;
    case sn_holder_t::kind_t::stranger:
        return amount <= clients_limit - clients_sum && amount <= strangers_limit() - strangers_sum &&
               amount <= stranger_limit() - held_by(holder.uid);
    }
    return false;
}

std::optional<sn_user_share_t::ticket_t> sn_user_share_t::take(const sn_holder_t& holder, uint64_t amount)
{
    if (!may_take(holder, amount))
        return std::nullopt;
    switch (holder.kind) {
    case sn_holder_t::kind_t::component: components_sum += amount; break;
    case sn_holder_t::kind_t::stranger:
        // Inserting may throw, so it comes before the sums, which then stay as they were.
        strangers[holder.uid] += amount;
        strangers_sum += amount;
        clients_sum += amount;
        break;
    case sn_holder_t::kind_t::trusted: clients_sum += amount; break;
    }
    return ticket_t(*this, holder, amount);
}

uint64_t sn_user_share_t::held_by(uid_t stranger) const
{
    const auto found = strangers.find(stranger);
    return found == strangers.end() ? 0 : found->second;
}

void sn_user_share_t::give_back(const sn_holder_t& holder, uint64_t amount) noexcept
{
    switch (holder.kind) {
    case sn_holder_t::kind_t::component: components_sum -= amount; break;
    case sn_holder_t::kind_t::stranger: {
        const auto found = strangers.find(holder.uid);
        if (found != strangers.end() && (found->second -= amount) == 0)
            strangers.erase(found);
        strangers_sum -= amount;
        clients_sum -= amount;
        break;
    }
    case sn_holder_t::kind_t::trusted: clients_sum -= amount; break;
    }
}
