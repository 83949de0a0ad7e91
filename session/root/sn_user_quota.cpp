#include "sn_user_quota.h"

#include "cf_log.h"

sn_user_quota_t::place_t::~place_t()
{
    if (quota)
        quota->leave(uid);
}

bool sn_user_quota_t::place_t::may_register(bool added, int64_t grown) const
{
    if (!quota || uid == 0)
        return true;
    const user_t& user = quota->users.at(uid);
    return user.records + (added ? 1 : 0) <= max_records &&
           static_cast<int64_t>(user.record_bytes) + grown <= static_cast<int64_t>(max_record_bytes);
}

void sn_user_quota_t::place_t::registered(bool added, int64_t grown)
{
    if (!quota)
        return;
    user_t& user = quota->users.at(uid);
    user.records += added ? 1 : 0;
    user.record_bytes = static_cast<uint64_t>(static_cast<int64_t>(user.record_bytes) + grown);
}

void sn_user_quota_t::place_t::withdrawn(uint64_t bytes)
{
    if (!quota)
        return;
    user_t& user = quota->users.at(uid);
    --user.records;
    user.record_bytes -= bytes;
}

std::optional<sn_user_quota_t::place_t> sn_user_quota_t::admit(uid_t uid)
{
    user_t& user = users[uid];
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
    if (--user.connections == 0)
        users.erase(found);
    else if (user.connections < max_connections)
        user.refusing = false;
}
