#include "sn_exit_keeper.h"

#include <set>

#include "sn_app_kinds.h"

sn_exit_keeper_t::key_t sn_exit_keeper_t::key_of(const nv::AppInfo& info)
{
    return {static_cast<uint32_t>(info.app()), sn_app_is_frontend(info.app()) ? info.pid() : 0};
}

sn_exit_keeper_t::stamp_t sn_exit_keeper_t::stamp_of(const nv::AppInfo& info)
{
    return {info.pid(), info.exit_time(), static_cast<int>(info.exit_code())};
}

bool sn_exit_keeper_t::unsent_exit(const nv::AppInfo& info) const
{
    if (!info.has_exit_time())
        return false;
    const auto sent = sent_exits.find(key_of(info));
    return sent == sent_exits.end() || !(sent->second == stamp_of(info));
}

void sn_exit_keeper_t::announced(const list_t& list)
{
    for (const nv::AppInfo& info : list) {
        if (unsent_exit(info))
            kept[key_of(info)] = info;
    }
}

sn_exit_keeper_t::send_t sn_exit_keeper_t::how(const list_t& latest) const
{
    if (kept.empty())
        return send_t::state;
    size_t carried = 0;
    for (const nv::AppInfo& info : latest) {
        if (!info.has_exit_time())
            continue;
        const auto found = kept.find(key_of(info));
        if (found != kept.end() && stamp_of(found->second) == stamp_of(info))
            ++carried;
    }
    return carried == kept.size() ? send_t::event : send_t::exits_first;
}

sn_exit_keeper_t::list_t sn_exit_keeper_t::with_exits(const list_t& latest) const
{
    list_t list = latest;
    std::set<key_t> placed;
    for (nv::AppInfo& info : list) {
        const auto found = kept.find(key_of(info));
        if (found == kept.end())
            continue;
        info = found->second;
        placed.insert(found->first);
    }
    for (const auto& [key, exit] : kept) {
        if (!placed.count(key))
            *list.Add() = exit;
    }
    return list;
}

void sn_exit_keeper_t::sent(const list_t& latest)
{
    // Written only when something changed: the master keeps one keeper in
    // each session's record, whose pages its forks since share.
    if (!kept.empty())
        kept.clear();
    size_t same = 0;
    bool changed = false;
    for (const nv::AppInfo& info : latest) {
        if (!info.has_exit_time())
            continue;
        if (unsent_exit(info)) {
            changed = true;
            break;
        }
        ++same;
    }
    if (!changed && same == sent_exits.size())
        return;
    sent_exits.clear();
    for (const nv::AppInfo& info : latest) {
        if (info.has_exit_time())
            sent_exits[key_of(info)] = stamp_of(info);
    }
}
