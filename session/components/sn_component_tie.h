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
class sn_component_tie_t : public sn_delegating_link_t<Derived, Received, Sent, Delegate> {
public:
    using config_t = std::decay_t<decltype(std::declval<const Sent&>().config())>;

    // create(the session's end of the pair, the owning task)

    // GET_CONFIG_RESPONSE.
    void send_get_config_response(uint32_t revision, config_t config)
    {
        Sent message;
        message.set_tag(Sent::GET_CONFIG_RESPONSE);
        message.set_config_revision(revision);
        *message.mutable_config() = std::move(config);
        this->send(message);
    }

protected:
    sn_component_tie_t(std::shared_ptr<cf_local_socket_t> connected, Delegate* owner)
        : sn_delegating_link_t<Derived, Received, Sent, Delegate>(std::move(connected), owner)
    {}

    std::optional<typename sn_link_t::frame_room_t> frame_room() override { return sn_link_t::component_frame_room(); }

    // The handlers of the tags every component sends. The record is kept,
    // and reaches the master's list.
    void config_request(Received&) { this->delegate->config_request_received(); }
    void info_notification(Received& message)
    {
        this->require(message.has_config_revision() && message.has_info());
        this->require_kept_within(message.info().ByteSizeLong());
        this->delegate->info_notification_received(message.config_revision(), std::move(*message.mutable_info()));
    }
};
