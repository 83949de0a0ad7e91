/*
 * Wraps outgoing configurations and list requests in one message type, and routes incoming
 * messages by kind to the methods that raise the signals.
 */
#include "sn_fork_connector.h"

const std::vector<sn_fork_connector_t::handler_t> sn_fork_connector_t::handlers = {
    {sn::ForkMessage::kThreat, &sn_fork_connector_t::threat},
    {sn::ForkMessage::kAppinfo, &sn_fork_connector_t::appinfo},
};

void sn_fork_connector_t::send_config(nv::SessionConfig config)
{
    sn::MasterMessage message;
    *message.mutable_config() = std::move(config);
    send(message);
}

void sn_fork_connector_t::request_appinfo()
{
    sn::MasterMessage message;
    // Calling the accessor is enough: it marks the request as present, though no field is set.
    message.mutable_appinfo_request();
    send(message);
}
