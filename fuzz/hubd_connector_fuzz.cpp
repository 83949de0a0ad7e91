// The master's link to HubD fed whatever HubD might send on the monitor
// channel. Each frame must have the effect a model of the protocol predicts:
// a request becomes its signal, a configuration reaches the oldest waiting
// callback, and the first frame the protocol refuses ends the link with its
// result code; a stream that ends cleanly ends it with the peer's close.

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
        fuzz::peer_t hubd(io);
        auto link = sn_hubd_connector_t::create(
            hubd.local(), [&got](const boost::system::error_code& ec) { got.ends.push_back(ec); });
        link->open_requested.connect([&got](unsigned pid) { got.events.push_back("open " + std::to_string(pid)); });
        link->close_requested.connect([&got](unsigned pid) { got.events.push_back("close " + std::to_string(pid)); });
        link->cleanup_requested.connect([&got] { got.events.push_back("cleanup"); });
        for (int i = 0; i < waiting_configs; ++i) {
            link->get_config([&got](unsigned revision, nv::SessionConfig config) {
                got.events.push_back("config " + std::to_string(revision) + " " + config.SerializePartialAsString());
            });
        }
        hubd.feed(data, size);
    }
    const outcome_t want = expected(fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(got.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(got.ends[0]));
    FUZZ_CHECK(got.ends == want.ends);
    FUZZ_CHECK(got.events == want.events);
    return 0;
}
