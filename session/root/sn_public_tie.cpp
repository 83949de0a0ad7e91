/*
 * Turns the requests of a public client into calls on a delegate, and the delegate's results into
 * replies. The `handlers` table ties each served tag to a method that demands the fields it needs,
 * moves the payload out of the message and passes it on. Replies go out in two ways: composed here
 * for one client, with an error in place of the result on failure, or as a ready frame that other
 * clients may share. Notifications are such frames too, sent either as events or as states under a
 * key, which decides what may replace them while they wait.
 */
#include "sn_public_tie.h"

using tie_t = sn_public_tie_t;
using request_t = nv::Public2HubdMessage;
using delegate_t = sn_public_tie_delegate_t;

// The requests the session serves. The other tags of the enumeration
// (GET_SLUICED, GET_VAPORD, GET_WEAVED, GET_JUNK_SIEVE, GET_LINK_PROBER,
// GET_POST_VAULT, GET_DEFAULT_CONFIG, the barrier, MY_INCIDENTS, the
// questions and GET_SYSTEM_UUID) are HubD's alone and end the connection.
const std::vector<tie_t::handler_t> tie_t::handlers = {
    {request_t::GET_SF_REQUEST, &tie_t::sf_request},
    {request_t::GET_PRB_REQUEST, &tie_t::prb_request},
    {request_t::GET_NPRB_REQUEST, &tie_t::bare<&delegate_t::nprb_request_received>},
    {request_t::GET_POSTD_REQUEST, &tie_t::bare<&delegate_t::postd_request_received>},
    {request_t::GET_SEEKD_REQUEST, &tie_t::bare<&delegate_t::seekd_request_received>},
    {request_t::GET_CXAGENT_REQUEST, &tie_t::bare<&delegate_t::cxagent_request_received>},
    {request_t::GET_TALLYD_REQUEST, &tie_t::bare<&delegate_t::tallyd_request_received>},
    {request_t::GET_CONFIG_REQUEST, &tie_t::config_request},
    {request_t::SUBSCRIBE_TO_CONFIG, &tie_t::config_subscription},
    {request_t::SET_CONFIG_REQUEST, &tie_t::set_config_request},
    {request_t::START_GLINT_REQUEST, &tie_t::bare<&delegate_t::start_glint_request_received>},
    {request_t::STOP_GLINT_REQUEST, &tie_t::with_token<&delegate_t::stop_glint_request_received>},
    {request_t::START_SLUICE_REQUEST, &tie_t::bare<&delegate_t::start_sluice_request_received>},
    {request_t::STOP_SLUICE_REQUEST, &tie_t::with_token<&delegate_t::stop_sluice_request_received>},
    {request_t::GET_CERTIFICATE_REQUEST, &tie_t::bare<&delegate_t::certificate_request_received>},
    {request_t::GET_LEXMAP_REQUEST, &tie_t::flags<&delegate_t::lexmap_request_received>},
    {request_t::SUBSCRIBE_TO_LEXMAP, &tie_t::flags<&delegate_t::subscribe_to_lexmap>},
    {request_t::SET_LEXMAP_REQUEST, &tie_t::set_lexmap_request},
    {request_t::SUBSCRIBE_TO_APPINFO, &tie_t::bare<&delegate_t::subscribe_to_appinfo>},
    {request_t::MY_APPINFO_NOTIFICATION, &tie_t::my_appinfo_notification},
    {request_t::CONNECT_TO_CX_REQUEST, &tie_t::connect_to_cx_request},
    {request_t::DISCONNECT_FROM_CX_REQUEST, &tie_t::with_token<&delegate_t::disconnect_from_cx_request_received>},
    {request_t::SUBSCRIBE_TO_INCIDENTS, &tie_t::bare<&delegate_t::subscribe_to_incidents>},
    {request_t::SUBSCRIBE_TO_STAT, &tie_t::bare<&delegate_t::subscribe_to_stat>},
    {request_t::SUBSCRIBE_TO_UPDATE, &tie_t::bare<&delegate_t::subscribe_to_update>},
    {request_t::START_UPDATE_REQUEST, &tie_t::start_update_request},
    {request_t::STOP_UPDATE_REQUEST, &tie_t::bare<&delegate_t::stop_update_request_received>},
    {request_t::GET_SYSTEM_HASH_REQUEST, &tie_t::bare<&delegate_t::system_hash_request_received>},
    {request_t::AUTH_REQUEST, &tie_t::auth_request},
    {request_t::CHECK_TOKEN_REQUEST, &tie_t::check_token_request},
    {request_t::REVOKE_TOKEN_REQUEST, &tie_t::revoke_token_request},
};

// --- Receiving ---

uint64_t tie_t::work_beyond_parse(const cf_parse_cost_t::cost_t& cost)
{
    // The kind is a number from the wire, so it is checked against the enumeration before the cast
    // below. Without a delegate, or with an unknown or absent tag, no handler's work is to be
    // expected and the extra cost is 0.
    if (!delegate || !cost.kind || !message_t::MessageTag_IsValid(static_cast<int>(*cost.kind)))
        return 0;
    const auto tag = static_cast<message_t::MessageTag>(*cost.kind);
    // Only a client's own record is measured by itself, since its size drives the cost of passing
    // it on; for other tags the delegate gets 0 here and goes by the tag and the frame's size.
    const uint64_t record =
        tag == message_t::MY_APPINFO_NOTIFICATION ? frame_field_bytes(message_t::kAppinfoFieldNumber) : 0;
    return delegate->work_beyond_parse(tag, frame_size(), record);
}

// Moves the string out while the field stays marked as present, so call it once per message: a
// second call would return a token with unspecified content. An absent token gives nullopt, which
// the delegate can tell from an empty one.
tie_t::token_t tie_t::token(message_t& message)
{
    return message.has_token() ? token_t(std::move(*message.mutable_token())) : std::nullopt;
}

void tie_t::sf_request(message_t& message)
{
    // The application is optional here, unlike in config_request: its absence is passed on as
    // nullopt and left to the delegate, rather than read as the field's default.
    delegate->sf_request_received(message.has_app() ? std::optional<nv::Application>(message.app()) : std::nullopt);
}

void tie_t::prb_request(message_t& message)
{
    // Presence is what counts, not the value: uid 0 is root's and a valid question, while a
    // missing uid would read as the same number.
    require(message.has_uid());
    delegate->prb_request_received(message.uid());
}

void tie_t::config_request(message_t& message)
{
    require(message.has_app());
    delegate->config_request_received(message.app());
}

void tie_t::config_subscription(message_t& message)
{
    require(message.has_app());
    delegate->subscribe_to_config(message.app());
}

void tie_t::set_config_request(message_t& message)
{
    require(message.has_config());
    // The two arguments may be evaluated in either order, which does no harm: each moves a
    // different field out of the message.
    delegate->set_config_request_received(std::move(*message.mutable_config()), token(message));
}

void tie_t::set_lexmap_request(message_t& message)
{
    require(message.has_lexmap());
    delegate->set_lexmap_request_received(std::move(*message.mutable_lexmap()), token(message));
}

void tie_t::my_appinfo_notification(message_t& message)
{
    // A client reports itself running: it names its process and the
    // configuration it runs under, and leaves the start and end stamps to
    // the session. Suspension is its own to report.
    require(message.has_appinfo());
    const nv::AppInfo& info = message.appinfo();
    // A pid of 0 is refused even when the field is present, but a configuration revision of 0
    // passes, as only its presence is asked for.
    require(info.pid() != 0 && info.has_config_revision());
    // Checked by presence, so a stamp or an exit code of 0 is refused as well. An exit time let
    // through here would also turn the record from a state into an event for its subscribers.
    require(!info.has_switch_on_time() && !info.has_switch_off_time() && !info.has_exit_time() &&
            !info.has_exit_code());
    // Weighed first by its bytes on the wire: a record past its share costs
    // nothing more, no walk and no measure of it.
    delegate->my_appinfo_notification_received(std::move(*message.mutable_appinfo()), token(message),
                                               frame_field_bytes(message_t::kAppinfoFieldNumber));
}

// Separate from my_appinfo_notification so that the delegate can weigh the record first and pay
// for these checks afterwards. `wire_bytes` is the size that handler passed on. It reads the
// current frame's walk, so it has to run while that frame is being handled.
void tie_t::check_record(uint64_t wire_bytes)
{
    // Only what the schemas name, at any depth, goes on to other clients
    // and the master: the frame's walk tells, no reflection over the record.
    if (frame_cost().unknown_within(message_t::kAppinfoFieldNumber))
        throw nv::make_error_code(nv::EC_PERMISSION_DENIED);
    // The record is kept, and reaches every subscriber and the master.
    require_kept_within(wire_bytes);
}

void tie_t::connect_to_cx_request(message_t& message)
{
    require(message.has_cx_data());
    delegate->connect_to_cx_request_received(std::move(*message.mutable_cx_data()), token(message));
}

void tie_t::start_update_request(message_t& message)
{
    require(message.has_app());
    // An absent `from` becomes nullopt and a present but empty one an empty string, so the
    // delegate can tell them apart.
    delegate->start_update_request_received(
        message.app(),
        message.has_from() ? std::optional<std::string>(std::move(*message.mutable_from())) : std::nullopt);
}

void tie_t::auth_request(message_t& message)
{
    require(message.has_auth());
    delegate->auth_request_received(std::move(*message.mutable_auth()));
}

void tie_t::check_token_request(message_t& message)
{
    // Here the token is the subject of the request, not the caller's authorization as in
    // set_config_request, so it is required instead of going through token().
    require(message.has_token());
    delegate->check_token_request_received(std::move(*message.mutable_token()));
}

void tie_t::revoke_token_request(message_t& message)
{
    require(message.has_token());
    delegate->revoke_token_request_received(std::move(*message.mutable_token()));
}

// --- Sending ---

void tie_t::send_socket_path(reply_t::MessageTag tag, std::string& path, nv::Error& error)
{
    // `path` and `error` are the caller's own by-value parameters, lent by reference; the path is
    // moved from, so the caller must not use it afterwards.
    reply_t reply;
    reply.set_tag(tag);
    // sn_attach_error tells whether there was an error to attach, so the reply carries either the
    // error or the path, not both.
    if (!sn_attach_error(reply, error))
        reply.set_socket_path(std::move(path));
    send(reply);
}

void tie_t::send_get_sf_response(std::string path, nv::Application app, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::GET_SF_RESPONSE);
    // On failure the application is left out along with the path, so the client cannot learn from
    // this reply which one the error concerns.
    if (!sn_attach_error(reply, error)) {
        reply.set_socket_path(std::move(path));
        reply.set_app(app);
    }
    send(reply);
}

void tie_t::send_get_prb_response(uint32_t uid, std::string path, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::GET_PRB_RESPONSE);
    // Set before the error is looked at, so a failed answer still names the user it is about, and
    // a client with several questions open can match it.
    reply.set_uid(uid);
    if (!sn_attach_error(reply, error))
        reply.set_socket_path(std::move(path));
    send(reply);
}

void tie_t::send_get_nprb_response(std::string path, nv::Error error)
{
    send_socket_path(reply_t::GET_NPRB_RESPONSE, path, error);
}

void tie_t::send_get_postd_response(std::string path, nv::Error error)
{
    send_socket_path(reply_t::GET_POSTD_RESPONSE, path, error);
}

void tie_t::send_get_seekd_response(std::string path, nv::Error error)
{
    send_socket_path(reply_t::GET_SEEKD_RESPONSE, path, error);
}

// The answer arrives serialized, with its tag inside; `tag` here does not change the frame's
// content, so it has to be the one the frame was built with.
void tie_t::send_get_cxagent_response(const frame_t& answer) { send_shared(reply_t::GET_CXAGENT_RESPONSE, answer); }

void tie_t::send_get_tallyd_response(std::string path, nv::Error error)
{
    send_socket_path(reply_t::GET_TALLYD_RESPONSE, path, error);
}

void tie_t::send_get_config_response(const frame_t& answer) { send_shared(reply_t::GET_CONFIG_RESPONSE, answer); }

// The counterpart for when there is no configuration to share: a small reply of this client's own,
// with the tag and the error.
void tie_t::send_get_config_response(nv::Error error) { send_bare(reply_t::GET_CONFIG_RESPONSE, error); }

void tie_t::send_set_config_response(nv::Application app, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::SET_CONFIG_RESPONSE);
    reply.set_app(app);
    // The result is ignored because nothing depends on it: the application goes out in both cases,
    // and success adds no further field.
    sn_attach_error(reply, error);
    send(reply);
}

void tie_t::send_start_glint_response(nv::Error error) { send_bare(reply_t::START_GLINT_RESPONSE, error); }

void tie_t::send_stop_glint_response(nv::Error error) { send_bare(reply_t::STOP_GLINT_RESPONSE, error); }

void tie_t::send_start_sluice_response(nv::Error error) { send_bare(reply_t::START_SLUICE_RESPONSE, error); }

void tie_t::send_stop_sluice_response(nv::Error error) { send_bare(reply_t::STOP_SLUICE_RESPONSE, error); }

void tie_t::send_get_certificate_response(const frame_t& answer)
{
    send_shared(reply_t::GET_CERTIFICATE_RESPONSE, answer);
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

void tie_t::send_start_update_response(uint32_t attempt_id, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::START_UPDATE_RESPONSE);
    // The attempt's number goes out on success alone; on failure the field is absent, which a
    // client should not confuse with attempt 0.
    if (!sn_attach_error(reply, error))
        reply.set_attempt_id(attempt_id);
    send(reply);
}

void tie_t::send_stop_update_response(nv::Error error) { send_bare(reply_t::STOP_UPDATE_RESPONSE, error); }

void tie_t::send_get_system_hash_response(const frame_t& answer)
{
    send_shared(reply_t::GET_SYSTEM_HASH_RESPONSE, answer);
}

void tie_t::send_auth_response(std::string token, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::AUTH_RESPONSE);
    // A token is sent only when no error was attached, so a failed authentication yields a reply
    // without one even if the caller passed a string.
    if (!sn_attach_error(reply, error))
        reply.set_token(std::move(token));
    send(reply);
}

void tie_t::send_check_token_response(std::string token, nv::TokenPassport passport, nv::Error error)
{
    reply_t reply;
    reply.set_tag(reply_t::CHECK_TOKEN_RESPONSE);
    // The token is echoed on failure too, so the client knows which check failed; the passport
    // follows only when there is no error.
    reply.set_token(std::move(token));
    if (!sn_attach_error(reply, error))
        *reply.mutable_token_passport() = std::move(passport);
    send(reply);
}

void tie_t::send_revoke_token_response(nv::Error error) { send_bare(reply_t::REVOKE_TOKEN_RESPONSE, error); }

// For the state a new subscriber starts from. It takes the same way as the shared answers, not the
// keyed one of later states.
void tie_t::send_subscribed(reply_t::MessageTag tag, const frame_t& frame) { send_shared(tag, frame); }

void tie_t::send_notification(reply_t::MessageTag tag, const frame_t& frame, uint64_t supersedes)
{
    // Translates the convention of change_t::key, where 0 means no key, into nullopt. Passed on as
    // a plain 0, it would look like a real key. With a key, such as that of a program's exit, the
    // event takes the place of the waiting state of the same record.
    send_event(frame, sn_tag_name(tag), supersedes ? std::optional<uint64_t>(supersedes) : std::nullopt);
}

// Unlike `supersedes` above, `key` is passed on as it is, with no special meaning for 0, so it
// must be a real key such as sn_public_notices_t's key functions return. The tag only supplies the
// name.
void tie_t::send_notification_state(reply_t::MessageTag tag, const frame_t& frame, uint64_t key)
{
    send_state(frame, key, sn_tag_name(tag));
}
