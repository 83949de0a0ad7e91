// The session's end of LinuxGlint's link fed whatever a LinuxGlint might
// send (see component_tie_fuzz.h). The delegate answers a configuration
// request with the number of the call as the revision, and a Prober request
// by its uid modulo 3: 0 with a socket, 1 with a refusal, 2 not yet (the
// Prober is not ready). As the task does, it holds each request in one of
// LinuxGlint's slots while it waits, and refuses one for which none is left
// with EC_LIMIT_REACHED.

#include <memory>
#include <vector>

#include "component_tie_fuzz.h"
#include "sn_component_task.h"
#include "sn_glint_tie.h"

namespace {

using tie_t = sn_glint_tie_t;
using in_t = nv::LinuxGlint2HubdMessage;
using out_t = nv::Hubd2LinuxGlintMessage;
using fuzz::bytes_of;

std::string socket_of(uint32_t uid) { return "/tmp/nvr-1/run/prb-" + std::to_string(uid); }
bool waits(uint32_t uid) { return uid % 3 == 2; }
nv::Error error_of(uint32_t uid) { return uid % 3 == 1 ? sn_make_error(nv::EC_NOT_READY) : nv::Error(); }

out_t prb_response(uint32_t uid, const nv::Error& error)
{
    out_t message;
    message.set_tag(out_t::GET_PRB_RESPONSE);
    message.set_uid(uid);
    if (error.has_code())
        *message.mutable_error() = error;
    else
        message.set_socket_path(socket_of(uid));
    return message;
}

struct task_t : fuzz::recorder_t<tie_t> {
    void prb_request_received(uint32_t uid) override
    {
        if (!record("prb " + std::to_string(uid)))
            return;
        auto slot = slots.take();
        if (!slot)
            tie->send_get_prb_response(uid, {}, sn_make_error(nv::EC_LIMIT_REACHED));
        else if (waits(uid))
            waiting.push_back(std::move(slot));
        else
            tie->send_get_prb_response(uid, socket_of(uid), error_of(uid));
    }

    sn_request_slots_t slots;
    std::vector<std::shared_ptr<void>> waiting;
};

struct protocol_t {
    using tie_t = sn_glint_tie_t;
    using delegate_t = task_t;
    using step_t = fuzz::step_t<tie_t>;

    static void start(tie_t&) {}
    static std::vector<out_t> started() { return {}; }

    step_t expect(const in_t& m, size_t call)
    {
        if (auto step = fuzz::common_step<tie_t>(m, call))
            return *step;
        switch (m.tag()) {
        case in_t::GET_PRB_REQUEST: {
            if (!m.has_uid())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            const std::string call_text = "prb " + std::to_string(m.uid());
            if (waiting == sn_request_slots_t::max_waiting)
                return step_t::handed(call_text, prb_response(m.uid(), sn_make_error(nv::EC_LIMIT_REACHED)));
            if (waits(m.uid())) {
                ++waiting;
                return step_t::handed(call_text);
            }
            return step_t::handed(call_text, prb_response(m.uid(), error_of(m.uid())));
        }
        default: return step_t::refuse(nv::EC_UNEXPECTED_MESSAGE);
        }
    }

    // Requests that hold a slot.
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
