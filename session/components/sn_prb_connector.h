#pragma once
// The session's client end of the Prober's client socket: it subscribes to
// the Prober's threat reports and registers the session as the handler of
// the Prober's file operations, answering each request by its serial. The
// link checks fields and dispatches; what a message means is up to the two
// delegates, which it holds weakly so that neither is kept alive by the link.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "prb_client_ipc.pb.h"
#include "sn_link.h"

class sn_prb_connector_t : public sn_typed_link_t<sn_prb_connector_t, prc::ServerMessage, prc::ClientMessage> {
public:
    // Threat traffic. Every argument is the callee's own copy.
    class threats_delegate_t {
    public:
        virtual ~threats_delegate_t() = default;
        virtual void threats_subscribed(std::string db_path, int64_t history_id) = 0;
        // An error without code when the alarm carries none.
        virtual void threats_alarm_received(nv::Error error) = 0;
        virtual void threats_notification_received(int64_t history_id) = 0;
    };

    // The Prober's file-operation requests; each must be answered once with
    // its serial through the matching sender below.
    class handlers_delegate_t {
    public:
        virtual ~handlers_delegate_t() = default;
        // An error without code when the registration succeeded.
        virtual void handlers_registered(nv::Error error) = 0;
        virtual void handle_quarantine_request_received(uint32_t serial, nv::QEntry entry) = 0;
        virtual void handle_discovery_request_received(uint32_t serial, std::vector<std::string> site,
                                                       std::vector<std::string> qpath) = 0;
        virtual void handle_update_qentry_request_received(uint32_t serial, nv::QEntry entry) = 0;
    };

    // create(connected socket, error callback): reading from the start; the
    // callback learns of every failure of the link, after which the socket
    // is closed.

    // SUBSCRIBE_TO_THREATS; threat messages then go to `delegate`, which
    // replaces an earlier one.
    void subscribe_to_threats(std::weak_ptr<threats_delegate_t> delegate);
    // REGISTER_HANDLERS_REQUEST with `handlers`; handler messages then go to
    // `delegate`, which replaces an earlier one.
    void register_handlers(const prc::Handlers& handlers, std::weak_ptr<handlers_delegate_t> delegate);

    // The answers. An error with its code set, whatever the code, is a
    // failure and goes alone; otherwise the result goes. A result too large
    // for the link goes as the failure EC_BAD_MESSAGE_SIZE instead, so that
    // every request is answered.
    void send_handle_quarantine_response(uint32_t serial, const nv::QEntry& entry, const nv::Error& error);
    void send_handle_discovery_response(uint32_t serial, const std::vector<std::string>& qpath, const nv::Error& error);
    void send_handle_update_qentry_response(uint32_t serial, const nv::Error& error);

    std::string peer() const { return "Prober"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using base_t::base_t;

    void send_answer(const prc::ClientMessage& answer);
    std::optional<frame_room_t> frame_room() override { return component_frame_room(); }

    void subscribed(prc::ServerMessage& message);
    void alarm(prc::ServerMessage& message);
    void notification(prc::ServerMessage& message);
    void registered(prc::ServerMessage& message);
    void quarantine_request(prc::ServerMessage& message);
    void discovery_request(prc::ServerMessage& message);
    void update_qentry_request(prc::ServerMessage& message);

    std::weak_ptr<threats_delegate_t> threats_delegate;
    std::weak_ptr<handlers_delegate_t> handlers_delegate;
};
