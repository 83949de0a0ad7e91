#include "sn_exit_keeper.h"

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

void sn_exit_keeper_t::keep(const nv::AppInfo& exit)
{
    nv::AppInfo& kept_exit = kept[key_of(exit)] = exit;
    // A list that refers to it sends it with its size cached.
    kept_exit.ByteSizeLong();
}

sn_exit_keeper_t::list_t sn_exit_keeper_t::with_exits(const list_t& latest) const
{
    list_t list;
    for (const nv::AppInfo* info : with_exits_of(latest))
        *list.Add() = *info;
    return list;
}
