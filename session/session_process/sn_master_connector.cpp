#include "sn_master_connector.h"

#include "sn_report_share.h"

const std::vector<sn_master_connector_t::handler_t> sn_master_connector_t::handlers = {
    {sn::MasterMessage::kConfig, &sn_master_connector_t::config},
    {sn::MasterMessage::kAppinfoRequest, &sn_master_connector_t::appinfo_request},
};

void sn_master_connector_t::send_threat(nv::FileThreat threat)
{
    sn::ForkMessage message;
    *message.mutable_threat() = std::move(threat);
    send_event(message);
}

void sn_master_connector_t::send_appinfo(const std::vector<entry_t>& list, uint64_t strangers_left_out,
                                         bool carries_exits)
{
    uint64_t strangers_bytes = 0;
    for (const entry_t& entry : list) {
        if (entry.stranger) {
            entry.record->ByteSizeLong();
            strangers_bytes += sn_reported_size(*entry.record);
        }
    }
    // Strangers' entries past their share of the whole report would be the
    // first the master leaves out: they stay here, and only their size goes.
    const bool strangers_fit = strangers_bytes <= sn_report_stranger_limit;
    auto message = std::make_shared<sn::ForkMessage>();
    auto& appinfo = *message->mutable_appinfo();
    appinfo.mutable_appinfo()->Reserve(static_cast<int>(list.size()));
    for (const entry_t& entry : list) {
        if (entry.stranger && !strangers_fit)
            continue;
        const auto place = static_cast<uint32_t>(appinfo.appinfo_size());
        if (entry.stranger)
            appinfo.add_stranger(place);
        if (entry.exit)
            appinfo.add_exit(place);
        *appinfo.add_appinfo() = *entry.record;
    }
    if (!strangers_fit)
        strangers_left_out += strangers_bytes;
    if (strangers_left_out != 0)
        appinfo.set_strangers_left_out(strangers_left_out);
    if (!carries_exits) {
        send_state(message);
        return;
    }
    // Newer than the list that waits, which it takes the place of. Marked
    // first: a write that begins at once takes it along.
    appinfo_queued = true;
    if (!send_event(message, 0))
        appinfo_queued = false;
}
