#pragma once
// The master's end of the link to one session process: sends the
// configuration and asks for the list again, and signals the threats and
// application information the session process reports.

#include <memory>
#include <string>
#include <vector>

#include "sn_fork_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_fork_connector_t
    : public sn_typed_link_t<sn_fork_connector_t, sn::ForkMessage, sn::MasterMessage, sn_by_kind_t> {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

    // create(socket, session pid, error callback)
    void send_config(nv::SessionConfig config);
    void request_appinfo();

    sn_signal_t<void(const nv::FileThreat&)> threat_received;
    // The list with the places of its strangers' records; the slot may
    // take what it holds.
    sn_signal_t<void(sn::AppInfoList&)> appinfo_received;

    std::string peer() const { return "Session-" + std::to_string(pid); }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    sn_fork_connector_t(std::shared_ptr<cf_local_socket_t> connected, int session_pid, sn_error_callback_t on_failure)
        : base_t(std::move(connected), std::move(on_failure)), pid(session_pid)
    {}

    void threat(sn::ForkMessage& message) { threat_received(message.threat()); }
    void appinfo(sn::ForkMessage& message) { appinfo_received(*message.mutable_appinfo()); }

    int pid;
};
