// The provider of the session's own Prober connection, driven through the
// few hooks it takes of the monitor, connecting to real listening sockets:
// a connection after every launch, a retry after a failed connect only, a
// wait for the next reload or launch when no socket comes, the reconnect
// after a relaunch, and the monitor told once every subscriber is set up.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "nv_test_files.h"
#include "nv_test_parsec.h"
#include "nv_test_peer.h"
#include "sn_prb_provider.h"

namespace {

using namespace std::chrono_literals;
using state_t = sn_prb_provider_t::state_t;
using prober_t = nv_test::peer_t<prc::ClientMessage, prc::ServerMessage>;

// For what should happen: a retry comes a second after a failure.
constexpr auto generous = 10s;

const char* name(state_t state)
{
    switch (state) {
    case state_t::idle: return "idle";
    case state_t::asking: return "asking";
    case state_t::locked: return "locked";
    case state_t::unlocked: return "unlocked";
    case state_t::retry_wait: return "retry wait";
    case state_t::reconnect_pending: return "reconnect pending";
    }
    return "?";
}

// The monitor as the provider sees it.
struct fake_monitor_t {
    sn_prb_provider_t::monitor_t hooks()
    {
        return {prb_launched, [this](sn_prb_provider_t::socket_callback_t callback) { asks.push_back(callback); },
                [this] { ++unlocked; }};
    }

    sn_signal_t<void()> prb_launched;
    std::vector<sn_prb_provider_t::socket_callback_t> asks;
    int unlocked = 0;
};

// A listening socket standing for the Prober's client socket.
class listener_t {
public:
    explicit listener_t(const std::string& socket_path) : path(socket_path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    ~listener_t() { ::close(fd); }
    // The next connection, already made.
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    std::string path;

private:
    int fd = -1;
};

struct announced_t {
    boost::system::error_code ec;
    std::shared_ptr<sn_prb_connector_t> connector;
};

struct PrbProvider : ::testing::Test {
    void SetUp() override { clear_log_lines(); }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = generous)
    {
        return nv_test::run_until(io, done, wait);
    }
    void settle(std::chrono::milliseconds wait = 100ms)
    {
        run_until([] { return false; }, wait);
    }

    std::unique_ptr<sn_prb_provider_t> make_provider(int subscribers = 1)
    {
        auto provider = std::make_unique<sn_prb_provider_t>(io, monitor.hooks());
        for (int i = 0; i < subscribers; ++i) {
            connections.emplace_back(provider->signal.connect(
                [this](const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& connector) {
                    announced.push_back({ec, connector});
                }));
        }
        return provider;
    }

    // Answers the last ask with the listener's path and takes the Prober's
    // end of the connection.
    void answer_with_listener()
    {
        ASSERT_FALSE(monitor.asks.empty());
        monitor.asks.back()(nv::Error(), prober_socket.path);
        const int fd = prober_socket.accept();
        ASSERT_GE(fd, 0);
        probers.push_back(std::make_unique<prober_t>(io, fd));
    }
    void answer_with(const std::string& path)
    {
        ASSERT_FALSE(monitor.asks.empty());
        monitor.asks.back()(nv::Error(), path);
    }
    void answer_error(const std::string& what)
    {
        ASSERT_FALSE(monitor.asks.empty());
        nv::Error error;
        error.set_code(nv::EC_NOT_READY);
        error.set_what(what);
        monitor.asks.back()(error, {});
    }
    // The connector last announced with success.
    std::shared_ptr<sn_prb_connector_t> last_connector() const
    {
        for (auto it = announced.rbegin(); it != announced.rend(); ++it)
            if (it->connector)
                return it->connector;
        return nullptr;
    }
    // Successes as "+", failures as their code.
    std::string announcements() const
    {
        std::string text;
        for (const auto& a : announced)
            text += a.ec ? " " + std::to_string(a.ec.value()) : std::string(" +");
        return text;
    }

    boost::asio::io_context io;
    nv_test::scratch_dir_t dir;
    listener_t prober_socket{dir.file("prober.sock")};
    fake_monitor_t monitor;
    std::vector<announced_t> announced;
    std::vector<boost::signals2::scoped_connection> connections;
    std::vector<std::unique_ptr<prober_t>> probers;
};

TEST_F(PrbProvider, ConnectsAfterALaunchAndTellsTheMonitorOnceEverySubscriberIsSetUp)
{
    auto provider = make_provider(2);
    settle();
    EXPECT_TRUE(monitor.asks.empty()) << "nothing is asked before the first launch";

    monitor.prb_launched();
    ASSERT_EQ(monitor.asks.size(), 1u);
    EXPECT_EQ(provider->state(), state_t::asking);
    answer_with_listener();
    EXPECT_EQ(provider->state(), state_t::locked);
    ASSERT_EQ(announced.size(), 2u) << "each subscriber hears of it";
    const auto connector = announced[0].connector;
    ASSERT_TRUE(connector);
    EXPECT_FALSE(announced[0].ec);
    EXPECT_EQ(announced[1].connector, connector);
    EXPECT_TRUE(connector->is_open());

    // Another connector's unlock counts for nothing.
    prober_t stranger(io);
    provider->unlock(sn_prb_connector_t::create(stranger.local(), [](const boost::system::error_code&) {}));
    provider->unlock(connector);
    EXPECT_EQ(monitor.unlocked, 0) << "one of two subscribers is done";
    EXPECT_EQ(provider->state(), state_t::locked);
    provider->unlock(connector);
    EXPECT_EQ(monitor.unlocked, 1);
    EXPECT_EQ(provider->state(), state_t::unlocked);
    provider->unlock(connector);
    EXPECT_EQ(monitor.unlocked, 1);

    const std::vector<std::string> expected{"Debug: sn_prb_provider_t: connect to Prober socket \"" +
                                                prober_socket.path + "\"",
                                            "Debug: sn_prb_provider_t: unlock Prober"};
    std::vector<std::string> lines;
    for (const auto& line : log_lines())
        if (line.find("sn_prb_provider_t") != std::string::npos)
            lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

// Every state against the events that move it, a fresh provider per row.
TEST_F(PrbProvider, MovesBetweenItsStatesAsTheTableSays)
{
    enum step_t { launch, answer_ok, answer_none, answer_stale, retry, link_end, unlock, unlock_old };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
        state_t state;
        size_t asks;
        int unlocked;
        std::string announcements; // "+" a connection, a number a link's end
    };
    const std::string disconnected = " " + std::to_string(nv::EC_LINK_DISCONNECTED);
    const row_t rows[] = {
        {"retry while idle", {retry}, state_t::idle, 0, 0, ""},
        {"retry while asking", {launch, retry}, state_t::asking, 1, 0, ""},
        {"retry while locked", {launch, answer_ok, retry}, state_t::locked, 1, 0, " +"},
        {"retry while unlocked", {launch, answer_ok, unlock, retry}, state_t::unlocked, 1, 1, " +"},
        {"retry while a reconnect is pending",
         {launch, answer_ok, launch, retry},
         state_t::reconnect_pending,
         1,
         0,
         " +"},
        {"no socket: wait", {launch, answer_none}, state_t::retry_wait, 1, 0, ""},
        {"no socket, then a reload", {launch, answer_none, retry}, state_t::asking, 2, 0, ""},
        {"no socket, then a launch", {launch, answer_none, launch}, state_t::asking, 2, 0, ""},
        {"a launch while asking asks anew", {launch, launch}, state_t::asking, 2, 0, ""},
        {"the answer to an earlier ask is ignored", {launch, launch, answer_stale}, state_t::asking, 2, 0, ""},
        {"the link ends while locked", {launch, answer_ok, link_end}, state_t::idle, 1, 0, " +" + disconnected},
        {"the link ends while unlocked",
         {launch, answer_ok, unlock, link_end},
         state_t::idle,
         1,
         1,
         " +" + disconnected},
        {"a relaunch waits for the old link's end",
         {launch, answer_ok, unlock, launch},
         state_t::reconnect_pending,
         1,
         1,
         " +"},
        {"the old link's end after a relaunch reconnects",
         {launch, answer_ok, unlock, launch, link_end, answer_ok},
         state_t::locked,
         2,
         1,
         " +" + disconnected + " +"},
        {"a second relaunch reconnects at once; the old link's end is not heard",
         {launch, answer_ok, launch, launch, answer_ok, link_end},
         state_t::locked,
         2,
         0,
         " + +"},
        {"an unlock for a replaced connector is ignored",
         {launch, answer_ok, launch, launch, answer_ok, unlock_old},
         state_t::locked,
         2,
         0,
         " + +"},
        {"no unlock counts while asking", {launch, answer_ok, launch, launch, unlock_old}, state_t::asking, 2, 0, " +"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        announced.clear();
        probers.clear();
        monitor.asks.clear();
        monitor.unlocked = 0;
        auto provider = make_provider();
        std::shared_ptr<sn_prb_connector_t> first;
        for (const step_t step : row.steps) {
            switch (step) {
            case launch: monitor.prb_launched(); break;
            case answer_ok:
                answer_with_listener();
                if (!first)
                    first = last_connector();
                break;
            case answer_none: answer_error("no socket now"); break;
            case answer_stale: monitor.asks.front()(nv::Error(), prober_socket.path); break;
            case retry: provider->retry(); break;
            case link_end: {
                // The Prober that connected first goes.
                const size_t heard = announced.size();
                probers.front()->close();
                run_until([&] { return announced.size() > heard; }, 300ms);
                break;
            }
            case unlock: provider->unlock(last_connector()); break;
            case unlock_old: provider->unlock(first); break;
            }
        }
        settle(50ms);
        EXPECT_EQ(name(provider->state()), name(row.state));
        EXPECT_EQ(monitor.asks.size(), row.asks);
        EXPECT_EQ(monitor.unlocked, row.unlocked);
        EXPECT_EQ(announcements(), row.announcements);
        connections.clear();
    }
}

// What the provider calls may answer before the call returns: the monitor
// with its socket or refusal, a subscriber with its unlock from within the
// signal. Each answer must find the state that expects it.
TEST_F(PrbProvider, TakesAnswersGivenAtOnce)
{
    struct row_t {
        const char* name;
        bool refuse;
        bool unlock_in_slot;
        state_t state;
        int unlocked;
        std::string announcements;
    };
    const row_t rows[] = {
        {"a refusal at once", true, false, state_t::retry_wait, 0, ""},
        {"a socket at once", false, false, state_t::locked, 0, " +"},
        {"a socket at once, unlocked from within the signal", false, true, state_t::unlocked, 1, " +"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        announced.clear();
        int asks = 0;
        int unlocked = 0;
        sn_prb_provider_t::monitor_t hooks{monitor.prb_launched,
                                           [&](const sn_prb_provider_t::socket_callback_t& callback) {
                                               ++asks;
                                               nv::Error error;
                                               if (row.refuse)
                                                   error.set_code(nv::EC_NOT_READY);
                                               callback(error, row.refuse ? std::string() : prober_socket.path);
                                           },
                                           [&] { ++unlocked; }};
        sn_prb_provider_t provider(io, hooks);
        boost::signals2::scoped_connection subscriber = provider.signal.connect(
            [&](const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& connector) {
                announced.push_back({ec, connector});
                if (row.unlock_in_slot && connector)
                    provider.unlock(connector);
            });
        monitor.prb_launched();
        if (!row.refuse) {
            const int fd = prober_socket.accept();
            ASSERT_GE(fd, 0);
            probers.push_back(std::make_unique<prober_t>(io, fd));
        }
        EXPECT_STREQ(name(provider.state()), name(row.state));
        EXPECT_EQ(asks, 1);
        EXPECT_EQ(unlocked, row.unlocked);
        EXPECT_EQ(announcements(), row.announcements);
    }
}

// A connect that fails is tried again after a second, for as long as it
// fails; the socket of the connection before is closed on the way.
TEST_F(PrbProvider, RetriesAFailedConnectEverySecond)
{
    auto provider = make_provider();
    monitor.prb_launched();
    answer_with_listener();
    ASSERT_EQ(probers.size(), 1u);
    monitor.prb_launched();
    monitor.prb_launched();
    ASSERT_EQ(monitor.asks.size(), 2u);

    clear_log_lines();
    const std::string nowhere = dir.file("nobody-listens.sock");
    answer_with(nowhere);
    EXPECT_EQ(provider->state(), state_t::retry_wait);
    EXPECT_TRUE(probers[0]->wait_closed()) << "the earlier connection is closed";
    bool logged = false;
    for (const auto& line : log_lines())
        logged = logged || line.rfind("Error: connect: No such file or directory", 0) == 0;
    EXPECT_TRUE(logged);

    settle(300ms);
    EXPECT_EQ(monitor.asks.size(), 2u) << "not before the second is up";
    ASSERT_TRUE(run_until([&] { return monitor.asks.size() == 3; }));
    EXPECT_EQ(provider->state(), state_t::asking);
    answer_with(nowhere);
    ASSERT_TRUE(run_until([&] { return monitor.asks.size() == 4; })) << "and again";

    // A relaunch meanwhile asks at once, and the timer of the failed
    // attempt asks nothing more.
    answer_with(nowhere);
    monitor.prb_launched();
    EXPECT_EQ(monitor.asks.size(), 5u);
    answer_with_listener();
    EXPECT_EQ(provider->state(), state_t::locked);
    settle(1500ms);
    EXPECT_EQ(monitor.asks.size(), 5u);
    EXPECT_EQ(announcements(), " + +");
}

// Without a socket to connect to there is nothing to retry: the provider
// waits for the next reload or launch.
TEST_F(PrbProvider, WaitsForAReloadWhenNoSocketCame)
{
    auto provider = make_provider();
    monitor.prb_launched();
    clear_log_lines();
    answer_error("the Prober is busy");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Error: Cannot get Prober: the Prober is busy"});
    settle(1500ms);
    EXPECT_EQ(monitor.asks.size(), 1u);
    EXPECT_EQ(provider->state(), state_t::retry_wait);
    provider->retry();
    EXPECT_EQ(monitor.asks.size(), 2u);
}

// The Prober sees the session's connection end with the provider, and no
// callback handed out reaches it afterwards.
TEST_F(PrbProvider, ClosesItsConnectionWhenDestroyed)
{
    auto provider = make_provider();
    monitor.prb_launched();
    answer_with_listener();
    monitor.prb_launched(); // a reconnect would follow the link's end
    const auto connector = last_connector();
    provider.reset();
    EXPECT_TRUE(probers[0]->wait_closed());
    EXPECT_FALSE(connector->is_open());
    settle();
    EXPECT_EQ(monitor.asks.size(), 1u);
    EXPECT_EQ(announcements(), " +");
}

// At the session's end the connection goes, whoever else holds the
// Prober's end, and nothing is announced, asked or retried afterwards: not
// on a launch, not on a retry timer, not on an answer still outstanding.
TEST_F(PrbProvider, StopClosesItsConnectionAndAsksNothingMore)
{
    auto provider = make_provider();
    monitor.prb_launched();
    answer_with_listener();
    const auto connector = last_connector();
    provider->unlock(connector);
    monitor.prb_launched(); // a reconnect would follow the link's end
    provider->stop();
    EXPECT_EQ(name(provider->state()), name(state_t::idle));
    EXPECT_TRUE(probers[0]->wait_closed());
    EXPECT_FALSE(connector->is_open());
    monitor.prb_launched();
    settle();
    EXPECT_EQ(monitor.asks.size(), 1u);
    EXPECT_EQ(announcements(), " +");

    // A failed connect waits for its retry timer; an ask for its answer.
    announced.clear();
    monitor.asks.clear();
    auto retrying = make_provider();
    monitor.prb_launched();
    answer_with(dir.file("nobody-listens.sock"));
    ASSERT_EQ(name(retrying->state()), name(state_t::retry_wait));
    fake_monitor_t other;
    sn_prb_provider_t asking(io, other.hooks());
    other.prb_launched();
    ASSERT_EQ(other.asks.size(), 1u);
    retrying->stop();
    asking.stop();
    other.asks.back()(nv::Error(), prober_socket.path);
    settle(1500ms);
    EXPECT_EQ(monitor.asks.size(), 1u);
    EXPECT_EQ(name(retrying->state()), name(state_t::idle));
    EXPECT_EQ(name(asking.state()), name(state_t::idle));
    EXPECT_EQ(announcements(), "");
}

} // namespace
