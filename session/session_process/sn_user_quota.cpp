/*
 * Counts the open places of each uid: admit raises the count and returns a place_t, whose
 * destructor lowers it through leave. The quota must outlive its places, as they hold a plain
 * pointer to it.
 */
#include "sn_user_quota.h"

#include "cf_log.h"

sn_user_quota_t::place_t::~place_t()
{
    if (quota)
        quota->leave(uid);
}

std::optional<sn_user_quota_t::place_t> sn_user_quota_t::admit(uid_t uid)
{
    user_t& user = users[uid];
    // Root is exempt from the cap but still counted, so that leave balances for it too.
    if (uid != 0 && user.connections >= max_connections) {
        if (!user.refusing)
            CF_LOG(cf_warning, "sn_user_quota_t: uid " << uid << " holds " << user.connections
                                                       << " connections: more are closed");
        user.refusing = true;
        return std::nullopt;
    }
    ++user.connections;
    return place_t(*this, uid);
}

unsigned sn_user_quota_t::connections(uid_t uid) const
{
    const auto found = users.find(uid);
    return found == users.end() ? 0 : found->second.connections;
}

void sn_user_quota_t::leave(uid_t uid)
{
    const auto found = users.find(uid);
    if (found == users.end())
        return;
    user_t& user = found->second;
    // Dropping from 256 to 255 rearms the log line for the next refusal.
    if (--user.connections == 0)
        users.erase(found);
    else if (user.connections < max_connections)
        user.refusing = false;
}
