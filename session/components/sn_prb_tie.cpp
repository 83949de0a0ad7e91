/*
 * Translates between the Prober's protobuf messages and the delegate's calls. Incoming messages
 * are matched by tag through the handler table; handlers check the fields they cannot do without,
 * then move the contents out to the delegate. The send methods each build one tagged message for
 * the base to send. Pairing answers with requests is left to the delegate.
 */
#include "sn_prb_tie.h"

// GET_WEAVED_REQUEST, CREATE_VXR_SOCKET_RESPONSE and GET_VAPORD_REQUEST have
// no handler: the session serves none of them.
const std::vector<sn_prb_tie_t::handler_t> sn_prb_tie_t::handlers = {
    {nv::Prb2HubdMessage::GET_CONFIG_REQUEST, &sn_prb_tie_t::config_request},
    {nv::Prb2HubdMessage::MY_INFO_NOTIFICATION, &sn_prb_tie_t::info_notification},
    {nv::Prb2HubdMessage::MY_STAT_NOTIFICATION, &sn_prb_tie_t::stat_notification},
    {nv::Prb2HubdMessage::CREATE_SOCKET_RESPONSE, &sn_prb_tie_t::create_socket_response},
    {nv::Prb2HubdMessage::GET_SF_REQUEST, &sn_prb_tie_t::sf_request},
    {nv::Prb2HubdMessage::CHECK_TOKEN_REQUEST, &sn_prb_tie_t::check_token_request},
};

void sn_prb_tie_t::send_create_socket_request(uint32_t uid)
{
    nv::Hubd2PrbMessage message;
    message.set_tag(nv::Hubd2PrbMessage::CREATE_SOCKET_REQUEST);
    // The uid is all that links the answer to this request, so two requests for one uid cannot be
    // told apart.
    message.set_uid(uid);
    send(message);
}

void sn_prb_tie_t::send_get_sf_response(const std::string& path, nv::Application app, const nv::Error& error)
{
    nv::Hubd2PrbMessage message;
    message.set_tag(nv::Hubd2PrbMessage::GET_SF_RESPONSE);
    // True when the error had a code and was attached; the path and application then stay unset.
    if (!sn_attach_error(message, error)) {
        message.set_socket_path(path);
        message.set_app(app);
    }
    send(message);
}

void sn_prb_tie_t::send_appinfo_notification(const appinfo_list_t& appinfo)
{
    nv::Hubd2PrbMessage message;
    message.set_tag(nv::Hubd2PrbMessage::APPINFO_NOTIFICATION);
    *message.mutable_appinfo() = appinfo;
    send(message);
}

void sn_prb_tie_t::send_check_token_response(const std::string& token, const nv::TokenPassport& passport,
                                             const nv::Error& error)
{
    nv::Hubd2PrbMessage message;
    message.set_tag(nv::Hubd2PrbMessage::CHECK_TOKEN_RESPONSE);
    message.set_token(token);
    if (!sn_attach_error(message, error))
        *message.mutable_token_passport() = passport;
    send(message);
}

void sn_prb_tie_t::stat_notification(nv::Prb2HubdMessage& message)
{
    require(message.has_stat());
    // Kept as the latest statistics until the next.
    require_kept_within(message.stat().ByteSizeLong());
    delegate->stat_notification_received(std::move(*message.mutable_stat()));
}

void sn_prb_tie_t::create_socket_response(nv::Prb2HubdMessage& message)
{
    // A uid alone is not enough. With only an error, the delegate gets an empty path and that
    // error; with only a socket, it gets the path and a default error.
    require(message.has_uid() && (message.has_client_socket() || message.has_error()));
    delegate->create_socket_response_received(message.uid(), std::move(*message.mutable_client_socket()),
                                          message.has_error() ? std::move(*message.mutable_error()) : nv::Error());
}

void sn_prb_tie_t::sf_request(nv::Prb2HubdMessage& message)
{
    // Presence is tested because an unset field would read as the enum's default, which looks like
    // a real choice.
    delegate->sf_request_received(message.has_app() ? std::optional<nv::Application>(message.app()) : std::nullopt);
}

void sn_prb_tie_t::check_token_request(nv::Prb2HubdMessage& message)
{
    require(message.has_token());
    delegate->check_token_request_received(std::move(*message.mutable_token()));
}
