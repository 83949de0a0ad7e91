// A session process's end of the link to its master fed whatever a master
// might send. Each configuration and each request for the list must come
// out as its signal, in order; the first frame the protocol refuses ends the
// link with its result code, and a stream that ends cleanly ends it with the
// peer's close. Each configuration makes the session send lists, a threat
// and a list that carries an exit, as components that restart with it
// would; each request, a list. A list is the state of key 0, a threat an
// event, a list with an exit an event that supersedes the list waiting: the
// master must get every threat and every exit in order, each list unless a
// newer one or an exit replaced it while it waited, and the latest once the
// session has written all it had to (fuzz::check_sent); each list with the
// places of its strangers' entries and of its exits as they were sent.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"

namespace {

struct outcome_t {
    // "config <bytes>" or "request", in order.
    std::vector<std::string> signals;
    std::vector<boost::system::error_code> ends;
};

outcome_t expected(const fuzz::framing_t& framing)
{
    outcome_t outcome;
    auto end = [&](nv::ErrorCode code) {
        outcome.ends.push_back(nv::make_error_code(code));
        return outcome;
    };
    for (const auto& body : framing.bodies) {
        sn::MasterMessage message;
        if (!message.ParseFromString(body))
            return end(nv::EC_BAD_MESSAGE_FORMAT);
        if (message.kind_case() == sn::MasterMessage::kConfig)
            outcome.signals.push_back("config " + message.config().SerializePartialAsString());
        else if (message.kind_case() == sn::MasterMessage::kAppinfoRequest)
            outcome.signals.push_back("request");
        else
            return end(nv::EC_UNEXPECTED_MESSAGE);
    }
    return end(framing.bad_size ? nv::EC_BAD_MESSAGE_SIZE : nv::EC_LINK_DISCONNECTED);
}

// What the session sends, each told apart by a number: a list names it as
// its one record's pid, a threat as its detection time. A list with an odd
// number has its record as a stranger's.
class reports_t {
public:
    explicit reports_t(sn_master_connector_t& master) : link(master) {}

    void list(bool carries_exit = false)
    {
        nv::AppInfo info;
        info.set_app(nv::APP_LINUX_FACE);
        info.set_pid(static_cast<int32_t>(next));
        if (carries_exit) {
            info.set_exit_time(next);
            info.set_exit_code(nv::EC_LINK_DISCONNECTED);
            sent.push_back({"list " + std::to_string(next), fuzz::send_kind_t::event, 0});
        } else {
            sent.push_back({"list " + std::to_string(next), fuzz::send_kind_t::state, 0});
        }
        link.send_appinfo({{&info, !strangers_of(next).empty(), carries_exit}}, 0, carries_exit);
        ++next;
    }
    void threat()
    {
        nv::FileThreat threat;
        threat.set_detection_time(next);
        sent.push_back({"threat " + std::to_string(next++), fuzz::send_kind_t::event, std::nullopt});
        link.send_threat(std::move(threat));
    }

    // What the master received, named as above.
    static std::vector<std::string> received(const std::string& stream)
    {
        std::vector<std::string> names;
        for (const auto& body : fuzz::split_frames(stream).bodies) {
            sn::ForkMessage message;
            FUZZ_CHECK(message.ParsePartialFromString(body));
            if (message.has_appinfo()) {
                const auto& list = message.appinfo();
                FUZZ_CHECK(list.appinfo_size() == 1);
                const auto n = static_cast<uint32_t>(list.appinfo(0).pid());
                const auto strangers = strangers_of(n);
                FUZZ_CHECK(std::vector<uint32_t>(list.stranger().begin(), list.stranger().end()) == strangers);
                const bool exit = list.appinfo(0).has_exit_time();
                FUZZ_CHECK(std::vector<uint32_t>(list.exit().begin(), list.exit().end()) ==
                           (exit ? std::vector<uint32_t>{0} : std::vector<uint32_t>()));
                names.push_back("list " + std::to_string(n));
            } else {
                names.push_back("threat " + std::to_string(message.threat().detection_time()));
            }
        }
        return names;
    }

    std::vector<fuzz::sent_t> sent;

private:
    static std::vector<uint32_t> strangers_of(uint32_t n)
    {
        return n % 2 ? std::vector<uint32_t>{0} : std::vector<uint32_t>();
    }

    sn_master_connector_t& link;
    uint32_t next = 1;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    outcome_t got;
    std::vector<fuzz::sent_t> sent;
    std::string received;
    bool complete = false;
    {
        boost::asio::io_context io;
        fuzz::peer_t master(io);
        auto link = sn_master_connector_t::create(
            master.local(), [&got](const boost::system::error_code& ec) { got.ends.push_back(ec); });
        reports_t reports(*link);
        link->appinfo_requested.connect([&] {
            got.signals.push_back("request");
            reports.list();
        });
        link->config_received.connect([&](const nv::SessionConfig& config) {
            got.signals.push_back("config " + config.SerializePartialAsString());
            reports.list();
            reports.list();
            reports.threat();
            reports.list();
            reports.list(true);
            reports.list();
        });
        // All handled and written while the master still reads: then the
        // latest list must have arrived too.
        master.feed_settled(data, size, [&] { complete = got.ends.empty(); });
        sent = reports.sent;
        received = master.received();
    }
    const outcome_t want = expected(fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(got.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(got.ends[0]));
    FUZZ_CHECK(got.ends == want.ends);
    FUZZ_CHECK(got.signals == want.signals);
    fuzz::check_sent(sent, reports_t::received(received), complete);
    return 0;
}
