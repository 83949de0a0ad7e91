#pragma once
// A session process's cache of what HubD pushes over the public link: one
// configuration per component with its revision, the three option maps,
// HubD's application information and the last update information. Incidents
// and statistics pass through, filtered, without being kept. Every accepted
// notification is announced on a signal; the readers are the session's other
// parts.

#include <cstdint>
#include <map>
#include <optional>

#include <boost/noncopyable.hpp>
#include <google/protobuf/repeated_field.h>

#include "application.pb.h"
#include "incident.pb.h"
#include "lexmap.pb.h"
#include "linux_glint_config.pb.h"
#include "prb_config.pb.h"
#include "root_appinfo.pb.h"
#include "sf_config.pb.h"
#include "sn_app_kinds.h"
#include "sn_signal.h"
#include "update.pb.h"

class sn_store_t : boost::noncopyable {
public:
    struct config_record_t {
        uint32_t revision = 0;
        nv::AppConfig config;
    };
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;
    using incident_list_t = google::protobuf::RepeatedPtrField<nv::NetIncident>;
    using stat_list_t = google::protobuf::RepeatedPtrField<nv::AppStat>;

    // Setters, fed by the public link's notifications.
    void set_config(uint32_t revision, nv::AppConfig config);
    void set_lexmaps(nv::LexMap active, nv::LexMap hardcoded, nv::LexMap master);
    void set_appinfo(appinfo_list_t list);
    void relay_incidents(incident_list_t list);
    void set_stat(stat_list_t list);
    void set_update_info(nv::UpdateInfo info);

    // 0 / null while no configuration of that application has arrived.
    uint32_t config_revision(nv::Application app) const;
    const nv::AppConfig* config(nv::Application app) const;
    const nv::SFConfig* sf_config() const;
    const nv::PrbConfig* prb_config() const;
    const nv::LinuxGlintConfig* linux_glint_config() const;

    const std::map<nv::Application, config_record_t>& configs() const { return configs_; }
    // Absent until the first option-map notification, then all three present.
    const std::optional<nv::LexMap>& active_map() const { return active_map_; }
    const std::optional<nv::LexMap>& hardcoded_map() const { return hardcoded_map_; }
    const std::optional<nv::LexMap>& master_map() const { return master_map_; }
    bool has_lexmaps() const { return active_map_ && hardcoded_map_ && master_map_; }
    // HubD's entries, one per application, in order of first arrival.
    const appinfo_list_t& appinfo() const { return appinfo_; }
    const std::optional<nv::UpdateInfo>& update_info() const { return update_info_; }

    // Each carries the cached value; slots run inside the setter.
    sn_signal_t<void(uint32_t revision, const nv::AppConfig& config)> config_changed;
    sn_signal_t<void(const nv::LexMap& active, const nv::LexMap& hardcoded, const nv::LexMap& master)> lexmaps_changed;
    sn_signal_t<void(const nv::AppInfo& info)> appinfo_changed;
    sn_signal_t<void(const nv::RootAppInfo& info)> root_info_changed;
    sn_signal_t<void(const incident_list_t& incidents)> incidents_received;
    sn_signal_t<void(const nv::AppStat& stat)> stat_received;
    sn_signal_t<void(const nv::UpdateInfo& info)> update_info_changed;

private:
    std::map<nv::Application, config_record_t> configs_;
    std::optional<nv::LexMap> active_map_;
    std::optional<nv::LexMap> hardcoded_map_;
    std::optional<nv::LexMap> master_map_;
    appinfo_list_t appinfo_;
    std::optional<nv::UpdateInfo> update_info_;
};
