#pragma once
// A session process's end of the link to its master: receives the
// configuration, sends threats and the application information. The list is
// state, not an event: the latest replaces one not yet sent, so that peers
// that change their records as fast as they like cost the link at most one
// list in flight and one waiting.

#include <memory>
#include <string>
#include <vector>

#include "sn_fork_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_master_connector_t
    : public sn_typed_link_t<sn_master_connector_t, sn::MasterMessage, sn::ForkMessage, sn_by_kind_t> {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

    // create(socket, error callback)
    void send_threat(nv::FileThreat threat);
    void send_appinfo(const appinfo_list_t& appinfo);

    sn_signal_t<void(const nv::SessionConfig&)> config_received;

    std::string peer() const { return "Session"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using base_t::base_t;

    void config(sn::MasterMessage& message) { config_received(message.config()); }
};
