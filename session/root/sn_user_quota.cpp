#include "sn_user_quota.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>

#include "cf_log.h"

namespace {

// Users that hold nothing are kept only while their rate still counts; the
// map is not looked at for them below this many.
constexpr size_t prune_above = 1024;

// The source of the line of the strangers' share, and of all strangers'
// lines together.
const std::string strangers_source = "sn_user_quota_t: strangers";

} // namespace

sn_user_quota_t::place_t::~place_t()
{
    if (quota)
        quota->leave(uid, id);
}

sn_holder_t sn_user_quota_t::place_t::holder() const
{
    return quota ? quota->holder_of(uid) : sn_holder_t::client(uid, nullptr);
}

sn_user_quota_t::change_t::change_t(const place_t* place, const record_key_t& key)
    : quota(place ? place->quota : nullptr)
{
    if (quota)
        quota->changing.emplace(key, !quota->trusted(place->uid));
}

sn_user_quota_t::change_t::~change_t()
{
    if (quota)
        quota->changing.reset();
}

bool sn_user_quota_t::strangers_record(const record_key_t& key) const
{
    if (changing && changing->first == key)
        return changing->second;
    const auto found = records.find(key);
    return found != records.end() && !trusted(found->second.owner);
}

nv::ErrorCode sn_user_quota_t::place_t::may_register(const record_key_t& key, uint64_t bytes) const
{
    if (!quota)
        return nv::EC_OK;
    const auto found = quota->records.find(key);
    const bool known = found != quota->records.end();
    // Among strangers the first holds a key, and between root and the
    // login's user too; a stranger's holds against neither of them.
    const bool theirs = known && found->second.owner != uid;
    if (theirs && !(quota->trusted(uid) && !quota->trusted(found->second.owner)))
        return nv::EC_PERMISSION_DENIED;
    if (uid == 0)
        return nv::EC_OK;
    const user_t& user = quota->users.at(uid);
    if (quota->changes_left(user.rate, change_burst, changes_per_second) < 1)
        return nv::EC_LIMIT_REACHED;
    const bool stranger = !quota->trusted(uid);
    if (stranger && quota->changes_left(quota->strangers_rate, stranger_change_burst, stranger_changes_per_second) < 1)
        return nv::EC_LIMIT_REACHED;
    const bool added = !known || theirs;
    const uint64_t old_bytes = added ? 0 : found->second.bytes;
    const unsigned user_records = user.records + (added ? 1 : 0);
    const uint64_t user_bytes = user.record_bytes - old_bytes + bytes;
    if (user_records > max_records || user_bytes > max_record_bytes)
        return nv::EC_LIMIT_REACHED;
    if (stranger && (quota->stranger_records + (added ? 1 : 0) > max_stranger_records ||
                     quota->stranger_record_bytes - old_bytes + bytes > max_stranger_record_bytes))
        return nv::EC_LIMIT_REACHED;
    return nv::EC_OK;
}

void sn_user_quota_t::place_t::registered(const record_key_t& key, uint64_t bytes)
{
    if (!quota)
        return;
    const auto [found, added] = quota->records.try_emplace(key, record_t{uid, 0, id});
    record_t& record = found->second;
    std::optional<uint64_t> evicted;
    if (!added && record.owner != uid) {
        // A trusted client takes the key from a stranger's: it is the
        // stranger's no longer.
        quota->count_record(record.owner, -1, -static_cast<int64_t>(record.bytes));
        evicted = record.holder;
        record = record_t{uid, 0, id};
    }
    const bool counted_anew = added || evicted;
    quota->count_record(uid, counted_anew ? 1 : 0, static_cast<int64_t>(bytes) - static_cast<int64_t>(record.bytes));
    record.bytes = bytes;
    record.holder = id;
    if (uid != 0) {
        quota->take_change(quota->users.at(uid).rate, change_burst, changes_per_second);
        if (!quota->trusted(uid))
            quota->take_change(quota->strangers_rate, stranger_change_burst, stranger_changes_per_second);
    }
    if (evicted)
        quota->evict(*evicted);
}

bool sn_user_quota_t::place_t::withdrawn(const record_key_t& key)
{
    if (!quota)
        return true;
    const auto found = quota->records.find(key);
    if (found == quota->records.end() || found->second.holder != id)
        return false;
    quota->count_record(uid, -1, -static_cast<int64_t>(found->second.bytes));
    quota->records.erase(found);
    return true;
}

void sn_user_quota_t::place_t::on_evicted(std::function<void()> evicted)
{
    if (quota)
        quota->evictions.insert_or_assign(id, std::move(evicted));
}

sn_user_quota_t::sn_user_quota_t(boost::asio::io_context& io, std::optional<uid_t> login,
                                 clock_t::time_point (*clock)())
    : login_uid(login), now(clock), next_prune(prune_above), strangers_rate{stranger_change_burst, clock()},
      refusals(io, cf_warning)
{}

double sn_user_quota_t::changes_left(const rate_t& rate, unsigned burst, unsigned per_second) const
{
    const std::chrono::duration<double> since = now() - rate.refilled;
    return std::min<double>(burst, rate.changes + since.count() * per_second);
}

void sn_user_quota_t::take_change(rate_t& rate, unsigned burst, unsigned per_second)
{
    rate.changes = changes_left(rate, burst, per_second) - 1;
    rate.refilled = now();
}

bool sn_user_quota_t::idle(const user_t& user) const
{
    return user.connections == 0 && user.records == 0 &&
           changes_left(user.rate, change_burst, changes_per_second) >= change_burst;
}

void sn_user_quota_t::prune()
{
    if (users.size() < next_prune)
        return;
    for (auto it = users.begin(); it != users.end();)
        it = idle(it->second) ? users.erase(it) : std::next(it);
    next_prune = std::max(prune_above, 2 * users.size());
}

unsigned sn_user_quota_t::stranger_connection_bound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return max_stranger_connections;
    const rlim_t room = limit.rlim_cur > descriptor_reserve ? limit.rlim_cur - descriptor_reserve : 0;
    return static_cast<unsigned>(std::min<rlim_t>(max_stranger_connections, room));
}

uint64_t sn_user_quota_t::stranger_descriptor_bound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<uint64_t>::max();
    return limit.rlim_cur > descriptor_reserve ? limit.rlim_cur - descriptor_reserve : 0;
}

void sn_user_quota_t::refuse(const std::string& source, bool stranger, const std::string& who, unsigned held,
                             refused_t refused)
{
    if (stranger ? refusals.admit(source, strangers_source) : refusals.admit(source))
        CF_LOG(cf_warning, source << " " << who << " " << held << " connections: more "
                                  << (refused == refused_t::closed ? "are closed" : "wait"));
}

std::optional<sn_user_quota_t::place_t> sn_user_quota_t::admit(uid_t uid, refused_t refused)
{
    if (users.count(uid) == 0)
        prune();
    const auto [found, added] = users.try_emplace(uid);
    user_t& user = found->second;
    if (added)
        user.rate.refilled = now();
    if (uid != 0 && user.connections >= max_connections) {
        if (!std::exchange(user.refusing, true))
            refuse("sn_user_quota_t: uid " + std::to_string(uid), !trusted(uid), "holds", user.connections, refused);
        return std::nullopt;
    }
    const bool stranger = !trusted(uid);
    if (stranger && strangers_connected >= stranger_connection_bound()) {
        if (!std::exchange(strangers_refusing, true))
            refuse(strangers_source, false, "hold", strangers_connected, refused);
        if (idle(user))
            users.erase(found);
        return std::nullopt;
    }
    ++user.connections;
    strangers_connected += stranger ? 1 : 0;
    return place_t(*this, uid, ++next_id);
}

unsigned sn_user_quota_t::connections(uid_t uid) const
{
    const auto found = users.find(uid);
    return found == users.end() ? 0 : found->second.connections;
}

void sn_user_quota_t::count_record(uid_t owner, int64_t count, int64_t bytes)
{
    user_t& user = users.at(owner);
    user.records = static_cast<unsigned>(user.records + count);
    user.record_bytes = static_cast<uint64_t>(static_cast<int64_t>(user.record_bytes) + bytes);
    if (!trusted(owner)) {
        stranger_records = static_cast<unsigned>(stranger_records + count);
        stranger_record_bytes = static_cast<uint64_t>(static_cast<int64_t>(stranger_record_bytes) + bytes);
    }
}

void sn_user_quota_t::evict(uint64_t holder)
{
    const auto found = evictions.find(holder);
    if (found != evictions.end())
        found->second();
}

void sn_user_quota_t::leave(uid_t uid, uint64_t id)
{
    evictions.erase(id);
    const auto found = users.find(uid);
    if (found == users.end())
        return;
    user_t& user = found->second;
    if (--user.connections < max_connections)
        user.refusing = false;
    const bool stranger = !trusted(uid);
    if (stranger) {
        --strangers_connected;
        strangers_refusing = false;
    }
    // A user that comes back at once finds its rate as it left it.
    if (idle(user))
        users.erase(found);
    if (stranger && stranger_room)
        stranger_room(uid);
}
