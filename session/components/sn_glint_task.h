#pragma once
// One run of the user's LinuxGlint: the child, its link, and its requests
// for Prober client sockets, which the monitor serves.

#include <cstdint>

#include "linux_glint_appinfo.pb.h"
#include "linux_glint_config.pb.h"
#include "sn_component_sockets.h"
#include "sn_component_task.h"
#include "sn_glint_tie.h"

struct sn_glint_component_t {
    using tie_t = sn_glint_tie_t;
    using info_t = nv::LinuxGlintAppInfo;
    static constexpr nv::Application app = nv::APP_LINUX_GLINT;
    static constexpr const char* task_name = "sn_glint_task_t";
    static constexpr const char* log_ident = "nivra-glint";
    static const auto& config_extension() { return nv::linux_glint_config; }
    static const auto& info_extension() { return nv::linux_glint_info; }
};

class sn_glint_task_t : public sn_component_task_t<sn_glint_component_t> {
public:
    // Launches LinuxGlint (see sn_component_task_t); `monitor` serves its
    // requests for Prober client sockets.
    sn_glint_task_t(boost::asio::io_context& io, const nv::SessionConfig& session_config, sn_store_t& store,
                    sn_app_hub_t& app_hub, sn_component_sockets_t& monitor, exit_callback_t on_exit);

private:
    void prb_request_received(uint32_t uid) override;

    sn_component_sockets_t& monitor;
    // Its requests waiting on the session; beyond the bound each is
    // answered EC_LIMIT_REACHED.
    sn_request_slots_t requests;
};
