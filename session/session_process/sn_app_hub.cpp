/*
 * Keeps one record per program and turns each real change into two signals: the single record
 * first, then the whole own list for the master. Peers' reports enter through update(), which
 * checks the limits, while the session's own stamps go straight to merge(). Both merge() and
 * remove() keep the front ends' count and byte total in step with the list, since update() decides
 * by those totals without walking it. HubD's entries are not stored here; they are passed on as
 * they arrive and joined in when the full list is read.
 */
#include "sn_app_hub.h"

#include <ctime>
#include <utility>

#include "cf_error.h"
#include "cf_proto_utils.h"
#include "sn_store.h"

namespace {

// Front ends and tools: several instances of one may run at once, told
// apart by pid.
bool same_key(const nv::AppInfo& a, const nv::AppInfo& b)
{
    // Front ends of one application with pids 10 and 11 are two entries; a component restarted
    // under a new pid matches its old entry and takes its place.
    return a.app() == b.app() && (!sn_app_is_frontend(a.app()) || a.pid() == b.pid());
}

// Whole seconds: the same stamp made twice within one second gives an equal record, which merge()
// ignores.
uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

nv::AppInfo make_record(nv::Application app, int32_t pid)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    return info;
}

} // namespace

// Keeps a reference to HubD's list, not a copy, so that list must outlive the hub.
sn_app_hub_t::sn_app_hub_t(const appinfo_list_t& hubd_list, appinfo_signal_t& hubd_appinfo_changed)
    : hubd_appinfo(hubd_list)
{
    // HubD's entries reach the subscribers, never the master's list.
    hubd_connection = hubd_appinfo_changed.connect([this](const nv::AppInfo& info) { appinfo_changed(info); });
}

nv::AppInfo* sn_app_hub_t::find(const nv::AppInfo& info)
{
    for (auto& entry : own) {
        if (same_key(entry, info))
            return &entry;
    }
    return nullptr;
}

void sn_app_hub_t::update(nv::AppInfo info)
{
    const bool frontend = sn_app_is_frontend(info.app());
    const size_t size = info.ByteSizeLong();
    if (size > (frontend ? frontend_record_limit : component_record_limit))
        throw nv::make_error_code(nv::EC_LIMIT_REACHED);
    if (frontend) {
        const nv::AppInfo* replaced = find(info);
        const size_t freed = replaced ? replaced->ByteSizeLong() : 0;
        // A replaced record's bytes are free for its successor: with 1,048,000 held, trading 600
        // bytes for 1,000 gives 1,048,400, within 1,048,576. The subtraction cannot wrap, as the
        // total includes the replaced record.
        if ((!replaced && frontends >= frontend_entries_limit) || frontend_bytes - freed + size > frontend_bytes_limit)
            throw nv::make_error_code(nv::EC_LIMIT_REACHED);
    }
    merge(std::move(info));
}

void sn_app_hub_t::merge(nv::AppInfo info)
{
    nv::AppInfo* record = find(info);
    if (record && cf_proto_equal(*record, info))
        return;
    // The old size must leave the total before the assignment below overwrites the record it is
    // measured from.
    if (record && sn_app_is_frontend(record->app())) {
        --frontends;
        frontend_bytes -= record->ByteSizeLong();
    }
    if (sn_app_is_frontend(info.app())) {
        ++frontends;
        frontend_bytes += info.ByteSizeLong();
    }
    if (!record)
        record = own.Add();
    *record = std::move(info);
    appinfo_changed(*record);
    appinfo_list_changed(own);
}

void sn_app_hub_t::started(nv::Application app, int32_t pid)
{
    nv::AppInfo info = make_record(app, pid);
    info.set_switch_on_time(now());
    merge(std::move(info));
}

void sn_app_hub_t::stopping(nv::Application app, int32_t pid)
{
    // Stamped once, and never over an exit.
    for (const auto& entry : own) {
        // The pid counts for components too, so stamps left by an earlier process do not block its
        // successor's.
        if (entry.app() == app && entry.pid() == pid && (entry.has_switch_off_time() || entry.has_exit_time()))
            return;
    }
    nv::AppInfo info = make_record(app, pid);
    info.set_switch_off_time(now());
    merge(std::move(info));
}

void sn_app_hub_t::exited(nv::Application app, int32_t pid, nv::ErrorCode code)
{
    nv::AppInfo info = make_record(app, pid);
    info.set_exit_time(now());
    info.set_exit_code(code);
    merge(std::move(info));
}

void sn_app_hub_t::remove(nv::Application app, int32_t pid)
{
    nv::AppInfo gone = make_record(app, pid);
    gone.set_exit_time(now());
    gone.set_exit_code(nv::EC_LINK_DISCONNECTED);
    for (int i = 0; i < own.size(); ++i) {
        if (own.Get(i).app() == app && own.Get(i).pid() == pid) {
            if (sn_app_is_frontend(app)) {
                --frontends;
                frontend_bytes -= own.Get(i).ByteSizeLong();
            }
            own.DeleteSubrange(i, 1);
            break;
        }
    }
    // The master first sees the front end end, then sees it gone.
    appinfo_changed(gone);
    // The exit goes into a copy, so the own list never holds it; it is announced even if no entry
    // matched.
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
