// A session process's end of the link to its master fed whatever a master
// might send. Each configuration must come out as its signal, in order; the
// first frame the protocol refuses ends the link with its result code, and
// a stream that ends cleanly ends it with the peer's close.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"

namespace {

struct outcome_t {
    std::vector<std::string> configs;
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
        if (message.kind_case() != sn::MasterMessage::kConfig)
            return end(nv::EC_UNEXPECTED_MESSAGE);
        outcome.configs.push_back(message.config().SerializePartialAsString());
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
        fuzz::peer_t master(io);
        auto link = sn_master_connector_t::create(
            master.local(), [&got](const boost::system::error_code& ec) { got.ends.push_back(ec); });
        link->config_received.connect(
            [&got](const nv::SessionConfig& config) { got.configs.push_back(config.SerializePartialAsString()); });
        master.feed(data, size);
    }
    const outcome_t want = expected(fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(got.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(got.ends[0]));
    FUZZ_CHECK(got.ends == want.ends);
    FUZZ_CHECK(got.configs == want.configs);
    return 0;
}
