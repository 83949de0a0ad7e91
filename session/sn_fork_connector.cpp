/*
 * Wraps the session configuration in a MasterMessage to send, and turns each ForkMessage received
 * into a signal chosen by its kind. A malformed frame, an unexpected kind or an error code thrown
 * by a slot goes to on_error, which closes the socket and tells the owner.
 */
#include "sn_fork_connector.h"

std::shared_ptr<sn_fork_connector_t> sn_fork_connector_t::create(std::shared_ptr<cf_local_socket_t> socket, int pid,
                                                                 sn_error_callback_t error_callback)
{
    // Plain new, because the constructor is private and make_shared could not reach it.
    std::shared_ptr<sn_fork_connector_t> link(
        new sn_fork_connector_t(std::move(socket), pid, std::move(error_callback)));
    // Reading starts only once a shared_ptr owns the link: shared_link calls shared_from_this,
    // which throws before that.
    link->start_read();
    return link;
}

sn_fork_connector_t::sn_fork_connector_t(std::shared_ptr<cf_local_socket_t> connected, int session_pid,
                                         sn_error_callback_t on_failure)
    : sn_link_t(std::move(connected), std::move(on_failure)), pid(session_pid)
{}

std::string sn_fork_connector_t::peer() const { return "Session-" + std::to_string(pid); }

void sn_fork_connector_t::send_config(nv::SessionConfig config)
{
    sn::MasterMessage message;
    *message.mutable_config() = std::move(config);
    sn_log_sent(peer(), "SessionConfig");
    async_send_message(message);
}

void sn_fork_connector_t::message_received(google::protobuf::io::ZeroCopyInputStream* body)
{
    sn::ForkMessage message;
    if (!parse(message, body))
        return;
    try {
        // A message with no kind set takes the default branch too.
        switch (message.kind_case()) {
        case sn::ForkMessage::kThreat:
            sn_log_received(peer(), "FileThreat");
            threat_received(message.threat());
            break;
        case sn::ForkMessage::kAppinfo:
            sn_log_received(peer(), "AppInfoList");
            appinfo_received(message.appinfo().appinfo());
            break;
        default: throw nv::make_error_code(nv::EC_UNEXPECTED_MESSAGE);
        }
    } catch (const boost::system::error_code& ec) {
        on_error(ec);
    }
}
