// What the session's pools hold for each local user, tried as a hostile user
// would, from real processes of other uids on a ".public" socket served as
// the session serves it: a stranger (neither root nor the login's user) who
// fills what it may of a pool leaves root and the login's user their room,
// cannot claim another user's front end, and cannot flood the subscribers of
// application information; and so for one person with many uids, as a
// subordinate uid range gives any account.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cf_loop_charge.h"
#include "generic_appinfo.pb.h"
#include "nv_test_process.h"
#include "nv_test_wire.h"
#include "sn_loop_share.h"
#include "sn_peer_credentials.h"
#include "sn_public_connector.h"
#include "sn_server.h"
#include "sn_user_budget.h"
#include "sn_user_quota.h"
#include "user_sockets_peers.h"
#include "user_sockets_rig.h"

namespace {

using namespace user_sockets;
using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;

constexpr uid_t login_user = 1000;
constexpr uid_t stranger = 2001;

request_t request(request_t::MessageTag tag) { return tagged<request_t>(tag); }
reply_t reply(reply_t::MessageTag tag) { return tagged<reply_t>(tag); }

request_t check_token(const std::string& token)
{
    return with(request(request_t::CHECK_TOKEN_REQUEST), [&](request_t& m) { m.set_token(token); });
}

// HubD's answer to check_token(token).
reply_t token_refused(const std::string& token)
{
    return with(reply(reply_t::CHECK_TOKEN_RESPONSE), [&](reply_t& m) {
        m.set_token(token);
        m.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
    });
}

nv::AppInfo own_info(nv::Application app, int32_t pid, uint32_t revision = 3)
{
    nv::AppInfo info = records::appinfo(app, pid);
    info.set_config_revision(revision);
    return info;
}

request_t my_appinfo(const nv::AppInfo& info)
{
    return with(request(request_t::MY_APPINFO_NOTIFICATION), [&](request_t& m) { *m.mutable_appinfo() = info; });
}

// A client with its place in its user's share, counted in the budget.
struct counted_client_t {
    template <class Make>
    counted_client_t(sn_user_quota_t::place_t&& user_place, boost::asio::io_context& io, accepted_t&& accepted,
                     Make make)
        : place(std::move(user_place)),
          client(
              io, std::move(accepted),
              [&](std::shared_ptr<cf_local_socket_t> socket, sn_error_callback_t on_error) {
                  return make(std::move(socket), std::move(on_error), place);
              },
              public_client_t::made_t{})
    {}

    sn_user_quota_t::place_t place;
    public_client_t client;
};

// The session's limits as its root sets them up, with a budget small enough
// for a test to fill.
struct UserShares : ::testing::Test, rig_t {
    static constexpr uint64_t budget_bytes = uint64_t{16} << 20;

    void SetUp() override
    {
        work_clock().share = &loop_share;
        // Wired as the session wires them.
        connector->charge_strangers_to(
            &loop_share, [this](sn_public_connector_t::writes_t writes) { loop_share.write_later(std::move(writes)); });
        notices.pace_strangers_writes(
            [this](sn_public_notices_t::writes_t writes) { loop_share.write_unheld(std::move(writes)); });
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        server = std::make_unique<sn_server_t>(io, dir.file(".public"),
                                               [this](const auto& socket) { accepted.push_back(socket); });
        server->chmod(0666);
    }

    // The connection the session accepted from `fd`, the test's end.
    public_client_t& take(int fd, pid_t* peer_pid = nullptr)
    {
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(hubd_peer.run_until([&] { return !accepted.empty(); }));
        auto socket = accepted.front();
        accepted.clear();
        last_accepted = socket->native_handle();
        const auto credentials = sn_peer_credentials(socket->native_handle());
        if (peer_pid && credentials)
            *peer_pid = credentials->pid;
        auto place = quota.admit(credentials ? credentials->uid : static_cast<uid_t>(-1));
        EXPECT_TRUE(place);
        auto& counted =
            clients.emplace_back(std::move(*place), io, accepted_t{fd, socket},
                                 [this](std::shared_ptr<cf_local_socket_t> accepted_socket,
                                        sn_error_callback_t on_error, sn_user_quota_t::place_t& user_place) {
                                     return std::make_unique<sn_public_connection_t>(
                                         std::move(accepted_socket), store, *connector, app_hub, notices, monitor,
                                         std::move(on_error), counted_in, &user_place, &loop_share);
                                 });
        return counted.client;
    }

    // The session's end of the connection taken last.
    int last_accepted = -1;

    // Every client closed as the session closes them when it stops, which
    // withdraws what they registered, and gone.
    void close_clients()
    {
        for (auto& counted : clients) {
            if (counted.client.connection)
                counted.client.connection->close();
        }
        clients.clear();
    }

    // A client connected from a process running as `uid`.
    public_client_t& client_as(uid_t uid, pid_t* peer_pid = nullptr)
    {
        pid_t child = 0;
        return take(connect_as(uid, dir.file(".public"), child), peer_pid);
    }

    // The key of every option of the large maps, 1 MiB long.
    static const std::string& big()
    {
        static const std::string key(1 << 20, 'k');
        return key;
    }
    // HubD sends maps of 1 MiB each: "a", "h" and "m" before the key.
    void feed_large_maps()
    {
        feed(test_hubd::lexmap_notification(records::lexmap("a" + big()), records::lexmap("h" + big()),
                                            records::lexmap("m" + big())));
    }

    // A client of `uid` that sends the first `sent` bytes of a frame of
    // `length` and no more.
    public_client_t& client_with_half_frame(uid_t uid, uint32_t length, uint64_t sent)
    {
        auto& client = client_as(uid);
        // Taken at once by the kernel: the session may drop the client
        // while the test would still be writing.
        const int buffer = 4 << 20;
        EXPECT_EQ(::setsockopt(client.peer.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer), 0);
        client.peer.send_raw(std::string(reinterpret_cast<const char*>(&length), sizeof length) +
                             std::string(sent, 'x'));
        return client;
    }

    // Root and the login's user each ask for all three large maps and do
    // not read for now: both keep their replies, whole, within the budget.
    void expect_root_and_user_keep_their_maps()
    {
        auto& root = client_as(0);
        auto& user = client_as(login_user);
        const request_t all_maps = with(request(request_t::GET_LEXMAP_REQUEST), [](request_t& m) {
            m.set_active(true);
            m.set_hardcoded(true);
            m.set_master(true);
        });
        root.peer.send(all_maps);
        user.peer.send(all_maps);
        ASSERT_TRUE(hubd_peer.run_until(
            [&] { return budget.held_by(0) > (2u << 20) && budget.held_by(login_user) > (2u << 20); }));
        hubd_peer.settle();
        EXPECT_TRUE(root.failures.empty());
        EXPECT_TRUE(user.failures.empty());
        for (auto* client : {&root, &user}) {
            const auto got = client->peer.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->tag(), reply_t::GET_LEXMAP_RESPONSE);
            EXPECT_EQ(got->active_map().option(0).key(), "a" + big());
            EXPECT_EQ(got->master_map().option(0).key(), "m" + big());
        }
        EXPECT_LE(budget.total(), budget_bytes);
    }

    // The share of the loop refills by a clock that a test may stop.
    static std::optional<sn_loop_share_t::clock_t::time_point>& stopped_at()
    {
        static std::optional<sn_loop_share_t::clock_t::time_point> at;
        return at;
    }
    static sn_loop_share_t::clock_t::time_point read_now()
    {
        return stopped_at() ? *stopped_at() : sn_loop_share_t::clock_t::now();
    }
    // Strangers' work is timed by a clock that a test may drive instead of
    // the real one: moving by a step at each reading, or only as strangers'
    // frames are admitted, each taking the same time, so that what they take
    // is counted, never timed.
    struct work_clock_t {
        std::optional<std::chrono::nanoseconds> per_reading;
        std::optional<std::chrono::nanoseconds> per_frame;
        const sn_loop_share_t* share = nullptr;
        sn_loop_share_t::clock_t::time_point at{};
        uint64_t readings = 0;
    };
    static work_clock_t& work_clock()
    {
        static work_clock_t clock;
        return clock;
    }
    static sn_loop_share_t::clock_t::time_point read_work_clock()
    {
        work_clock_t& clock = work_clock();
        ++clock.readings;
        if (clock.per_reading)
            return clock.at += *clock.per_reading;
        if (clock.per_frame)
            return sn_loop_share_t::clock_t::time_point{} + *clock.per_frame * clock.share->admitted();
        return sn_loop_share_t::clock_t::now();
    }
    void TearDown() override
    {
        stopped_at().reset();
        work_clock() = {};
    }
    // What strangers took of the share since it was full, the refill
    // stopped.
    int64_t taken() { return static_cast<int64_t>(sn_loop_share_t::burst) - loop_share.left(); }

    std::unique_ptr<sn_server_t> server;
    std::vector<std::shared_ptr<cf_local_socket_t>> accepted;
    sn_user_quota_t quota{io, login_user};
    sn_user_budget_t budget{budget_bytes};
    // The session's own budget, for frames that a small one would refuse
    // for their memory before their time.
    sn_user_budget_t session_budget;
    sn_user_budget_t* counted_in = &budget;
    sn_loop_share_t loop_share{io, read_now, read_work_clock};
    std::list<counted_client_t> clients;
};

// A stranger's callers of one kind, while HubD is slow to answer: once it
// holds its quarter of the kind, each connection of it that asks for more is
// closed; root and the login's user are still relayed.
TEST_F(UserShares, AStrangerFillingTheRelaysLeavesRootAndTheUserTheirRoom)
{
    const unsigned per_connection = sn_public_connection_t::max_waiting;
    const uint64_t quarter = sn_public_connector_t::max_waiting / 4;
    std::vector<public_client_t*> flooding;
    for (int i = 0; i < 8; ++i)
        flooding.push_back(&client_as(stranger));
    for (auto* client : flooding) {
        for (unsigned i = 0; i < per_connection; ++i)
            client->peer.send(check_token("s"));
    }
    const size_t served = quarter / per_connection;
    const auto closed = [&] {
        return static_cast<size_t>(
            std::count_if(flooding.begin(), flooding.end(), [](const auto* client) { return !client->connection; }));
    };
    // However its requests fall among its connections, those that ask past
    // its quarter are closed.
    ASSERT_TRUE(hubd_peer.run_until([&] { return closed() >= flooding.size() - served; }));
    hubd_peer.settle(std::chrono::milliseconds(200));
    // Of the quarter it holds, a few are at HubD and the rest wait in the
    // session for their turn.
    const size_t at_hubd = sn_public_connector_t::max_strangers_at_hubd;
    EXPECT_EQ(hubd_peer.frames().size(), subscription_frames + at_hubd) << "a few of the stranger's, no more";
    for (auto* client : flooding) {
        if (!client->connection) {
            EXPECT_EQ(client->failures, codes_t{nv::EC_LIMIT_REACHED});
        }
    }

    // Root and the login's user are relayed meanwhile.
    auto& root = client_as(0);
    auto& user = client_as(login_user);
    root.peer.send(check_token("root"));
    user.peer.send(check_token("user"));
    ASSERT_TRUE(hubd_peer.wait_frames(subscription_frames + at_hubd + 2));
    EXPECT_TRUE(root.failures.empty() && user.failures.empty());
    EXPECT_TRUE(connector_failures.empty());
}

// A stranger has only a few requests of a kind at HubD at a time; the rest
// wait in the session. A client that disconnects while its token checks
// wait costs HubD nothing: they are never relayed, and the next stranger's
// goes in their place, also when it would have been their uid's turn
// first. A change of the configuration is the client's all the same: it
// goes in its turn, and its answer is read and dropped.
TEST_F(UserShares, AStrangersRequestsWaitingForRoomAtHubdAreRelayedOnceItsClientHasGoneOnlyForWhatTheyChange)
{
    const struct {
        const char* name;
        std::function<request_t(const std::string& label)> request;
        std::function<std::string(const request_t&)> label; // of a request HubD received
        std::function<reply_t(const std::string& label)> answer;
        std::vector<std::string> relayed_behind; // the four at HubD
    } rows[] = {
        {"check_token",
         check_token,
         [](const request_t& m) { return m.token(); },
         [](const std::string& label) {
             return with(reply(reply_t::CHECK_TOKEN_RESPONSE), [&](reply_t& m) {
                 m.set_token(label);
                 m.mutable_token_passport()->set_app(nv::APP_CONSOLE_TOOL);
                 m.mutable_token_passport()->set_pid(7);
             });
         },
         {"staying"}},
        {"set_config",
         [](const std::string& label) {
             return with(request(request_t::SET_CONFIG_REQUEST), [&](request_t& m) {
                 *m.mutable_config() = records::config(nv::APP_SIFTER);
                 m.set_token(label);
             });
         },
         [](const request_t& m) { return m.token(); },
         [](const std::string& label) {
             return with(reply(reply_t::SET_CONFIG_RESPONSE), [&](reply_t& m) {
                 m.set_app(nv::APP_SIFTER);
                 m.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
                 m.mutable_error()->set_what(label);
             });
         },
         // The leaving client's uid took its turn first.
         {"leaving 1", "staying", "leaving 2"}},
    };
    const size_t at_hubd = sn_public_connector_t::max_strangers_at_hubd;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t frames_before = hubd_peer.frames().size();
        auto& filling = client_as(stranger);
        for (size_t i = 0; i < at_hubd; ++i)
            filling.peer.send(row.request("filling " + std::to_string(i)));
        ASSERT_TRUE(hubd_peer.wait_frames(frames_before + at_hubd));
        auto& leaving = client_as(stranger + 1);
        leaving.peer.send(row.request("leaving 1"));
        leaving.peer.send(row.request("leaving 2"));
        ASSERT_TRUE(handled(leaving));
        auto& staying = client_as(stranger);
        staying.peer.send(row.request("staying"));
        ASSERT_TRUE(handled(staying));
        leaving.peer.close();
        ASSERT_TRUE(hubd_peer.run_until([&] { return !leaving.connection; }));

        std::vector<std::string> expected;
        for (size_t i = 0; i < at_hubd; ++i)
            expected.push_back("filling " + std::to_string(i));
        expected.insert(expected.end(), row.relayed_behind.begin(), row.relayed_behind.end());
        // HubD answers each request in the order it came, naming it; each
        // client still there gets the answer to its own.
        std::vector<std::string> relayed;
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto next = hubd_peer.receive();
            ASSERT_TRUE(next);
            relayed.push_back(row.label(*next));
            hubd_peer.send(row.answer(relayed.back()));
            if (relayed.back().rfind("filling", 0) == 0) {
                EXPECT_EQ(text(filling.peer.receive()), text(row.answer(relayed.back())));
            } else if (relayed.back() == "staying") {
                EXPECT_EQ(text(staying.peer.receive()), text(row.answer("staying")));
            }
        }
        hubd_peer.settle();
        EXPECT_EQ(relayed, expected);
        EXPECT_EQ(hubd_peer.frames().size(), frames_before + expected.size());
        EXPECT_EQ(leaving.failures, codes_t{nv::EC_LINK_DISCONNECTED});
        EXPECT_TRUE(filling.failures.empty() && staying.failures.empty());
    }
    EXPECT_TRUE(connector_failures.empty());
}

// Half-sent frames of a stranger count against its quarter of the budget,
// and it loses its own clients past it: root and the login's user, asking
// for large replies they do not read yet, keep theirs.
TEST_F(UserShares, AStrangersHalfFramesCannotCostRootOrTheUserTheirReplies)
{
    feed_large_maps();
    // Together far more than the budget's quarter, and more than what root's
    // and the user's replies leave of the whole of it.
    const uint64_t half_frame = 768 << 10;
    std::vector<public_client_t*> holding;
    for (int i = 0; i < 18; ++i)
        holding.push_back(&client_with_half_frame(stranger, 2 << 20, half_frame));
    // Each holds room for its whole frame once a sixteenth of it is there.
    const uint64_t room = sizeof(uint32_t) + (2 << 20);
    ASSERT_TRUE(hubd_peer.run_until([&] { return budget.held_by(stranger) > budget.stranger_limit() - room; }));
    EXPECT_LE(budget.held_by(stranger), budget.stranger_limit());

    expect_root_and_user_keep_their_maps();
}

// Records are keyed by application and pid, and a tool may name the pid it
// has in a pid namespace of its own: a stranger that makes its inner pid the
// pid of the user's front end is refused as a wrong pid is, and the user's
// record stays the user's.
TEST_F(UserShares, AStrangerCannotClaimAnotherUsersFrontEnd)
{
    auto& watcher = client_as(login_user);
    watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    pid_t front_end_pid = 0;
    auto& front_end = client_as(login_user, &front_end_pid);
    ASSERT_GT(front_end_pid, 1);
    const nv::AppInfo own = own_info(nv::APP_LINUX_FACE, front_end_pid);
    front_end.peer.send(my_appinfo(own));
    const reply_t announced = with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = own; });
    EXPECT_EQ(text(watcher.peer.receive()), text(announced));

    sandboxed_tool_t tool(stranger, dir.file(".public"), front_end_pid);
    ASSERT_GE(tool.fd, 0);
    auto& impostor = take(tool.fd);
    const std::string name = impostor.connection->name();
    impostor.peer.send(my_appinfo(own_info(nv::APP_LINUX_FACE, front_end_pid, 4)));
    EXPECT_TRUE(impostor.peer.wait_closed());
    EXPECT_EQ(impostor.failures, codes_t{nv::EC_PERMISSION_DENIED});
    EXPECT_EQ(client_lines(name),
              (std::vector<std::string>{" --> MY_APPINFO_NOTIFICATION",
                                        ": MY_APPINFO_NOTIFICATION: " + code_text(nv::EC_PERMISSION_DENIED)}));
    EXPECT_FALSE(watcher.peer.receive(std::chrono::milliseconds(100))) << "nothing announced, nothing withdrawn";
    ASSERT_EQ(app_hub.appinfo_list().size(), 1);
    EXPECT_EQ(text(app_hub.appinfo_list().Get(0)), text(own));

    // Its own inner pid, not the user's, is the stranger's to report.
    sandboxed_tool_t honest(stranger, dir.file(".public"));
    ASSERT_GE(honest.fd, 0);
    auto& tool_client = take(honest.fd);
    tool_client.peer.send(my_appinfo(own_info(nv::APP_CONSOLE_TOOL, 1)));
    EXPECT_TRUE(watcher.peer.receive());
    EXPECT_TRUE(tool_client.failures.empty());
}

// A stranger that changes its record as fast as the socket takes it: after
// a burst its changes are refused and it is closed, so that the user's
// subscriber and the session's list to the master see only the burst.
TEST_F(UserShares, AStrangerChangingItsRecordInALoopIsHeldToItsRate)
{
    auto& watcher = client_as(login_user);
    watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    int lists = 0;
    app_hub.appinfo_list_changed.connect([&](const sn_app_hub_t::appinfo_list_t&) { ++lists; });
    pid_t pid = 0;
    auto& churning = client_as(stranger, &pid);
    const unsigned sent = 4 * sn_user_quota_t::change_burst;
    const auto began = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < sent; ++i)
        churning.peer.send(my_appinfo(own_info(nv::APP_CONSOLE_TOOL, pid, i)));
    EXPECT_TRUE(churning.peer.wait_closed());
    EXPECT_EQ(churning.failures, codes_t{nv::EC_LIMIT_REACHED});
    // The burst, and what the rate gave back meanwhile on a slow machine.
    const auto taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto allowed =
        sn_user_quota_t::change_burst + static_cast<unsigned>(taken * sn_user_quota_t::changes_per_second);

    // The burst, then its withdrawal. Each change is the latest state of
    // the one record, which takes the place of a change not yet written,
    // so the watcher sees the record, changes of it in order, then its
    // exit, which nothing replaces.
    std::vector<reply_t> seen;
    while (auto got = watcher.peer.receive(std::chrono::milliseconds(200)))
        seen.push_back(std::move(*got));
    ASSERT_GE(seen.size(), 2u) << "the record, then its exit";
    EXPECT_LE(seen.size(), allowed + 2);
    for (const auto& notification : seen)
        ASSERT_EQ(notification.appinfo_size(), 1);
    EXPECT_FALSE(seen.front().appinfo(0).has_exit_time());
    for (size_t i = 1; i + 1 < seen.size(); ++i)
        EXPECT_GT(seen[i].appinfo(0).config_revision(), seen[i - 1].appinfo(0).config_revision());
    EXPECT_EQ(seen.back().appinfo(0).exit_code(), nv::EC_LINK_DISCONNECTED);
    EXPECT_LE(lists, static_cast<int>(allowed) + 3);
    EXPECT_EQ(app_hub.appinfo_list().size(), 0);
}

// Many stranger uids, each within its own quarter of the budget, hold
// half-sent frames: together they hold at most half, so that root's and the
// login's user's large replies, which they do not read yet, are kept.
TEST_F(UserShares, StrangerUidsTogetherCannotCostRootOrTheUserTheirReplies)
{
    feed_large_maps();
    const struct {
        const char* name;
        unsigned uids;
        uint64_t half_frame; // what each uid holds
    } rows[] = {
        {"many uids, a small part each", 20, 768 << 10},
        {"a few uids, each near its quarter", 8, (budget_bytes / 4) / 2 - (64 << 10)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        close_clients();
        ASSERT_TRUE(hubd_peer.run_until([&] { return budget.total() == 0; }));
        std::vector<uid_t> uids;
        for (unsigned i = 0; i < row.uids; ++i) {
            uids.push_back(stranger + 100 + i);
            client_with_half_frame(uids.back(), static_cast<uint32_t>(2 * row.half_frame), row.half_frame);
        }
        const auto strangers_hold = [&] {
            uint64_t held = 0;
            for (const uid_t uid : uids)
                held += budget.held_by(uid);
            return held;
        };
        // Together they sent more than half the budget, each far less.
        ASSERT_GT(row.uids * row.half_frame, budget_bytes / 2);
        ASSERT_TRUE(hubd_peer.run_until([&] { return strangers_hold() > budget_bytes / 2 - row.half_frame; }));
        hubd_peer.settle();
        EXPECT_LE(strangers_hold(), budget_bytes / 2);

        ASSERT_NO_FATAL_FAILURE(expect_root_and_user_keep_their_maps());
    }
}

// A stranger in a user and pid namespace of its own picks, for its tool, the
// pid that root's or the login's user's front end has, and registers the
// record first. Theirs replaces it: the stranger's client is refused with
// 24 and closed, and its going leaves their record in the list.
TEST_F(UserShares, AStrangersRecordGivesWayToRootsAndTheUsers)
{
    const struct {
        const char* name;
        uid_t uid;
    } rows[] = {{"the login's user", login_user}, {"root", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        close_clients();
        hubd_peer.settle();
        ASSERT_EQ(app_hub.appinfo_list().size(), 0);
        auto& watcher = client_as(login_user);
        watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
        pid_t front_end_pid = 0;
        auto& front_end = client_as(row.uid, &front_end_pid);
        ASSERT_GT(front_end_pid, 1);

        sandboxed_tool_t tool(stranger, dir.file(".public"), front_end_pid);
        ASSERT_GE(tool.fd, 0);
        auto& squatter = take(tool.fd);
        const nv::AppInfo squatted = own_info(nv::APP_LINUX_FACE, front_end_pid, 1);
        squatter.peer.send(my_appinfo(squatted));
        ASSERT_TRUE(watcher.peer.receive());
        ASSERT_TRUE(squatter.failures.empty());

        const nv::AppInfo own = own_info(nv::APP_LINUX_FACE, front_end_pid, 2);
        front_end.peer.send(my_appinfo(own));
        EXPECT_TRUE(squatter.peer.wait_closed());
        EXPECT_EQ(squatter.failures, codes_t{nv::EC_PERMISSION_DENIED});
        EXPECT_TRUE(front_end.failures.empty());
        const reply_t announced =
            with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = own; });
        EXPECT_EQ(text(watcher.peer.receive()), text(announced));
        EXPECT_FALSE(watcher.peer.receive(std::chrono::milliseconds(200))) << "nothing withdrawn";
        ASSERT_EQ(app_hub.appinfo_list().size(), 1);
        EXPECT_EQ(text(app_hub.appinfo_list().Get(0)), text(own));

        // The stranger comes back for it: refused, and the record stays.
        sandboxed_tool_t again(stranger, dir.file(".public"), front_end_pid);
        ASSERT_GE(again.fd, 0);
        auto& back = take(again.fd);
        back.peer.send(my_appinfo(squatted));
        EXPECT_TRUE(back.peer.wait_closed());
        EXPECT_EQ(back.failures, codes_t{nv::EC_PERMISSION_DENIED});
        ASSERT_EQ(app_hub.appinfo_list().size(), 1);
        EXPECT_EQ(text(app_hub.appinfo_list().Get(0)), text(own));
    }
}

// A record is held by the client that registered it last: its going takes
// the record from the list, and then the key is nobody's; another client's
// going leaves it alone.
TEST_F(UserShares, ARecordLeavesWithTheClientThatHoldsIt)
{
    auto& watcher = client_as(login_user);
    watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    const auto listed = [&] {
        std::vector<std::string> list;
        for (const auto& entry : app_hub.appinfo_list())
            list.push_back(text(entry));
        return list;
    };

    // Two tools of one stranger that know themselves by one pid, each in a
    // namespace of its own: the second takes the record over, and its going
    // withdraws it.
    const pid_t pid = 4242;
    auto first_tool = std::make_unique<sandboxed_tool_t>(stranger, dir.file(".public"), pid);
    ASSERT_GE(first_tool->fd, 0);
    auto& first = take(first_tool->fd);
    auto second_tool = std::make_unique<sandboxed_tool_t>(stranger, dir.file(".public"), pid);
    ASSERT_GE(second_tool->fd, 0);
    auto& second = take(second_tool->fd);
    first.peer.send(my_appinfo(own_info(nv::APP_LINUX_FACE, pid, 1)));
    ASSERT_TRUE(watcher.peer.receive());
    const nv::AppInfo taken_over = own_info(nv::APP_LINUX_FACE, pid, 2);
    second.peer.send(my_appinfo(taken_over));
    ASSERT_TRUE(watcher.peer.receive());
    second.peer.close();
    second_tool.reset();
    ASSERT_TRUE(hubd_peer.run_until([&] { return !second.connection; }));
    hubd_peer.settle();
    EXPECT_TRUE(listed().empty());

    // Gone from the list, the key is nobody's: another stranger's tool of
    // that pid registers it, and the first tool's going leaves it.
    sandboxed_tool_t other_tool(stranger + 1, dir.file(".public"), pid);
    ASSERT_GE(other_tool.fd, 0);
    auto& other = take(other_tool.fd);
    const nv::AppInfo others = own_info(nv::APP_LINUX_FACE, pid, 3);
    other.peer.send(my_appinfo(others));
    hubd_peer.settle();
    EXPECT_TRUE(other.failures.empty());
    first.peer.close();
    first_tool.reset();
    ASSERT_TRUE(hubd_peer.run_until([&] { return !first.connection; }));
    hubd_peer.settle();
    EXPECT_EQ(listed(), std::vector<std::string>{text(others)});

    // Root's tools the same: the one that registered last holds it.
    auto& root_first = client_as(0);
    auto& root_second = client_as(0);
    const nv::AppInfo roots = own_info(nv::APP_CONSOLE_TOOL, 77, 1);
    root_first.peer.send(my_appinfo(roots));
    root_second.peer.send(my_appinfo(roots));
    hubd_peer.settle();
    root_first.peer.close();
    ASSERT_TRUE(hubd_peer.run_until([&] { return !root_first.connection; }));
    hubd_peer.settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{text(others), text(roots)}));
    root_second.peer.close();
    ASSERT_TRUE(hubd_peer.run_until([&] { return !root_second.connection; }));
    hubd_peer.settle();
    EXPECT_EQ(listed(), std::vector<std::string>{text(others)});
}

// Many stranger uids, each changing its record within its own rate: together
// they get one burst, and those past it are closed with 36; the login's
// user's change is taken meanwhile.
TEST_F(UserShares, StrangerUidsChangingTheirRecordsShareOneRate)
{
    unsigned changes = 0;
    app_hub.appinfo_changed.connect([&](const nv::AppInfo& info) { changes += info.has_exit_code() ? 0 : 1; });
    constexpr unsigned uids = 8;
    const unsigned each = sn_user_quota_t::change_burst - 8;
    std::vector<public_client_t*> churning;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned u = 0; u < uids; ++u) {
        pid_t pid = 0;
        auto& client = client_as(stranger + 200 + u, &pid);
        std::string frames;
        for (unsigned i = 0; i < each; ++i)
            frames += frame(my_appinfo(own_info(nv::APP_CONSOLE_TOOL, pid, i)).SerializeAsString());
        client.peer.send_raw(frames);
        churning.push_back(&client);
    }
    const auto closed = [&] {
        return std::count_if(churning.begin(), churning.end(), [](const auto* client) { return !client->connection; });
    };
    ASSERT_TRUE(hubd_peer.run_until([&] { return closed() > 0; }));
    hubd_peer.settle(std::chrono::milliseconds(200));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The burst, and what the rate refilled while the test ran.
    EXPECT_LE(changes, sn_user_quota_t::stranger_change_burst +
                           static_cast<unsigned>(took.count() * sn_user_quota_t::stranger_changes_per_second) + 1);
    for (const auto* client : churning) {
        if (!client->connection) {
            EXPECT_EQ(client->failures, codes_t{nv::EC_LIMIT_REACHED});
        }
    }

    pid_t user_pid = 0;
    auto& user = client_as(login_user, &user_pid);
    const unsigned before = changes;
    user.peer.send(my_appinfo(own_info(nv::APP_CONSOLE_TOOL, user_pid)));
    ASSERT_TRUE(hubd_peer.run_until([&] { return changes > before; }));
    EXPECT_TRUE(user.failures.empty());
}

// --- What a frame becomes ---

using nv_test::wire_t;

constexpr uint32_t incident_field = 92;

wire_t tag_field(request_t::MessageTag tag) { return wire_t{}.field(request_t::kTagFieldNumber, tag); }

// `count` entries of the incidents' field, each empty: 3 bytes on the wire,
// a whole object parsed, and a frame that lacks required fields.
std::string empty_incidents(size_t count)
{
    return tag_field(request_t::MY_INCIDENTS_NOTIFICATION).repeat(count, wire_t{}.field(incident_field, "")).frame();
}

// A request for the option maps, answered from the session's cache, that
// carries `count` unknown fields, each an empty string, or one unknown field
// of `bytes` bytes.
std::string lexmaps_with_unknown(size_t count, size_t bytes = 0)
{
    wire_t request = tag_field(request_t::GET_LEXMAP_REQUEST).field(request_t::kActiveFieldNumber, 1);
    request.repeat(count, wire_t{}.field(3, ""));
    if (bytes != 0)
        request.field(3001, std::string(bytes, 'x'));
    return request.frame();
}

// SET_LEXMAP with `count` options whose keys are empty.
std::string options(size_t count)
{
    const wire_t option = wire_t{}.field(1, wire_t{}.field(1, ""));
    return tag_field(request_t::SET_LEXMAP_REQUEST)
        .field(request_t::kLexmapFieldNumber, wire_t{}.repeat(count, option))
        .frame();
}

// What the frame costs parsed, as the session reckons it.
cf_parse_cost_t::cost_t cost_of(const std::string& frame)
{
    return cf_parse_cost_t::of<request_t>().walk(frame.data() + sizeof(uint32_t), frame.size() - sizeof(uint32_t));
}

size_t lines_with(const std::string& part)
{
    size_t found = 0;
    for (const auto& line : nv_test::take_log_lines())
        found += line.find(part) != std::string::npos ? 1 : 0;
    return found;
}

// A frame's bytes and what it would hold once parsed are checked against
// what its sender may still hold before it is built: past it the client
// alone is ended, with one line, and another client of the same uid, and
// the budget, are as they were.
TEST_F(UserShares, AFramePastWhatItsSenderMayStillHoldIsRefusedBeforeItIsParsed)
{
    feed_lexmaps();
    const struct {
        const char* name;
        uid_t uid;
        std::string frame;
        codes_t failures; // none: answered
    } rows[] = {
        {"a stranger's empty entries past its quarter", stranger, empty_incidents(100000), {nv::EC_LIMIT_REACHED}},
        {"the login user's, within the budget, parsed and refused for what they lack",
         login_user,
         empty_incidents(100000),
         {nv::EC_BAD_MESSAGE_FORMAT}},
        {"the login user's past the whole budget", login_user, empty_incidents(200000), {nv::EC_LIMIT_REACHED}},
        {"root's past the whole budget", 0, empty_incidents(200000), {nv::EC_LIMIT_REACHED}},
        {"a stranger's large field within its quarter", stranger, lexmaps_with_unknown(0, 1 << 20), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto cost = cost_of(row.frame);
        const bool past = row.failures == codes_t{nv::EC_LIMIT_REACHED};
        const uint64_t room = row.uid == stranger ? budget.stranger_limit() : budget_bytes;
        ASSERT_EQ(row.frame.size() + cost.heap > room, past) << cost.heap;

        auto& bystander = client_as(row.uid);
        auto& sender = client_as(row.uid);
        nv_test::take_log_lines();
        sender.peer.send_raw(row.frame);
        if (row.failures.empty()) {
            const auto got = sender.peer.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->tag(), reply_t::GET_LEXMAP_RESPONSE);
        } else {
            EXPECT_TRUE(sender.peer.wait_closed());
        }
        EXPECT_EQ(sender.failures, row.failures);
        EXPECT_EQ(lines_with(": frame of " + std::to_string(row.frame.size() - sizeof(uint32_t)) + " bytes refused"),
                  past ? 1u : 0u);
        hubd_peer.settle();
        EXPECT_TRUE(bystander.failures.empty());
        EXPECT_TRUE(bystander.connection);
        // A stranger whose share of the loop its frame spent keeps its read
        // buffer until its reading goes on.
        EXPECT_TRUE(hubd_peer.run_until([&] { return budget.held_by(row.uid) == 0; })) << budget.held_by(row.uid);
        close_clients();
    }
}

// A stranger's single frame takes the loop only briefly: one that would
// take longer than a stated bound to parse and free is refused, though
// its memory would fit, be it many blocks or one long field whose copy
// takes fresh pages; the login user's is taken.
TEST_F(UserShares, AStrangersFrameThatWouldHoldTheLoopIsRefused)
{
    counted_in = &session_budget;
    const std::string long_frame = options(150000);
    const std::string short_frame = options(8000);
    ASSERT_LT(cost_of(short_frame).work(), sn_loop_share_t::frame_bound);
    for (const std::string& refused_frame : {long_frame, lexmaps_with_unknown(0, 12 << 20)}) {
        const auto cost = cost_of(refused_frame);
        ASSERT_GT(cost.work(), sn_loop_share_t::frame_bound);
        ASSERT_LT(refused_frame.size() + cost.heap, session_budget.stranger_limit());

        auto& refused = client_as(stranger);
        nv_test::take_log_lines();
        refused.peer.send_raw(refused_frame);
        EXPECT_TRUE(refused.peer.wait_closed());
        EXPECT_EQ(refused.failures, codes_t{nv::EC_LIMIT_REACHED});
        EXPECT_EQ(lines_with("a stranger's frame may take"), 1u);
    }

    for (const auto& [uid, frame] : {std::pair{stranger, short_frame}, std::pair{login_user, long_frame}}) {
        auto& sender = client_as(uid);
        sender.peer.send_raw(frame);
        // Parsed, relayed and read back: seconds under a sanitizer on a
        // loaded machine.
        EXPECT_TRUE(hubd_peer.expect(request_t::SET_LEXMAP_REQUEST, 60s)) << uid;
        EXPECT_TRUE(sender.failures.empty());
    }
}

// Strangers' frames together take a bounded part of the loop: once it is
// spent, their links take no further frame until it refills, while the
// login user's are answered at once.
TEST_F(UserShares, StrangersFramesPastTheirShareOfTheLoopWait)
{
    counted_in = &session_budget;
    feed_lexmaps();
    stopped_at() = sn_loop_share_t::clock_t::now();
    const std::string frame = lexmaps_with_unknown(16000);
    const uint64_t work = cost_of(frame).work();
    ASSERT_LT(work, sn_loop_share_t::frame_bound);
    ASSERT_GT(work, sn_loop_share_t::burst / 8);
    // Each frame takes what it was estimated at.
    work_clock().per_frame = std::chrono::nanoseconds(work);
    // Frames go while the share is above nothing.
    const size_t at_once = (sn_loop_share_t::burst + work - 1) / work;
    const size_t sent = 3 * at_once;

    auto& flooding = client_as(stranger);
    const int flooding_end = last_accepted;
    // Taken whole by the kernel: the session reads on this thread.
    const int buffer = 4 << 20;
    ASSERT_EQ(::setsockopt(flooding.peer.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer), 0);
    std::string frames;
    for (size_t i = 0; i < sent; ++i)
        frames += frame;
    ASSERT_LT(frames.size(), size_t{buffer} / 2);
    flooding.peer.send_raw(frames);
    size_t answered = 0;
    const auto answer = [&] {
        while (flooding.peer.receive(10ms))
            ++answered;
    };
    ASSERT_TRUE(hubd_peer.run_until([&] {
        answer();
        return answered == at_once;
    }));
    hubd_peer.settle();
    answer();
    EXPECT_EQ(answered, at_once);
    EXPECT_EQ(loop_share.waiting(), 1u);
    // Nor does the loop watch it meanwhile: its peer's further bytes would
    // wake it for nobody's handler.
    EXPECT_FALSE(nv_test::watched_by_an_event_loop(flooding_end));

    // The login user is not held.
    auto& user = client_as(login_user);
    user.peer.send_raw(lexmaps_with_unknown(1));
    const auto got = user.peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tag(), reply_t::GET_LEXMAP_RESPONSE);

    // A tenth of a second gives the strangers a burst again.
    *stopped_at() += std::chrono::milliseconds(100);
    ASSERT_TRUE(hubd_peer.run_until([&] {
        answer();
        return answered == 2 * at_once;
    }));
    hubd_peer.settle();
    answer();
    EXPECT_EQ(answered, 2 * at_once);
    *stopped_at() += std::chrono::milliseconds(100);
    ASSERT_TRUE(hubd_peer.run_until([&] {
        answer();
        return answered == sent;
    }));
    EXPECT_TRUE(flooding.failures.empty());
}

// Taking a stranger's frame in is timed, from its first byte, and what it
// took is charged in place of its estimate; the login user's reads no clock.
TEST_F(UserShares, AStrangersReadingIsTimedAndTheLoginUsersIsNot)
{
    counted_in = &session_budget;
    feed_lexmaps();
    stopped_at() = sn_loop_share_t::clock_t::now();
    work_clock().per_reading = std::chrono::nanoseconds(100);
    const std::string frame = lexmaps_with_unknown(0, 4 << 20);
    const auto estimate = static_cast<int64_t>(cost_of(frame).work());
    for (const uid_t uid : {login_user, stranger}) {
        SCOPED_TRACE(uid);
        auto& sender = client_as(uid);
        const uint64_t readings_before = work_clock().readings;
        // Taken whole by the kernel: the session reads on this thread, in
        // many reads.
        const int buffer = 8 << 20;
        ASSERT_EQ(::setsockopt(sender.peer.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer), 0);
        sender.peer.send_raw(frame);
        ASSERT_TRUE(sender.peer.receive());
        hubd_peer.settle();
        const uint64_t readings = work_clock().readings - readings_before;
        if (uid == login_user) {
            EXPECT_EQ(readings, 0u);
            EXPECT_EQ(taken(), 0);
        } else {
            EXPECT_GT(readings, 2u);
            EXPECT_EQ(loop_share.admitted(), 1u);
            // Every reading but the first of each scope measured 100 ns.
            EXPECT_GT(taken(), 0);
            EXPECT_LE(taken(), static_cast<int64_t>(readings) * 100);
            EXPECT_LT(taken(), estimate);
        }
    }
}

// The heap goes back to the system only after a whole second in which no
// large message was freed, so that large frames sent on and on cannot make
// the session give its pages away and fault them in again each time; the
// trim a stranger's frame asked for is the strangers', the login user's
// reads no clock.
TEST_F(UserShares, TheHeapIsTrimmedOnlyAfterAQuietSecondForWhoeverAsked)
{
    feed_lexmaps();
    stopped_at() = sn_loop_share_t::clock_t::now();
    work_clock().per_reading = std::chrono::microseconds(1);
    const std::string frame = lexmaps_with_unknown(0, 1 << 20);
    // A MiB parsed: a trim follows its end.
    ASSERT_GE(cost_of(frame).heap, uint64_t{1} << 20);
    using steady = std::chrono::steady_clock;
    for (const uid_t uid : {login_user, stranger}) {
        SCOPED_TRACE(uid);
        auto& sender = client_as(uid);
        const auto send = [&] {
            const auto sent_at = steady::now();
            sender.peer.send_raw(frame);
            EXPECT_TRUE(sender.peer.receive());
            // Until the frame's own handlers have all run, however slow
            // the machine: what reads the clock after them is a trim.
            for (uint64_t seen = ~uint64_t{0}; seen != work_clock().readings;) {
                seen = work_clock().readings;
                hubd_peer.settle(20ms);
            }
            return sent_at;
        };
        // A large frame every tenth of a second: a trim between two of them
        // only where the machine was slow enough that a second had passed.
        auto last = send();
        for (int i = 0; i < 15; ++i) {
            const uint64_t readings = work_clock().readings;
            hubd_peer.settle(100ms);
            if (work_clock().readings != readings) {
                EXPECT_GE(steady::now() - last, 1s);
            }
            last = send();
        }
        const uint64_t readings = work_clock().readings;
        const int64_t taken_before = taken();
        if (uid == login_user) {
            hubd_peer.settle(1500ms);
            EXPECT_EQ(work_clock().readings, readings);
        } else {
            ASSERT_TRUE(hubd_peer.run_until([&] { return work_clock().readings > readings; }, 60s));
            EXPECT_GE(steady::now() - last, 1s);
            EXPECT_GT(taken(), taken_before);
        }
    }
}

// The pages of this process in memory, in KiB.
uint64_t resident_kb()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// A flood of small frames leaves no large message behind, but may leave
// much of the heap free once its clients have gone: after a quiet second
// the heap is given back when what is free well exceeds what is in use,
// and not while clients keep going.
TEST_F(UserShares, TheHeapIsGivenBackOnceClientsHaveGoneAndMuchOfItIsFree)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator neither reports through mallinfo2 nor trims";
#endif
    auto& leaving = client_as(stranger);
    ASSERT_TRUE(handled(leaving));
    // What a flood's buffers leave free: small blocks, freed in place,
    // the last one kept so that the allocator keeps the rest as it is.
    constexpr size_t blocks = 200000;
    constexpr size_t block_bytes = 256;
    std::vector<std::unique_ptr<char[]>> flood;
    for (size_t i = 0; i < blocks; ++i) {
        flood.emplace_back(new char[block_bytes]);
        std::memset(flood.back().get(), 1, block_bytes);
    }
    auto fence = std::move(flood.back());
    flood.clear();
    const uint64_t before = resident_kb();

    leaving.peer.close();
    ASSERT_TRUE(hubd_peer.run_until([&] { return !leaving.connection; }));
    hubd_peer.settle(1500ms);
    const uint64_t freed_kb = blocks * block_bytes / 1024;
    EXPECT_LT(resident_kb(), before - freed_kb / 2);
}

// What the loop does on a stranger's behalf is the stranger's wherever it
// runs: a trusted change written to its subscriber link, the answer to its
// relayed request when HubD sends it, its connection's end. The login
// user's requests and their answers read no clock.
TEST_F(UserShares, WorkForAStrangerIsTimedWhereverItRuns)
{
    feed_lexmaps();
    stopped_at() = sn_loop_share_t::clock_t::now();
    work_clock().per_reading = std::chrono::microseconds(1);
    auto& user = client_as(login_user);
    auto& subscriber = client_as(stranger);
    const request_t subscribe = with(request(request_t::SUBSCRIBE_TO_LEXMAP), [](request_t& m) { m.set_active(true); });
    user.peer.send(subscribe);
    subscriber.peer.send(subscribe);
    ASSERT_TRUE(user.peer.receive());
    ASSERT_TRUE(subscriber.peer.receive());
    hubd_peer.settle();

    struct step_t {
        std::string what;
        std::function<void()> run;
        bool strangers;
    };
    const step_t steps[] = {
        {"a change of HubD's, to both subscribers",
         [&] {
             feed(test_hubd::lexmap_notification(records::lexmap("a2"), records::lexmap("h"), records::lexmap("m")));
             ASSERT_TRUE(user.peer.receive());
             ASSERT_TRUE(subscriber.peer.receive());
         },
         true},
        {"the login user's relayed request and its answer",
         [&] {
             user.peer.send(check_token("user"));
             ASSERT_TRUE(hubd_peer.receive());
             hubd_peer.send(token_refused("user"));
             ASSERT_TRUE(user.peer.receive());
         },
         false},
        {"the answer to the stranger's relayed request",
         [&] {
             subscriber.peer.send(check_token("stranger"));
             ASSERT_TRUE(hubd_peer.receive());
             hubd_peer.settle();
             const uint64_t asked = work_clock().readings;
             hubd_peer.send(token_refused("stranger"));
             ASSERT_TRUE(subscriber.peer.receive());
             hubd_peer.settle();
             EXPECT_GT(work_clock().readings, asked);
         },
         true},
        {"the stranger's connection closed",
         [&] {
             subscriber.peer.close();
             ASSERT_TRUE(hubd_peer.run_until([&] { return !subscriber.connection; }));
         },
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const uint64_t readings = work_clock().readings;
        const int64_t taken_before = taken();
        step.run();
        hubd_peer.settle();
        if (step.strangers) {
            EXPECT_GT(work_clock().readings, readings);
            EXPECT_GT(taken(), taken_before);
        } else {
            EXPECT_EQ(work_clock().readings, readings);
            EXPECT_EQ(taken(), taken_before);
        }
    }
    EXPECT_TRUE(user.failures.empty());
}

// What a record holds parsed is bounded by its bytes, which the shares
// count: a record that would hold many times its bytes is not kept.
TEST_F(UserShares, ARecordThatHoldsFarMoreThanItsBytesIsNotKept)
{
    const pid_t pid = 4343;
    // Installed applications with nothing but their required fields: an
    // object and two strings each for ten bytes.
    const wire_t installed = wire_t{}.field(1, nv::APP_SIFTER).field(2, "").field(3, 0).field(4, "");
    const auto record = [&](size_t count, uint32_t revision) {
        return wire_t{}
            .field(1000, nv::APP_LINUX_FACE)
            .field(1001, pid)
            .field(1002, revision)
            .field(1, wire_t{}.field(10, 1).repeat(count, wire_t{}.field(1, installed)));
    };
    const auto notification = [&](const wire_t& info) {
        return tag_field(request_t::MY_APPINFO_NOTIFICATION).field(request_t::kAppinfoFieldNumber, info).frame();
    };
    const wire_t dense = record(5000, 1);
    const std::string dense_frame = notification(dense);
    ASSERT_LT(dense.bytes.size(), sn_app_hub_t::frontend_record_limit);
    ASSERT_GT(cost_of(dense_frame).heap, sn_link_t::kept_multiple * dense.bytes.size() + sn_link_t::kept_floor);

    sandboxed_tool_t tool(stranger, dir.file(".public"), pid);
    ASSERT_GE(tool.fd, 0);
    auto& refused = take(tool.fd);
    refused.peer.send_raw(dense_frame);
    EXPECT_TRUE(refused.peer.wait_closed());
    EXPECT_EQ(refused.failures, codes_t{nv::EC_LIMIT_REACHED});
    EXPECT_TRUE(app_hub.appinfo_list().empty());

    // The same applications, a few of them: kept.
    sandboxed_tool_t again(stranger, dir.file(".public"), pid);
    ASSERT_GE(again.fd, 0);
    auto& kept = take(again.fd);
    kept.peer.send_raw(notification(record(5, 2)));
    ASSERT_TRUE(hubd_peer.run_until([&] { return app_hub.appinfo_list().size() == 1; }));
    EXPECT_TRUE(kept.failures.empty());
}

// A record is weighed by its bytes on the wire before anything else looks
// into it: one past its sender's share is refused for its size whatever it
// holds; one within its share that holds what the schemas do not name is
// refused for that.
TEST_F(UserShares, ARecordIsWeighedByItsBytesOnTheWireFirst)
{
    const pid_t pid = 4344;
    const auto notification = [&](size_t unknown_bytes) {
        const wire_t record = wire_t{}
                                  .field(1000, nv::APP_LINUX_FACE)
                                  .field(1001, pid)
                                  .field(1002, 1)
                                  .field(9999, std::string(unknown_bytes, 'u'));
        return tag_field(request_t::MY_APPINFO_NOTIFICATION).field(request_t::kAppinfoFieldNumber, record).frame();
    };
    const struct {
        const char* name;
        size_t unknown_bytes;
        nv::ErrorCode code;
    } rows[] = {
        {"past its share", sn_user_quota_t::max_record_bytes, nv::EC_LIMIT_REACHED},
        {"within it", 16, nv::EC_PERMISSION_DENIED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sandboxed_tool_t tool(stranger, dir.file(".public"), pid);
        ASSERT_GE(tool.fd, 0);
        auto& client = take(tool.fd);
        client.peer.send_raw(notification(row.unknown_bytes));
        EXPECT_TRUE(client.peer.wait_closed());
        EXPECT_EQ(client.failures, codes_t{row.code});
        EXPECT_TRUE(app_hub.appinfo_list().empty());
    }
}

// While strangers' share of the loop is spent, the listener takes no
// further connection after a stranger's, as the session holds it: the
// rest wait in the backlog, a trusted one among them, and are taken at the
// share's pace, each accept charged to the stranger it serves; no refill
// takes more than its room serves, and the trusted one is taken in its turn.
TEST_F(UserShares, StrangersConnectionsWaitInTheBacklogWhileTheirShareIsSpent)
{
    stopped_at() = sn_loop_share_t::clock_t::now();
    // Each reading moves the clock: an accept's scope, two readings, takes
    // one step.
    constexpr auto accept_time = std::chrono::milliseconds(4);
    work_clock().per_reading = accept_time;
    const std::string path = dir.file(".paced");
    std::vector<uid_t> taken_uids;
    std::vector<std::shared_ptr<cf_local_socket_t>> sockets;
    std::unique_ptr<sn_server_t> paced;
    paced = std::make_unique<sn_server_t>(io, path, [&](const std::shared_ptr<cf_local_socket_t>& socket) {
        const auto credentials = sn_peer_credentials(socket->native_handle());
        const uid_t uid = credentials ? credentials->uid : static_cast<uid_t>(-1);
        const uid_t login = login_user;
        const bool is_stranger = sn_holder_t::client(uid, &login).kind == sn_holder_t::kind_t::stranger;
        {
            const cf_loop_charge_t charge(is_stranger ? &loop_share : nullptr, paced->accept_began());
            taken_uids.push_back(uid);
            sockets.push_back(socket);
        }
        if (is_stranger && loop_share.exhausted()) {
            paced->hold();
            loop_share.wait_first(paced->resumer());
        }
    });
    paced->chmod(0666);
    paced->time_accepts([this] { return loop_share.charge_now(); });

    loop_share.charge(sn_loop_share_t::burst);
    constexpr size_t strangers = 12;
    for (size_t i = 0; i < strangers; ++i) {
        pid_t child = 0;
        ASSERT_GE(connect_as(stranger + static_cast<uid_t>(i % 3), path, child), 0);
    }
    pid_t child = 0;
    ASSERT_GE(connect_as(login_user, path, child), 0);
    // The first stranger's connection is taken before its peer is known;
    // it holds the rest.
    ASSERT_TRUE(hubd_peer.run_until([&] { return !taken_uids.empty(); }));
    hubd_peer.settle(100ms);
    EXPECT_EQ(taken_uids.size(), 1u);
    const size_t per_refill = sn_loop_share_t::burst / std::chrono::nanoseconds(accept_time).count();
    for (int refill = 0; refill < 8 && taken_uids.size() < strangers + 1; ++refill) {
        SCOPED_TRACE(refill);
        const size_t before = taken_uids.size();
        *stopped_at() += 100ms;
        ASSERT_TRUE(hubd_peer.run_until([&] { return taken_uids.size() > before && loop_share.left() <= 0; }) ||
                    taken_uids.size() == strangers + 1);
        hubd_peer.settle(50ms);
        EXPECT_LE(taken_uids.size() - before, per_refill + 1);
    }
    ASSERT_EQ(taken_uids.size(), strangers + 1);
    // In the order they came: the trusted one last, its accept not charged.
    EXPECT_EQ(taken_uids.back(), login_user);
}

// HubD's answer to check_token(token), echoing it.
reply_t token_checked(const std::string& token)
{
    return with(reply(reply_t::CHECK_TOKEN_RESPONSE), [&](reply_t& m) {
        m.set_token(token);
        m.mutable_token_passport()->set_app(nv::APP_LINUX_FACE);
        m.mutable_token_passport()->set_pid(1);
    });
}

std::string check_token_frame(size_t bytes)
{
    return tag_field(request_t::CHECK_TOKEN_REQUEST)
        .field(request_t::kTokenFieldNumber, std::string(bytes, 't'))
        .frame();
}

// What a stranger's token check is estimated at before its parse: its walk
// and its road through HubD.
uint64_t relayed_estimate(const std::string& frame)
{
    return cost_of(frame).work() + sn_public_connector_t::relay_work(frame.size() - sizeof(uint32_t));
}

// A stranger's request relayed to HubD is admitted for its whole road: its
// estimate counts what HubD echoes, read and parsed, as well as the copies
// and writes; HubD's answer to it is timed for the stranger. A token whose
// parse alone would fit the bound but whose road would not is refused
// before it is parsed, and nothing reaches HubD.
TEST_F(UserShares, AStrangersRelayedRequestIsAdmittedForItsWholeRoad)
{
    counted_in = &session_budget;
    stopped_at() = sn_loop_share_t::clock_t::now();
    work_clock().per_reading = std::chrono::microseconds(1);
    size_t refused_bytes = 1024;
    while (relayed_estimate(check_token_frame(refused_bytes)) <= sn_loop_share_t::frame_bound)
        refused_bytes *= 2;
    const std::string refused_frame = check_token_frame(refused_bytes);
    ASSERT_LE(cost_of(refused_frame).work(), sn_loop_share_t::frame_bound) << "the parse alone fits";
    const std::string token(refused_bytes / 8, 't');

    auto& asking = client_as(stranger);
    const uint64_t estimated_before = loop_share.estimated();
    asking.peer.send(check_token(token));
    const auto relayed = hubd_peer.receive();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->token(), token);
    const std::string frame = check_token_frame(token.size());
    const reply_t echo = token_checked(token);
    const std::string echo_body = echo.SerializeAsString();
    const uint64_t estimate = loop_share.estimated() - estimated_before;
    EXPECT_GE(estimate, cost_of(frame).work() +
                            cf_parse_cost_t::of<reply_t>().walk(echo_body.data(), echo_body.size()).work() +
                            2 * sn_link_t::send_work(frame.size()));
    hubd_peer.settle();
    const uint64_t readings = work_clock().readings;
    const int64_t taken_before = taken();
    hubd_peer.send(echo);
    const auto answer = asking.peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->token(), token);
    hubd_peer.settle();
    EXPECT_GT(work_clock().readings, readings + 1) << "the answer's parse and the reply, each timed";
    EXPECT_GT(taken(), taken_before);

    auto& refused = client_as(stranger);
    const size_t at_hubd = hubd_peer.frames().size();
    nv_test::take_log_lines();
    refused.peer.send_raw(refused_frame);
    EXPECT_TRUE(refused.peer.wait_closed());
    EXPECT_EQ(refused.failures, codes_t{nv::EC_LIMIT_REACHED});
    EXPECT_EQ(lines_with("a stranger's frame may take"), 1u);
    hubd_peer.settle();
    EXPECT_EQ(hubd_peer.frames().size(), at_hubd);
}

// A stranger's registration of `bytes` on the wire for its own `pid`, its
// program's path filling it.
std::string record_frame(pid_t pid, size_t bytes)
{
    nv::AppInfo info = own_info(nv::APP_LINUX_FACE, pid);
    info.MutableExtension(nv::generic_info)->set_uid(stranger);
    info.MutableExtension(nv::generic_info)->set_exe_path(std::string(bytes, 'p'));
    const std::string body = my_appinfo(info).SerializeAsString();
    const auto length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

// A change of a stranger's record is admitted with the subscribers it
// reaches: its estimate counts its frame queued on each. Their writes are
// then the strangers' work, written in order while the share has room and
// held while it is spent; a change of the login user's is written to every
// subscriber at once, whatever the strangers' share holds.
TEST_F(UserShares, AStrangersRecordReachesItsSubscribersAtItsSharesPace)
{
    stopped_at() = sn_loop_share_t::clock_t::now();
    constexpr size_t record_bytes = 48 << 10;
    constexpr size_t subscribed = 8;
    std::vector<public_client_t*> subscribers;
    for (size_t i = 0; i < subscribed; ++i) {
        auto& subscriber = public_client();
        subscriber.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
        subscribers.push_back(&subscriber);
    }
    hubd_peer.settle();
    size_t received = 0;
    const auto receive = [&] {
        for (auto* subscriber : subscribers) {
            while (subscriber->peer.receive(std::chrono::milliseconds(1)))
                ++received;
        }
        return received;
    };

    // The stranger's record: its frame alone spends the share.
    work_clock().per_frame = std::chrono::nanoseconds(sn_loop_share_t::burst) + 5ms;
    pid_t pid = 0;
    auto& registering = client_as(stranger, &pid);
    const std::string frame = record_frame(pid, record_bytes);
    const uint64_t estimated_before = loop_share.estimated();
    registering.peer.send_raw(frame);
    ASSERT_TRUE(hubd_peer.run_until([&] { return app_hub.appinfo_list().size() == 1; }));
    EXPECT_GE(loop_share.estimated() - estimated_before,
              cost_of(frame).work() + cf_parse_cost_t::copy_work(record_bytes) + subscribed * sn_link_t::queue_work);
    hubd_peer.settle();
    EXPECT_EQ(receive(), 0u);
    EXPECT_EQ(loop_share.writes_waiting(), subscribed);
    *stopped_at() += 100ms;
    ASSERT_TRUE(hubd_peer.run_until([&] { return receive() == subscribed; }));
    ASSERT_EQ(received, subscribed);

    // The login user's change, while the strangers' share is spent.
    loop_share.charge(2 * sn_loop_share_t::burst);
    pid_t user_pid = 0;
    auto& user = client_as(login_user, &user_pid);
    user.peer.send(my_appinfo(own_info(nv::APP_LINUX_FACE, user_pid)));
    ASSERT_TRUE(hubd_peer.run_until([&] { return receive() == 2 * subscribed; }));
    EXPECT_EQ(loop_share.writes_waiting(), 0u);
}

// A change every subscriber is sent is one frame, held once however many
// links refer to it: a subscriber whose socket takes it, as one that reads
// what it is sent does, holds none of it in its share, and many such
// stranger subscribers together stay well within theirs, where counting
// the frame on each of them would have ended most. One that does not read
// holds what it has not read, and is ended for it past its share.
TEST_F(UserShares, SubscribersThatTakeAChangeHoldNoneOfItsSharedFrame)
{
    feed_large_maps();
    hubd_peer.settle();
    // Strangers together may hold half the budget: a dozen copies of the
    // maps would be far past it.
    constexpr size_t readers = 12;
    const int room = 8 << 20;
    const request_t all_maps = with(request(request_t::SUBSCRIBE_TO_LEXMAP), [](request_t& m) {
        m.set_active(true);
        m.set_hardcoded(true);
        m.set_master(true);
    });
    std::vector<public_client_t*> subscribers;
    for (size_t i = 0; i < readers; ++i) {
        auto& subscriber = client_as(stranger + static_cast<uid_t>(i % 4));
        // As a reader that keeps up: the maps fit in its socket whole.
        ASSERT_EQ(::setsockopt(last_accepted, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room), 0);
        ASSERT_EQ(::setsockopt(subscriber.peer.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
        subscriber.peer.send(all_maps);
        subscribers.push_back(&subscriber);
    }
    const auto read_maps = [&](const std::string& first) {
        for (auto* subscriber : subscribers) {
            EXPECT_TRUE(subscriber->failures.empty());
            const auto got = subscriber->peer.expect(reply_t::LEXMAP_NOTIFICATION);
            ASSERT_TRUE(got);
            ASSERT_EQ(got->active_map().option_size(), 1);
            EXPECT_EQ(got->active_map().option(0).key(), first + big());
        }
    };
    read_maps("a");
    // HubD changes the maps: one frame for all of them, queued on every
    // link at once.
    feed(test_hubd::lexmap_notification(records::lexmap("b" + big()), records::lexmap("h" + big()),
                                        records::lexmap("m" + big())));
    EXPECT_LT(budget.strangers_total(), budget.strangers_limit() / 4);
    read_maps("b");

    // One that reads nothing, its socket full: what it has not read is
    // its own, and past its uid's quarter it is ended.
    const uid_t other = stranger + 100;
    std::vector<public_client_t*> idle;
    for (int i = 0; i < 4 && (idle.empty() || idle.back()->failures.empty()); ++i) {
        idle.push_back(&client_as(other));
        idle.back()->peer.send(all_maps);
        hubd_peer.settle(100ms);
    }
    ASSERT_FALSE(idle.back()->failures.empty());
    EXPECT_EQ(idle.back()->failures, codes_t{nv::EC_LIMIT_REACHED});
    for (auto* subscriber : subscribers)
        EXPECT_TRUE(subscriber->failures.empty());
}

// One certificate many callers wait for is answered once to all of them:
// root's reply is written at once, whatever the strangers' share holds; the
// strangers' replies, one frame shared by all, are theirs to pay for, and
// go at the share's pace.
TEST_F(UserShares, ASharedAnswerReachesRootAtOnceAndStrangersAtTheirSharesPace)
{
    stopped_at() = sn_loop_share_t::clock_t::now();
    // Counted, not timed: a loaded machine must not spend the share on the
    // requests before the answer comes.
    work_clock().per_reading = std::chrono::nanoseconds(100);
    constexpr size_t strangers_asking = 12;
    std::vector<public_client_t*> asking;
    for (size_t i = 0; i < strangers_asking; ++i) {
        asking.push_back(&client_as(stranger + static_cast<uid_t>(i % 3)));
        asking.back()->peer.send(request(request_t::GET_CERTIFICATE_REQUEST));
    }
    auto& root = client_as(0);
    root.peer.send(request(request_t::GET_CERTIFICATE_REQUEST));
    ASSERT_TRUE(hubd_peer.expect(request_t::GET_CERTIFICATE_REQUEST));
    hubd_peer.settle();
    // One request went to HubD for all of them.
    EXPECT_FALSE(hubd_peer.receive(10ms));

    loop_share.charge(sn_loop_share_t::burst);
    const std::string certificate(64 << 10, 'c');
    hubd_peer.send(with(reply(reply_t::GET_CERTIFICATE_RESPONSE), [&](reply_t& m) { m.set_certificate(certificate); }));
    const auto got = root.peer.expect(reply_t::GET_CERTIFICATE_RESPONSE);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->certificate(), certificate);
    hubd_peer.settle();
    EXPECT_EQ(loop_share.writes_waiting(), strangers_asking);
    for (auto* client : asking)
        EXPECT_FALSE(client->peer.receive(1ms));

    *stopped_at() += 1s;
    for (auto* client : asking) {
        const auto answer = client->peer.expect(reply_t::GET_CERTIFICATE_RESPONSE);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->certificate(), certificate);
    }
    EXPECT_EQ(loop_share.writes_waiting(), 0u);
}

// A change that strangers did not make (the login user's record here)
// reaches a trusted subscriber at once; its writes to strangers' subscriber
// links are never held back, though the strangers' share is spent, but go
// a batch at a time with the loop's turn between.
TEST_F(UserShares, ATrustedChangeReachesStrangersSubscribersInBatchesThoughTheirShareIsSpent)
{
    constexpr size_t strangers_subscribed = 40;
    std::vector<public_client_t*> subscribers;
    for (size_t i = 0; i < strangers_subscribed; ++i) {
        subscribers.push_back(&client_as(stranger + static_cast<uid_t>(i % 4)));
        subscribers.back()->peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    }
    auto& trusted = client_as(login_user);
    trusted.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    // All subscribed before the share is spent, however slow the machine.
    ASSERT_TRUE(hubd_peer.run_until([&] { return notices.appinfo_changed.num_slots() == strangers_subscribed + 1; }));
    stopped_at() = sn_loop_share_t::clock_t::now();

    // Every reading of the strangers' clock is a write's time: a batch
    // holds a few of them.
    constexpr auto write_time = 300us;
    const size_t batch = std::chrono::nanoseconds(sn_loop_share_t::wake_batch) / write_time;
    work_clock().per_reading = write_time;
    // Owed already: just short of the bound.
    loop_share.charge(sn_loop_share_t::burst + sn_loop_share_t::max_debt - 1'000'000);
    pid_t user_pid = 0;
    auto& user = client_as(login_user, &user_pid);
    // What another handler of the loop sees between the batches, while the
    // loop alone runs (a peer's wait polls the loop dry at each step).
    std::vector<size_t> seen_by_others;
    bool watching = true;
    std::function<void()> other = [&] {
        seen_by_others.push_back(loop_share.unheld_waiting());
        if (watching)
            boost::asio::post(io, other);
    };
    boost::asio::post(io, other);
    user.peer.send(my_appinfo(own_info(nv::APP_LINUX_FACE, user_pid)));
    // Until the writes have queued and all have gone.
    const auto drained = [&] {
        return !seen_by_others.empty() && seen_by_others.back() == 0 &&
               std::any_of(seen_by_others.begin(), seen_by_others.end(), [](size_t n) { return n > 0; });
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !drained())
        io.run_for(5ms);
    watching = false;
    io.run_for(5ms);
    // Between the loop's turns, a batch at most went.
    ASSERT_FALSE(seen_by_others.empty());
    EXPECT_EQ(seen_by_others.back(), 0u);
    EXPECT_GT(*std::max_element(seen_by_others.begin(), seen_by_others.end()), strangers_subscribed / 2);
    size_t before = 0;
    for (const size_t waiting : seen_by_others) {
        if (waiting < before) {
            EXPECT_LE(before - waiting, batch + 1);
        }
        before = waiting;
    }
    EXPECT_TRUE(trusted.peer.expect(reply_t::APPINFO_NOTIFICATION));
    for (auto* subscriber : subscribers)
        EXPECT_TRUE(subscriber->peer.expect(reply_t::APPINFO_NOTIFICATION));
}

// A stranger's link that waits for the share gives its place back once its
// peer has gone, though the share stays spent.
TEST_F(UserShares, AStrangersLinkWhosePeerHasGoneLeavesWhileTheShareIsSpent)
{
    feed_lexmaps();
    stopped_at() = sn_loop_share_t::clock_t::now();
    loop_share.charge(sn_loop_share_t::burst);
    auto& waiting = client_as(stranger);
    waiting.peer.send_raw(lexmaps_with_unknown(1));
    ASSERT_TRUE(hubd_peer.run_until([&] { return loop_share.waiting() == 1; }));
    waiting.peer.close();
    ASSERT_TRUE(hubd_peer.run_until([&] { return !waiting.connection; }));
    EXPECT_EQ(waiting.failures, codes_t{nv::EC_LINK_DISCONNECTED});
    EXPECT_EQ(loop_share.waiting(), 0u);
    EXPECT_LE(loop_share.left(), 0);
}

} // namespace
