#pragma once
// One run of the user's Sifter: the child, its link, and the requests for
// its socket that wait until it serves under the current configuration.

#include <string>
#include <vector>

#include "sf_appinfo.pb.h"
#include "sf_config.pb.h"
#include "sn_component_sockets.h"
#include "sn_component_task.h"
#include "sn_sf_tie.h"

class sn_stat_hub_t;
class sn_work_dir_t;

struct sn_sf_component_t {
    using tie_t = sn_sf_tie_t;
    using info_t = nv::SFAppInfo;
    static constexpr nv::Application app = nv::APP_SIFTER;
    static constexpr const char* task_name = "sn_sf_task_t";
    static constexpr const char* log_ident = "nivra-sf";
    static const auto& config_extension() { return nv::sf_config; }
    static const auto& info_extension() { return nv::sf_info; }
};

class sn_sf_task_t : public sn_component_task_t<sn_sf_component_t> {
public:
    // Launches the Sifter (see sn_component_task_t).
    sn_sf_task_t(boost::asio::io_context& io, const nv::SessionConfig& session_config, const sn_work_dir_t& work_dir,
                 sn_store_t& store, sn_app_hub_t& app_hub, sn_stat_hub_t& stat_hub, exit_callback_t on_exit);

    // The Sifter's socket path, once the Sifter has reported that it serves
    // under the store's current configuration; until then the request
    // waits. EC_NOT_READY while the child is not running. Answers given at
    // once go through the event loop, never inside this call.
    void get_socket(sn_socket_callback_t callback);

private:
    void info_notification_received(uint32_t revision, nv::SFAppInfo info) override;
    void stat_notification_received(nv::SFAppStat stat) override;
    void complete_config(nv::SFConfig& config) override;
    void fail_requests(nv::ErrorCode code) override;

    std::string socket_path() const;

    const sn_work_dir_t& work_dir;
    sn_stat_hub_t& stat_hub;
    bool info_received = false;
    std::vector<sn_socket_callback_t> pending_requests;
};
