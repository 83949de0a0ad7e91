#include "sn_master_connector.h"

const std::vector<sn_master_connector_t::handler_t> sn_master_connector_t::handlers = {
    {sn::MasterMessage::kConfig, &sn_master_connector_t::config},
};

void sn_master_connector_t::send_threat(nv::FileThreat threat)
{
    sn::ForkMessage message;
    *message.mutable_threat() = std::move(threat);
    send_event(message);
}

void sn_master_connector_t::send_appinfo(const appinfo_list_t& appinfo, const std::vector<uint32_t>& strangers,
                                         bool carries_exit)
{
    auto message = std::make_shared<sn::ForkMessage>();
    auto& list = *message->mutable_appinfo();
    *list.mutable_appinfo() = appinfo;
    list.mutable_stranger()->Add(strangers.begin(), strangers.end());
    if (!carries_exit) {
        send_state(message);
        return;
    }
    // Newer than the list that waits, which it takes the place of. Marked
    // first: a write that begins at once takes it along.
    appinfo_queued = true;
    if (!send_event(message, 0))
        appinfo_queued = false;
}
