/*
 * Builds tagged client messages from the session's calls and turns the Prober's messages into
 * delegate calls. The handlers table pairs a server tag with the private method that checks the
 * fields it needs, throws a protocol violation if one is missing, and then locks the weak
 * delegate. The locked pointer keeps the delegate alive for the call; with no delegate left the
 * message is dropped. Payloads are moved out of the message, so it is spent once its method
 * returns. Answers go back through send_answer under the request's serial.
 */
#include "sn_prb_connector.h"

#include <utility>

namespace {

[[noreturn]] void violation() { throw nv::make_error_code(nv::EC_PROTOCOL_VIOLATION); }

// What every handler request must tell of its entry beyond the schema's own
// required fields.
void check_entry(const prc::ServerMessage& message)
{
    if (!message.has_serial() || !message.has_qentry())
        violation();
    const nv::QEntry& entry = message.qentry();
    const nv::FileStat& stat = entry.stat();
    // An unset protobuf field reads as its default, so without these tests a missing uid or gid
    // would pass for 0, which is root.
    if (!entry.has_detection_time() || !entry.has_origin() || !stat.has_size() || !stat.has_uid() || !stat.has_gid() ||
        !stat.has_mode() || !stat.has_mtime() || !stat.has_ctime())
        violation();
}

// Moves the strings into a vector instead of copying them. The field keeps its element count, but
// the strings left in it are unspecified, so the message's list must not be read afterwards.
std::vector<std::string> take(google::protobuf::RepeatedPtrField<std::string>& field)
{
    return {std::make_move_iterator(field.begin()), std::make_move_iterator(field.end())};
}

} // namespace

const std::vector<sn_prb_connector_t::handler_t> sn_prb_connector_t::handlers = {
    {prc::ServerMessage::THREATS_SUBSCRIBED, &sn_prb_connector_t::subscribed},
    {prc::ServerMessage::THREATS_ALARM, &sn_prb_connector_t::alarm},
    {prc::ServerMessage::THREATS_NOTIFICATION, &sn_prb_connector_t::notification},
    {prc::ServerMessage::REGISTER_HANDLERS_RESPONSE, &sn_prb_connector_t::registered},
    {prc::ServerMessage::HANDLE_QUARANTINE_REQUEST, &sn_prb_connector_t::quarantine_request},
    {prc::ServerMessage::HANDLE_DISCOVERY_REQUEST, &sn_prb_connector_t::discovery_request},
    {prc::ServerMessage::HANDLE_UPDATE_QENTRY_REQUEST, &sn_prb_connector_t::update_qentry_request},
};

void sn_prb_connector_t::subscribe_to_threats(std::weak_ptr<threats_delegate_t> delegate)
{
    prc::ClientMessage message;
    message.set_tag(prc::ClientMessage::SUBSCRIBE_TO_THREATS);
    send(message);
    // Set after the send, so an exception from send leaves the earlier delegate in place.
    threats_delegate = std::move(delegate);
}

void sn_prb_connector_t::register_handlers(const prc::Handlers& flags, std::weak_ptr<handlers_delegate_t> delegate)
{
    prc::ClientMessage message;
    message.set_tag(prc::ClientMessage::REGISTER_HANDLERS_REQUEST);
    *message.mutable_handlers() = flags;
    send(message);
    handlers_delegate = std::move(delegate);
}

void sn_prb_connector_t::send_answer(const prc::ClientMessage& answer)
{
    if (send(answer))
        return;
    // Only tag, serial and error go, so the refusal stays small whatever the result was. A
    // discovery answer for serial 7 with too many paths becomes HANDLE_DISCOVERY_RESPONSE, serial
    // 7, with EC_BAD_MESSAGE_SIZE and no qpath.
    prc::ClientMessage refusal;
    refusal.set_tag(answer.tag());
    refusal.set_serial(answer.serial());
    *refusal.mutable_error() = sn_make_error(nv::EC_BAD_MESSAGE_SIZE);
    send(refusal);
}

void sn_prb_connector_t::send_handle_quarantine_response(uint32_t serial, const nv::QEntry& entry,
                                                         const nv::Error& error)
{
    prc::ClientMessage message;
    message.set_tag(prc::ClientMessage::HANDLE_QUARANTINE_RESPONSE);
    message.set_serial(serial);
    if (error.has_code())
        *message.mutable_error() = error;
    else
        *message.mutable_qentry() = entry;
    send_answer(message);
}

void sn_prb_connector_t::send_handle_discovery_response(uint32_t serial, const std::vector<std::string>& qpath,
                                                        const nv::Error& error)
{
    prc::ClientMessage message;
    message.set_tag(prc::ClientMessage::HANDLE_DISCOVERY_RESPONSE);
    message.set_serial(serial);
    if (error.has_code()) {
        *message.mutable_error() = error;
    } else {
        // An empty list adds nothing: the answer then has neither error nor path, and still means
        // success.
        for (const auto& path : qpath)
            message.add_qpath(path);
    }
    send_answer(message);
}

void sn_prb_connector_t::send_handle_update_qentry_response(uint32_t serial, const nv::Error& error)
{
    prc::ClientMessage message;
    message.set_tag(prc::ClientMessage::HANDLE_UPDATE_QENTRY_RESPONSE);
    message.set_serial(serial);
    // Success has no field of its own; the missing error tells it.
    if (error.has_code())
        *message.mutable_error() = error;
    send_answer(message);
}

// The Prober names the database even though only the notifications' ids
// are used: a subscription without it is malformed all the same.
void sn_prb_connector_t::subscribed(prc::ServerMessage& message)
{
    if (!message.has_dbpath() || !message.has_history_id())
        violation();
    if (const auto delegate = threats_delegate.lock())
        delegate->threats_subscribed(std::move(*message.mutable_dbpath()), message.history_id());
}

void sn_prb_connector_t::alarm(prc::ServerMessage& message)
{
    // mutable_error creates an empty error when the field is unset, so the delegate gets one
    // without a code.
    if (const auto delegate = threats_delegate.lock())
        delegate->threats_alarm_received(std::move(*message.mutable_error()));
}

void sn_prb_connector_t::notification(prc::ServerMessage& message)
{
    if (!message.has_history_id())
        violation();
    if (const auto delegate = threats_delegate.lock())
        delegate->threats_notification_received(message.history_id());
}

void sn_prb_connector_t::registered(prc::ServerMessage& message)
{
    if (const auto delegate = handlers_delegate.lock())
        delegate->handlers_registered(std::move(*message.mutable_error()));
}

void sn_prb_connector_t::quarantine_request(prc::ServerMessage& message)
{
    check_entry(message);
    if (const auto delegate = handlers_delegate.lock())
        delegate->handle_quarantine_request_received(message.serial(), std::move(*message.mutable_qentry()));
}

void sn_prb_connector_t::discovery_request(prc::ServerMessage& message)
{
    // The repeated fields site and qpath have no presence to test: missing ones reach the delegate
    // as empty vectors.
    if (!message.has_serial())
        violation();
    if (const auto delegate = handlers_delegate.lock())
        delegate->handle_discovery_request_received(message.serial(), take(*message.mutable_site()),
                                                    take(*message.mutable_qpath()));
}

void sn_prb_connector_t::update_qentry_request(prc::ServerMessage& message)
{
    check_entry(message);
    // The record to rewrite is found through this directory, so it is required here, while a
    // quarantine request may come without it.
    if (!message.qentry().has_quarantine_dir())
        violation();
    if (const auto delegate = handlers_delegate.lock())
        delegate->handle_update_qentry_request_received(message.serial(), std::move(*message.mutable_qentry()));
}
