// A session process's link to its master in-process, against a master
// played by a peer on a real socket pair: the configuration becomes a
// signal, threats go one by one, and the application-information list is
// state, of which a master that reads slowly gets the latest.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "cf_proto_utils.h"
#include "generic_appinfo.pb.h"
#include "nv_test_peer.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"

namespace {

using namespace std::chrono_literals;
using master_peer_t = nv_test::peer_t<sn::ForkMessage, sn::MasterMessage>;

struct MasterConnector : ::testing::Test {
    boost::asio::io_context io;
    master_peer_t master{io};
    std::vector<boost::system::error_code> errors;
    std::shared_ptr<sn_master_connector_t> link = sn_master_connector_t::create(
        master.local(), [this](const boost::system::error_code& ec) { errors.push_back(ec); });
};

using records_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

// Sends `records` as the session's list: the places in `strangers` are
// strangers' entries, those in `exits` exits added to it.
void send_list(sn_master_connector_t& link, const records_t& records, const std::vector<uint32_t>& strangers = {},
               bool carries_exits = false, const std::vector<uint32_t>& exits = {})
{
    std::vector<sn_master_connector_t::entry_t> list;
    for (int i = 0; i < records.size(); ++i) {
        const auto place = static_cast<uint32_t>(i);
        list.push_back({&records[i], std::count(strangers.begin(), strangers.end(), place) != 0,
                        std::count(exits.begin(), exits.end(), place) != 0});
    }
    link.send_appinfo(list, 0, carries_exits);
}

// A session's list of one front end whose record takes some 64 KiB, told
// apart by the front end's pid.
records_t list_of(int32_t mark)
{
    records_t list;
    auto* info = list.Add();
    info->set_app(nv::APP_LINUX_FACE);
    info->set_pid(mark);
    info->set_config_revision(1);
    auto* generic = info->MutableExtension(nv::generic_info);
    generic->set_exe_path(std::string(64 << 10, 'p'));
    generic->set_uid(1000);
    return list;
}

// The pids of a list's entries, in order.
std::vector<int32_t> pids_of(const sn::AppInfoList& list)
{
    std::vector<int32_t> pids;
    for (const auto& info : list.appinfo())
        pids.push_back(info.pid());
    return pids;
}

nv::FileThreat threat(uint64_t mark)
{
    nv::FileThreat threat;
    threat.set_detection_time(mark);
    return threat;
}

// What the master receives, as "list <pid>" and "threat <time>".
std::vector<std::string> received(master_peer_t& master)
{
    std::vector<std::string> got;
    while (auto message = master.receive(200ms)) {
        if (message->has_appinfo())
            got.push_back("list " + std::to_string(message->appinfo().appinfo(0).pid()));
        else
            got.push_back("threat " + std::to_string(message->threat().detection_time()));
    }
    return got;
}

TEST_F(MasterConnector, ConfigurationsBecomeSignalsInOrder)
{
    std::vector<std::string> got;
    link->config_received.connect([&](const nv::SessionConfig& config) { got.push_back(config.state_path()); });
    for (const char* path : {"/a", "/b", "/c"}) {
        sn::MasterMessage message;
        message.mutable_config()->set_state_path(path);
        master.send(message);
    }
    master.settle();
    EXPECT_EQ(got, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_TRUE(errors.empty());
}

// However fast the session's list changes while the master does not read,
// the link holds one list in flight and one waiting, never reaches its
// bound, and the master gets the latest once it reads.
TEST_F(MasterConnector, ListsOfAMasterThatDoesNotReadCostOneInFlightAndOneWaiting)
{
    constexpr int32_t lists = 4000;
    sn::ForkMessage largest;
    *largest.mutable_appinfo()->mutable_appinfo() = list_of(lists);
    const uint64_t frame = sizeof(uint32_t) + largest.ByteSizeLong();
    uint64_t most = 0;
    for (int32_t i = 1; i <= lists; ++i) {
        send_list(*link, list_of(i));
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

    const auto got = received(master);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "list 1");
    EXPECT_EQ(got.back(), "list " + std::to_string(lists));
}

// Threats are events: each goes, in order. A list that waits never goes
// before the threats sent before it, and a newer one replaces it whatever
// threats are sent meanwhile, which may go first.
TEST_F(MasterConnector, ThreatsKeepTheirOrderAroundTheListThatWaits)
{
    struct row_t {
        const char* name;
        std::function<void(sn_master_connector_t&)> send;
        std::vector<std::string> arrive;
    };
    const std::vector<row_t> rows{
        {"lists, then a threat",
         [](sn_master_connector_t& c) {
             send_list(c, list_of(1));
             send_list(c, list_of(2));
             send_list(c, list_of(3));
             c.send_threat(threat(4));
         },
         {"list 1", "threat 4", "list 3"}},
        {"threats, then lists",
         [](sn_master_connector_t& c) {
             c.send_threat(threat(1));
             c.send_threat(threat(2));
             send_list(c, list_of(3));
             send_list(c, list_of(4));
         },
         {"threat 1", "threat 2", "list 4"}},
        {"a threat between lists does not keep the one waiting",
         [](sn_master_connector_t& c) {
             c.send_threat(threat(1));
             send_list(c, list_of(2));
             c.send_threat(threat(3));
             send_list(c, list_of(4));
             send_list(c, list_of(5));
         },
         {"threat 1", "threat 3", "list 5"}},
        {"a list that carries an exit is never replaced, and keeps its place among the threats",
         [](sn_master_connector_t& c) {
             c.send_threat(threat(1));
             send_list(c, list_of(2));
             send_list(c, list_of(3), {}, true);
             c.send_threat(threat(4));
             send_list(c, list_of(5));
             send_list(c, list_of(6));
         },
         {"threat 1", "list 3", "threat 4", "list 6"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context loop;
        master_peer_t peer(loop);
        auto connector = sn_master_connector_t::create(peer.local(), [](const boost::system::error_code&) {});
        row.send(*connector);
        EXPECT_EQ(received(peer), row.arrive);
    }
}

} // namespace

// Strangers' records go marked by their places while they fit in their
// share of the master's report. Past it the master would leave all of them
// out first, so the session leaves them out itself and sends their size:
// the master neither reads nor keeps what it could never report.
TEST_F(MasterConnector, StrangersRecordsPastTheirShareOfTheReportAreLeftOutAndCounted)
{
    // Four front ends: the login user's (pid 1), then strangers' of the
    // given size (pids 2 and 3), then root's (pid 4).
    const auto list_with = [](size_t stranger_bytes) {
        records_t list;
        for (int32_t pid = 1; pid <= 4; ++pid) {
            auto* info = list.Add();
            info->set_app(nv::APP_LINUX_FACE);
            info->set_pid(pid);
            info->set_config_revision(1);
            const bool stranger = pid == 2 || pid == 3;
            auto* generic = info->MutableExtension(nv::generic_info);
            generic->set_exe_path(std::string(stranger ? stranger_bytes : 10, 'p'));
            generic->set_uid(stranger ? 300000 : 1000);
        }
        return list;
    };
    const auto reported = [](const nv::AppInfo& record) {
        const size_t bytes = record.ByteSizeLong();
        return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bytes) + bytes;
    };
    struct row_t {
        const char* name;
        size_t stranger_bytes;
        bool left_out;
    };
    const row_t rows[] = {
        {"small", 1000, false},
        {"together within the share", 100 << 10, false},
        {"together past the share", 160 << 10, true},
        {"each past the share", 300 << 10, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto list = list_with(row.stranger_bytes);
        send_list(*link, list, {1, 2});
        const auto message = master.receive();
        ASSERT_TRUE(message && message->has_appinfo());
        const auto& got = message->appinfo();
        const std::vector<int32_t> pids = pids_of(got);
        const uint64_t strangers = reported(list[1]) + reported(list[2]);
        if (row.left_out) {
            EXPECT_EQ(pids, (std::vector<int32_t>{1, 4}));
            EXPECT_TRUE(got.stranger().empty());
            EXPECT_EQ(got.strangers_left_out(), strangers);
            EXPECT_TRUE(cf_proto_equal(got.appinfo(1), list[3]));
        } else {
            EXPECT_EQ(pids, (std::vector<int32_t>{1, 2, 3, 4}));
            EXPECT_EQ(std::vector<uint32_t>(got.stranger().begin(), got.stranger().end()),
                      (std::vector<uint32_t>{1, 2}));
            EXPECT_EQ(got.strangers_left_out(), 0u);
        }
    }
    EXPECT_TRUE(errors.empty());
}

// The exits added to the list go marked as such, each with whose it is: a
// stranger's is left out with the strangers' records past their share,
// with its size; a trusted one always goes.
TEST_F(MasterConnector, AddedExitsGoMarkedAndAStrangersGoesWithTheStrangers)
{
    const auto exit_of = [](int32_t pid) {
        nv::AppInfo exit;
        exit.set_app(nv::APP_LINUX_FACE);
        exit.set_pid(pid);
        exit.set_exit_time(100);
        exit.set_exit_code(nv::EC_LINK_DISCONNECTED);
        return exit;
    };
    // A stranger's record, a trusted exit, a stranger's exit, a trusted
    // record.
    const auto list_with = [&](size_t stranger_bytes) {
        records_t list = list_of(1);
        list[0].MutableExtension(nv::generic_info)->set_exe_path(std::string(stranger_bytes, 'p'));
        *list.Add() = exit_of(2);
        *list.Add() = exit_of(3);
        *list.Add() = list_of(4)[0];
        list[3].MutableExtension(nv::generic_info)->set_exe_path("/usr/bin/face");
        return list;
    };
    const struct {
        const char* name;
        size_t stranger_bytes;
        std::vector<int32_t> pids;
        std::vector<uint32_t> strangers;
        std::vector<uint32_t> exits;
    } rows[] = {
        {"within the share", 1000, {1, 2, 3, 4}, {0, 2}, {1, 2}},
        {"past the share", 300 << 10, {2, 4}, {}, {0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const records_t list = list_with(row.stranger_bytes);
        send_list(*link, list, {0, 2}, true, {1, 2});
        const auto message = master.receive();
        ASSERT_TRUE(message && message->has_appinfo());
        const auto& got = message->appinfo();
        const std::vector<int32_t> pids = pids_of(got);
        EXPECT_EQ(pids, row.pids);
        EXPECT_EQ(std::vector<uint32_t>(got.stranger().begin(), got.stranger().end()), row.strangers);
        EXPECT_EQ(std::vector<uint32_t>(got.exit().begin(), got.exit().end()), row.exits);
        EXPECT_EQ(got.strangers_left_out() != 0, row.strangers.empty());
    }
    EXPECT_TRUE(errors.empty());
}

// The master may ask for the whole list again.
TEST_F(MasterConnector, TheMastersRequestForTheListBecomesASignal)
{
    int requests = 0;
    link->appinfo_requested.connect([&] { ++requests; });
    sn::MasterMessage message;
    message.mutable_appinfo_request();
    master.send(message);
    master.send(message);
    master.settle();
    EXPECT_EQ(requests, 2);
    EXPECT_TRUE(errors.empty());
}
