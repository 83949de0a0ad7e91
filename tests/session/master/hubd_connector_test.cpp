// The master's link to HubD in-process, against a peer on a real socket
// pair: requests become signals, answers reach their callbacks oldest first,
// and a message the protocol does not allow fails the link with its code.

#include <gtest/gtest.h>

#include "hubd_session_ipc.pb.h"
#include "nv_test_peer.h"
#include "sn_hubd_connector.h"

namespace {

using hubd_peer_t = nv_test::peer_t<nv::Session2HubdMessage, nv::Hubd2SessionMessage>;

struct HubdConnector : ::testing::Test {
    boost::asio::io_context io;
    hubd_peer_t hubd{io};
    std::vector<boost::system::error_code> errors;
    std::shared_ptr<sn_hubd_connector_t> link =
        sn_hubd_connector_t::create(hubd.local(), [this](const boost::system::error_code& ec) { errors.push_back(ec); });

    nv::Hubd2SessionMessage config_response(unsigned revision, const std::string& state_path)
    {
        nv::Hubd2SessionMessage message;
        message.set_tag(nv::Hubd2SessionMessage::GET_CONFIG_RESPONSE);
        message.set_config_revision(revision);
        message.mutable_config()->set_state_path(state_path);
        return message;
    }
};

TEST_F(HubdConnector, ConfigAnswersReachTheirCallbacksOldestFirst)
{
    std::vector<std::pair<unsigned, std::string>> got;
    for (int i = 0; i < 2; ++i) {
        link->get_config([&](unsigned revision, nv::SessionConfig config) {
            got.emplace_back(revision, config.state_path());
        });
        ASSERT_TRUE(hubd.expect(nv::Session2HubdMessage::GET_CONFIG_REQUEST));
    }
    hubd.send(config_response(7, "/a"));
    hubd.send(config_response(8, "/b"));
    hubd.settle();
    const std::vector<std::pair<unsigned, std::string>> expected{{7, "/a"}, {8, "/b"}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(errors.empty());
}

TEST_F(HubdConnector, RequestsBecomeSignals)
{
    std::vector<unsigned> opened, closed;
    int cleanups = 0;
    link->open_requested.connect([&](unsigned pid) { opened.push_back(pid); });
    link->close_requested.connect([&](unsigned pid) { closed.push_back(pid); });
    link->cleanup_requested.connect([&] { ++cleanups; });
    nv::Hubd2SessionMessage message;
    message.set_tag(nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST);
    message.set_pid(41);
    hubd.send(message);
    message.set_tag(nv::Hubd2SessionMessage::CLOSE_SESSION_REQUEST);
    hubd.send(message);
    message.clear_pid();
    message.set_tag(nv::Hubd2SessionMessage::CLEANUP_SESSIONS_REQUEST);
    hubd.send(message);
    hubd.settle();
    EXPECT_EQ(opened, std::vector<unsigned>{41});
    EXPECT_EQ(closed, std::vector<unsigned>{41});
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(errors.empty());
}

TEST_F(HubdConnector, RejectedMessagesFailTheLinkWithTheirCode)
{
    struct row_t {
        const char* name;
        std::string frame_body; // empty: send `raw` instead
        std::string raw;
        nv::ErrorCode code;
    };
    nv::Hubd2SessionMessage open_without_pid;
    open_without_pid.set_tag(nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST);
    const std::vector<row_t> rows{
        {"answer with nothing waiting", config_response(1, "/x").SerializeAsString(), "",
         nv::EC_PROTOCOL_VIOLATION},
        {"open without pid", open_without_pid.SerializeAsString(), "", nv::EC_PROTOCOL_VIOLATION},
        {"body that does not parse", "\x08\x63", "", nv::EC_BAD_MESSAGE_FORMAT},
        {"zero length", "", std::string(4, '\0'), nv::EC_BAD_MESSAGE_SIZE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context loop;
        hubd_peer_t peer(loop);
        boost::system::error_code failure;
        auto connector =
            sn_hubd_connector_t::create(peer.local(), [&](const boost::system::error_code& ec) { failure = ec; });
        if (row.raw.empty())
            peer.send_frame(row.frame_body);
        else
            peer.send_raw(row.raw);
        EXPECT_TRUE(peer.wait_closed());
        EXPECT_EQ(failure, nv::make_error_code(row.code));
    }
}

TEST_F(HubdConnector, PeerClosingIsADisconnection)
{
    hubd.close();
    hubd.settle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], nv::make_error_code(nv::EC_LINK_DISCONNECTED));
}

} // namespace
