#include "sn_exit_keeper.h"

#include "cf_proto_utils.h"
#include "sn_app_kinds.h"
#include "sn_report_share.h"

namespace {

// The order of every exit the process keeps, whichever keeper holds it: the
// master lets the oldest of all its sessions' go first.
uint64_t next_serial = 0;

} // namespace

sn_exit_keeper_t::key_t sn_exit_keeper_t::key_of(const nv::AppInfo& info)
{
    return {static_cast<uint32_t>(info.app()), sn_app_is_frontend(info.app()) ? info.pid() : 0};
}

sn_exit_keeper_t::stamp_t sn_exit_keeper_t::stamp_of(const nv::AppInfo& info)
{
    return {{static_cast<uint32_t>(info.app()), info.pid()},
            {info.exit_time(), static_cast<int64_t>(info.exit_code())}};
}

bool sn_exit_keeper_t::held_as(const nv::AppInfo& current, const exit_t& exit) const
{
    return current.has_exit_time() && cf_proto_equal(current, *exit.record);
}

void sn_exit_keeper_t::keep(const nv::AppInfo& exit, bool stranger)
{
    auto record = std::make_unique<nv::AppInfo>(exit);
    // A list that refers to it sends it with its size cached.
    record->ByteSizeLong();
    const uint64_t size = sn_reported_size(*record);
    kept.push_back({std::move(record), stranger, next_serial++});
    if (stranger) {
        stranger_size += size;
        return;
    }
    ++trusted;
    trusted_size += size;
    while (trusted > limits.count || trusted_size > limits.bytes)
        drop_oldest_trusted();
}

void sn_exit_keeper_t::drop_oldest_trusted()
{
    const auto oldest =
        std::find_if(kept.begin(), kept.end(), [](const exit_t& exit) { return !exit.stranger; });
    if (oldest == kept.end())
        return;
    --trusted;
    trusted_size -= sn_reported_size(*oldest->record);
    ++dropped;
    kept.erase(oldest);
}

std::optional<uint64_t> sn_exit_keeper_t::oldest_trusted() const
{
    const auto oldest =
        std::find_if(kept.begin(), kept.end(), [](const exit_t& exit) { return !exit.stranger; });
    if (oldest == kept.end())
        return std::nullopt;
    return oldest->serial;
}

void sn_exit_keeper_t::clear()
{
    // Written only when something is kept: see announced.
    if (kept.empty())
        return;
    std::deque<exit_t>().swap(kept);
    trusted = 0;
    trusted_size = 0;
    stranger_size = 0;
}
