/*
 * Sends threats and application information as ForkMessage and accepts only a MasterMessage that
 * holds a configuration, mirroring sn_fork_connector_t at the other end.
 */
#include "sn_master_connector.h"

namespace {

const char peer[] = "Session";

} // namespace

std::shared_ptr<sn_master_connector_t> sn_master_connector_t::create(std::shared_ptr<cf_local_socket_t> socket,
                                                                     sn_error_callback_t error_callback)
{
    std::shared_ptr<sn_master_connector_t> link(
        new sn_master_connector_t(std::move(socket), std::move(error_callback)));
    // Must follow the construction above: shared_from_this works only when a shared_ptr already
    // owns the link.
    link->start_read();
    return link;
}

void sn_master_connector_t::send_threat(nv::FileThreat threat)
{
    sn::ForkMessage message;
    *message.mutable_threat() = std::move(threat);
    sn_log_sent(peer, "FileThreat");
    async_send_message(message);
}

void sn_master_connector_t::send_appinfo(const appinfo_list_t& appinfo)
{
    // The caller's list is copied into the message, where send_threat moves its argument.
    sn::ForkMessage message;
    *message.mutable_appinfo()->mutable_appinfo() = appinfo;
    sn_log_sent(peer, "AppInfoList");
    async_send_message(message);
}

void sn_master_connector_t::message_received(google::protobuf::io::ZeroCopyInputStream* body)
{
    sn::MasterMessage message;
    if (!parse(message, body))
        return;
    try {
        if (message.kind_case() != sn::MasterMessage::kConfig)
            throw nv::make_error_code(nv::EC_UNEXPECTED_MESSAGE);
        sn_log_received(peer, "SessionConfig");
        // Raised inside the try, so an error code thrown by a slot fails the link; exceptions of
        // other types pass through.
        config_received(message.config());
    } catch (const boost::system::error_code& ec) {
        on_error(ec);
    }
}
