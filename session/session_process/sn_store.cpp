/*
 * Takes in each kind of notification through a setter that filters it, caches it or only passes it
 * on, and raises the matching signal. Entries for the session's own components are dropped from
 * application information and statistics, while their configurations are cached and served by
 * typed getters. Slots run inside the setter and may get references into the cache. Those
 * references, like the pointers the getters return, see their contents replaced by the next
 * matching setter.
 */
#include "sn_store.h"

#include <utility>

#include "nprb_appstat.pb.h"
#include "root_appstat.pb.h"

namespace {

// The session runs its own Sifter, Prober and LinuxGlint: HubD's entries for
// these applications describe other users' instances and are not ours to
// pass on.
bool is_own_component(nv::Application app)
{
    return app == nv::APP_SIFTER || app == nv::APP_PROBER || app == nv::APP_LINUX_GLINT;
}

// The load averages that HubD reports for scanners other than the network
// ones are replaced by the session's own (the statistics hub adds them).
bool keeps_load_average(nv::Application origin) { return origin == nv::APP_NET_PROBER || origin == nv::APP_LINUX_VXR; }

// A component's configuration is useful only with its own extension.
bool carries_own_extension(const nv::AppConfig& config)
{
    // sf_config, prb_config and linux_glint_config rely on this check: a stored record has the
    // extension they read, so they never hand out protobuf's default instance.
    switch (config.app()) {
    case nv::APP_SIFTER: return config.HasExtension(nv::sf_config);
    case nv::APP_PROBER: return config.HasExtension(nv::prober_config);
    case nv::APP_LINUX_GLINT: return config.HasExtension(nv::linux_glint_config);
    default: return true;
    }
}

} // namespace

void sn_store_t::set_config(uint32_t revision, nv::AppConfig config)
{
    // A rejected configuration leaves the earlier one and its revision in place and raises no
    // signal.
    if (!carries_own_extension(config))
        return;
    // Keyed by the configuration's own application, whatever subscription
    // brought it.
    config_record_t& record = configs_[config.app()];
    record.revision = revision;
    record.config = std::move(config);
    config_changed(record.revision, record.config);
}

void sn_store_t::set_lexmaps(nv::LexMap active, nv::LexMap hardcoded, nv::LexMap master)
{
    active_map_ = std::move(active);
    hardcoded_map_ = std::move(hardcoded);
    master_map_ = std::move(master);
    // Raised after all three are stored, so a slot that asks has_lexmaps gets true.
    lexmaps_changed(*active_map_, *hardcoded_map_, *master_map_);
}

void sn_store_t::set_appinfo(appinfo_list_t list)
{
    for (nv::AppInfo& entry : list) {
        if (sn_app_is_frontend(entry.app()) || is_own_component(entry.app()))
            continue;
        // Announced before the entry is cached: a slot that reads appinfo() here still finds
        // HubD's previous entry for the application, or none.
        if (entry.HasExtension(nv::root_info))
            root_info_changed(entry.GetExtension(nv::root_info));
        nv::AppInfo* cached = nullptr;
        for (nv::AppInfo& known : appinfo_) {
            if (known.app() == entry.app()) {
                cached = &known;
                break;
            }
        }
        // The list updates the cache entry by entry; applications it does not mention keep what
        // they had.
        if (!cached)
            cached = appinfo_.Add();
        *cached = std::move(entry);
        appinfo_changed(*cached);
    }
}

void sn_store_t::relay_incidents(incident_list_t list) { incidents_received(list); }

void sn_store_t::set_stat(stat_list_t list)
{
    for (nv::AppStat& entry : list) {
        if (is_own_component(entry.app()))
            continue;
        if (entry.HasExtension(nv::root_stat)) {
            auto* loads = entry.MutableExtension(nv::root_stat)->mutable_scan_load_average();
            int kept = 0;
            // Moves the entries to keep to the front, in their order, then cuts the rest. With
            // origins Prober, NetProber, Sifter, LinuxVxr, i=1 swaps into slot 0 and i=3 into slot
            // 1; kept ends at 2 and the last two are deleted.
            for (int i = 0; i < loads->size(); ++i) {
                if (keeps_load_average(loads->Get(i).origin()))
                    loads->SwapElements(kept++, i);
            }
            loads->DeleteSubrange(kept, loads->size() - kept);
        } else if (entry.HasExtension(nv::nprb_appstat)) {
            entry.MutableExtension(nv::nprb_appstat)->clear_client();
        }
        stat_received(entry);
    }
}

void sn_store_t::set_update_info(nv::UpdateInfo info)
{
    update_info_ = std::move(info);
    update_info_changed(*update_info_);
}

uint32_t sn_store_t::config_revision(nv::Application app) const
{
    const auto found = configs_.find(app);
    return found == configs_.end() ? 0 : found->second.revision;
}

const nv::AppConfig* sn_store_t::config(nv::Application app) const
{
    const auto found = configs_.find(app);
    return found == configs_.end() ? nullptr : &found->second.config;
}

const nv::SFConfig* sn_store_t::sf_config() const
{
    const nv::AppConfig* cached = config(nv::APP_SIFTER);
    return cached ? &cached->GetExtension(nv::sf_config) : nullptr;
}

const nv::PrbConfig* sn_store_t::prb_config() const
{
    const nv::AppConfig* cached = config(nv::APP_PROBER);
    return cached ? &cached->GetExtension(nv::prober_config) : nullptr;
}

const nv::LinuxGlintConfig* sn_store_t::linux_glint_config() const
{
    const nv::AppConfig* cached = config(nv::APP_LINUX_GLINT);
    return cached ? &cached->GetExtension(nv::linux_glint_config) : nullptr;
}
