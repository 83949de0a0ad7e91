#pragma once
// One run of the user's Prober: the child, its link, the client sockets the
// session asks it for on behalf of users, the Prober's own requests for the
// Sifter's socket and for token checks, and the Sifter's information pushed
// to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "prb_appinfo.pb.h"
#include "prb_config.pb.h"
#include "sn_component_sockets.h"
#include "sn_component_task.h"
#include "sn_prb_tie.h"

class sn_public_connector_t;
class sn_stat_hub_t;
class sn_work_dir_t;

struct sn_prb_component_t {
    using tie_t = sn_prb_tie_t;
    using info_t = nv::PrbAppInfo;
    static constexpr nv::Application app = nv::APP_PROBER;
    static constexpr const char* task_name = "sn_prb_task_t";
    static constexpr const char* log_ident = "nivra-prober";
    static const auto& config_extension() { return nv::prober_config; }
    static const auto& info_extension() { return nv::prb_info; }
};

class sn_prb_task_t : public sn_component_task_t<sn_prb_component_t> {
public:
    // Launches the Prober (see sn_component_task_t). `public_connector` is
    // the session's link to HubD's public socket, which checks the Prober's
    // tokens; `monitor` serves its requests for the Sifter.
    sn_prb_task_t(boost::asio::io_context& io, const nv::SessionConfig& session_config, const sn_work_dir_t& work_dir,
                  sn_store_t& store, sn_public_connector_t& public_connector, sn_app_hub_t& app_hub,
                  sn_stat_hub_t& stat_hub, sn_component_sockets_t& monitor, exit_callback_t on_exit);
    ~sn_prb_task_t() override;

    // Asks the Prober for a client socket for the user `uid`; every call
    // sends its own request, and the Prober's answer for the uid answers
    // every call waiting for it. EC_NOT_READY, through the event loop, while
    // the child is not running.
    void get_client_socket(uint32_t uid, sn_socket_callback_t callback);

private:
    void stat_notification_received(nv::PrbAppStat stat) override;
    void create_socket_response_received(uint32_t uid, std::string path, nv::Error error) override;
    void sf_request_received(std::optional<nv::Application> app) override;
    void check_token_request_received(std::string token) override;
    void complete_config(nv::PrbConfig& config) override;
    void config_answered() override;
    void fail_requests(nv::ErrorCode code) override;

    // The Sifter's entry of the application hub, now and on every change.
    void subscribe_to_appinfo();
    void send_sifter_info(const nv::AppInfo& info);

    const sn_work_dir_t& work_dir;
    sn_public_connector_t& public_connector;
    sn_stat_hub_t& stat_hub;
    sn_component_sockets_t& monitor;
    std::map<uint32_t, std::vector<sn_socket_callback_t>> socket_requests;
    // The Prober's own requests (the Sifter's socket, token checks) waiting
    // on the session; beyond the bound each is answered EC_LIMIT_REACHED.
    sn_request_slots_t requests;
    // Ends with the task: the token checks the connector still holds back
    // for it are then never sent.
    const std::shared_ptr<const void> lifetime = std::make_shared<char>();
    boost::signals2::scoped_connection appinfo_connection;
};
