// The component monitor in-process, its store fed by a fake HubD through the
// real public connector and the stand-in component run as the real Sifter,
// Prober and LinuxGlint: requests that launch a component and wait for it,
// the relaunch rule after each kind of end, held Prober requests, failed
// launches, and shutdown with the grace of a component that ignores SIGTERM.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cf_error.h"
#include "hubd_prb_ipc.pb.h"
#include "monitor_rig.h"
#include "nv_test_log.h"
#include "sn_prb_provider.h"

namespace {

using namespace monitor_test;

// How often each of the monitor's signals was emitted.
struct signal_counts_t {
    explicit signal_counts_t(sn_monitor_t& monitor)
    {
        connections.emplace_back(monitor.sf_launched.connect([this] { ++sf_launched; }));
        connections.emplace_back(monitor.sf_requested.connect([this] { ++sf_requested; }));
        connections.emplace_back(monitor.prb_launched.connect([this] { ++prb_launched; }));
        connections.emplace_back(monitor.prb_requested.connect([this] { ++prb_requested; }));
    }
    int sf_launched = 0;
    int sf_requested = 0;
    int prb_launched = 0;
    int prb_requested = 0;
    std::vector<boost::signals2::scoped_connection> connections;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The uids of the CREATE_SOCKET_REQUEST messages a Prober received.
std::vector<uint32_t> socket_requests(component_t& prober)
{
    std::vector<uint32_t> uids;
    for (const auto& event : prober.events()) {
        if (event.kind == "recv" && event.tag() == "CREATE_SOCKET_REQUEST")
            uids.push_back(event.message<nv::Hubd2PrbMessage>().uid());
    }
    return uids;
}

std::string prober_socket(rig_t& rig, uint32_t uid)
{
    return (rig.work_dir.run_dir() / ("prober-" + std::to_string(uid) + ".sock")).string();
}

struct Monitor : ::testing::Test {
    void SetUp() override { nv_test::take_log_lines(); }
};

// --- Sifter requests ---

TEST_F(Monitor, ASifterRequestNamingAnotherApplicationIsRefused)
{
    rig_t rig;
    rig.install(role_t::sifter);
    rig.configure(role_t::sifter);
    signal_counts_t signals(*rig.monitor);
    answers_t answers;
    rig.monitor->get_sf_socket(nv::APP_PROBER, answers.sf("a"));
    // Through the event loop, never inside the call.
    EXPECT_EQ(answers.size(), 0u);
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers.all()[0], "a code 24 '' app 3");
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::sifter), 0u);
    EXPECT_EQ(signals.sf_requested, 0);
}

TEST_F(Monitor, TheFirstSifterRequestLaunchesItAndEveryRequestGetsItsPath)
{
    rig_t rig;
    auto& sifter = rig.install(role_t::sifter, {"info off"});
    rig.configure(role_t::sifter);
    signal_counts_t signals(*rig.monitor);
    answers_t answers;
    const std::string ok = " ok '" + rig.sf_socket_path() + "' app 2";

    rig.monitor->get_sf_socket(std::nullopt, answers.sf("a"));
    EXPECT_EQ(signals.sf_launched, 1);
    EXPECT_EQ(signals.sf_requested, 1);
    ASSERT_TRUE(sifter.wait_event("recv", "GET_CONFIG_RESPONSE"));
    // Running but not ready: handed to the task, where it waits.
    rig.monitor->get_sf_socket(nv::APP_SIFTER, answers.sf("b"));
    EXPECT_EQ(signals.sf_requested, 2);
    rig.settle();
    EXPECT_EQ(answers.size(), 0u);

    ASSERT_TRUE(sifter.cue("report_info 1"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.all(), (std::vector<std::string>{"a" + ok, "b" + ok}));
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("c"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.all()[2], "c" + ok);
    EXPECT_EQ(rig.starts(role_t::sifter), 1u);
    EXPECT_EQ(signals.sf_launched, 1);
}

TEST_F(Monitor, RequestsWaitForAComponentsConfiguration)
{
    for (const role_t role : {role_t::sifter, role_t::prober}) {
        SCOPED_TRACE(name_of(role));
        rig_t rig;
        rig.install(role);
        answers_t answers;
        if (role == role_t::sifter)
            rig.monitor->get_sf_socket(std::nullopt, answers.sf("a"));
        else
            rig.monitor->get_prb_socket(1000, answers.prb("a"));
        rig.settle();
        EXPECT_EQ(rig.starts(role), 0u);
        EXPECT_EQ(answers.size(), 0u);

        rig.configure(role);
        ASSERT_TRUE(rig.wait_starts(role, 1));
        if (role == role_t::prober) {
            // Configured, it makes its sockets in the session's run directory.
            ASSERT_TRUE(rig.wait_configured(role, 1));
            rig.monitor->prb_unlocked();
        }
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
        EXPECT_EQ(answers.all()[0], role == role_t::sifter ? "a ok '" + rig.sf_socket_path() + "' app 2"
                                                           : "a ok '" + prober_socket(rig, 1000) + "'");
    }
}

// A configuration alone starts neither the Sifter nor the Prober.
TEST_F(Monitor, AConfigurationAloneStartsNoSifterOrProber)
{
    rig_t rig;
    rig.install(role_t::sifter);
    rig.install(role_t::prober);
    rig.configure(role_t::sifter);
    rig.configure(role_t::prober);
    rig.monitor->update_components();
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::sifter), 0u);
    EXPECT_EQ(rig.starts(role_t::prober), 0u);
}

TEST_F(Monitor, RequestsForAComponentWhoseExecutableIsMissingAreRefused)
{
    rig_t rig;
    const std::string missing = rig.install_dir.file("missing");
    rig.publish(1, app_config(role_t::sifter, missing));
    rig.publish(1, app_config(role_t::prober, missing));
    rig.publish(1, app_config(role_t::glint, missing, true));
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("sf"));
    rig.monitor->get_prb_socket(1000, answers.prb("prb"));
    EXPECT_EQ(answers.size(), 0u);
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.all(), (std::vector<std::string>{"sf code 10 '' Sifter: Component is not installed app 2",
                                                       "prb code 10 '' Prober: Component is not installed"}));
    // LinuxGlint is simply not started.
    rig.settle();
    for (const auto& record : rig.hub_records)
        ADD_FAILURE() << "launched: " << record.ShortDebugString();
    for (const auto& line : nv_test::take_log_lines())
        EXPECT_EQ(line.rfind("Error: ", 0), std::string::npos) << line;
}

// The executable is there, so the component counts as installed, but it
// cannot be run: every request that waited gets the launch's error.
TEST_F(Monitor, AFailedLaunchFailsEveryWaitingRequest)
{
    for (const role_t role : {role_t::sifter, role_t::prober}) {
        SCOPED_TRACE(name_of(role));
        rig_t rig;
        const std::string not_executable = rig.install_dir.file("not-executable");
        nv_test::write_file(not_executable, "#!/bin/sh\n");
        ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
        answers_t answers;
        auto request = [&](const std::string& name) {
            if (role == role_t::sifter)
                rig.monitor->get_sf_socket(std::nullopt, answers.sf(name));
            else
                rig.monitor->get_prb_socket(1000, answers.prb(name));
        };
        request("a");
        request("b");
        nv_test::take_log_lines();
        rig.publish(1, app_config(role, not_executable));
        const std::string error = std::string("Cannot launch ") + name_of(role) +
                                  ": Permission denied [generic:13]: \"" + not_executable + "\"";
        EXPECT_TRUE(has_line(nv_test::take_log_lines(), "Error: " + error));
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
        const std::string failed = " code 24 '' " + error + (role == role_t::sifter ? " app 2" : "");
        EXPECT_EQ(answers.all(), (std::vector<std::string>{"a" + failed, "b" + failed}));

        // The next request tries again.
        request("c");
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 3; }));
        EXPECT_EQ(answers.all()[2], "c" + failed);
    }
}

// Under a lowered limit, every descriptor but two in use: room for a
// component's socket pair, none for its pipes. Gives them back when it goes.
class descriptors_used_up_t {
public:
    descriptors_used_up_t()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // A few dozen above the lowest free one, so that using them up is
        // quick.
        const int lowest_free = ::dup(STDERR_FILENO);
        ::close(lowest_free);
        const rlimit lowered{static_cast<rlim_t>(lowest_free) + 64, saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(STDERR_FILENO)) != -1;)
            fillers.push_back(fd);
        for (int i = 0; i < 2 && !fillers.empty(); ++i) {
            ::close(fillers.back());
            fillers.pop_back();
        }
    }
    ~descriptors_used_up_t()
    {
        for (const int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    descriptors_used_up_t(const descriptors_used_up_t&) = delete;
    descriptors_used_up_t& operator=(const descriptors_used_up_t&) = delete;

private:
    rlimit saved{};
    std::vector<int> fillers;
};

// Out of descriptors, a launch fails as any other does: logged, its waiting
// requests failed with the error, and the session goes on; the next
// request, with descriptors free again, launches.
TEST_F(Monitor, ALaunchOutOfDescriptorsFailsItsRequestsAndTheSessionGoesOn)
{
    const std::string error = "pipe(2) failed: Too many open files [system:24]";
    const std::string code =
        std::to_string(cf_ec_error_code(boost::system::error_code(EMFILE, boost::system::system_category())));
    for (const role_t role : {role_t::sifter, role_t::prober}) {
        SCOPED_TRACE(name_of(role));
        rig_t rig;
        auto& component = rig.install(role);
        rig.configure(role);
        auto request = [&](answers_t& answers, const std::string& name) {
            if (role == role_t::sifter)
                rig.monitor->get_sf_socket(std::nullopt, answers.sf(name));
            else
                rig.monitor->get_prb_socket(1000, answers.prb(name));
        };
        // A first run, so that what the event loop makes on its first use
        // exists before the descriptors run out; it then ends, unwanted.
        answers_t first;
        request(first, "first");
        ASSERT_TRUE(rig.wait_configured(role, 1));
        ASSERT_TRUE(component.cue("exit 0"));
        ASSERT_TRUE(rig.wait_end(role, component.last_pid()));
        rig.settle();

        // The sanitizers check an object's type once, through a pipe of
        // their own: what the failed launch meets is met here first.
        try {
            cf_throw_errno("pipe(2) failed", EMFILE);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(sn_make_error_from_system_error(e).what(), error);
        }

        answers_t answers;
        nv_test::take_log_lines();
        {
            descriptors_used_up_t used_up;
            request(answers, "a");
            request(answers, "b");
            ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
        }
        EXPECT_TRUE(has_line(nv_test::take_log_lines(), "Error: " + error));
        const std::string failed = " code " + code + " '' " + error + (role == role_t::sifter ? " app 2" : "");
        EXPECT_EQ(answers.all(), (std::vector<std::string>{"a" + failed, "b" + failed}));
        EXPECT_EQ(rig.starts(role), 1u);

        // The session goes on: the next request launches.
        request(answers, "c");
        ASSERT_TRUE(rig.wait_configured(role, 2));
        if (role == role_t::prober)
            rig.monitor->prb_unlocked();
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 3; }));
        EXPECT_EQ(answers.all()[2], role == role_t::sifter ? "c ok '" + rig.sf_socket_path() + "' app 2"
                                                           : "c ok '" + prober_socket(rig, 1000) + "'");
    }
}

// --- The relaunch rule ---

// A component ends in one of many ways; whether it comes back, and when,
// depends on its code, how long it ran, whether its configuration moved on
// and (Sifter, Prober) whether a request waits for it. The relaunch delay is
// set per row so that each outcome shows: none (a delay of 0 would show a
// wrong relaunch at once), immediate (only an immediate launch comes within
// an hour's delay) and delayed (the real delay: nothing at first, then the
// launch).
TEST_F(Monitor, AComponentEndingIsRelaunchedByTheRule)
{
    enum class outcome_t { none, immediate, delayed };
    struct row_t {
        const char* name;
        role_t role;
        const char* end;
        nv::ErrorCode code;
        bool request_waits;
        bool new_revision;
        bool long_run;
        outcome_t outcome;
    };
    const std::vector<row_t> rows{
        {"crash soon", role_t::sifter, "crash segv", nv::EC_APP_CRASHED, true, false, false, outcome_t::delayed},
        {"crash, no request", role_t::sifter, "exit 108", nv::EC_APP_CRASHED, false, false, false, outcome_t::none},
        {"status 0", role_t::sifter, "exit 0", nv::EC_OK, true, false, false, outcome_t::immediate},
        {"terminated", role_t::sifter, "exit 107", nv::EC_APP_TERMINATED, true, false, false, outcome_t::immediate},
        {"crash, new revision", role_t::sifter, "exit 108", nv::EC_APP_CRASHED, true, true, false,
         outcome_t::immediate},
        {"failure after the window", role_t::sifter, "exit 1", nv::EC_MONITOR_IPC_ERROR, true, false, true,
         outcome_t::immediate},
        {"Prober failing soon", role_t::prober, "exit 120", nv::EC_NO_PROBER, true, false, false, outcome_t::delayed},
        {"Prober, no request", role_t::prober, "exit 120", nv::EC_NO_PROBER, false, false, false, outcome_t::none},
        {"LinuxGlint, no kernel module", role_t::glint, "exit 113", nv::EC_NO_KERNEL_MODULE, false, false, false,
         outcome_t::none},
        {"LinuxGlint, no kernel module, new revision", role_t::glint, "exit 113", nv::EC_NO_KERNEL_MODULE, false, true,
         false, outcome_t::immediate},
        {"LinuxGlint, bad configuration after the window", role_t::glint, "exit 102", nv::EC_BAD_CONFIG, false, false,
         true, outcome_t::none},
        {"LinuxGlint crash soon", role_t::glint, "exit 108", nv::EC_APP_CRASHED, false, false, false,
         outcome_t::delayed},
        {"LinuxGlint status 0", role_t::glint, "exit 0", nv::EC_OK, false, false, false, outcome_t::immediate},
        {"LinuxGlint failure after the window", role_t::glint, "exit 1", nv::EC_MONITOR_IPC_ERROR, false, false, true,
         outcome_t::immediate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.role)) + ": " + row.name);
        rig_t rig;
        const bool glint = row.role == role_t::glint;
        std::vector<std::string> cues{"sigterm ignore"};
        if (glint)
            cues.push_back("info off");
        auto& component = rig.install(row.role, cues);
        rig.configure(row.role, 1, glint);
        answers_t answers;
        switch (row.role) {
        case role_t::sifter: rig.monitor->get_sf_socket(std::nullopt, answers.sf("first")); break;
        case role_t::prober:
            rig.monitor->get_prb_socket(1000, answers.prb("first"));
            rig.monitor->prb_unlocked();
            break;
        case role_t::glint: break;
        }
        ASSERT_TRUE(rig.wait_starts(row.role, 1));
        const time_t seen = std::time(nullptr);
        if (!glint) {
            ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
            EXPECT_EQ(answers.all()[0].rfind("first ok", 0), 0u) << answers.all()[0];
        }
        const pid_t pid = component.last_pid();
        ASSERT_TRUE(component.wait_event("recv", "GET_CONFIG_RESPONSE"));

        if (row.long_run) {
            // The task's start is at or before `seen`.
            sn_timings().relaunch_window = std::chrono::seconds(0);
            ASSERT_TRUE(rig.run_until([&] { return std::time(nullptr) > seen; }, 3s));
        }
        if (!glint) {
            // Stopping: alive, but no longer running.
            if (row.role == role_t::sifter)
                rig.monitor->sf_idle();
            else
                rig.monitor->prb_idle();
            ASSERT_TRUE(component.wait_event("signal"));
        }
        if (row.new_revision)
            rig.configure(row.role, 2, glint);
        if (row.request_waits) {
            if (row.role == role_t::sifter)
                rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
            else
                rig.monitor->get_prb_socket(1001, answers.prb("waiting"));
        }
        switch (row.outcome) {
        case outcome_t::none: sn_timings().relaunch_delay = 0s; break;
        case outcome_t::immediate: sn_timings().relaunch_delay = 1h; break;
        case outcome_t::delayed: sn_timings().relaunch_delay = rig.saved_timings.relaunch_delay; break;
        }

        ASSERT_TRUE(component.cue(row.end));
        EXPECT_EQ(rig.wait_end(row.role, pid), row.code);
        switch (row.outcome) {
        case outcome_t::none:
            rig.settle();
            EXPECT_EQ(rig.starts(row.role), 1u);
            break;
        case outcome_t::immediate: EXPECT_TRUE(rig.wait_starts(row.role, 2)); break;
        case outcome_t::delayed:
            rig.settle();
            EXPECT_EQ(rig.starts(row.role), 1u);
            EXPECT_TRUE(rig.wait_starts(row.role, 2));
            break;
        }
        if (row.request_waits) {
            if (row.role == role_t::prober)
                rig.monitor->prb_unlocked();
            ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
            EXPECT_EQ(answers.all()[1].rfind("waiting ok", 0), 0u) << answers.all()[1];
        }
    }
}

TEST_F(Monitor, AKilledSifterIsRestartedWhileARequestWaits)
{
    rig_t rig;
    sn_timings().relaunch_delay = 100ms;
    auto& sifter = rig.install(role_t::sifter, {"sigterm ignore"});
    rig.configure(role_t::sifter);
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("first"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
    const pid_t pid = sifter.last_pid();

    // Stopping, so that the next request waits for a launch.
    rig.monitor->sf_idle();
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
    nv_test::take_log_lines();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(rig.wait_end(role_t::sifter, pid), nv::EC_APP_CRASHED);
    EXPECT_TRUE(has_line(nv_test::take_log_lines(), "Debug: sn_monitor_t: Sifter terminated: Unexpected process "
                                                    "termination"));
    ASSERT_TRUE(rig.wait_starts(role_t::sifter, 2));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.all()[1], "waiting ok '" + rig.sf_socket_path() + "' app 2");
    EXPECT_NE(sifter.last_pid(), pid);
}

// --- Prober requests ---

TEST_F(Monitor, ProberRequestsAreHeldUntilTheSessionsOwnConnectionIsReady)
{
    rig_t rig;
    auto& prober = rig.install(role_t::prober);
    rig.configure(role_t::prober);
    signal_counts_t signals(*rig.monitor);
    answers_t answers;

    // The session's own request is dropped while no Prober runs.
    rig.monitor->get_own_prb_socket(answers.prb("dropped"));
    EXPECT_EQ(signals.prb_requested, 0);

    rig.monitor->get_prb_socket(1000, answers.prb("a"));
    EXPECT_EQ(signals.prb_launched, 1);
    ASSERT_TRUE(prober.wait_event("recv", "GET_CONFIG_RESPONSE"));
    rig.monitor->get_prb_socket(1001, answers.prb("b"));
    rig.settle();
    EXPECT_TRUE(socket_requests(prober).empty());
    EXPECT_EQ(answers.size(), 0u);

    // The session's own request is never held.
    rig.monitor->get_own_prb_socket(answers.prb("own"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers.all()[0], "own ok '" + prober_socket(rig, ::getuid()) + "'");

    rig.monitor->prb_unlocked();
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 3; }));
    // Unlocked: straight to the Prober.
    rig.monitor->get_prb_socket(1002, answers.prb("c"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 4; }));
    EXPECT_EQ(answers.all(), (std::vector<std::string>{
                                 "own ok '" + prober_socket(rig, ::getuid()) + "'",
                                 "a ok '" + prober_socket(rig, 1000) + "'",
                                 "b ok '" + prober_socket(rig, 1001) + "'",
                                 "c ok '" + prober_socket(rig, 1002) + "'",
                             }));
    EXPECT_EQ(socket_requests(prober), (std::vector<uint32_t>{::getuid(), 1000, 1001, 1002}));
    EXPECT_EQ(signals.prb_requested, 4);
    EXPECT_EQ(signals.prb_launched, 1);
    EXPECT_EQ(rig.starts(role_t::prober), 1u);
}

// The session's own connection, made by the real provider after each
// launch: users' requests wait until its subscriber is set up.
TEST_F(Monitor, TheProvidersUnlockReleasesTheHeldProberRequests)
{
    rig_t rig;
    auto& prober = rig.install(role_t::prober);
    rig.configure(role_t::prober);
    sn_monitor_t& monitor = *rig.monitor;
    sn_prb_provider_t provider(rig.io, {monitor.prb_launched,
                                        [&monitor](sn_prb_provider_t::socket_callback_t callback) {
                                            monitor.get_own_prb_socket(std::move(callback));
                                        },
                                        [&monitor] { monitor.prb_unlocked(); }});
    // One subscriber, which sets itself up when the test says so.
    std::vector<std::shared_ptr<sn_prb_connector_t>> connectors;
    boost::signals2::scoped_connection subscriber = provider.signal.connect(
        [&](const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& connector) {
            if (!ec)
                connectors.push_back(connector);
        });
    answers_t answers;

    rig.monitor->get_prb_socket(1000, answers.prb("a"));
    ASSERT_TRUE(rig.run_until([&] { return connectors.size() == 1; }));
    EXPECT_EQ(provider.state(), sn_prb_provider_t::state_t::locked);
    ASSERT_TRUE(prober.wait_event("accept"));
    rig.monitor->get_prb_socket(1001, answers.prb("b"));
    rig.settle();
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_EQ(socket_requests(prober), std::vector<uint32_t>{::getuid()});

    ASSERT_TRUE(rig.wait_configured(role_t::prober, 1));
    provider.unlock(connectors[0]);
    EXPECT_EQ(provider.state(), sn_prb_provider_t::state_t::unlocked);
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.all(), (std::vector<std::string>{"a ok '" + prober_socket(rig, 1000) + "'",
                                                       "b ok '" + prober_socket(rig, 1001) + "'"}));
    EXPECT_EQ(socket_requests(prober), (std::vector<uint32_t>{::getuid(), 1000, 1001}));
}

// The held requests of a Prober that ends before the session's connection
// is ready get its exit code; one that ended with status 0 gives them
// EC_APP_CRASHED, since an error with code 0 would read as a success without
// a socket. Requests queued meanwhile relaunch it.
TEST_F(Monitor, AProberEndingBeforeTheUnlockFailsItsHeldRequests)
{
    struct row_t {
        const char* end;
        nv::ErrorCode code;
        nv::ErrorCode answered;
    };
    const std::vector<row_t> rows{
        {"exit 120", nv::EC_NO_PROBER, nv::EC_NO_PROBER},
        {"exit 0", nv::EC_OK, nv::EC_APP_CRASHED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.end);
        rig_t rig;
        sn_timings().relaunch_delay = 0s;
        auto& prober = rig.install(role_t::prober);
        rig.configure(role_t::prober);
        answers_t answers;
        rig.monitor->get_prb_socket(1000, answers.prb("held"));
        ASSERT_TRUE(prober.wait_event("recv", "GET_CONFIG_RESPONSE"));
        const pid_t pid = prober.last_pid();

        // Not while a request is held.
        rig.monitor->prb_idle();
        rig.settle();
        EXPECT_TRUE(rig.signals(role_t::prober).empty());

        // Its link fails: alive, no longer running.
        ASSERT_TRUE(prober.cue("close_monitor"));
        ASSERT_TRUE(rig.run_until([&] {
            return std::any_of(rig.hub_records.begin(), rig.hub_records.end(), [&](const nv::AppInfo& record) {
                return record.pid() == pid && record.has_switch_off_time();
            });
        }));
        rig.monitor->get_prb_socket(1001, answers.prb("queued"));
        ASSERT_TRUE(prober.cue(row.end));
        EXPECT_EQ(rig.wait_end(role_t::prober, pid), row.code);
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
        EXPECT_EQ(answers.all()[0], "held code " + std::to_string(static_cast<int>(row.answered)) + " ''");

        ASSERT_TRUE(rig.wait_configured(role_t::prober, 2));
        rig.monitor->prb_unlocked();
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers.all()[1], "queued ok '" + prober_socket(rig, 1001) + "'");
    }
}

// --- Shutdown ---

TEST_F(Monitor, ShutdownWithNothingAliveAnswersThroughTheEventLoop)
{
    rig_t rig;
    rig.install(role_t::sifter);
    rig.install(role_t::prober);
    rig.install(role_t::glint);
    rig.configure(role_t::sifter);
    rig.configure(role_t::prober);
    int done = 0;
    int second = 0;
    rig.monitor->shutdown([&] { ++done; });
    EXPECT_EQ(done, 0);
    rig.monitor->shutdown([&] { ++second; });
    ASSERT_TRUE(rig.run_until([&] { return done == 1; }));

    // Nothing more is launched or answered.
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("sf"));
    rig.monitor->get_sf_socket(nv::APP_PROBER, answers.sf("other"));
    rig.monitor->get_prb_socket(1000, answers.prb("prb"));
    rig.configure(role_t::glint, 1, true);
    rig.monitor->update_components();
    rig.settle();
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(second, 0);
    for (const role_t role : {role_t::sifter, role_t::prober, role_t::glint})
        EXPECT_EQ(rig.starts(role), 0u) << name_of(role);
}

TEST_F(Monitor, ShutdownEndsEveryComponentAndKillsOneThatIgnoresSigtermAfterTheGrace)
{
    rig_t rig;
    sn_timings().component_grace = 1s;
    rig.install(role_t::sifter);
    rig.install(role_t::prober, {"sigterm ignore"});
    rig.install(role_t::glint);
    rig.configure(role_t::sifter);
    rig.configure(role_t::prober);
    rig.configure(role_t::glint, 1, true);
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("sf"));
    rig.monitor->get_prb_socket(1000, answers.prb("prb"));
    const std::vector<role_t> roles{role_t::sifter, role_t::prober, role_t::glint};
    std::map<role_t, pid_t> pids;
    for (const role_t role : roles) {
        ASSERT_TRUE(rig.component(role).wait_event("recv", "GET_CONFIG_RESPONSE")) << name_of(role);
        pids[role] = rig.component(role).last_pid();
    }

    // What the hub had recorded of each end when the callback ran.
    std::vector<std::string> ends_seen;
    int done = 0;
    rig.monitor->shutdown([&] {
        ++done;
        for (const auto& record : rig.hub_records) {
            if (record.has_exit_time())
                ends_seen.push_back(std::to_string(record.app()) + " " + std::to_string(record.exit_code()));
        }
    });
    ASSERT_TRUE(rig.run_until([&] { return done == 1; }));
    std::sort(ends_seen.begin(), ends_seen.end());
    // The Prober, killed after the grace, last.
    EXPECT_EQ(ends_seen, (std::vector<std::string>{"2 107", "201 107", "3 108"}));
    for (const role_t role : roles) {
        EXPECT_EQ(rig.signals(role), std::vector<std::string>{"SIGTERM"}) << name_of(role);
        EXPECT_TRUE(rig.component(role).alive().empty()) << name_of(role);
        EXPECT_EQ(rig.starts(role), 1u) << name_of(role);
    }
    rig.settle();
    EXPECT_EQ(done, 1);
}

// The real grace: a component that ignores SIGTERM runs on for 20 s.
TEST_F(Monitor, AComponentIgnoringSigtermAtShutdownIsKilledAfterTwentySeconds)
{
    rig_t rig;
    ASSERT_EQ(sn_timings().component_grace, std::chrono::seconds(20));
    auto& sifter = rig.install(role_t::sifter, {"sigterm ignore"});
    rig.configure(role_t::sifter);
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("sf"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
    const pid_t pid = sifter.last_pid();

    int done = 0;
    rig.monitor->shutdown([&] { ++done; });
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sifter.wait_event("signal"));
    // The grace began before `asked`: until 17 s after it, the Sifter runs.
    rig.run_until([&] { return done != 0 || sifter.alive().empty(); }, 17s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the check itself overran the grace";
    EXPECT_EQ(sifter.alive(), std::vector<pid_t>{pid});
    EXPECT_EQ(done, 0);
    EXPECT_EQ(rig.wait_end(role_t::sifter, pid), nv::EC_APP_CRASHED);
    ASSERT_TRUE(rig.run_until([&] { return done == 1; }));
}

TEST_F(Monitor, ShutdownCancelsAPendingRelaunch)
{
    rig_t rig;
    auto& sifter = rig.install(role_t::sifter, {"sigterm ignore"});
    rig.configure(role_t::sifter);
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("first"));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
    const pid_t pid = sifter.last_pid();
    rig.monitor->sf_idle();
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
    ASSERT_TRUE(sifter.cue("exit 108"));
    EXPECT_EQ(rig.wait_end(role_t::sifter, pid), nv::EC_APP_CRASHED);

    int done = 0;
    rig.monitor->shutdown([&] { ++done; });
    ASSERT_TRUE(rig.run_until([&] { return done == 1; }));
    // Past the relaunch delay.
    rig.settle(std::chrono::duration_cast<std::chrono::milliseconds>(rig.saved_timings.relaunch_delay) + 500ms);
    EXPECT_EQ(rig.starts(role_t::sifter), 1u);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(Monitor, DestroyingTheMonitorKillsItsChildrenAndDropsWhatWaits)
{
    rig_t rig;
    auto& sifter = rig.install(role_t::sifter, {"info off", "sigterm ignore"});
    auto& glint = rig.install(role_t::glint, {"sigterm ignore"});
    rig.configure(role_t::sifter);
    rig.configure(role_t::glint, 1, true);
    answers_t answers;
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
    ASSERT_TRUE(sifter.wait_event("recv", "GET_CONFIG_RESPONSE"));
    ASSERT_TRUE(glint.wait_event("recv", "GET_CONFIG_RESPONSE"));
    EXPECT_EQ(sifter.alive().size(), 1u);
    EXPECT_EQ(glint.alive().size(), 1u);
    rig.monitor.reset();
    EXPECT_TRUE(sifter.alive().empty());
    EXPECT_TRUE(glint.alive().empty());
    rig.settle();
    EXPECT_EQ(answers.size(), 0u);
}

} // namespace
