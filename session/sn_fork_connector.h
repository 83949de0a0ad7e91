#pragma once
// The master's end of the link to one session process: sends the
// configuration, and signals the threats and application information the
// session process reports.

#include <memory>

#include "sn_fork_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_fork_connector_t : public sn_link_t, public std::enable_shared_from_this<sn_fork_connector_t> {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

    static std::shared_ptr<sn_fork_connector_t> create(std::shared_ptr<cf_local_socket_t> socket, int pid,
                                                       sn_error_callback_t error_callback);

    void send_config(nv::SessionConfig config);

    sn_signal_t<void(const nv::FileThreat&)> threat_received;
    sn_signal_t<void(const appinfo_list_t&)> appinfo_received;

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }

private:
    sn_fork_connector_t(std::shared_ptr<cf_local_socket_t> connected, int session_pid, sn_error_callback_t on_failure);
    std::string peer() const;

    int pid;
};
