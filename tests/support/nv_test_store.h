/*
 * Builds protobuf records with small fixed values and turns the store's signals into lines of
 * text, so that a test can compare a whole sequence of events as strings. The builders share no
 * state and return their messages by value. The recorder connects its handlers when it is
 * constructed, and each emission appends one line to a common list. The handlers hold the
 * recorder's address, so it must stay in place for as long as the store may emit.
 */
#pragma once
// Records that HubD pushes, built small, and a recorder of the store's seven
// signals, shared by the store's tests and the public link's.

#include <string>
#include <vector>

#include "cf_proto_utils.h"
#include "incident.pb.h"
#include "lexmap.pb.h"
#include "linux_glint_config.pb.h"
#include "nprb_appstat.pb.h"
#include "prb_config.pb.h"
#include "root_appinfo.pb.h"
#include "root_appstat.pb.h"
#include "sf_config.pb.h"
#include "sn_store.h"
#include "update.pb.h"

namespace records {

inline std::string app_name(nv::Application app) { return cf_enum_to_string<nv::Application>(app); }

// A configuration of `app`; Sifter, Prober and LinuxGlint carry their own
// extension unless `with_extension` is false.
inline nv::AppConfig config(nv::Application app, bool with_extension = true, const std::string& exe = "/opt/x")
{
    nv::AppConfig config;
    config.set_app(app);
    if (!with_extension)
        return config;
    // Asking for the mutable extension is what makes it present in the message. For other
    // applications none is added, and `exe` has no effect.
    switch (app) {
    case nv::APP_SIFTER: config.MutableExtension(nv::sf_config)->set_exe_path(exe); break;
    case nv::APP_PROBER: config.MutableExtension(nv::prober_config)->set_exe_path(exe); break;
    case nv::APP_LINUX_GLINT: config.MutableExtension(nv::linux_glint_config)->set_exe_path(exe); break;
    default: break;
    }
    return config;
}

// A map with one option named `key`.
inline nv::LexMap lexmap(const std::string& key)
{
    // The recorder prints the key of a map's first option, so distinct keys let a test tell the
    // three maps of one emission apart.
    nv::LexMap map;
    auto* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->add_item("1");
    return map;
}

inline nv::AppInfo appinfo(nv::Application app, int pid, bool with_root_info = false)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    // Without the flag the extension is absent, not merely empty, so `HasExtension` is false.
    if (with_root_info)
        info.MutableExtension(nv::root_info)->set_config_mode(nv::CONFIG_MODE_FALLBACK);
    return info;
}

inline nv::ScanLoadAverage load_average(nv::Application origin)
{
    nv::ScanLoadAverage load;
    load.set_origin(origin);
    // All four averages get the same values, and each value equals its window in minutes, so that
    // mixed-up windows show.
    for (auto* average : {load.mutable_files_scanned(), load.mutable_bytes_scanned(), load.mutable_cache_hit_files(),
                          load.mutable_errors()}) {
        average->set_av_1min(1);
        average->set_av_5min(5);
        average->set_av_15min(15);
    }
    return load;
}

inline void fill_scan(nv::NPrbScanStat& scan)
{
    // Four different values, so that a swapped pair of fields shows in a comparison.
    scan.set_scanned_files(1);
    scan.set_scanned_bytes(2);
    scan.set_bytes_received(3);
    scan.set_bytes_sent(4);
}

// Statistics of `app`; with load averages of `origins` in a root record,
// and with `clients` network-scanner clients.
inline nv::AppStat stat(nv::Application app, const std::vector<nv::Application>& origins = {}, int clients = -1)
{
    // The defaults give a record with neither extension. A `clients` of 0 differs from the default
    // -1: it adds the network-scanner extension with its one peer but no client, while 2 adds
    // clients with the origin pids 0 and 1.
    nv::AppStat stat;
    stat.set_app(app);
    stat.set_pid(10);
    if (!origins.empty()) {
        auto* root = stat.MutableExtension(nv::root_stat);
        // Order and duplicates in `origins` are kept, one load average for each entry.
        for (const auto origin : origins)
            *root->add_scan_load_average() = load_average(origin);
    }
    if (clients >= 0) {
        auto* nprb = stat.MutableExtension(nv::nprb_appstat);
        // The single peer is there whatever the number of clients.
        nprb->add_peer_out()->set_endpoint("peer");
        fill_scan(*nprb->mutable_peer_out(0)->mutable_scan());
        for (int i = 0; i < clients; ++i) {
            auto* client = nprb->add_client();
            client->set_origin(nv::APP_PROBER);
            client->set_origin_pid(static_cast<uint32_t>(i));
            fill_scan(*client->mutable_scan());
        }
    }
    return stat;
}

inline nv::NetIncident incident(nv::Application origin, int pid)
{
    nv::NetIncident incident;
    incident.set_origin(origin);
    incident.set_origin_pid(pid);
    return incident;
}

// Only the time varies between two such records, and it is the field that the recorder prints.
inline nv::UpdateInfo update(uint64_t next_update_time)
{
    nv::UpdateInfo info;
    info.set_use_global_system(true);
    info.set_next_update_time(next_update_time);
    return info;
}

} // namespace records

// Every emission of the store's signals, one line each, in order.
class store_recorder_t {
public:
    explicit store_recorder_t(sn_store_t& store)
    {
        using records::app_name;
        // Revision 3 gives "config 3 " and the application's name; the rest of the configuration
        // is not recorded.
        store.config_changed.connect([this](uint32_t revision, const nv::AppConfig& config) {
            add("config " + std::to_string(revision) + " " + app_name(config.app()));
        });
        // Each map needs at least one option, since the first is read without a check of the size.
        // Maps from `records::lexmap` have exactly one.
        store.lexmaps_changed.connect([this](const nv::LexMap& a, const nv::LexMap& h, const nv::LexMap& m) {
            add("lexmaps " + a.option(0).key() + " " + h.option(0).key() + " " + m.option(0).key());
        });
        store.appinfo_changed.connect([this](const nv::AppInfo& info) {
            add("appinfo " + app_name(info.app()) + " " + std::to_string(info.pid()));
        });
        // Records only that the signal came, not what it carried.
        store.root_info_changed.connect([this](const nv::RootAppInfo&) { add("root_info"); });
        store.incidents_received.connect([this](const sn_store_t::incident_list_t& incidents) {
            // One line for the whole list, however long: two incidents of one origin name it
            // twice, and an empty list leaves the bare word "incidents".
            std::string line = "incidents";
            for (const auto& incident : incidents)
                line += " " + app_name(incident.origin());
            add(line);
        });
        store.stat_received.connect([this](const nv::AppStat& stat) {
            // Each part appears only when its extension is present. A record built with two
            // origins and 2 clients gives "stat", the application, "loads", the two origins, then
            // "clients 2 peers 1".
            std::string line = "stat " + app_name(stat.app());
            if (stat.HasExtension(nv::root_stat)) {
                line += " loads";
                for (const auto& load : stat.GetExtension(nv::root_stat).scan_load_average())
                    line += " " + app_name(load.origin());
            }
            // Counts are printed even when zero, so an extension without clients reads "clients 0"
            // and differs from a missing one.
            if (stat.HasExtension(nv::nprb_appstat)) {
                const auto& nprb = stat.GetExtension(nv::nprb_appstat);
                line +=
                    " clients " + std::to_string(nprb.client_size()) + " peers " + std::to_string(nprb.peer_out_size());
            }
            add(line);
        });
        store.update_info_changed.connect(
            [this](const nv::UpdateInfo& info) { add("update " + std::to_string(info.next_update_time())); });
    }

    // The recorder only appends; a test that wants to look at one step alone has to clear the list
    // before it.
    std::vector<std::string> lines;

private:
    void add(std::string line) { lines.push_back(std::move(line)); }
};
