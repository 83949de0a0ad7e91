/*
 * Maps the tags LinuxGlint sends to their handlers, two of them inherited from the shared tie, and
 * carries socket requests to the task and answers back.
 */
#include "sn_glint_tie.h"

const std::vector<sn_glint_tie_t::handler_t> sn_glint_tie_t::handlers = {
    {nv::LinuxGlint2HubdMessage::GET_CONFIG_REQUEST, &sn_glint_tie_t::config_request},
    {nv::LinuxGlint2HubdMessage::MY_INFO_NOTIFICATION, &sn_glint_tie_t::info_notification},
    {nv::LinuxGlint2HubdMessage::GET_PRB_REQUEST, &sn_glint_tie_t::prb_request},
};

void sn_glint_tie_t::send_get_prb_response(uint32_t uid, const std::string& path, const nv::Error& error)
{
    nv::Hubd2LinuxGlintMessage message;
    message.set_tag(nv::Hubd2LinuxGlintMessage::GET_PRB_RESPONSE);
    message.set_uid(uid);
    // The path is set only when no error was attached, so a failed answer carries none.
    if (!sn_attach_error(message, error))
        message.set_socket_path(path);
    send(message);
}

void sn_glint_tie_t::prb_request(nv::LinuxGlint2HubdMessage& message)
{
    require(message.has_uid());
    delegate->prb_request_received(message.uid());
}
