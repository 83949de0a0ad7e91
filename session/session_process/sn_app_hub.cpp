#include "sn_app_hub.h"

#include <ctime>
#include <utility>

#include "cf_proto_utils.h"
#include "sn_store.h"

namespace {

// Front ends and tools: several instances of one may run at once, told
// apart by pid.
bool same_key(const nv::AppInfo& a, const nv::AppInfo& b)
{
    return a.app() == b.app() && (!sn_app_is_frontend(a.app()) || a.pid() == b.pid());
}

uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

nv::AppInfo make_record(nv::Application app, int32_t pid)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    return info;
}

} // namespace

sn_app_hub_t::sn_app_hub_t(const appinfo_list_t& hubd_list, appinfo_signal_t& hubd_appinfo_changed)
    : hubd_appinfo(hubd_list)
{
    // HubD's entries reach the subscribers, never the master's list.
    hubd_connection = hubd_appinfo_changed.connect([this](const nv::AppInfo& info) { appinfo_changed(info); });
}

void sn_app_hub_t::update(nv::AppInfo info)
{
    nv::AppInfo* record = nullptr;
    for (auto& entry : own) {
        if (same_key(entry, info)) {
            record = &entry;
            break;
        }
    }
    if (!record) {
        record = own.Add();
        *record = std::move(info);
    } else if (cf_proto_equal(*record, info)) {
        return;
    } else {
        *record = std::move(info);
    }
    appinfo_changed(*record);
    appinfo_list_changed(own);
}

void sn_app_hub_t::started(nv::Application app, int32_t pid)
{
    nv::AppInfo info = make_record(app, pid);
    info.set_switch_on_time(now());
    update(std::move(info));
}

void sn_app_hub_t::stopping(nv::Application app, int32_t pid)
{
    // Stamped once, and never over an exit.
    for (const auto& entry : own) {
        if (entry.app() == app && entry.pid() == pid && (entry.has_switch_off_time() || entry.has_exit_time()))
            return;
    }
    nv::AppInfo info = make_record(app, pid);
    info.set_switch_off_time(now());
    update(std::move(info));
}

void sn_app_hub_t::exited(nv::Application app, int32_t pid, nv::ErrorCode code)
{
    nv::AppInfo info = make_record(app, pid);
    info.set_exit_time(now());
    info.set_exit_code(code);
    update(std::move(info));
}

void sn_app_hub_t::remove(nv::Application app, int32_t pid)
{
    nv::AppInfo gone = make_record(app, pid);
    gone.set_exit_time(now());
    gone.set_exit_code(nv::EC_LINK_DISCONNECTED);
    for (int i = 0; i < own.size(); ++i) {
        if (own.Get(i).app() == app && own.Get(i).pid() == pid) {
            own.DeleteSubrange(i, 1);
            break;
        }
    }
    // The master first sees the front end end, then sees it gone.
    appinfo_changed(gone);
    appinfo_list_t with_exit = own;
    *with_exit.Add() = std::move(gone);
    appinfo_list_changed(with_exit);
    appinfo_list_changed(own);
}

sn_app_hub_t::appinfo_list_t sn_app_hub_t::appinfo_list() const
{
    appinfo_list_t list = hubd_appinfo;
    list.MergeFrom(own);
    return list;
}
