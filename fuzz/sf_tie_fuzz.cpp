// The session's end of the Sifter's link fed whatever a Sifter might send
// (see component_tie_fuzz.h). The delegate answers a configuration request
// with the number of the call as the revision.

#include "component_tie_fuzz.h"
#include "sn_sf_tie.h"

namespace {

using tie_t = sn_sf_tie_t;
using in_t = nv::SF2HubdMessage;
using out_t = nv::Hubd2SFMessage;
using fuzz::bytes_of;

out_t config_response(size_t call)
{
    out_t message;
    message.set_tag(out_t::GET_CONFIG_RESPONSE);
    message.set_config_revision(static_cast<uint32_t>(call));
    message.mutable_config();
    return message;
}

struct task_t : fuzz::recorder_t<tie_t> {
    void config_request_received() override
    {
        if (record("config"))
            tie->send_get_config_response(static_cast<uint32_t>(calls.size()), {});
    }
    void info_notification_received(uint32_t revision, nv::SFAppInfo info) override
    {
        record("info " + std::to_string(revision) + " " + bytes_of(info));
    }
    void stat_notification_received(nv::SFAppStat stat) override { record("stat " + bytes_of(stat)); }
};

struct protocol_t {
    using tie_t = sn_sf_tie_t;
    using delegate_t = task_t;
    using step_t = fuzz::step_t<tie_t>;

    static void start(tie_t&) {}
    static std::vector<out_t> started() { return {}; }

    static step_t expect(const in_t& m, size_t call)
    {
        switch (m.tag()) {
        case in_t::GET_CONFIG_REQUEST: return step_t::handed("config", config_response(call));
        case in_t::MY_INFO_NOTIFICATION:
            if (!m.has_config_revision() || !m.has_info())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            return step_t::handed("info " + std::to_string(m.config_revision()) + " " + bytes_of(m.info()));
        case in_t::MY_STAT_NOTIFICATION:
            if (!m.has_stat())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            return step_t::handed("stat " + bytes_of(m.stat()));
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
