#pragma once
// One client of the session's ".public" socket: the hub's side of HubD's
// public protocol. It checks each request's required fields, logs it and
// hands it to the connection that owns it; the connection answers through
// the senders. Which requests are answered, relayed or refused is the
// connection's business.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "hubd_public_ipc.pb.h"
#include "sn_user_tie.h"

class sn_public_tie_delegate_t {
public:
    // Present whenever the request carries the field, even empty.
    using token_t = std::optional<std::string>;

    virtual ~sn_public_tie_delegate_t() = default;

    // The link failed (the peer closed, a bad frame, a refused request) and
    // has closed its socket.
    virtual void error_occurred(const boost::system::error_code& ec) = 0;
    // No application: the client asked without naming one.
    virtual void sf_request_received(std::optional<nv::Application> app) = 0;
    virtual void prb_request_received(uint32_t uid) = 0;
    virtual void nprb_request_received() = 0;
    virtual void postd_request_received() = 0;
    virtual void seekd_request_received() = 0;
    virtual void cxagent_request_received() = 0;
    virtual void tallyd_request_received() = 0;
    virtual void config_request_received(nv::Application app) = 0;
    virtual void subscribe_to_config(nv::Application app) = 0;
    virtual void set_config_request_received(nv::AppConfig config, token_t token) = 0;
    virtual void start_glint_request_received() = 0;
    virtual void stop_glint_request_received(token_t token) = 0;
    virtual void start_sluice_request_received() = 0;
    virtual void stop_sluice_request_received(token_t token) = 0;
    virtual void certificate_request_received() = 0;
    virtual void lexmap_request_received(bool active, bool hardcoded, bool master) = 0;
    virtual void subscribe_to_lexmap(bool active, bool hardcoded, bool master) = 0;
    virtual void set_lexmap_request_received(nv::LexMap lexmap, token_t token) = 0;
    virtual void subscribe_to_appinfo() = 0;
    // Only an AppInfo with a pid other than 0, a configuration revision and
    // no switch or exit stamps reaches here, with the bytes it took on the
    // wire; before it is kept, the tie's check_record.
    virtual void my_appinfo_notification_received(nv::AppInfo appinfo, token_t token, uint64_t wire_bytes) = 0;
    virtual void connect_to_cx_request_received(nv::CXConnection settings, token_t token) = 0;
    virtual void disconnect_from_cx_request_received(token_t token) = 0;
    virtual void subscribe_to_incidents() = 0;
    virtual void subscribe_to_stat() = 0;
    virtual void subscribe_to_update() = 0;
    virtual void start_update_request_received(nv::Application app, std::optional<std::string> from) = 0;
    virtual void stop_update_request_received() = 0;
    virtual void system_hash_request_received() = 0;
    virtual void auth_request_received(nv::AuthOptions options) = 0;
    virtual void check_token_request_received(std::string token) = 0;
    virtual void revoke_token_request_received(std::string token) = 0;
    // What a stranger's request of `tag`, `frame_bytes` long, makes the
    // session do beyond its parse and handling, in the walk's units: a
    // relay's road, a record's writes to its subscribers (`record_bytes`,
    // the bytes of the record it carries on the wire). Asked before it is
    // parsed.
    virtual uint64_t work_beyond_parse(nv::Public2HubdMessage::MessageTag /*tag*/, uint64_t /*frame_bytes*/,
                                       uint64_t /*record_bytes*/)
    {
        return 0;
    }
};

class sn_public_tie_t
    : public sn_user_tie_t<sn_public_tie_t, nv::Public2HubdMessage, nv::Hubd2PublicMessage, sn_public_tie_delegate_t> {
public:
    using reply_t = nv::Hubd2PublicMessage;
    using token_t = delegate_t::token_t;

    // create(accepted socket, owning connection[, the session's budget, the client's holder,
    //        the strangers' share of the loop])

    // Senders. Where a sender takes an Error, the reply carries it whenever
    // it has a code (EC_OK included) and then leaves the payload out.
    // Replies above the link's maximum are dropped with an Error line.
    void send_get_sf_response(std::string path, nv::Application app, nv::Error error);
    void send_get_prb_response(uint32_t uid, std::string path, nv::Error error);
    void send_get_nprb_response(std::string path, nv::Error error);
    void send_get_postd_response(std::string path, nv::Error error);
    void send_get_seekd_response(std::string path, nv::Error error);
    // HubD's answer as every caller waiting for it gets it, built once
    // (sn_public_connector_t::shared_answer_t); nothing when it could not be
    // framed.
    void send_get_cxagent_response(const frame_t& answer);
    void send_get_tallyd_response(std::string path, nv::Error error);
    // The answer built once for every client that asks
    // (sn_public_notices_t), or the reply with `error`.
    void send_get_config_response(const frame_t& answer);
    void send_get_config_response(nv::Error error);
    void send_set_config_response(nv::Application app, nv::Error error);
    void send_start_glint_response(nv::Error error);
    void send_stop_glint_response(nv::Error error);
    void send_start_sluice_response(nv::Error error);
    void send_stop_sluice_response(nv::Error error);
    void send_get_certificate_response(const frame_t& answer);
    // The answer built once for every client that asks.
    void send_get_lexmap_response(const frame_t& answer);
    void send_set_lexmap_response(nv::SetOptionResult result, nv::Error error);
    void send_connect_to_cx_response(nv::Error error);
    void send_disconnect_from_cx_response(nv::Error error);
    void send_start_update_response(uint32_t attempt_id, nv::Error error);
    void send_stop_update_response(nv::Error error);
    void send_get_system_hash_response(const frame_t& answer);
    void send_auth_response(std::string token, nv::Error error);
    // The token always.
    void send_check_token_response(std::string token, nv::TokenPassport passport, nv::Error error);
    void send_revoke_token_response(nv::Error error);
    // A notification built once for all its subscribers
    // (sn_public_notices_t), its tag named in the traffic line. A null frame
    // is not sent. The one a SUBSCRIBE_* request is answered with goes in
    // order, as every answer does; a change goes as an event, which may
    // pass a state waiting and drops the state of `supersedes` (not 0), or
    // as the latest state of `key`, which a newer one of the same key
    // replaces while it waits.
    void send_subscribed(reply_t::MessageTag tag, const frame_t& frame);
    void send_notification(reply_t::MessageTag tag, const frame_t& frame, uint64_t supersedes = 0);
    void send_notification_state(reply_t::MessageTag tag, const frame_t& frame, uint64_t key);

    // Within the handling of MY_APPINFO_NOTIFICATION, once its cheaper
    // checks have passed, what the frame's walk says of its record of
    // `wire_bytes`: one holding anything the schemas do not name is refused
    // (EC_PERMISSION_DENIED), and one holding parsed far more than its bytes
    // (require_kept_within, EC_LIMIT_REACHED).
    void check_record(uint64_t wire_bytes);

    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using message_t = nv::Public2HubdMessage;

    sn_public_tie_t(std::shared_ptr<cf_local_socket_t> connected, delegate_t* owner,
                    sn_user_budget_t* session_budget = nullptr, const sn_holder_t& client = sn_root_holder,
                    sn_loop_share_t* strangers_share = nullptr)
        : sn_user_tie_t(std::move(connected), owner, "Public ", session_budget, client, strangers_share)
    {}

    uint64_t work_beyond_parse(const cf_parse_cost_t::cost_t& cost) override;

    static token_t token(message_t& message);
    void send_socket_path(reply_t::MessageTag tag, std::string& path, nv::Error& error);

    template <void (delegate_t::*operation)(token_t)> void with_token(message_t& message)
    {
        (delegate->*operation)(token(message));
    }
    void sf_request(message_t& message);
    void prb_request(message_t& message);
    void config_request(message_t& message);
    void config_subscription(message_t& message);
    void set_config_request(message_t& message);
    void set_lexmap_request(message_t& message);
    void my_appinfo_notification(message_t& message);
    void connect_to_cx_request(message_t& message);
    void start_update_request(message_t& message);
    void auth_request(message_t& message);
    void check_token_request(message_t& message);
    void revoke_token_request(message_t& message);
};
