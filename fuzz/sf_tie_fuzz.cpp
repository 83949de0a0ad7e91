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

struct task_t : fuzz::recorder_t<tie_t> {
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
        if (auto step = fuzz::common_step<tie_t>(m, call))
            return *step;
        switch (m.tag()) {
        case in_t::MY_STAT_NOTIFICATION:
            if (!m.has_stat())
                return step_t::refuse(nv::EC_PROTOCOL_VIOLATION);
            return step_t::keeps("stat " + bytes_of(m.stat()), m.stat().ByteSizeLong());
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
