#include "sn_master_connector.h"

#include "sn_report_share.h"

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
    uint64_t strangers_bytes = 0;
    for (const uint32_t place : strangers) {
        appinfo[static_cast<int>(place)].ByteSizeLong();
        strangers_bytes += sn_reported_size(appinfo[static_cast<int>(place)]);
    }
    auto message = std::make_shared<sn::ForkMessage>();
    auto& list = *message->mutable_appinfo();
    if (strangers_bytes <= sn_report_stranger_limit) {
        *list.mutable_appinfo() = appinfo;
        list.mutable_stranger()->Add(strangers.begin(), strangers.end());
    } else {
        auto stranger = strangers.begin();
        for (int i = 0; i < appinfo.size(); ++i) {
            if (stranger != strangers.end() && *stranger == static_cast<uint32_t>(i))
                ++stranger;
            else
                *list.add_appinfo() = appinfo[i];
        }
        list.set_strangers_left_out(strangers_bytes);
    }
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
