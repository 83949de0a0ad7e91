// The session's end of LinuxGlint's link fed whatever a LinuxGlint might
// send (see component_tie_fuzz.h). The delegate answers a configuration
// request with the number of the call as the revision, and a Prober request
// with a socket for an even uid and a refusal for an odd one.

#include "component_tie_fuzz.h"
#include "sn_glint_tie.h"

namespace {

using tie_t = sn_glint_tie_t;
using in_t = nv::LinuxGlint2HubdMessage;
using out_t = nv::Hubd2LinuxGlintMessage;
using fuzz::bytes_of;

std::string socket_of(uint32_t uid) { return "/tmp/nvr-1/run/prb-" + std::to_string(uid); }
nv::Error error_of(uint32_t uid) { return uid % 2 ? sn_make_error(nv::EC_NOT_READY) : nv::Error(); }

out_t prb_response(uint32_t uid)
{
    out_t message;
    message.set_tag(out_t::GET_PRB_RESPONSE);
    message.set_uid(uid);
    if (uid % 2)
        *message.mutable_error() = error_of(uid);
    else
        message.set_socket_path(socket_of(uid));
    return message;
}

struct task_t : fuzz::recorder_t<tie_t> {
    void prb_request_received(uint32_t uid) override
    {
        if (record("prb " + std::to_string(uid)))
            tie->send_get_prb_response(uid, socket_of(uid), error_of(uid));
    }
};

struct protocol_t {
    using tie_t = sn_glint_tie_t;
    using delegate_t = task_t;
    using step_t = fuzz::step_t<tie_t>;

    static void start(tie_t&) {}
    static std::vector<out_t> started() { return {}; }

    static step_t expect(const in_t& m, size_t call)
    {
        if (auto step = fuzz::common_step<tie_t>(m, call))
            return *step;
        switch (m.tag()) {
        case in_t::GET_PRB_REQUEST:
            if (!m.has_uid())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            return step_t::handed("prb " + std::to_string(m.uid()), prb_response(m.uid()));
        default: return step_t::refuse(nv::EC_UNEXPECTED_MESSAGE);
        }
    }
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
