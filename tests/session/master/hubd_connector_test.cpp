// The master's link to HubD in-process, against a peer on a real socket
// pair: requests become signals, answers reach their callbacks oldest first,
// and a message the protocol does not allow fails the link with its code.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hubd_session_ipc.pb.h"
#include "nv_test_peer.h"
#include "sn_hubd_connector.h"

namespace {

using namespace std::chrono_literals;
using hubd_peer_t = nv_test::peer_t<nv::Session2HubdMessage, nv::Hubd2SessionMessage>;

struct HubdConnector : ::testing::Test {
    boost::asio::io_context io;
    hubd_peer_t hubd{io};
    std::vector<boost::system::error_code> errors;
    std::shared_ptr<sn_hubd_connector_t> link = sn_hubd_connector_t::create(
        hubd.local(), [this](const boost::system::error_code& ec) { errors.push_back(ec); });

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
        link->get_config(
            [&](unsigned revision, nv::SessionConfig config) { got.emplace_back(revision, config.state_path()); });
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
        {"answer with nothing waiting", config_response(1, "/x").SerializeAsString(), "", nv::EC_PROTOCOL_VIOLATION},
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

// A report of the sessions whose message takes some 64 KiB, told apart by
// the pid of its one session.
nv::SessionAppInfo report(uint32_t mark)
{
    nv::SessionAppInfo info;
    auto* fork = info.add_fork();
    fork->set_pid(mark);
    fork->set_security_context(std::string(64 << 10, 'c'));
    return info;
}

// The report is state: however fast the sessions' lists change while HubD
// does not read, the channel holds one report in flight and one waiting,
// never reaches its bound, and HubD gets the latest once it reads.
TEST_F(HubdConnector, ReportsOfAHubdThatDoesNotReadCostOneInFlightAndOneWaiting)
{
    constexpr uint32_t reports = 4000;
    nv::Session2HubdMessage largest;
    largest.set_tag(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
    largest.set_config_revision(3);
    *largest.mutable_info() = report(reports);
    const uint64_t frame = sizeof(uint32_t) + largest.ByteSizeLong();
    uint64_t most = 0;
    for (uint32_t i = 1; i <= reports; ++i) {
        link->send_info(3, report(i));
        most = std::max(most, link->backlog());
        if (i % 16 == 0) {
            io.restart();
            io.poll();
        }
    }
    EXPECT_TRUE(link->is_open());
    EXPECT_TRUE(errors.empty());
    // Beside the two, the array of the one in flight may have some room.
    EXPECT_LE(most, 2 * frame + frame / 2);

    uint32_t last = 0;
    while (auto message = hubd.expect(nv::Session2HubdMessage::MY_INFO_NOTIFICATION, 1s)) {
        ASSERT_EQ(message->info().fork_size(), 1);
        EXPECT_GT(message->info().fork(0).pid(), last);
        last = message->info().fork(0).pid();
        EXPECT_EQ(message->config_revision(), 3u);
    }
    EXPECT_EQ(last, reports);
}

// A per-second statistics report.
nv::SessionAppStat stat()
{
    nv::SessionAppStat stat;
    auto* sessions = stat.mutable_sessions();
    sessions->set_base(1);
    sessions->set_in(0);
    sessions->set_out(0);
    return stat;
}

// A report that waits goes behind what was sent before it, and a newer one
// replaces it while it waits; an answer sent after it goes behind it, as
// HubD must have what came before an answer, while threats and statistics,
// events, may pass it, so that it never stays in the queue as one report
// per event. A report that carries an exit is never replaced.
TEST_F(HubdConnector, AReportWaitsBehindWhatWasSentBeforeItAndAnAnswerBehindIt)
{
    using tag_t = nv::Session2HubdMessage;
    struct row_t {
        const char* name;
        std::function<void(sn_hubd_connector_t&)> send;
        std::vector<std::string> arrive;
    };
    const nv::Error none;
    const std::vector<row_t> rows{
        {"an answer goes behind the report sent before it",
         [&](sn_hubd_connector_t& c) {
             c.send_info(1, report(1));
             c.send_info(1, report(2));
             c.send_open_session_response(true, none);
         },
         {"info 1", "info 2", "OPEN_SESSION_RESPONSE"}},
        {"the latest report waiting goes before the answer; the next waits anew",
         [&](sn_hubd_connector_t& c) {
             c.send_close_session_response(none);
             c.send_info(1, report(1));
             c.send_info(1, report(2));
             c.send_open_session_response(true, none);
             c.send_info(1, report(3));
             c.send_info(1, report(4));
         },
         {"CLOSE_SESSION_RESPONSE", "info 2", "OPEN_SESSION_RESPONSE", "info 4"}},
        {"threats and statistics may pass the report that waits",
         [&](sn_hubd_connector_t& c) {
             c.send_info(1, report(1));
             c.send_info(1, report(2));
             c.send_threats({});
             c.send_stat(stat());
             c.send_info(1, report(3));
         },
         {"info 1", "MY_THREATS_NOTIFICATION", "MY_STAT_NOTIFICATION", "info 3"}},
        {"a report stays behind what went before it",
         [&](sn_hubd_connector_t& c) {
             c.send_info(1, report(1));
             c.send_threats({});
             c.send_cleanup_sessions_response(none);
             c.send_info(1, report(2));
         },
         {"info 1", "MY_THREATS_NOTIFICATION", "CLEANUP_SESSIONS_RESPONSE", "info 2"}},
        {"a report that carries an exit is never replaced",
         [&](sn_hubd_connector_t& c) {
             c.send_info(1, report(1));
             c.send_info(1, report(2), true);
             c.send_info(1, report(3));
             c.send_info(1, report(4));
         },
         {"info 1", "info 2", "info 4"}},
        {"a report that carries an exit takes the place of the older one waiting",
         [&](sn_hubd_connector_t& c) {
             c.send_close_session_response(none);
             c.send_info(1, report(1));
             c.send_info(1, report(2), true);
             c.send_open_session_response(true, none);
         },
         {"CLOSE_SESSION_RESPONSE", "info 2", "OPEN_SESSION_RESPONSE"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context loop;
        hubd_peer_t peer(loop);
        auto connector = sn_hubd_connector_t::create(peer.local(), [](const boost::system::error_code&) {});
        row.send(*connector);
        std::vector<std::string> got;
        while (auto message = peer.receive(200ms))
            got.push_back(message->tag() == tag_t::MY_INFO_NOTIFICATION
                              ? "info " + std::to_string(message->info().fork(0).pid())
                              : tag_t::MessageTag_Name(message->tag()));
        EXPECT_EQ(got, row.arrive);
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
