// The tasks of the three components in-process, each launching the stand-in
// component as a real child on a real socket pair, with a real store, hubs
// and work directory: the configuration each child is sent, its information
// and statistics in the hubs (records too large for them dropped), the
// socket requests and how they wait, the requests relayed to the monitor and
// to HubD and their bound, and the ends of a child.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>

#include "cf_error.h"
#include "component_roles.h"
#include "fake_public_hubd.h"
#include "nv_test_component_sockets.h"
#include "nv_test_files.h"
#include "nv_test_log.h"
#include "nv_test_peer.h"
#include "sn_app_hub.h"
#include "sn_connect_local_socket.h"
#include "sn_glint_task.h"
#include "sn_log_limiter.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_prb_task.h"
#include "sn_public_connector.h"
#include "sn_sf_task.h"
#include "sn_stat_hub.h"
#include "sn_store.h"
#include "sn_work_dir.h"
#include "standin_component_control.h"

namespace {

using namespace std::chrono_literals;
using standin_component::component_t;
using standin_component::default_timeout;
using standin_component::event_t;
using standin_component::role_t;

// For checks that something does not happen.
constexpr auto short_wait = 200ms;

// --- The session around the tasks ---

nv::Error error_of(nv::ErrorCode code)
{
    // Sets the code and leaves the message text unset, which is why the relayed responses compared
    // as text further down show `error { code: ... }` and nothing more.
    nv::Error error;
    error.set_code(code);
    return error;
}

// Folds the two arguments of a socket callback into one comparable string. The presence of the
// code decides, not its value: nv::Error() with a path gives "ok '<path>'", while an error whose
// code was explicitly set to 0 gives "code 0 ''", so a success without a socket cannot pass for a
// real one.
std::string describe(const nv::Error& error, const std::string& path)
{
    return (error.has_code() ? "code " + std::to_string(static_cast<int>(error.code())) : std::string("ok")) + " '" +
           path + "'";
}

// A task of any of the three components.
struct any_task_t {
    // Typed as void so that the three task classes fit in one member. The shared_ptr still carries
    // the deleter of the concrete class, so dropping it destroys the real task and its child.
    std::shared_ptr<void> task;
    // Calls through a raw pointer into `task`, so it may be called only while `task` is held.
    std::function<bool()> running;
};

// Later members are built from earlier ones, so the order of declaration is the order of
// construction they need: the store before the two hubs, the accumulator before stat_hub. The
// tasks are locals of the tests and are therefore destroyed before the fixture whose members they
// were given.
struct ComponentTask : ::testing::Test {
    // The work directory of each test is its own.
    nv_test::scratch_dir_t temp_dir;
    // Has to stand before work_dir: members are constructed in the order of declaration, and the
    // temporary directory must be this test's own by the time the work directory is made.
    nv_test::tmpdir_scope_t temp{temp_dir.path()};
    nv_test::scratch_dir_t install_dir;
    boost::asio::io_context io;
    nv::SessionConfig session_config;
    sn_store_t store;
    sn_app_hub_t app_hub{store.appinfo(), store.appinfo_changed};
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t stat_hub{store.stat_received, accumulator};
    sn_work_dir_t work_dir;
    // Records each request together with its callback and answers nothing by itself. A test
    // decides when, in which order and whether an answer comes, by calling the stored callback.
    fake_component_sockets_t monitor;
    // The codes given to on_exit(), in order of arrival. The vector lives as long as the test, so
    // tests that end several children in a loop clear it for each one.
    std::vector<nv::ErrorCode> exits;
    std::vector<nv::AppStat> stats;
    // Declared after stat_hub and `stats`, so the connection is cut before either of them is
    // destroyed and no record can be pushed into a vector that is gone.
    boost::signals2::scoped_connection stat_connection =
        stat_hub.stat_changed.connect([this](const nv::AppStat& stat) { stats.push_back(stat); });

    // take_log_lines() empties the log as it reads it. Taking the lines here throws away what an
    // earlier test in the same process left behind.
    void SetUp() override { nv_test::take_log_lines(); }

    // The stand-in installed as `role`, its configuration in the store at
    // `revision`, with `cues` run by every process at its start.
    std::unique_ptr<component_t> install(role_t role, uint32_t revision = 1, const std::vector<std::string>& cues = {})
    {
        // The order here matters to the callers: cues and configuration have to be in place before
        // a task is made, because making the task launches the executable whose path is stored
        // below.
        auto component = std::make_unique<component_t>(install_dir.path(), role);
        // The tasks run on this same event loop and thread. The component's waits have to turn the
        // loop while they block, or the child would wait for a response that nobody is there to
        // send.
        component->pump_with(io);
        component->at_start(cues);
        store.set_config(revision, app_config(role, component->exe_path()));
        return component;
    }

    // One callback serves the three kinds of task. It captures the fixture, so a task that holds
    // it must not outlive the fixture.
    sn_sf_task_t::exit_callback_t on_exit()
    {
        return [this](nv::ErrorCode code) { exits.push_back(code); };
    }

    // Constructing a task launches its child; there is no separate start call. When the launch
    // fails the constructor throws, and no task exists. The same holds for the two factories
    // below.
    std::unique_ptr<sn_sf_task_t> sf_task()
    {
        return std::make_unique<sn_sf_task_t>(io, session_config, work_dir, store, app_hub, stat_hub, on_exit());
    }
    // The Prober needs more than the Sifter: the connector relays its token checks to HubD, and
    // the monitor receives its requests for the Sifter's socket.
    std::unique_ptr<sn_prb_task_t> prb_task(sn_public_connector_t& connector)
    {
        return std::make_unique<sn_prb_task_t>(io, session_config, work_dir, store, connector, app_hub, stat_hub,
                                               monitor, on_exit());
    }
    // Takes no stat_hub, since LinuxGlint sends no statistics, and no work_dir, since no path in
    // its configuration is rewritten.
    std::unique_ptr<sn_glint_task_t> glint_task()
    {
        return std::make_unique<sn_glint_task_t>(io, session_config, store, app_hub, monitor, on_exit());
    }

    // Runs the event loop until `done` holds; false when it does not in time.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = default_timeout)
    {
        return nv_test::run_until(io, done, wait);
    }
    void settle(std::chrono::milliseconds wait = short_wait)
    {
        // The condition does not hold at any time, so the loop is run for the whole wait. That
        // gives something unwanted the time to show itself before the test checks that it did not
        // happen; each use costs the full 200 ms unless another wait is given.
        run_until([] { return false; }, wait);
    }

    // The Sifter task puts this path into the child's `actual_socket` and also answers socket
    // requests with it, so the tests compare both with this one value.
    std::string sf_socket_path() const { return (work_dir.run_dir() / ".sf").string(); }

    // The task of `role`; `connector` serves a Prober's token checks.
    any_task_t make_task(role_t role, sn_public_connector_t& connector)
    {
        switch (role) {
        case role_t::sifter: {
            // Becomes a shared_ptr of the concrete class first. The raw pointer for `running` has
            // to be taken from that, because through the void pointer in any_task_t is_running()
            // can no longer be called.
            std::shared_ptr<sn_sf_task_t> made = sf_task();
            return {made, [task = made.get()] { return task->is_running(); }};
        }
        case role_t::prober: {
            std::shared_ptr<sn_prb_task_t> made = prb_task(connector);
            return {made, [task = made.get()] { return task->is_running(); }};
        }
        case role_t::glint: {
            std::shared_ptr<sn_glint_task_t> made = glint_task();
            return {made, [task = made.get()] { return task->is_running(); }};
        }
        }
        // Reached for a value outside the three roles. Both members are then empty, and calling
        // `running` would throw std::bad_function_call.
        return {};
    }

    // The session's own entry for `app` in the application hub.
    std::optional<nv::AppInfo> hub_entry(nv::Application app) const
    {
        // Returns a copy of the first match, which does not follow later updates. For that reason
        // the waits in the tests call hub_entry() anew at each look instead of keeping a result.
        for (const auto& entry : app_hub.appinfo_list()) {
            if (entry.app() == app)
                return entry;
        }
        return std::nullopt;
    }
};

// A public connector on a fake HubD public socket.
struct public_link_t {
    // The members are initialized in their order of declaration, and the handshake depends on it:
    // the fake HubD has to exist at `path` before the connector connects, and accept() can return
    // a client only once the connector has done so.
    public_link_t(const std::string& path, boost::asio::io_context& io)
        : hubd(path, io), connector(sn_public_connector_t::create(sn_connect_local_socket(io, path),
                                                                  [](const boost::system::error_code&) {})),
          peer(hubd.accept())
    {}
    test_hubd::fake_public_hubd_t hubd;
    std::shared_ptr<sn_public_connector_t> connector;
    test_hubd::public_client_t& peer;
};

// Every message the stand-in received with `tag`, in order.
template <class Message> std::vector<Message> received(component_t& component, const std::string& tag)
{
    // The tag does not tell which protobuf type the event holds. The caller has to name the
    // message class that belongs to the component, such as nv::Hubd2PrbMessage for a Prober.
    std::vector<Message> messages;
    for (const auto& event : component.events()) {
        if (event.kind == "recv" && event.tag() == tag)
            messages.push_back(event.message<Message>());
    }
    return messages;
}

size_t count_events(component_t& component, const std::string& kind, const std::string& tag)
{
    // Kept in one local list so that begin() and end() belong to the same vector while the child
    // goes on recording events.
    const auto events = component.events();
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const event_t& event) { return event.kind == kind && event.tag() == tag; }));
}

// The message of the first event of `kind` and `tag` from `from` on.
template <class Message>
std::optional<Message> wait_message(component_t& component, const std::string& kind, const std::string& tag,
                                    size_t from = 0)
{
    // `from` is an index in the component's list of events. Tests take it with event_count()
    // before they give a cue, so that an answer to an earlier request with the same tag is not
    // mistaken for the new one.
    const auto event = component.wait_event(kind, tag, from);
    if (!event)
        return std::nullopt;
    return event->message<Message>();
}

// --- The configuration ---

nv::Log make_log(nv::Log::LogType type)
{
    nv::Log log;
    log.set_type(type);
    return log;
}

nv::Log syslog_log(nv::Log::LogFacility facility, const std::string& ident)
{
    nv::Log log = make_log(nv::Log::SYSLOG);
    log.set_facility(facility);
    log.set_ident(ident);
    return log;
}

// The configuration response the stand-in received, as short text.
template <class Message> std::string sent_config(component_t& component)
{
    // Waits for the first response instead of looking once. When none comes in time the text
    // "(nothing)" makes the comparison fail with a readable message rather than on an empty
    // optional.
    const auto response = wait_message<Message>(component, "recv", "GET_CONFIG_RESPONSE");
    return response ? response->ShortDebugString() : "(nothing)";
}

// Builds the expected response as text. The decltype names the configuration type that belongs to
// Message, so the two cannot be mixed up. Nothing but tag, revision and configuration is set, so a
// further field in the real response shows up as a difference.
template <class Message> std::string config_response(uint32_t revision, const decltype(Message().config())& config)
{
    Message message;
    message.set_tag(Message::GET_CONFIG_RESPONSE);
    message.set_config_revision(revision);
    *message.mutable_config() = config;
    return message.ShortDebugString();
}

// Each row pairs the log settings of the session with the log the child must then be told to use.
// The published configuration is filled with HubD's values, the expected one is derived from a
// copy of it, and the whole response is compared as text, so a field changed or lost by accident
// is noticed as well.
TEST_F(ComponentTask, EachChildIsSentTheStoresConfigurationRewrittenForTheSession)
{
    nv::Log session_file = make_log(nv::Log::FILE);
    session_file.set_path("/var/log/x");
    nv::Log to_stderr = make_log(nv::Log::STDERR);
    // An explicit false is printed in the text form, unlike a field that was left unset. The
    // expected log therefore has to set it, just as the session does for a child that writes to
    // stderr.
    to_stderr.set_show_timestamp(false);
    // What HubD set in the fields the session rewrites: none of it reaches
    // the child.
    nv::Log hubd_log = make_log(nv::Log::FILE);
    hubd_log.set_path("/hubd/log");

    struct row_t {
        const char* name;
        role_t role;
        // Without a value the session has no log level of its own, and the child is expected to
        // get LOG_LEVEL_DEBUG.
        std::optional<nv::LogLevel> level;
        std::optional<nv::Log> actual_log;
        nv::Log expected_log;
    };
    // A session on syslog passes on its facility but not its ident: LOCAL3 with "hubd-chose-this"
    // becomes LOCAL3 with "nivra-sf". Without log settings the facility is DAEMON. A session that
    // logs to a file or to stderr has its children write to stderr.
    const std::vector<row_t> rows{
        {"Sifter, session on syslog", role_t::sifter, nv::LOG_LEVEL_NOTICE,
         syslog_log(nv::Log::LOCAL3, "hubd-chose-this"), syslog_log(nv::Log::LOCAL3, "nivra-sf")},
        {"Sifter, session without log settings", role_t::sifter, std::nullopt, std::nullopt,
         syslog_log(nv::Log::DAEMON, "nivra-sf")},
        {"Sifter, session logging to a file", role_t::sifter, nv::LOG_LEVEL_ERROR, session_file, to_stderr},
        {"Prober, session on syslog", role_t::prober, nv::LOG_LEVEL_INFO, syslog_log(nv::Log::LOCAL3, "x"),
         syslog_log(nv::Log::LOCAL3, "nivra-prober")},
        {"Prober, session without log settings", role_t::prober, std::nullopt, std::nullopt,
         syslog_log(nv::Log::DAEMON, "nivra-prober")},
        {"Prober, session on stderr", role_t::prober, std::nullopt, make_log(nv::Log::STDERR), to_stderr},
        {"LinuxGlint, session on syslog", role_t::glint, nv::LOG_LEVEL_WARNING, syslog_log(nv::Log::USER, "x"),
         syslog_log(nv::Log::USER, "nivra-glint")},
        {"LinuxGlint, session logging to a file", role_t::glint, std::nullopt, session_file, to_stderr},
    };
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One session_config serves all rows. Without clearing it, the level and log of the first
        // row would still be there in the second, which is about a session that has neither.
        session_config.Clear();
        if (row.level)
            session_config.set_log_level(*row.level);
        if (row.actual_log)
            *session_config.mutable_actual_log() = *row.actual_log;

        auto component = install(row.role, 5);
        // HubD's configuration sets every field the session rewrites, and
        // some that it carries.
        nv::AppConfig published = app_config(row.role, component->exe_path());
        // Does two things to a role's configuration: it writes HubD's values into the log fields
        // of the published one, and it returns a copy holding what the child must get. Fields set
        // before the call are carried into the copy, so a role's settings come first, and the
        // rewrites particular to the role are applied to the returned copy.
        auto prepare = [&](auto& config) {
            config.set_log_level(nv::LOG_LEVEL_ERROR);
            *config.mutable_log() = hubd_log;
            *config.mutable_actual_log() = hubd_log;
            auto expected = config;
            expected.set_log_level(row.level.value_or(nv::LOG_LEVEL_DEBUG));
            *expected.mutable_log() = make_log(nv::Log::AUTO);
            *expected.mutable_actual_log() = row.expected_log;
            return expected;
        };
        // Declared after `component`, so it is destroyed first at the end of the row and takes its
        // child with it before the next row installs another.
        std::shared_ptr<void> task;
        switch (row.role) {
        case role_t::sifter: {
            auto& config = *published.MutableExtension(nv::sf_config);
            config.set_idle_time_limit(5000);
            config.set_fixed_socket_path("/hubd/sf.sock");
            config.set_temp_dir("/hubd/tmp");
            config.set_actual_socket("/hubd/socket");
            config.set_start(true);
            config.set_max_forks(4);
            // The idle time limit of 5000 and the 4 forks are not touched after this call: they
            // must reach the child as published, while HubD's paths and `start` are replaced or
            // removed.
            auto rewritten = prepare(config);
            // Cleared rather than set to an empty string, because a field that is set would still
            // appear in the text.
            rewritten.clear_fixed_socket_path();
            rewritten.set_temp_dir((work_dir.path() / "tmp").string());
            rewritten.set_actual_socket(sf_socket_path());
            rewritten.set_start(false);
            // Replaces what install() stored, under the same revision 5, before the child exists
            // and can ask for it.
            store.set_config(5, published);
            task = sf_task();
            EXPECT_EQ(sent_config<nv::Hubd2SFMessage>(*component), config_response<nv::Hubd2SFMessage>(5, rewritten));
            break;
        }
        case role_t::prober: {
            auto& config = *published.MutableExtension(nv::prober_config);
            config.set_idle_time_limit(2500);
            config.set_run_dir("/hubd/run");
            config.set_var_lib_dir("/hubd/lib");
            config.set_use_cloud(true);
            config.set_sf_queue_size(9);
            // Of the fields set above, the idle time limit of 2500 and the queue size of 9 stay as
            // they are. The two directories are moved into the session's work directory, and
            // use_cloud goes from true to false.
            auto rewritten = prepare(config);
            rewritten.set_run_dir(work_dir.run_dir().string());
            rewritten.set_var_lib_dir((work_dir.path() / "lib").string());
            rewritten.set_use_cloud(false);
            store.set_config(5, published);
            task = prb_task(*hubd.connector);
            EXPECT_EQ(sent_config<nv::Hubd2PrbMessage>(*component), config_response<nv::Hubd2PrbMessage>(5, rewritten));
            break;
        }
        case role_t::glint: {
            auto& config = *published.MutableExtension(nv::linux_glint_config);
            config.set_start(true);
            config.mutable_space()->add_item()->set_tag("home");
            // Nothing beyond the log fields is rewritten for LinuxGlint. `start` stays true here,
            // unlike in the Sifter's case, and the item in `space` must arrive unchanged.
            const auto rewritten = prepare(config);
            store.set_config(5, published);
            task = glint_task();
            // Never with `control`.
            EXPECT_EQ(sent_config<nv::Hubd2LinuxGlintMessage>(*component),
                      config_response<nv::Hubd2LinuxGlintMessage>(5, rewritten));
            break;
        }
        }
    }
}

// A repeated request is answered again in full, with the store's revision
// at that moment.
TEST_F(ComponentTask, EachConfigurationRequestReadsTheStoreAgain)
{
    auto component = install(role_t::glint, 3);
    auto task = glint_task();
    // The first answer has to be out before the store changes. Otherwise it could itself be read
    // from revision 4, and the test would not show that a second request reads the store again.
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    nv::AppConfig next = app_config(role_t::glint, component->exe_path());
    next.MutableExtension(nv::linux_glint_config)->set_start(true);
    store.set_config(4, next);
    // Taken before the cue, because the response with revision 3 is already in the list and would
    // match the tag.
    const size_t mark = component->event_count();
    ASSERT_TRUE(component->cue("ask_config"));
    const auto response = wait_message<nv::Hubd2LinuxGlintMessage>(*component, "recv", "GET_CONFIG_RESPONSE", mark);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->config_revision(), 4u);
    EXPECT_TRUE(response->config().start());
}

// --- Information and statistics ---

TEST_F(ComponentTask, InformationAndStatisticsReachTheHubs)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    for (const role_t role : {role_t::sifter, role_t::prober, role_t::glint}) {
        SCOPED_TRACE(name_of(role));
        // The vector collects across the loop. Without this the Prober's pass would find the
        // Sifter's record in stats[0] and stop waiting too early.
        stats.clear();
        auto component = install(role, 7);
        std::shared_ptr<void> task;
        switch (role) {
        case role_t::sifter: task = sf_task(); break;
        case role_t::prober: task = prb_task(*hubd.connector); break;
        case role_t::glint: task = glint_task(); break;
        }
        const nv::Application app = app_of(role);
        // An entry can stand in the hub with a pid before the child has reported anything. The
        // revision comes with the child's report, so the wait is for that field and not merely for
        // the entry.
        ASSERT_TRUE(run_until([&] { return hub_entry(app) && hub_entry(app)->has_config_revision(); }));
        const pid_t pid = component->last_pid();
        const auto entry = hub_entry(app);
        EXPECT_EQ(entry->pid(), pid);
        EXPECT_EQ(entry->config_revision(), 7u);
        switch (role) {
        case role_t::sifter: EXPECT_TRUE(entry->HasExtension(nv::sf_info)); break;
        case role_t::prober: EXPECT_TRUE(entry->HasExtension(nv::prb_info)); break;
        case role_t::glint: EXPECT_TRUE(entry->HasExtension(nv::linux_glint_info)); break;
        }

        if (role == role_t::glint)
            continue; // it sends no statistics
        ASSERT_TRUE(component->cue("stat busy 50"));
        ASSERT_TRUE(run_until([&] { return !stats.empty(); }));
        EXPECT_EQ(stats[0].app(), app);
        EXPECT_EQ(stats[0].pid(), pid);
        if (role == role_t::sifter)
            EXPECT_EQ(stats[0].GetExtension(nv::sf_stat).nclients().in(), 1u);
        else
            EXPECT_EQ(stats[0].GetExtension(nv::prb_stat).clients().base(), 2u);
    }
}

TEST_F(ComponentTask, ConfigurationIsCurrentWhileTheChildReportsTheStoresRevision)
{
    // With "info off" the child reports nothing by itself, so the reports given by cue below are
    // the ones that change the task's view of it.
    auto component = install(role_t::sifter, 1, {"info off"});
    // The two times bracket the constructor. start_time() counts whole seconds, so both
    // comparisons admit equality: a launch within one second gives three equal values.
    const time_t before = std::time(nullptr);
    auto task = sf_task();
    const time_t after = std::time(nullptr);
    EXPECT_GE(task->start_time(), before);
    EXPECT_LE(task->start_time(), after);
    // Before any report, the revision at launch counts.
    EXPECT_TRUE(task->is_config_current());
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));

    // The store moves on to 2 while the child was launched with 1, so the task is outdated at
    // once, without any message passing.
    store.set_config(2, app_config(role_t::sifter, component->exe_path()));
    EXPECT_FALSE(task->is_config_current());
    ASSERT_TRUE(component->cue("report_info 2"));
    ASSERT_TRUE(run_until([&] { return task->is_config_current(); }));
    // The latest report counts, not the highest: after a report of 2, which matched the store, a
    // report of 1 makes the child outdated again.
    ASSERT_TRUE(component->cue("report_info 1"));
    ASSERT_TRUE(run_until([&] { return !task->is_config_current(); }));
}

// --- Reload and terminate ---

TEST_F(ComponentTask, ReloadSignalsOnlyAChildThatHadItsConfiguration)
{
    // With "config skip" the child starts without asking for its configuration, which holds the
    // task in the state before the first answer.
    auto component = install(role_t::glint, 1, {"config skip"});
    auto task = glint_task();
    ASSERT_TRUE(component->wait_event("start"));
    task->reload();
    // The empty tag matches whichever signal comes. A wait that ends with nothing is the expected
    // result, so it is the short one. A child that has yet to ask gets the store's configuration
    // when it does, and has no need of a signal.
    EXPECT_FALSE(component->wait_event("signal", {}, 0, short_wait));

    ASSERT_TRUE(component->cue("ask_config"));
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    task->reload();
    const auto signal = component->wait_event("signal");
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->args, "SIGHUP");
    EXPECT_TRUE(task->is_running());
}

TEST_F(ComponentTask, TerminateEndsTheChild)
{
    auto component = install(role_t::sifter);
    auto task = sf_task();
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    EXPECT_TRUE(task->is_running());
    EXPECT_FALSE(task->is_finished());
    // is_running() is false as soon as this call returns. The exit itself is reported later
    // through the event loop, which is why the exit code is checked only after the wait.
    task->terminate();
    EXPECT_FALSE(task->is_running());
    ASSERT_TRUE(run_until([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<nv::ErrorCode>{nv::EC_APP_TERMINATED});
    EXPECT_TRUE(task->is_finished());
    EXPECT_EQ(task->exit_code(), nv::EC_APP_TERMINATED);
    const auto signal = component->wait_event("signal");
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->args, "SIGTERM");
}

// The sockets this process holds.
size_t open_sockets()
{
    // Counts the descriptors whose link in /proc begins with "socket:". Thanks to the error_code a
    // link that cannot be read gives an empty path, which counts as no socket, instead of throwing
    // in the middle of the count.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        count += std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Once the child has finished nothing speaks for the component any more: its
// link closes, also when a process it started outside its group still holds
// the other end.
TEST_F(ComponentTask, TheLinkClosesWhenTheChildHasFinished)
{
    const size_t before = open_sockets();
    // The grandchild keeps the link's far end open after the child has exited. No end of file
    // arrives on the link then, so the end of the child alone has to make the task close it.
    auto component = install(role_t::sifter, 1, {"grandchild 60000 hold apart", "exit 0 300"});
    auto task = sf_task();
    ASSERT_TRUE(component->wait_event("grandchild"));
    // One more, not two: of the socket pair this process keeps its own end, and the child's end
    // must have been closed here after the launch.
    EXPECT_EQ(open_sockets(), before + 1);
    ASSERT_TRUE(run_until([&] { return !exits.empty(); }));
    EXPECT_TRUE(task->is_finished());
    EXPECT_EQ(open_sockets(), before);
}

// --- The Sifter's socket ---

TEST_F(ComponentTask, SifterSocketRequestsWaitUntilItServesTheCurrentConfiguration)
{
    // "info off" makes the child silent about its revision, so each release of the waiting
    // requests below can be traced to one particular cue.
    auto component = install(role_t::sifter, 1, {"info off"});
    auto task = sf_task();
    std::vector<std::string> answers;
    // `name` is captured by value because the callback runs after this function has returned; the
    // vector is shared by reference so that the answers gather in one place.
    auto request = [&](const std::string& name) {
        task->get_socket([&answers, name](nv::Error error, std::string path) {
            answers.push_back(name + " " + describe(error, path));
        });
    };
    const std::string ok = "ok '" + sf_socket_path() + "'";

    // Made while the child starts: they wait.
    request("a");
    request("b");
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    settle();
    EXPECT_TRUE(answers.empty());

    // A report of an older revision answers nothing.
    ASSERT_TRUE(component->cue("report_info 0"));
    settle();
    EXPECT_TRUE(answers.empty());
    // The old revision does reach the hub. It is only the waiting requests that it leaves alone,
    // since the store is at 1 and the child says 0.
    EXPECT_EQ(hub_entry(nv::APP_SIFTER)->config_revision(), 0u);

    // The store's revision answers them all, in order of arrival.
    ASSERT_TRUE(component->cue("report_info 1"));
    ASSERT_TRUE(run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"a " + ok, "b " + ok}));

    // Ready: answered through the event loop, never inside the call.
    request("c");
    EXPECT_EQ(answers.size(), 2u);
    ASSERT_TRUE(run_until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.back(), "c " + ok);

    // A new configuration: requests wait again until the Sifter reports it.
    store.set_config(2, app_config(role_t::sifter, component->exe_path()));
    // No reload() has been made yet. The change in the store is enough to make the request wait:
    // the child last reported 1 and the store now says 2.
    request("d");
    settle();
    EXPECT_EQ(answers.size(), 3u);
    task->reload();
    // Shows that reload() reached the child. The signal releases nothing yet; with "info off" the
    // new revision has to be reported by the cue that follows.
    ASSERT_TRUE(component->wait_event("signal"));
    ASSERT_TRUE(component->cue("report_info 2"));
    ASSERT_TRUE(run_until([&] { return answers.size() == 4; }));
    EXPECT_EQ(answers.back(), "d " + ok);

    // Not running: EC_NOT_READY, through the event loop.
    task->terminate();
    request("e");
    EXPECT_EQ(answers.size(), 4u);
    ASSERT_TRUE(run_until([&] { return answers.size() == 5; }));
    // describe() prints the code as a number, and 9 is EC_NOT_READY.
    EXPECT_EQ(answers.back(), "e code 9 ''");
    ASSERT_TRUE(run_until([&] { return !exits.empty(); }));
    // Asked once more after the exit has been reported: the answer is the same as in the time
    // between terminate() and the exit.
    request("f");
    ASSERT_TRUE(run_until([&] { return answers.size() == 6; }));
    EXPECT_EQ(answers.back(), "f code 9 ''");
}

// A child that ends while requests wait in its task fails them. One that
// ended with status 0 fails them with EC_APP_CRASHED: an error with code 0
// would read as a success without a socket. Its exit code stays 0 for the
// monitor and the hub.
TEST_F(ComponentTask, RequestsWaitingWhenTheChildEndsAreFailed)
{
    struct row_t {
        role_t role;
        const char* end;
        // What the waiting requests are given. It differs from exit_code in the two rows where the
        // child ends with status 0.
        nv::ErrorCode answered;
        nv::ErrorCode exit_code;
    };
    // An exit status is read as an error code: status 10 arrives as EC_NOT_INSTALLED and 120 as
    // EC_NO_PROBER. A child killed by a signal has no status to read, and its end is
    // EC_APP_CRASHED.
    const std::vector<row_t> rows{
        {role_t::sifter, "exit 0", nv::EC_APP_CRASHED, nv::EC_OK},
        {role_t::sifter, "exit 10", nv::EC_NOT_INSTALLED, nv::EC_NOT_INSTALLED},
        {role_t::sifter, "crash segv", nv::EC_APP_CRASHED, nv::EC_APP_CRASHED},
        {role_t::prober, "exit 0", nv::EC_APP_CRASHED, nv::EC_OK},
        {role_t::prober, "exit 120", nv::EC_NO_PROBER, nv::EC_NO_PROBER},
    };
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.role)) + ", " + row.end);
        exits.clear();
        std::vector<std::string> answers;
        // Makes a callback for each name. The name is copied into it, since the callback runs long
        // after record() has returned.
        auto record = [&answers](const std::string& name) {
            return [&answers, name](nv::Error error, std::string path) {
                answers.push_back(name + " " + describe(error, path));
            };
        };
        std::vector<std::string> expected;
        const std::string failed = " code " + std::to_string(row.answered) + " ''";
        std::unique_ptr<component_t> component;
        std::shared_ptr<void> task;
        if (row.role == role_t::sifter) {
            component = install(row.role, 1, {"info off"});
            auto sifter = sf_task();
            sifter->get_socket(record("a"));
            sifter->get_socket(record("b"));
            expected = {"a" + failed, "b" + failed};
            // Moved to the outer variable, because the local one ends with this branch and would
            // take the child with it before the row's cue is given.
            task = std::move(sifter);
        } else {
            // A Prober's requests are passed on to the child at once, so it has to be told to
            // ignore them. For a Sifter it is enough that the child does not report its revision.
            component = install(row.role, 1, {"sockets ignore"});
            auto prober = prb_task(*hubd.connector);
            // Failed in ascending order of uid.
            prober->get_client_socket(1001, record("1001"));
            prober->get_client_socket(1000, record("1000a"));
            prober->get_client_socket(1000, record("1000b"));
            // Asked for as 1001, 1000, 1000. Expected by uid first and, within one uid, by
            // arrival: "1000a", "1000b", "1001".
            expected = {"1000a" + failed, "1000b" + failed, "1001" + failed};
            task = std::move(prober);
        }
        ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
        if (row.role == role_t::prober) {
            // Makes sure the three requests have reached the child, so that its end finds them
            // sent and unanswered rather than still on their way.
            ASSERT_TRUE(run_until([&] { return count_events(*component, "recv", "CREATE_SOCKET_REQUEST") == 3; }));
        }
        settle();
        EXPECT_TRUE(answers.empty());
        ASSERT_TRUE(component->cue(row.end));
        ASSERT_TRUE(run_until([&] { return !exits.empty(); }));
        // No further wait stands before this check: the requests have to be failed by the time the
        // exit is reported.
        EXPECT_EQ(answers, expected);
        EXPECT_EQ(exits, std::vector<nv::ErrorCode>{row.exit_code});
        const auto entry = hub_entry(app_of(row.role));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->exit_code(), row.exit_code);
    }
}

// --- The Prober's client sockets ---

TEST_F(ComponentTask, ProberClientSocketsAreAskedForEachCallAndAnsweredByUid)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober);
    auto task = prb_task(*hubd.connector);
    std::vector<std::string> answers;
    auto request = [&](uint32_t uid, const std::string& name) {
        task->get_client_socket(uid, [&answers, name](nv::Error error, std::string path) {
            answers.push_back(name + " " + describe(error, path));
        });
    };
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    const std::string run_dir = work_dir.run_dir().string();

    request(1000, "a");
    request(1000, "b");
    request(1001, "c");
    ASSERT_TRUE(run_until([&] { return answers.size() == 3; }));
    // Sorted because the test is about which caller gets which path. The first response for 1000
    // answers both "a" and "b", so the order of the answers need not be that of the calls.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"a ok '" + run_dir + "/prober-1000.sock'",
                                                 "b ok '" + run_dir + "/prober-1000.sock'",
                                                 "c ok '" + run_dir + "/prober-1001.sock'"}));
    // Each call sent its own request; the second answer for 1000 found
    // nobody waiting.
    size_t requests = 0, responses = 0;
    // Counts on the child's side. The first response for 1000 answers "a" and "b", the second
    // finds no one, and the one for 1001 answers "c": three requests and three responses for three
    // calls, though two of them share a uid.
    for (const auto& event : component->events()) {
        requests += event.kind == "recv" && event.tag() == "CREATE_SOCKET_REQUEST";
        responses += event.kind == "send" && event.tag() == "CREATE_SOCKET_RESPONSE";
    }
    EXPECT_EQ(requests, 3u);
    EXPECT_EQ(responses, 3u);
    // Gives the surplus response for 1000 time to do harm: it must not call "a" or "b" a second
    // time.
    settle();
    EXPECT_EQ(answers.size(), 3u);
    struct stat st {};
    EXPECT_EQ(::stat((run_dir + "/prober-1000.sock").c_str(), &st), 0);

    answers.clear();
    ASSERT_TRUE(component->cue("sockets error 24"));
    // Uid 0 is root, a key like the others and not a sign for "no uid".
    request(0, "d");
    ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], "d code 24 ''");
}

TEST_F(ComponentTask, ProberClientSocketRequestsGoOutBeforeItsConfiguration)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober, 1, {"config skip"});
    auto task = prb_task(*hubd.connector);
    std::optional<std::string> answer;
    task->get_client_socket(1000, [&answer](nv::Error error, std::string path) { answer = describe(error, path); });
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    // The path lies in the component's control directory and not in the session's run directory: a
    // child that has no configuration has not been told of run_dir, and the task passes on
    // whatever path the child answers with.
    EXPECT_EQ(*answer, "ok '" + component->control_dir() + "/prober-1000.sock'");
    // A wait of 0 ms looks at what has been recorded so far. It shows that the answer above really
    // came before a configuration.
    EXPECT_FALSE(component->wait_event("recv", "GET_CONFIG_RESPONSE", 0, 0ms));
}

// --- What the Prober and LinuxGlint ask of the session ---

TEST_F(ComponentTask, ProberSifterRequestsGoToTheMonitorAndItsAnswersBack)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober);
    auto task = prb_task(*hubd.connector);
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    ASSERT_TRUE(component->cue("get_sf"));
    ASSERT_TRUE(component->cue("get_sf 3"));
    ASSERT_TRUE(run_until([&] { return monitor.sf_requests.size() == 2; }));
    // A request that names no application has to be relayed with none, not with a default value,
    // while the number 3 in the second cue arrives as APP_PROBER.
    EXPECT_FALSE(monitor.sf_requests[0].app.has_value());
    EXPECT_EQ(monitor.sf_requests[1].app, std::optional<nv::Application>(nv::APP_PROBER));

    // Answered in the order the monitor answers.
    monitor.sf_requests[1].callback(error_of(nv::EC_PERMISSION_DENIED), "", nv::APP_PROBER);
    monitor.sf_requests[0].callback(nv::Error(), sf_socket_path(), nv::APP_SIFTER);
    ASSERT_TRUE(run_until([&] { return count_events(*component, "recv", "GET_SF_RESPONSE") == 2; }));
    const auto answers = received<nv::Hubd2PrbMessage>(*component, "GET_SF_RESPONSE");
    // The callback was also given an empty path and an application, but a refusal carries neither
    // to the Prober: the response has the error alone.
    EXPECT_EQ(answers[0].ShortDebugString(), "tag: GET_SF_RESPONSE error { code: EC_PERMISSION_DENIED }");
    EXPECT_EQ(answers[1].ShortDebugString(),
              "tag: GET_SF_RESPONSE socket_path: \"" + sf_socket_path() + "\" app: APP_SIFTER");

    // An answer after the task has gone is dropped.
    ASSERT_TRUE(component->cue("get_sf"));
    ASSERT_TRUE(run_until([&] { return monitor.sf_requests.size() == 3; }));
    // The monitor still holds the callback when the task is destroyed. Calling it then must not
    // touch the task. No expectation follows, since the check is that the call and the handlers
    // run by settle() get through without a crash.
    task.reset();
    monitor.sf_requests[2].callback(nv::Error(), sf_socket_path(), nv::APP_SIFTER);
    settle();
}

TEST_F(ComponentTask, LinuxGlintProberRequestsGoToTheMonitorAndItsAnswersBack)
{
    auto component = install(role_t::glint);
    auto task = glint_task();
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    ASSERT_TRUE(component->cue("get_prb 1000"));
    ASSERT_TRUE(component->cue("get_prb 0"));
    ASSERT_TRUE(run_until([&] { return monitor.prb_requests.size() == 2; }));
    EXPECT_EQ(monitor.prb_requests[0].uid, 1000u);
    EXPECT_EQ(monitor.prb_requests[1].uid, 0u);

    // The monitor's callback carries no uid, so the task has to remember the one asked for and put
    // it into the response; it is LinuxGlint's means of telling its answers apart.
    monitor.prb_requests[0].callback(nv::Error(), "/w/run/prober-1000.sock");
    const auto answered = wait_message<nv::Hubd2LinuxGlintMessage>(*component, "recv", "GET_PRB_RESPONSE");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->ShortDebugString(), "tag: GET_PRB_RESPONSE uid: 1000 socket_path: \"/w/run/prober-1000.sock\"");
    const size_t mark = component->event_count();
    monitor.prb_requests[1].callback(error_of(nv::EC_NOT_INSTALLED), "");
    const auto refused = wait_message<nv::Hubd2LinuxGlintMessage>(*component, "recv", "GET_PRB_RESPONSE", mark);
    ASSERT_TRUE(refused);
    // Uid 0 is printed because the field is set explicitly, and LinuxGlint needs it to match the
    // refusal to its request for root.
    EXPECT_EQ(refused->ShortDebugString(), "tag: GET_PRB_RESPONSE uid: 0 error { code: EC_NOT_INSTALLED }");

    // An answer after LinuxGlint's link has closed is not sent.
    ASSERT_TRUE(component->cue("get_prb 5"));
    ASSERT_TRUE(run_until([&] { return monitor.prb_requests.size() == 3; }));
    ASSERT_TRUE(component->cue("close_monitor"));
    ASSERT_TRUE(run_until([&] { return !task->is_running(); }));
    // Emptied just before the late answer. The child can record nothing from a closed link, so the
    // log has to show whether the session tried to send a GET_PRB_RESPONSE.
    nv_test::take_log_lines();
    monitor.prb_requests[2].callback(nv::Error(), "/late");
    settle();
    for (const auto& line : nv_test::take_log_lines())
        EXPECT_EQ(line.find("GET_PRB_RESPONSE"), std::string::npos) << line;
}

TEST_F(ComponentTask, ProberTokenChecksAreRelayedToHubd)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober);
    auto task = prb_task(*hubd.connector);
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));

    struct row_t {
        const char* name;
        bool success;
        std::string received; // by the Prober
    };
    const std::vector<row_t> rows{
        {"passport", true,
         "tag: CHECK_TOKEN_RESPONSE token: \"abc\" token_passport { app: APP_LINUX_FACE pid: 42 user: \"u\" }"},
        {"refused", false, "tag: CHECK_TOKEN_RESPONSE token: \"abc\" error { code: EC_PERMISSION_DENIED }"},
    };
    // Both rows use the same child, connection and token. The mark taken in each pass keeps the
    // second from being satisfied by the first one's answer.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t mark = component->event_count();
        ASSERT_TRUE(component->cue("check_token abc"));
        const auto relayed = hubd.peer.expect(nv::Public2HubdMessage::CHECK_TOKEN_REQUEST);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->token(), "abc");
        auto reply = test_hubd::reply(nv::Hubd2PublicMessage::CHECK_TOKEN_RESPONSE);
        reply.set_token("abc");
        if (row.success) {
            auto* passport = reply.mutable_token_passport();
            passport->set_app(nv::APP_LINUX_FACE);
            passport->set_pid(42);
            passport->set_user("u");
        } else {
            reply.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
        }
        hubd.peer.send(reply);
        const auto answer = wait_message<nv::Hubd2PrbMessage>(*component, "recv", "CHECK_TOKEN_RESPONSE", mark);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ShortDebugString(), row.received);
    }

    // The link to HubD's public socket is closed: nothing could answer, so
    // the session does, at once.
    hubd.connector->close();
    const size_t mark = component->event_count();
    ASSERT_TRUE(component->cue("check_token xyz"));
    const auto answer = wait_message<nv::Hubd2PrbMessage>(*component, "recv", "CHECK_TOKEN_RESPONSE", mark);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ShortDebugString(), "tag: CHECK_TOKEN_RESPONSE token: \"xyz\" error { code: EC_NOT_READY }");
    // The check with "xyz" must not have gone out to HubD as well, so the peer is watched for a
    // short while and has to stay silent.
    EXPECT_FALSE(hubd.peer.receive(short_wait));
}

TEST_F(ComponentTask, ATokenCheckAnsweredAfterTheProberWentIsDropped)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober);
    auto task = prb_task(*hubd.connector);
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    ASSERT_TRUE(component->cue("check_token abc"));
    // The check has to be at HubD before the task is destroyed. Otherwise the test would cover a
    // request that was not sent, and not an answer that comes too late.
    ASSERT_TRUE(hubd.peer.expect(nv::Public2HubdMessage::CHECK_TOKEN_REQUEST));
    task.reset();
    auto reply = test_hubd::reply(nv::Hubd2PublicMessage::CHECK_TOKEN_RESPONSE);
    reply.set_token("abc");
    reply.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
    hubd.peer.send(reply);
    hubd.peer.settle();
    // The connector outlives the task and reads the late reply. A reply for someone who has gone
    // is no fault of the link, so the connection has to stay open.
    EXPECT_TRUE(hubd.connector->is_open());
}

// --- The Sifter's information pushed to the Prober ---

nv::AppInfo sifter_entry(int pid, uint32_t revision)
{
    // Differs in pid and revision from call to call, so that a notification can be recognised by
    // its content as belonging to one particular update.
    nv::AppInfo info;
    info.set_app(nv::APP_SIFTER);
    info.set_pid(pid);
    info.set_config_revision(revision);
    info.MutableExtension(nv::sf_info)->set_max_forks(2);
    return info;
}

TEST_F(ComponentTask, ProberIsToldOfTheSiftersEntryOnceConfigured)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    app_hub.update(sifter_entry(100, 1));
    auto component = install(role_t::prober, 1, {"config skip"});
    auto task = prb_task(*hubd.connector);
    ASSERT_TRUE(component->wait_event("start"));
    // Nothing before its first configuration.
    app_hub.update(sifter_entry(100, 2));
    settle();
    EXPECT_EQ(count_events(*component, "recv", "APPINFO_NOTIFICATION"), 0u);

    // Then the entry as it is now, alone.
    ASSERT_TRUE(component->cue("ask_config"));
    ASSERT_TRUE(run_until([&] { return count_events(*component, "recv", "APPINFO_NOTIFICATION") == 1; }));
    auto notifications = received<nv::Hubd2PrbMessage>(*component, "APPINFO_NOTIFICATION");
    ASSERT_EQ(notifications[0].appinfo_size(), 1);
    // The hub was updated twice before the first configuration, with revision 1 and then 2. A
    // single notification with the second is expected, not a replay of both.
    EXPECT_EQ(notifications[0].appinfo(0).ShortDebugString(), sifter_entry(100, 2).ShortDebugString());

    // A second configuration request subscribes nothing more: each change of
    // the Sifter's entry comes once, and no other entry comes.
    ASSERT_TRUE(component->cue("ask_config"));
    // By the time this response is there, a second subscription would be in place too. It would
    // turn the next update into two notifications and the total of 2 into 3.
    ASSERT_TRUE(run_until([&] { return count_events(*component, "recv", "GET_CONFIG_RESPONSE") == 2; }));
    nv::AppInfo linux_face;
    linux_face.set_app(nv::APP_LINUX_FACE);
    linux_face.set_pid(7);
    app_hub.update(linux_face);
    app_hub.update(sifter_entry(200, 3));
    ASSERT_TRUE(run_until([&] { return count_events(*component, "recv", "APPINFO_NOTIFICATION") == 2; }));
    // The count of 2 has been reached, but a surplus notification could still be under way; the
    // size is checked again after this pause.
    settle();
    notifications = received<nv::Hubd2PrbMessage>(*component, "APPINFO_NOTIFICATION");
    ASSERT_EQ(notifications.size(), 2u);
    ASSERT_EQ(notifications[1].appinfo_size(), 1);
    EXPECT_EQ(notifications[1].appinfo(0).ShortDebugString(), sifter_entry(200, 3).ShortDebugString());

    // Gone with the task.
    task.reset();
    app_hub.update(sifter_entry(300, 4));
    settle();
}

TEST_F(ComponentTask, ProberIsToldOfNoSifterUntilOneAppears)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober);
    auto task = prb_task(*hubd.connector);
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    // Configured, but without a Sifter in the hub: the Prober is sent nothing at all, rather than
    // a notification with an empty list.
    settle();
    EXPECT_EQ(count_events(*component, "recv", "APPINFO_NOTIFICATION"), 0u);
    // The start of a Sifter is enough to be told of; no report from it is needed first.
    app_hub.started(nv::APP_SIFTER, 55);
    ASSERT_TRUE(run_until([&] { return count_events(*component, "recv", "APPINFO_NOTIFICATION") == 1; }));
    const auto notification = received<nv::Hubd2PrbMessage>(*component, "APPINFO_NOTIFICATION")[0];
    ASSERT_EQ(notification.appinfo_size(), 1);
    EXPECT_EQ(notification.appinfo(0).pid(), 55);
}

// --- Faults ---

TEST_F(ComponentTask, AFaultOnTheLinkStartsTheGraceWithoutASignal)
{
    struct row_t {
        role_t role;
        const char* cue;
        std::string text; // of the error_occurred line
    };
    // The first and third messages lack a part the session needs, the revision and the uid. The
    // second is a request that is not expected from a Prober. The last row has no bad message at
    // all: the child closes its end of the link.
    const std::vector<row_t> rows{
        {role_t::sifter, "send tag: MY_INFO_NOTIFICATION info { }", "Protocol violation"},
        {role_t::prober, "send tag: GET_WEAVED_REQUEST", "Unexpected IPC message"},
        {role_t::glint, "send tag: GET_PRB_REQUEST", "Protocol violation"},
        {role_t::prober, "close_monitor", nv::make_error_code(nv::EC_LINK_DISCONNECTED).message()},
    };
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cue);
        exits.clear();
        auto component = install(row.role);
        // Kept with its own type besides the common one, because the check further down calls
        // get_client_socket(), which the other two tasks do not have.
        std::shared_ptr<sn_prb_task_t> prober;
        std::shared_ptr<void> task;
        std::function<bool()> running;
        switch (row.role) {
        case role_t::sifter: {
            std::shared_ptr<sn_sf_task_t> made = sf_task();
            running = [made] { return made->is_running(); };
            task = made;
            break;
        }
        case role_t::prober:
            prober = prb_task(*hubd.connector);
            running = [prober] { return prober->is_running(); };
            task = prober;
            break;
        case role_t::glint: {
            std::shared_ptr<sn_glint_task_t> made = glint_task();
            running = [made] { return made->is_running(); };
            task = made;
            break;
        }
        }
        ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
        // Emptied before the cue, so that an error_occurred line found afterwards can only come
        // from this row's fault.
        nv_test::take_log_lines();
        ASSERT_TRUE(component->cue(row.cue));
        ASSERT_TRUE(run_until([&] { return !running(); }));
        const std::string task_name = row.role == role_t::sifter   ? "sn_sf_task_t"
                                      : row.role == role_t::prober ? "sn_prb_task_t"
                                                                   : "sn_glint_task_t";
        const auto lines = nv_test::take_log_lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Debug: " + task_name + "::error_occurred: " + row.text),
                  lines.end());
        // Looks without waiting, at the moment the task has stopped running: the child is left to
        // go by itself and has not been signalled.
        EXPECT_FALSE(component->wait_event("signal", {}, 0, 0ms));
        if (prober) {
            std::optional<std::string> answer;
            // With the link gone the request cannot be passed to the child. It must be refused
            // with EC_NOT_READY, printed as 9, instead of waiting for the child's end.
            prober->get_client_socket(0,
                                      [&answer](nv::Error error, std::string path) { answer = describe(error, path); });
            ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
            EXPECT_EQ(*answer, "code 9 ''");
        }
        // In the "close_monitor" row the child gave up its end itself, so its leaving is not
        // waited for; destroying the task at the end of the row is what ends it.
        if (std::string(row.cue) != "close_monitor") {
            // The child sees the link end and leaves by itself.
            ASSERT_TRUE(run_until([&] { return !exits.empty(); }));
            // The code is that of the closed link, also in the rows where the cause was a faulty
            // or unexpected message.
            EXPECT_EQ(exits, std::vector<nv::ErrorCode>{nv::EC_LINK_DISCONNECTED});
        }
    }
}

// What a component reports is bounded where it enters the hubs: a record
// above the limit is dropped with an Error line, and reaches no hub; the
// component goes on, its link open, and what it reports next arrives.
TEST_F(ComponentTask, AnOversizedReportIsDroppedAndItsComponentGoesOn)
{
    // One limit for both hubs lets the same padding serve the information and the statistics rows.
    static_assert(sn_app_hub_t::component_record_limit == sn_stat_hub_t::record_limit);
    const size_t limit = sn_app_hub_t::component_record_limit;
    const std::string padded = "send_padded " + std::to_string(limit) + " ";
    struct row_t {
        role_t role;
        std::string tag;
        std::string message; // in text format, padded above the limit
    };
    const std::vector<row_t> rows{
        {role_t::sifter, "MY_INFO_NOTIFICATION", "tag: MY_INFO_NOTIFICATION config_revision: 1 info { }"},
        {role_t::prober, "MY_INFO_NOTIFICATION", "tag: MY_INFO_NOTIFICATION config_revision: 1 info { }"},
        {role_t::glint, "MY_INFO_NOTIFICATION", "tag: MY_INFO_NOTIFICATION config_revision: 1 info { }"},
        {role_t::sifter, "MY_STAT_NOTIFICATION",
         "tag: MY_STAT_NOTIFICATION stat { nclients { base: 0 in: 0 out: 0 } }"},
        {role_t::prober, "MY_STAT_NOTIFICATION", "tag: MY_STAT_NOTIFICATION stat { clients { base: 0 in: 0 out: 0 } }"},
    };
    // The largest record the hub announced.
    size_t largest = 0;
    // Keeps the largest size over all rows. An oversized record that got into the hub would leave
    // its trace here even if a smaller one replaced it before the test looked.
    const boost::signals2::scoped_connection watch = app_hub.appinfo_changed.connect(
        [&largest](const nv::AppInfo& entry) { largest = std::max(largest, entry.ByteSizeLong()); });
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.role)) + " " + row.tag);
        stats.clear();
        auto component = install(row.role);
        const any_task_t task = make_task(row.role, *hubd.connector);
        const nv::Application app = app_of(row.role);
        // The child's ordinary first report has to be in the hub before the log is emptied and the
        // large one is sent, so that the two cannot be confused.
        ASSERT_TRUE(run_until([&] { return hub_entry(app) && hub_entry(app)->has_config_revision(); }));
        nv_test::take_log_lines();
        ASSERT_TRUE(component->cue(padded + row.message));
        std::vector<std::string> lines;
        const std::string dropped =
            "Error: " + std::string(name_of(row.role)) + ": " + row.tag + ": Resource limit reached (";
        // take_log_lines() empties the log at each look. The lines are therefore gathered in
        // `lines` over the calls: looking at one batch alone could miss the Error line, and the
        // check for error_occurred below needs the others too.
        ASSERT_TRUE(run_until([&] {
            for (auto& line : nv_test::take_log_lines())
                lines.push_back(std::move(line));
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.rfind(dropped, 0) == 0; });
        }));
        EXPECT_LT(largest, 1024u);
        EXPECT_TRUE(stats.empty());

        // The link goes on: the next report arrives.
        ASSERT_TRUE(component->cue(row.tag == "MY_INFO_NOTIFICATION" ? "report_info 7" : "send " + row.message));
        ASSERT_TRUE(run_until([&] {
            return row.tag == "MY_INFO_NOTIFICATION" ? hub_entry(app)->config_revision() == 7 : !stats.empty();
        }));
        EXPECT_TRUE(task.running());
        EXPECT_TRUE(exits.empty());
        for (const auto& line : lines)
            EXPECT_EQ(line.find("error_occurred"), std::string::npos) << line;
    }
}

// A Sifter whose information is too large to hold still serves: its
// revision counts, and the requests waiting for it are answered.
TEST_F(ComponentTask, ASifterWhoseInformationIsDroppedStillServes)
{
    auto component = install(role_t::sifter, 1, {"info off"});
    auto task = sf_task();
    std::vector<std::string> answers;
    task->get_socket([&answers](nv::Error error, std::string path) { answers.push_back(describe(error, path)); });
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    // The report names revision 1, which is the store's. That part has to be taken from the
    // message although its record is too large for the hub, or the request above would wait for
    // good.
    ASSERT_TRUE(component->cue("send_padded " + std::to_string(sn_app_hub_t::component_record_limit) +
                               " tag: MY_INFO_NOTIFICATION config_revision: 1 info { }"));
    ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], "ok '" + sf_socket_path() + "'");
    EXPECT_TRUE(task->is_config_current());
}

// A component that sends one oversized record after another gets a burst
// of lines per window; the count of the rest comes when the window ends,
// though the component sends nothing more. Every record is accounted for,
// however the records fall into windows on a busy machine.
TEST_F(ComponentTask, ABurstOfOversizedRecordsIsCountedWhenItsWindowEnds)
{
    auto component = install(role_t::sifter);
    auto task = sf_task();
    ASSERT_TRUE(
        run_until([&] { return hub_entry(nv::APP_SIFTER) && hub_entry(nv::APP_SIFTER)->has_config_revision(); }));
    nv_test::take_log_lines();
    // Three more than a burst. If all fall into one window, default_burst of them get a line each
    // and the count that comes at its end is 3.
    const size_t records = sn_log_limiter_t::default_burst + 3;
    // Taken before the cue, so the number of windows worked out from it below can be too high but
    // not too low.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(component->cue("repeat " + std::to_string(records) + " send_padded " +
                               std::to_string(sn_app_hub_t::component_record_limit) +
                               " tag: MY_STAT_NOTIFICATION stat { nclients { base: 0 in: 0 out: 0 } }"));
    const std::string received_line = "Debug: Sifter --> MY_STAT_NOTIFICATION";
    const std::string dropped_line = "Error: Sifter: MY_STAT_NOTIFICATION: Resource limit reached (";
    const std::string count_prefix = "Error: Sifter: ";
    size_t received = 0, dropped = 0, counted = 0, counts = 0;
    // When the last record had been received, and so written or counted
    // on the limiter's clock, the steady clock.
    std::optional<std::chrono::steady_clock::time_point> all_received;
    // Waits for a window longer than other tests do, because the count of the suppressed records
    // is not written until the window has ended.
    EXPECT_TRUE(run_until(
        [&] {
            for (const auto& line : nv_test::take_log_lines()) {
                if (line == received_line) {
                    ++received;
                } else if (line.rfind(dropped_line, 0) == 0) {
                    // Tested before the count, since this line begins with count_prefix as well.
                    // Asking for " suppressed" in the next branch keeps std::stoul from a text
                    // that does not start with a number.
                    ++dropped;
                } else if (line.rfind(count_prefix, 0) == 0 && line.find(" suppressed") != std::string::npos) {
                    // The number follows the prefix directly; std::stoul stops at the first
                    // character that is not a digit.
                    counted += std::stoul(line.substr(count_prefix.size()));
                    ++counts;
                }
            }
            if (received == records && !all_received)
                all_received = std::chrono::steady_clock::now();
            // Lines and counts together have to make up the whole: with three records beyond a
            // single burst, the sum is reached only when the count of 3 arrives.
            return dropped + counted == records;
        },
        sn_log_limiter_t::default_window + 2 * default_timeout));
    ASSERT_TRUE(all_received);
    // A burst and at most one count per window the records fell in: each
    // window begins with a record, a window after the one before, so one
    // window unless the machine held the records up.
    const size_t windows = 1 + static_cast<size_t>((*all_received - began) / sn_log_limiter_t::default_window);
    EXPECT_LE(dropped, sn_log_limiter_t::default_burst * windows) << windows << " windows";
    EXPECT_LE(counts, windows);
    EXPECT_TRUE(task->is_running());
    EXPECT_TRUE(stats.empty());
}

// --- Requests of the components, bounded ---

// A component may ask as fast as it likes while what it asks for is not
// ready (the monitor here never answers, nor does HubD): a bounded number
// of its requests wait; each one beyond is answered at once with
// EC_LIMIT_REACHED, and its link stays up. An answer frees a slot.
TEST_F(ComponentTask, AComponentsWaitingRequestsAreBounded)
{
    const size_t bound = sn_request_slots_t::max_waiting;
    const size_t extra = 2;
    auto repeat = [](size_t times, const std::string& cue) { return "repeat " + std::to_string(times) + " " + cue; };
    struct row_t {
        const char* name;
        role_t role;
        // In the mixed row the `bound` - 1 Sifter requests leave one place. Of the `extra` + 1 = 3
        // token checks the first takes it and the other 2 are refused, which shows that both kinds
        // share one count.
        std::vector<std::string> cues; // `bound` + `extra` requests in all, the last kind last
        std::string next;              // one request of the last kind
        size_t at_monitor;             // requests that wait, in the monitor
        std::string refused;           // each answer beyond the bound
    };
    const std::vector<row_t> rows{
        {"Sifter requests",
         role_t::prober,
         {repeat(bound + extra, "get_sf")},
         "get_sf",
         bound,
         "tag: GET_SF_RESPONSE error { code: EC_LIMIT_REACHED }"},
        {"token checks",
         role_t::prober,
         {repeat(bound + extra, "check_token t")},
         "check_token t",
         0,
         "tag: CHECK_TOKEN_RESPONSE token: \"t\" error { code: EC_LIMIT_REACHED }"},
        {"Sifter requests and token checks together",
         role_t::prober,
         {repeat(bound - 1, "get_sf"), repeat(extra + 1, "check_token t")},
         "check_token t",
         bound - 1,
         "tag: CHECK_TOKEN_RESPONSE token: \"t\" error { code: EC_LIMIT_REACHED }"},
        {"Prober requests",
         role_t::glint,
         {repeat(bound + extra, "get_prb 1000")},
         "get_prb 1000",
         bound,
         "tag: GET_PRB_RESPONSE uid: 1000 error { code: EC_LIMIT_REACHED }"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory and link for each row, so that the frames seen by the peer are counted
        // from zero.
        nv_test::scratch_dir_t hubd_dir;
        public_link_t hubd(hubd_dir.file("public"), io);
        // The monitor belongs to the fixture and still holds the requests of the row before.
        // Clearing the lists drops their callbacks and lets at_monitor() start at 0.
        monitor.sf_requests.clear();
        monitor.prb_requests.clear();
        auto component = install(row.role);
        const any_task_t task = make_task(row.role, *hubd.connector);
        ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
        // The answers the component received, as text.
        auto answers = [&] {
            std::vector<std::string> texts;
            for (const auto& event : component->events()) {
                // The configuration response is the one message here that answers no request under
                // test. No Sifter is in the hub in these rows, so no APPINFO_NOTIFICATION gets
                // among the answers either.
                if (event.kind != "recv" || event.tag() == "GET_CONFIG_RESPONSE")
                    continue;
                texts.push_back(row.role == role_t::glint
                                    ? event.message<nv::Hubd2LinuxGlintMessage>().ShortDebugString()
                                    : event.message<nv::Hubd2PrbMessage>().ShortDebugString());
            }
            return texts;
        };
        auto at_monitor = [&] { return monitor.sf_requests.size() + monitor.prb_requests.size(); };
        // What the monitor does not hold of the accepted requests must have been relayed to HubD:
        // in the mixed row `bound` - (`bound` - 1) = 1.
        const size_t at_hubd = bound - row.at_monitor;

        for (const auto& cue : row.cues)
            ASSERT_TRUE(component->cue(cue));
        // The accepted requests stay open, so the refusals are the only answers that can come, and
        // they come without anyone having replied.
        ASSERT_TRUE(run_until([&] { return answers().size() == extra; }));
        ASSERT_TRUE(hubd.peer.wait_frames(at_hubd));
        settle();
        EXPECT_EQ(answers(), std::vector<std::string>(extra, row.refused));
        EXPECT_EQ(at_monitor(), row.at_monitor);
        EXPECT_EQ(hubd.peer.frames().size(), at_hubd);
        EXPECT_TRUE(task.running());

        // One answered, and gone: one more may wait.
        if (!monitor.sf_requests.empty()) {
            // std::exchange takes the callback out of the list, so it is destroyed right after its
            // call together with what it holds. The emptied entry stays in the list and is still
            // counted by at_monitor(), which is why the next request brings the count to one more
            // and not back to the same number.
            std::exchange(monitor.sf_requests.front().callback, nullptr)(error_of(nv::EC_NOT_READY), "",
                                                                         nv::APP_SIFTER);
        } else if (!monitor.prb_requests.empty()) {
            std::exchange(monitor.prb_requests.front().callback, nullptr)(error_of(nv::EC_NOT_READY), "");
        } else {
            // The reply names the token the waiting checks share, "t", and frees one place through
            // HubD's side.
            auto reply = test_hubd::reply(nv::Hubd2PublicMessage::CHECK_TOKEN_RESPONSE);
            reply.set_token("t");
            reply.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
            hubd.peer.send(reply);
        }
        ASSERT_TRUE(run_until([&] { return answers().size() == extra + 1; }));
        // In the mixed row the place was freed by a Sifter request and is now taken by a token
        // check, so a freed place is not tied to a kind either.
        ASSERT_TRUE(component->cue(row.next));
        if (row.next == "check_token t")
            EXPECT_TRUE(hubd.peer.wait_frames(at_hubd + 1));
        else
            EXPECT_TRUE(run_until([&] { return at_monitor() == row.at_monitor + 1; }));
        settle();
        // The count has not grown, so the new request is waiting and was not refused.
        EXPECT_EQ(answers().size(), extra + 1);
        EXPECT_TRUE(task.running());
    }
}

// Clients that fill the link's pool of token checks leave the Prober its
// room of its own: its check is relayed. Where even that room is full, the
// link refuses the check: the Prober gets CHECK_TOKEN_RESPONSE with that
// code, as from HubD, and goes on.
TEST_F(ComponentTask, ATokenCheckTheLinkToHubdRefusesIsAnsweredWithTheRefusal)
{
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    auto component = install(role_t::prober);
    auto task = prb_task(*hubd.connector);
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    // Fills the link's pool for `holder` until it refuses; how many it took.
    const auto fill = [&](const sn_holder_t& holder) {
        size_t filled = 0;
        for (;;) {
            try {
                // The connector reports a refusal by throwing an error_code itself and not a
                // system_error, hence the type in the catch. The callback is empty because these
                // checks exist to take up room and are not answered in this test.
                hubd.connector->check_token(holder, "other", [](nv::Error, std::string, nv::TokenPassport) {});
                ++filled;
            } catch (const boost::system::error_code& ec) {
                EXPECT_EQ(ec, nv::make_error_code(nv::EC_LIMIT_REACHED));
                return filled;
            }
        }
    };
    const uid_t login = 1000;
    // The peer keeps the frames it has received, so the number expected below is counted from
    // here.
    const size_t before = hubd.peer.frames().size();
    for (const uid_t uid : {2000u, 2001u, 0u, login})
        fill(sn_holder_t::client(uid, &login));
    // This is the 1 at the end of the sum below. It arrives at HubD although the clients have been
    // refused just before.
    ASSERT_TRUE(component->cue("check_token mine"));
    // The strangers' half waits in the session but for a few at HubD; root's
    // half and the Prober's own are at HubD.
    ASSERT_TRUE(hubd.peer.wait_frames(before + sn_public_connector_t::max_strangers_at_hubd +
                                      sn_public_connector_t::max_waiting / 2 + 1));

    // One of the component places is already held by the check for "mine", so the filling gets one
    // fewer than the maximum.
    EXPECT_EQ(fill(sn_holder_t::component()), sn_public_connector_t::max_component_waiting - 1);
    nv_test::take_log_lines();
    ASSERT_TRUE(component->cue("check_token abc"));
    // No mark is needed here: the check for "mine" is still unanswered, so the first response with
    // this tag belongs to "abc".
    const auto answer = wait_message<nv::Hubd2PrbMessage>(*component, "recv", "CHECK_TOKEN_RESPONSE");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ShortDebugString(), "tag: CHECK_TOKEN_RESPONSE token: \"abc\" error { code: EC_LIMIT_REACHED }");
    settle();
    EXPECT_TRUE(task->is_running());
    for (const auto& line : nv_test::take_log_lines()) {
        EXPECT_EQ(line.find("error_occurred"), std::string::npos) << line;
        // Received messages are logged with an arrow after the name, as in "Debug: Sifter -->
        // ...". The name followed by a colon and the tag is the form of an Error line, and the
        // refusal must not produce one.
        EXPECT_EQ(line.find("Prober: CHECK_TOKEN_REQUEST"), std::string::npos) << line;
    }
    // The link goes on.
    ASSERT_TRUE(component->cue("get_sf"));
    ASSERT_TRUE(run_until([&] { return monitor.sf_requests.size() == 1; }));
}

TEST_F(ComponentTask, AFailedLaunchLeavesNothingBehind)
{
    auto count_fds = [] {
        // The iterator's own descriptor is part of each count, so it cancels out when two counts
        // are compared.
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    nv_test::scratch_dir_t hubd_dir;
    public_link_t hubd(hubd_dir.file("public"), io);
    // The event loop's signal service opens its own pipe at its first signal
    // set, once for good.
    boost::asio::signal_set first(io, SIGCHLD);
    for (const role_t role : {role_t::sifter, role_t::prober, role_t::glint}) {
        SCOPED_TRACE(name_of(role));
        // No file of this name exists in the directory, so the launch fails while the task is
        // being constructed.
        store.set_config(1, app_config(role, install_dir.file("missing")));
        const size_t before = count_fds();
        try {
            switch (role) {
            case role_t::sifter: sf_task(); break;
            case role_t::prober: prb_task(*hubd.connector); break;
            case role_t::glint: glint_task(); break;
            }
            // Reached only if the constructor did not throw. The factories' results are dropped on
            // purpose, since the exception is what the row is about.
            ADD_FAILURE() << "launched";
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("Cannot launch ") + name_of(role)), std::string::npos)
                << e.what();
        }
        // Runs what the failed launch may have left in the event loop, so that a descriptor
        // released there is not counted as kept.
        settle(50ms);
        EXPECT_EQ(count_fds(), before);
        // The exception is the whole report of a failed launch; the exit callback is not called in
        // addition.
        EXPECT_TRUE(exits.empty());
    }
}

TEST_F(ComponentTask, DestroyingTheTaskKillsItsChildAndDropsItsRequests)
{
    // The child ignores SIGTERM, so asking it to end would not be enough and the task has to kill
    // it. "info off" keeps the socket request waiting until then.
    auto component = install(role_t::sifter, 1, {"info off", "sigterm ignore"});
    auto task = sf_task();
    bool called = false;
    task->get_socket([&called](nv::Error, std::string) { called = true; });
    ASSERT_TRUE(component->wait_event("recv", "GET_CONFIG_RESPONSE"));
    const pid_t pid = component->last_pid();
    task.reset();
    // Checked before the loop runs again: the destructor itself must have ended the child, not a
    // handler that comes later.
    EXPECT_TRUE(component->alive().empty());
    // Signal 0 sends nothing and only tests whether the process exists. A dead child that has not
    // been waited for would still be found, so the failure here also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
    settle();
    // The request is dropped without an answer, unlike at a child's own end, where the waiting
    // requests are failed with a code.
    EXPECT_FALSE(called);
    EXPECT_TRUE(exits.empty());
}

} // namespace
