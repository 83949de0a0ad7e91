// The master's link to HubD fed whatever HubD might send on the monitor
// channel. Each frame must have the effect a model of the protocol predicts:
// a request becomes its signal, a configuration reaches the oldest waiting
// callback, and the first frame the protocol refuses ends the link with its
// result code; a stream that ends cleanly ends it with the peer's close.
// Each request is answered as the session manager answers it, with reports
// of the sessions around the answer, statistics and threats. A report is the
// state of key 0, one that carries an exit an event that supersedes it;
// statistics and threats are events; the answers and the configuration
// requests are answers. HubD must get every answer and event in order, each
// report unless a newer one or an exit replaced it while it waited, each
// answer after the report sent before it, and the latest report once the
// master has written all it had to (fuzz::check_sent).

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hubd_session_ipc.pb.h"
#include "sn_hubd_connector.h"

namespace {

// Configurations asked for before HubD speaks.
constexpr int waiting_configs = 2;

struct outcome_t {
    std::vector<std::string> events;
    std::vector<boost::system::error_code> ends;
};

outcome_t expected(const fuzz::framing_t& framing)
{
    outcome_t outcome;
    int waiting = waiting_configs;
    auto end = [&](nv::ErrorCode code) {
        outcome.ends.push_back(nv::make_error_code(code));
        return outcome;
    };
    for (const auto& body : framing.bodies) {
        nv::Hubd2SessionMessage message;
        if (!message.ParseFromString(body))
            return end(nv::EC_BAD_MESSAGE_FORMAT);
        switch (message.tag()) {
        case nv::Hubd2SessionMessage::GET_CONFIG_RESPONSE:
            if (!message.has_config_revision() || !message.has_config() || waiting == 0)
                return end(nv::EC_PROTOCOL_VIOLATION);
            --waiting;
            outcome.events.push_back("config " + std::to_string(message.config_revision()) + " " +
                                     message.config().SerializePartialAsString());
            break;
        case nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST:
        case nv::Hubd2SessionMessage::CLOSE_SESSION_REQUEST:
            if (!message.has_pid())
                return end(nv::EC_PROTOCOL_VIOLATION);
            outcome.events.push_back(
                (message.tag() == nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST ? "open " : "close ") +
                std::to_string(message.pid()));
            break;
        case nv::Hubd2SessionMessage::CLEANUP_SESSIONS_REQUEST: outcome.events.push_back("cleanup"); break;
        default: return end(nv::EC_UNEXPECTED_MESSAGE);
        }
    }
    return end(framing.bad_size ? nv::EC_BAD_MESSAGE_SIZE : nv::EC_LINK_DISCONNECTED);
}

// What the master sends, each told apart by a number: a report names it as
// its one session's pid, statistics as their base count, threats as the
// detection time of the first, an answer as its error's text.
class answers_t {
public:
    explicit answers_t(sn_hubd_connector_t& hubd) : link(hubd) {}

    // `carries_exit`: its session's record ends.
    void report(bool carries_exit = false)
    {
        nv::SessionAppInfo info;
        nv::SessionFork* fork = info.add_fork();
        fork->set_pid(next);
        if (carries_exit) {
            nv::AppInfo* record = fork->add_appinfo();
            record->set_app(nv::APP_SIFTER);
            record->set_pid(static_cast<int32_t>(next));
            record->set_exit_time(next);
        }
        sent.push_back(
            {"info " + std::to_string(next++), carries_exit ? fuzz::send_kind_t::event : fuzz::send_kind_t::state, 0});
        link.send_info(1, std::move(info), carries_exit);
    }
    void stat()
    {
        nv::SessionAppStat stat;
        stat.mutable_sessions()->set_base(next);
        stat.mutable_sessions()->set_in(0);
        stat.mutable_sessions()->set_out(0);
        sent.push_back({"stat " + std::to_string(next++), fuzz::send_kind_t::event, std::nullopt});
        link.send_stat(std::move(stat));
    }
    void threats()
    {
        nv::FileThreat threat;
        threat.set_detection_time(next);
        sent.push_back({"threats " + std::to_string(next++), fuzz::send_kind_t::event, std::nullopt});
        link.send_threats({threat, threat});
    }
    template <class Send> void answer(const char* name, Send send)
    {
        nv::Error error;
        error.set_code(nv::EC_NOT_READY);
        error.set_what(std::to_string(next));
        sent.push_back({name + std::string(" ") + std::to_string(next++), fuzz::send_kind_t::answer, std::nullopt});
        send(error);
    }

    // What HubD received, named as above.
    static std::vector<std::string> received(const std::string& stream)
    {
        std::vector<std::string> names;
        for (const auto& body : fuzz::split_frames(stream).bodies) {
            nv::Session2HubdMessage message;
            FUZZ_CHECK(message.ParseFromString(body));
            switch (message.tag()) {
            case nv::Session2HubdMessage::MY_INFO_NOTIFICATION:
                names.push_back("info " + std::to_string(message.info().fork(0).pid()));
                break;
            case nv::Session2HubdMessage::MY_STAT_NOTIFICATION:
                names.push_back("stat " + std::to_string(message.stat().sessions().base()));
                break;
            case nv::Session2HubdMessage::MY_THREATS_NOTIFICATION:
                FUZZ_CHECK(message.threat_size() == 2);
                names.push_back("threats " + std::to_string(message.threat(0).detection_time()));
                break;
            default:
                names.push_back(nv::Session2HubdMessage::MessageTag_Name(message.tag()) + " " + message.error().what());
                break;
            }
        }
        return names;
    }

    std::vector<fuzz::sent_t> sent;

private:
    sn_hubd_connector_t& link;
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
        fuzz::peer_t hubd(io);
        auto link = sn_hubd_connector_t::create(
            hubd.local(), [&got](const boost::system::error_code& ec) { got.ends.push_back(ec); });
        answers_t answers(*link);
        // As the session manager does: a report before the answer to an
        // OPEN (it names the new session), statistics and threats whenever
        // they come, and a session's last exits before the report without
        // it, after the session has gone.
        link->open_requested.connect([&](unsigned pid) {
            got.events.push_back("open " + std::to_string(pid));
            answers.report();
            answers.stat();
            answers.report();
            answers.answer("OPEN_SESSION_RESPONSE",
                           [&](const nv::Error& e) { link->send_open_session_response(true, e); });
        });
        link->close_requested.connect([&](unsigned pid) {
            got.events.push_back("close " + std::to_string(pid));
            answers.report();
            answers.threats();
            answers.report();
            answers.report(true);
            answers.answer("CLOSE_SESSION_RESPONSE", [&](const nv::Error& e) { link->send_close_session_response(e); });
            answers.report();
        });
        link->cleanup_requested.connect([&] {
            got.events.push_back("cleanup");
            answers.answer("CLEANUP_SESSIONS_RESPONSE",
                           [&](const nv::Error& e) { link->send_cleanup_sessions_response(e); });
            answers.report();
            answers.stat();
            answers.report(true);
        });
        for (int i = 0; i < waiting_configs; ++i) {
            link->get_config([&got](unsigned revision, nv::SessionConfig config) {
                got.events.push_back("config " + std::to_string(revision) + " " + config.SerializePartialAsString());
            });
        }
        // All handled and written while HubD still reads: then the latest
        // report must have arrived too.
        hubd.feed_settled(data, size, [&] { complete = got.ends.empty(); });
        sent = answers.sent;
        received = hubd.received();
    }
    const outcome_t want = expected(fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(got.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(got.ends[0]));
    FUZZ_CHECK(got.ends == want.ends);
    FUZZ_CHECK(got.events == want.events);
    // The two configuration requests came first.
    const std::vector<std::string> names = answers_t::received(received);
    FUZZ_CHECK(names.size() >= waiting_configs);
    for (int i = 0; i < waiting_configs; ++i)
        FUZZ_CHECK(names[i] == "GET_CONFIG_REQUEST ");
    fuzz::check_sent(sent, std::vector<std::string>(names.begin() + waiting_configs, names.end()), complete);
    return 0;
}
