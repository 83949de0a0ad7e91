#pragma once
// The master's link to HubD on the monitor channel: asks for the
// configuration, turns HubD's session requests into signals, and sends the
// master's notifications and responses.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "hubd_session_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_hubd_connector_t : public sn_link_t, public std::enable_shared_from_this<sn_hubd_connector_t> {
public:
    using config_callback_t = std::function<void(unsigned revision, nv::SessionConfig config)>;

    static std::shared_ptr<sn_hubd_connector_t> create(std::shared_ptr<cf_local_socket_t> socket,
                                                       sn_error_callback_t error_callback);

    // Sends GET_CONFIG_REQUEST; `callback` receives its answer. Answers go to
    // the waiting callbacks oldest first.
    void get_config(config_callback_t callback);
    void send_info(unsigned revision, nv::SessionAppInfo info);
    void send_stat(nv::SessionAppStat stat);
    void send_threats(const std::vector<nv::FileThreat>& threats);
    void send_open_session_response(bool put_env, const nv::Error& error);
    void send_close_session_response(const nv::Error& error);
    void send_cleanup_sessions_response(const nv::Error& error);

    sn_signal_t<void(unsigned pid)> open_requested;
    sn_signal_t<void(unsigned pid)> close_requested;
    sn_signal_t<void()> cleanup_requested;

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }

private:
    using sn_link_t::sn_link_t;
    void send(nv::Session2HubdMessage& message);
    void dispatch(nv::Hubd2SessionMessage& message);

    std::deque<config_callback_t> pending_config_callbacks;
};
