#pragma once
// The session's end of the link to its Prober: the hub's side of the Prober
// protocol. Besides its configuration, information and statistics, the
// Prober answers the client sockets the session asks it for, and asks the
// session for the Sifter's socket and for token checks, which the session
// answers or relays to HubD. The session also pushes the Sifter's
// information to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "hubd_prb_ipc.pb.h"
#include "sn_component_tie.h"

class sn_prb_tie_delegate_t : public sn_component_delegate_t<nv::PrbAppInfo> {
public:
    virtual void stat_notification_received(nv::PrbAppStat stat) = 0;
    // `path` empty and `error` without a code when the Prober sent neither.
    virtual void create_socket_response_received(uint32_t uid, std::string path, nv::Error error) = 0;
    // No application: the Prober asked for the Sifter without naming it.
    virtual void sf_request_received(std::optional<nv::Application> app) = 0;
    virtual void check_token_request_received(std::string token) = 0;
};

class sn_prb_tie_t
    : public sn_component_tie_t<sn_prb_tie_t, nv::Prb2HubdMessage, nv::Hubd2PrbMessage, sn_prb_tie_delegate_t> {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

    void send_create_socket_request(uint32_t uid);
    // The error when it has a code, else the path and the application.
    void send_get_sf_response(const std::string& path, nv::Application app, const nv::Error& error);
    void send_appinfo_notification(const appinfo_list_t& appinfo);
    // The token always; the error when it has a code, else the passport.
    void send_check_token_response(const std::string& token, const nv::TokenPassport& passport, const nv::Error& error);

    std::string peer() const { return "Prober"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using sn_component_tie_t::sn_component_tie_t;

    void stat_notification(nv::Prb2HubdMessage& message);
    void create_socket_response(nv::Prb2HubdMessage& message);
    void sf_request(nv::Prb2HubdMessage& message);
    void check_token_request(nv::Prb2HubdMessage& message);
};
