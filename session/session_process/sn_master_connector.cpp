#include "sn_master_connector.h"

const std::vector<sn_master_connector_t::handler_t> sn_master_connector_t::handlers = {
    {sn::MasterMessage::kConfig, &sn_master_connector_t::config},
};

void sn_master_connector_t::send_threat(nv::FileThreat threat)
{
    sn::ForkMessage message;
    *message.mutable_threat() = std::move(threat);
    send(message);
}

void sn_master_connector_t::send_appinfo(const appinfo_list_t& appinfo)
{
    auto message = std::make_shared<sn::ForkMessage>();
    *message->mutable_appinfo()->mutable_appinfo() = appinfo;
    send_state(message);
}
