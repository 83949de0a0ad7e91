/*
 * Routes admin requests by tag to the connection that owns the link, and builds the replies it
 * sends back. Requests without a submessage go from the table straight to a delegate method; the
 * two that carry one pass through the handlers below. No state here pairs a reply with its
 * request: that is up to the caller.
 */
#include "sn_admin_tie.h"

using tie_t = sn_admin_tie_t;
using request_t = nv::Admin2HubdMessage;
using delegate_t = sn_admin_tie_delegate_t;

// Every other request of the admin protocol, the session requests of the
// PAM module among them, is HubD's alone and ends the connection.
const std::vector<tie_t::handler_t> tie_t::handlers = {
    {request_t::GET_LEXMAP_REQUEST, &tie_t::flags<&delegate_t::lexmap_request_received>},
    {request_t::SET_LEXMAP_REQUEST, &tie_t::set_lexmap_request},
    {request_t::CONNECT_TO_CX_REQUEST, &tie_t::connect_to_cx_request},
    {request_t::DISCONNECT_FROM_CX_REQUEST, &tie_t::bare<&delegate_t::disconnect_from_cx_request_received>},
    {request_t::ROLLBACK_UPDATE_REQUEST, &tie_t::bare<&delegate_t::rollback_update_request_received>},
};

void tie_t::set_lexmap_request(message_t& message)
{
    // Must come first: mutable_lexmap() would create an empty LexMap where the client sent none,
    // and the delegate would take it for a real one.
    require(message.has_lexmap());
    delegate->set_lexmap_request_received(std::move(*message.mutable_lexmap()));
}

void tie_t::connect_to_cx_request(message_t& message)
{
    require(message.has_cx_data());
    // Moved, not copied: the message's cx_data must not be read after this.
    delegate->connect_to_cx_request_received(std::move(*message.mutable_cx_data()));
}

void tie_t::send_get_lexmap_response(const frame_t& answer) { send_shared(reply_t::GET_LEXMAP_RESPONSE, answer); }

void tie_t::send_set_lexmap_response(nv::SetOptionResult result, nv::Error error)
{
    send_set_lexmap_result(result, error);
}

void tie_t::send_connect_to_cx_response(nv::Error error) { send_bare(reply_t::CONNECT_TO_CX_RESPONSE, error); }

void tie_t::send_disconnect_from_cx_response(nv::Error error)
{
    send_bare(reply_t::DISCONNECT_FROM_CX_RESPONSE, error);
}

void tie_t::send_rollback_update_response(uint64_t timestamp, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::ROLLBACK_UPDATE_RESPONSE);
    // An error holding EC_OK also drops the timestamp, so a caller reporting success with a
    // timestamp passes an Error with no code set.
    if (!sn_attach_error(reply, error))
        reply.set_timestamp(timestamp);
    send(reply);
}
