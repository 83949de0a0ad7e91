/*
 * Builds the master's messages to HubD and takes HubD's apart. Outgoing ones go to the link
 * through send(), send_event() or send_state(), and a report takes one of the last two by whether
 * it carries an exit. Incoming ones are paired by tag with a method in `handlers`, which checks
 * the fields it needs and then calls the oldest waiting configuration callback or raises a signal.
 * A message that lacks a needed field is thrown out as a protocol violation.
 */
#include "sn_hubd_connector.h"

namespace {

void attach_error(nv::Session2HubdMessage& message, const nv::Error& error)
{
    // An error with a required field unset would leave the whole message uninitialized, so it is
    // not attached.
    if (error.IsInitialized())
        *message.mutable_error() = error;
}

// Throws the bare error code, not a system_error around it: a catch of std::exception does not see
// it.
[[noreturn]] void fail(nv::ErrorCode code) { throw nv::make_error_code(code); }

} // namespace

const std::vector<sn_hubd_connector_t::handler_t> sn_hubd_connector_t::handlers = {
    {nv::Hubd2SessionMessage::GET_CONFIG_RESPONSE, &sn_hubd_connector_t::config_response},
    {nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST, &sn_hubd_connector_t::open_request},
    {nv::Hubd2SessionMessage::CLOSE_SESSION_REQUEST, &sn_hubd_connector_t::close_request},
    {nv::Hubd2SessionMessage::CLEANUP_SESSIONS_REQUEST, &sn_hubd_connector_t::cleanup_request},
};

void sn_hubd_connector_t::get_config(config_callback_t callback)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::GET_CONFIG_REQUEST);
    send(message);
    // Queued once send() has returned: a send that throws leaves no callback behind to take the
    // answer to a later request.
    pending_config_callbacks.push_back(std::move(callback));
}

void sn_hubd_connector_t::send_info(unsigned revision, nv::SessionAppInfo info, bool carries_exit)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
    message.set_config_revision(revision);
    *message.mutable_info() = std::move(info);
    send_info(frame_of(message, peer()), carries_exit);
}

void sn_hubd_connector_t::send_info(const std::shared_ptr<const cf_ipc_frame_t>& report, bool carries_exit)
{
    const std::string name = sn_tag_name(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
    // reading_held() measures what waits for HubD against this size: after a report of 100 KiB,
    // HubD's requests are held once more than 164 KiB are unwritten.
    if (report)
        last_report = report->size();
    if (!carries_exit) {
        // The 0 must be the one info_waiting() gives to state_waiting().
        send_state(report, 0, name);
        return;
    }
    // Newer than the report that waits, which it takes the place of. Marked
    // first: a write that begins at once takes it along.
    info_queued = true;
    // When nothing was queued the mark is taken back; left set, it would keep info_waiting() true
    // until some other write began.
    if (!send_event(report, name, 0))
        info_queued = false;
}

void sn_hubd_connector_t::send_stat(nv::SessionAppStat stat)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::MY_STAT_NOTIFICATION);
    *message.mutable_stat() = std::move(stat);
    send_event(message);
}

void sn_hubd_connector_t::send_threats(const std::vector<nv::FileThreat>& threats)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::MY_THREATS_NOTIFICATION);
    // All threats share one message; an empty list still sends one.
    for (const auto& threat : threats)
        *message.add_threat() = threat;
    send_event(message);
}

void sn_hubd_connector_t::send_open_session_response(bool put_env, const nv::Error& error)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
    // Set whatever the error: session_opened() passes true with an error when the fork fails after
    // the namespaces were found to differ.
    message.set_put_env(put_env);
    attach_error(message, error);
    send(message);
}

void sn_hubd_connector_t::send_close_session_response(const nv::Error& error)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    attach_error(message, error);
    send(message);
}

void sn_hubd_connector_t::send_cleanup_sessions_response(const nv::Error& error)
{
    nv::Session2HubdMessage message;
    message.set_tag(nv::Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE);
    attach_error(message, error);
    send(message);
}

void sn_hubd_connector_t::config_response(nv::Hubd2SessionMessage& message)
{
    // An answer no callback waits for is refused too, as front() needs a queue that is not empty.
    if (!message.has_config_revision() || !message.has_config() || pending_config_callbacks.empty())
        fail(nv::EC_PROTOCOL_VIOLATION);
    // Off the queue before it is called, so that a callback may throw or call get_config() again.
    auto callback = std::move(pending_config_callbacks.front());
    pending_config_callbacks.pop_front();
    nv::SessionConfig config = std::move(*message.mutable_config());
    callback(message.config_revision(), std::move(config));
}

void sn_hubd_connector_t::open_request(nv::Hubd2SessionMessage& message)
{
    if (!message.has_pid())
        fail(nv::EC_PROTOCOL_VIOLATION);
    // Only the pid's presence is checked here; the signal's listener finds out about the process
    // and sends the answer.
    open_requested(message.pid());
}

void sn_hubd_connector_t::close_request(nv::Hubd2SessionMessage& message)
{
    if (!message.has_pid())
        fail(nv::EC_PROTOCOL_VIOLATION);
    close_requested(message.pid());
}

void sn_hubd_connector_t::cleanup_request(nv::Hubd2SessionMessage&) { cleanup_requested(); }
