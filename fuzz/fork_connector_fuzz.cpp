// The master's end of the link to a session process fed whatever a session
// process might send. Each threat and each application-information list
// must come out as its signal, in order, a list whole with the places of
// its strangers' records as they came, whatever they are (the session
// manager drops the places out of the list or out of order); the slot takes
// the list's records, as the session manager's does. The first frame the
// protocol refuses ends the link with its result code, and a stream that
// ends cleanly ends it with the peer's close.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sn_fork_connector.h"
#include "sn_fork_ipc.pb.h"

namespace {

struct outcome_t {
    std::vector<std::string> events;
    std::vector<boost::system::error_code> ends;
};

std::string appinfo_event(const sn::AppInfoList& list) { return "appinfo " + list.SerializePartialAsString(); }

outcome_t expected(const fuzz::framing_t& framing)
{
    outcome_t outcome;
    auto end = [&](nv::ErrorCode code) {
        outcome.ends.push_back(nv::make_error_code(code));
        return outcome;
    };
    for (const auto& body : framing.bodies) {
        sn::ForkMessage message;
        if (!message.ParseFromString(body))
            return end(nv::EC_BAD_MESSAGE_FORMAT);
        switch (message.kind_case()) {
        case sn::ForkMessage::kThreat:
            outcome.events.push_back("threat " + message.threat().SerializePartialAsString());
            break;
        case sn::ForkMessage::kAppinfo: outcome.events.push_back(appinfo_event(message.appinfo())); break;
        default: return end(nv::EC_UNEXPECTED_MESSAGE);
        }
    }
    return end(framing.bad_size ? nv::EC_BAD_MESSAGE_SIZE : nv::EC_LINK_DISCONNECTED);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    outcome_t got;
    {
        boost::asio::io_context io;
        fuzz::peer_t session(io);
        auto link = sn_fork_connector_t::create(
            session.local(), 4242, [&got](const boost::system::error_code& ec) { got.ends.push_back(ec); });
        link->threat_received.connect([&got](const nv::FileThreat& threat) {
            got.events.push_back("threat " + threat.SerializePartialAsString());
        });
        link->appinfo_received.connect([&got](sn::AppInfoList& list) {
            got.events.push_back(appinfo_event(list));
            sn_fork_connector_t::appinfo_list_t taken;
            taken.Swap(list.mutable_appinfo());
        });
        session.feed(data, size);
    }
    const outcome_t want = expected(fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(got.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(got.ends[0]));
    FUZZ_CHECK(got.ends == want.ends);
    FUZZ_CHECK(got.events == want.events);
    return 0;
}
