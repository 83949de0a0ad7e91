#pragma once
// What the links to the session's three components share. On each, the
// session plays HubD toward a child it launched, over the session's end of a
// socket pair: it hands every message to the task that owns the child (the
// tie's delegate) and answers the child's configuration request. A tie adds
// its peer name, its table of handlers and the senders of its own protocol.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/system/error_code.hpp>

#include "sn_link.h"

// The delegate operations of every tie; a tie's own delegate adds the
// operations of its protocol.
template <class Info> class sn_component_delegate_t {
public:
    virtual ~sn_component_delegate_t() = default;

    // The link failed and has closed its socket.
    virtual void error_occurred(const boost::system::error_code& ec) = 0;
    virtual void config_request_received() = 0;
    virtual void info_notification_received(uint32_t revision, Info info) = 0;
};

template <class Derived, class Received, class Sent, class Delegate>
class sn_component_tie_t : public sn_typed_link_t<Derived, Received, Sent> {
public:
    using delegate_t = Delegate;
    using config_t = std::decay_t<decltype(std::declval<const Sent&>().config())>;

    // create(the session's end of the pair, the owning task)

    // GET_CONFIG_RESPONSE. A message above the link's maximum throws (a
    // system error EC_BAD_MESSAGE_SIZE, "async_send_message").
    void send_get_config_response(uint32_t revision, config_t config)
    {
        Sent message;
        message.set_tag(Sent::GET_CONFIG_RESPONSE);
        message.set_config_revision(revision);
        *message.mutable_config() = std::move(config);
        this->send(message);
    }

    // The owner goes: closes the socket and forgets the owner, so that no
    // call reaches it afterwards, not even a failure the link base has
    // already posted to the event loop.
    void detach()
    {
        task = nullptr;
        boost::system::error_code ignored;
        if (this->socket)
            this->socket->close(ignored);
    }

protected:
    sn_component_tie_t(std::shared_ptr<cf_local_socket_t> connected, Delegate* owner)
        : sn_typed_link_t<Derived, Received, Sent>(std::move(connected),
                                                   [this](const boost::system::error_code& ec) {
                                                       if (task)
                                                           task->error_occurred(ec);
                                                   }),
          task(owner)
    {}

    // A tag's required field is missing.
    static void require(bool present)
    {
        if (!present)
            throw nv::make_error_code(nv::EC_PROTOCOL_VIOLATION);
    }

    // The handlers of the tags every component sends.
    void config_request(Received&) { task->config_request_received(); }
    void info_notification(Received& message)
    {
        require(message.has_config_revision() && message.has_info());
        task->info_notification_received(message.config_revision(), std::move(*message.mutable_info()));
    }

    Delegate* task;
};

// An answer carries its error exactly when the error has a code; only a
// success carries the answer's payload.
template <class Message> bool sn_attach_error(Message& message, const nv::Error& error)
{
    if (!error.has_code())
        return false;
    *message.mutable_error() = error;
    return true;
}
