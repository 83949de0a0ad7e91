#pragma once
// One client of the session's ".admin" socket: the small part of HubD's
// admin protocol the session serves. It checks each request's required
// field, logs it and hands it to the connection that owns it; the
// connection answers through the senders.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/system/error_code.hpp>

#include "hubd_admin_ipc.pb.h"
#include "sn_user_tie.h"

class sn_admin_tie_delegate_t {
public:
    virtual ~sn_admin_tie_delegate_t() = default;

    // The link failed (the peer closed, a bad frame, a refused request) and
    // has closed its socket.
    virtual void error_occurred(const boost::system::error_code& ec) = 0;
    virtual void lexmap_request_received(bool active, bool hardcoded, bool master) = 0;
    virtual void set_lexmap_request_received(nv::LexMap lexmap) = 0;
    virtual void connect_to_cx_request_received(nv::CXConnection settings) = 0;
    virtual void disconnect_from_cx_request_received() = 0;
    virtual void rollback_update_request_received() = 0;
};

class sn_admin_tie_t
    : public sn_user_tie_t<sn_admin_tie_t, nv::Admin2HubdMessage, nv::Hubd2AdminMessage, sn_admin_tie_delegate_t> {
public:
    // create(accepted socket, owning connection[, the session's budget, the client's holder,
    //        the strangers' share of the loop])

    // Senders. Where a sender takes an Error, the reply carries it whenever
    // it has a code (EC_OK included) and then leaves the payload out.
    // The answer built once for every client that asks
    // (sn_public_notices_t).
    void send_get_lexmap_response(const frame_t& answer);
    void send_set_lexmap_response(nv::SetOptionResult result, nv::Error error);
    void send_connect_to_cx_response(nv::Error error);
    void send_disconnect_from_cx_response(nv::Error error);
    void send_rollback_update_response(uint64_t timestamp, nv::Error error);

    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using message_t = nv::Admin2HubdMessage;
    using reply_t = nv::Hubd2AdminMessage;

    sn_admin_tie_t(std::shared_ptr<cf_local_socket_t> connected, delegate_t* owner,
                   sn_user_budget_t* session_budget = nullptr, const sn_holder_t& client = sn_root_holder,
                   sn_loop_share_t* strangers_share = nullptr)
        : sn_user_tie_t(std::move(connected), owner, "Admin ", session_budget, client, strangers_share)
    {}

    void set_lexmap_request(message_t& message);
    void connect_to_cx_request(message_t& message);
};
