#pragma once
// A session process's end of the link to its master: receives the
// configuration, sends threats and the application information.

#include <memory>

#include "sn_fork_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_master_connector_t : public sn_link_t, public std::enable_shared_from_this<sn_master_connector_t> {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

    static std::shared_ptr<sn_master_connector_t> create(std::shared_ptr<cf_local_socket_t> socket,
                                                         sn_error_callback_t error_callback);

    void send_threat(nv::FileThreat threat);
    void send_appinfo(const appinfo_list_t& appinfo);

    sn_signal_t<void(const nv::SessionConfig&)> config_received;

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }

private:
    using sn_link_t::sn_link_t;
};
