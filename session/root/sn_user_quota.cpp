#include "sn_user_quota.h"

#include <algorithm>

#include "cf_log.h"

namespace {

// Users that hold nothing are kept only while their rate still counts; past
// this many, those whose rate is back to the full burst are swept.
constexpr size_t sweep_above = 1024;

} // namespace

sn_user_quota_t::place_t::~place_t()
{
    if (quota)
        quota->leave(uid);
}

sn_holder_t sn_user_quota_t::place_t::holder() const
{
    return quota ? quota->holder_of(uid) : sn_holder_t::client(uid, nullptr);
}

nv::ErrorCode sn_user_quota_t::place_t::may_register(const record_key_t& key, uint64_t bytes) const
{
    if (!quota)
        return nv::EC_OK;
    const auto found = quota->records.find(key);
    if (found != quota->records.end() && found->second.owner != uid)
        return nv::EC_PERMISSION_DENIED;
    if (uid == 0)
        return nv::EC_OK;
    const user_t& user = quota->users.at(uid);
    if (quota->changes_left(user) < 1)
        return nv::EC_LIMIT_REACHED;
    const bool added = found == quota->records.end();
    const uint64_t old_bytes = added ? 0 : found->second.bytes;
    const unsigned records = user.records + (added ? 1 : 0);
    const uint64_t record_bytes = user.record_bytes - old_bytes + bytes;
    if (records > max_records || record_bytes > max_record_bytes)
        return nv::EC_LIMIT_REACHED;
    if (!quota->trusted(uid) && (quota->stranger_records + (added ? 1 : 0) > max_stranger_records ||
                                 quota->stranger_record_bytes - old_bytes + bytes > max_stranger_record_bytes))
        return nv::EC_LIMIT_REACHED;
    return nv::EC_OK;
}

void sn_user_quota_t::place_t::registered(const record_key_t& key, uint64_t bytes, bool first)
{
    if (!quota)
        return;
    user_t& user = quota->users.at(uid);
    const auto [found, added] = quota->records.try_emplace(key, record_t{uid, 0, 0});
    record_t& record = found->second;
    if (first)
        ++record.holders;
    user.records += added ? 1 : 0;
    user.record_bytes = user.record_bytes - record.bytes + bytes;
    if (!quota->trusted(uid)) {
        quota->stranger_records += added ? 1 : 0;
        quota->stranger_record_bytes = quota->stranger_record_bytes - record.bytes + bytes;
    }
    record.bytes = bytes;
    if (uid != 0) {
        user.changes = quota->changes_left(user) - 1;
        user.refilled = quota->now();
    }
}

void sn_user_quota_t::place_t::withdrawn(const record_key_t& key)
{
    if (!quota)
        return;
    const auto found = quota->records.find(key);
    if (found == quota->records.end() || found->second.owner != uid || --found->second.holders != 0)
        return;
    user_t& user = quota->users.at(uid);
    --user.records;
    user.record_bytes -= found->second.bytes;
    if (!quota->trusted(uid)) {
        --quota->stranger_records;
        quota->stranger_record_bytes -= found->second.bytes;
    }
    quota->records.erase(found);
}

sn_user_quota_t::sn_user_quota_t(std::optional<uid_t> login, clock_t::time_point (*clock)())
    : login_uid(login), now(clock)
{}

double sn_user_quota_t::changes_left(const user_t& user) const
{
    const std::chrono::duration<double> since = now() - user.refilled;
    return std::min<double>(change_burst, user.changes + since.count() * changes_per_second);
}

std::optional<sn_user_quota_t::place_t> sn_user_quota_t::admit(uid_t uid)
{
    if (users.size() >= sweep_above && users.count(uid) == 0) {
        for (auto it = users.begin(); it != users.end();) {
            const user_t& user = it->second;
            const bool idle = user.connections == 0 && user.records == 0 && changes_left(user) >= change_burst;
            it = idle ? users.erase(it) : std::next(it);
        }
    }
    const auto [found, added] = users.try_emplace(uid);
    user_t& user = found->second;
    if (added)
        user.refilled = now();
    if (uid != 0 && user.connections >= max_connections) {
        if (!user.refusing)
            CF_LOG(cf_warning,
                   "sn_user_quota_t: uid " << uid << " holds " << user.connections << " connections: more are closed");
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
    if (--user.connections < max_connections)
        user.refusing = false;
    // A user that comes back at once finds its rate as it left it.
    if (user.connections == 0 && user.records == 0 && changes_left(user) >= change_burst)
        users.erase(found);
}
