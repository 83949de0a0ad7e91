// The session's end of the Prober's link fed whatever a Prober might send
// (see component_tie_fuzz.h), with two client sockets asked for and the
// Sifter's information pushed before it speaks. The delegate answers a
// configuration request with the number of the call as the revision, a
// Sifter request as the monitor would (the path when it names the Sifter, a
// refusal for another application, and none yet when it names none: the
// Sifter is not ready), and a token check with a passport, or a refusal for
// an empty token. As the task does, it holds each request in one of the
// Prober's slots while it waits, and refuses one for which none is left
// with EC_LIMIT_REACHED.

#include <memory>
#include <vector>

#include "component_tie_fuzz.h"
#include "sn_component_task.h"
#include "sn_prb_tie.h"

namespace {

using tie_t = sn_prb_tie_t;
using in_t = nv::Prb2HubdMessage;
using out_t = nv::Hubd2PrbMessage;
using fuzz::bytes_of;

constexpr uint32_t asked_uids[] = {1000, 1001};
const char* const sf_path = "/tmp/nvr-1/run/.sf";

nv::AppInfo sifter_info()
{
    nv::AppInfo info;
    info.set_app(nv::APP_SIFTER);
    info.set_pid(4242);
    return info;
}

// A Sifter request that names no application waits for the Sifter.
bool sf_waits(std::optional<nv::Application> app) { return !app; }

nv::Error sf_error(std::optional<nv::Application> app)
{
    return app && *app != nv::APP_SIFTER ? sn_make_error(nv::EC_PERMISSION_DENIED) : nv::Error();
}

out_t limit_response(out_t::MessageTag tag, const std::string& token = {})
{
    out_t message;
    message.set_tag(tag);
    if (tag == out_t::CHECK_TOKEN_RESPONSE)
        message.set_token(token);
    *message.mutable_error() = sn_make_error(nv::EC_LIMIT_REACHED);
    return message;
}

out_t sf_response(std::optional<nv::Application> app)
{
    out_t message;
    message.set_tag(out_t::GET_SF_RESPONSE);
    const nv::Error error = sf_error(app);
    if (error.has_code()) {
        *message.mutable_error() = error;
    } else {
        message.set_socket_path(sf_path);
        message.set_app(nv::APP_SIFTER);
    }
    return message;
}

nv::TokenPassport passport()
{
    nv::TokenPassport passport;
    passport.set_app(nv::APP_LINUX_FACE);
    passport.set_pid(77);
    return passport;
}

nv::Error token_error(const std::string& token)
{
    return token.empty() ? sn_make_error(nv::EC_PERMISSION_DENIED) : nv::Error();
}

out_t token_response(const std::string& token)
{
    out_t message;
    message.set_tag(out_t::CHECK_TOKEN_RESPONSE);
    message.set_token(token);
    const nv::Error error = token_error(token);
    if (error.has_code())
        *message.mutable_error() = error;
    else
        *message.mutable_token_passport() = passport();
    return message;
}

std::string socket_call(uint32_t uid, const std::string& path, const nv::Error& error)
{
    return "socket " + std::to_string(uid) + " " + path + " " + bytes_of(error);
}

std::string sf_call(std::optional<nv::Application> app)
{
    return "sf " + (app ? std::to_string(*app) : std::string("none"));
}

struct task_t : fuzz::recorder_t<tie_t> {
    void stat_notification_received(nv::PrbAppStat stat) override { record("stat " + bytes_of(stat)); }
    void create_socket_response_received(uint32_t uid, std::string path, nv::Error error) override
    {
        record(socket_call(uid, path, error));
    }
    void sf_request_received(std::optional<nv::Application> app) override
    {
        if (!record(sf_call(app)))
            return;
        auto slot = slots.take();
        if (!slot)
            tie->send_get_sf_response({}, nv::APP_SIFTER, sn_make_error(nv::EC_LIMIT_REACHED));
        else if (sf_waits(app))
            waiting.push_back(std::move(slot));
        else
            tie->send_get_sf_response(sf_path, nv::APP_SIFTER, sf_error(app));
    }
    void check_token_request_received(std::string token) override
    {
        if (!record("token " + token))
            return;
        if (slots.take())
            tie->send_check_token_response(token, passport(), token_error(token));
        else
            tie->send_check_token_response(token, {}, sn_make_error(nv::EC_LIMIT_REACHED));
    }

    sn_request_slots_t slots;
    std::vector<std::shared_ptr<void>> waiting;
};

struct protocol_t {
    using tie_t = sn_prb_tie_t;
    using delegate_t = task_t;
    using step_t = fuzz::step_t<tie_t>;

    static void start(tie_t& tie)
    {
        for (const uint32_t uid : asked_uids)
            tie.send_create_socket_request(uid);
        google::protobuf::RepeatedPtrField<nv::AppInfo> list;
        *list.Add() = sifter_info();
        tie.send_appinfo_notification(list);
    }

    static std::vector<out_t> started()
    {
        std::vector<out_t> messages;
        for (const uint32_t uid : asked_uids) {
            out_t request;
            request.set_tag(out_t::CREATE_SOCKET_REQUEST);
            request.set_uid(uid);
            messages.push_back(request);
        }
        out_t notification;
        notification.set_tag(out_t::APPINFO_NOTIFICATION);
        *notification.add_appinfo() = sifter_info();
        messages.push_back(notification);
        return messages;
    }

    step_t expect(const in_t& m, size_t call)
    {
        if (auto step = fuzz::common_step<tie_t>(m, call))
            return *step;
        switch (m.tag()) {
        case in_t::MY_STAT_NOTIFICATION:
            if (!m.has_stat())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            return step_t::keeps("stat " + bytes_of(m.stat()), m.stat().ByteSizeLong());
        case in_t::CREATE_SOCKET_RESPONSE:
            if (!m.has_uid() || !(m.has_client_socket() || m.has_error()))
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            return step_t::handed(socket_call(m.uid(), m.client_socket(), m.has_error() ? m.error() : nv::Error()));
        case in_t::GET_SF_REQUEST: {
            const auto app = m.has_app() ? std::optional<nv::Application>(m.app()) : std::nullopt;
            if (waiting == sn_request_slots_t::max_waiting)
                return step_t::handed(sf_call(app), limit_response(out_t::GET_SF_RESPONSE));
            if (sf_waits(app)) {
                ++waiting;
                return step_t::handed(sf_call(app));
            }
            return step_t::handed(sf_call(app), sf_response(app));
        }
        case in_t::CHECK_TOKEN_REQUEST:
            if (!m.has_token())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            if (waiting == sn_request_slots_t::max_waiting)
                return step_t::handed("token " + m.token(), limit_response(out_t::CHECK_TOKEN_RESPONSE, m.token()));
            return step_t::handed("token " + m.token(), token_response(m.token()));
        default: return step_t::refuse(nv::EC_UNEXPECTED_MESSAGE);
        }
    }

    // Sifter requests that hold a slot.
    size_t waiting = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::run_tie<protocol_t>(data, size);
}
