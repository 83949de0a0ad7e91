// The component monitor's reactions, with the stand-in component as the
// real children: new configurations reload (SIGHUP) or restart (the
// executable changed), LinuxGlint follows its `start`, a successful update
// reloads the Sifter and brings a wanted LinuxGlint back, and idle stops.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor_rig.h"
#include "nv_test_log.h"
#include "root_appinfo.pb.h"
#include "update.pb.h"

namespace {

using namespace monitor_test;

struct MonitorReactions : ::testing::Test {
    void SetUp() override { nv_test::take_log_lines(); }
};

// Starts the Sifter or the Prober through a request and waits until it has
// answered it.
void start_serving(rig_t& rig, role_t role, answers_t& answers)
{
    const size_t before = answers.size();
    if (role == role_t::sifter) {
        rig.monitor->get_sf_socket(std::nullopt, answers.sf("first"));
    } else {
        rig.monitor->get_prb_socket(1000, answers.prb("first"));
        // The monitor holds Prober requests until the session's own connection is reported ready.
        // No provider runs here, so the test reports it itself; without this call the request
        // would stay unanswered and the wait below would time out.
        rig.monitor->prb_unlocked();
    }
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == before + 1; }));
    EXPECT_EQ(answers.all().back().rfind("first ok", 0), 0u) << answers.all().back();
}

TEST_F(MonitorReactions, ANewConfigurationReloadsARunningComponentOrRestartsItsReplacedExecutable)
{
    enum class change_t { same_file, file_replaced, other_file };
    struct row_t {
        const char* name;
        role_t role;
        change_t change;
        // Whether a request is made after SIGTERM but before the exit. It decides if the component
        // is launched again, since a configuration alone starts neither the Sifter nor the Prober.
        bool request_waits;
        const char* signal;
        bool back;
    };
    const std::vector<row_t> rows{
        {"same file", role_t::sifter, change_t::same_file, false, "SIGHUP", true},
        {"file replaced", role_t::sifter, change_t::file_replaced, false, "SIGTERM", false},
        {"file replaced, request waiting", role_t::sifter, change_t::file_replaced, true, "SIGTERM", true},
        {"another file", role_t::sifter, change_t::other_file, false, "SIGTERM", false},
        {"same file", role_t::prober, change_t::same_file, false, "SIGHUP", true},
        {"file replaced", role_t::prober, change_t::file_replaced, true, "SIGTERM", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.role)) + ": " + row.name);
        rig_t rig;
        // Any relaunch shows at once.
        sn_timings().relaunch_delay = 0s;
        // Ignoring SIGTERM keeps the process alive until the test cues its exit, which leaves time
        // to check the signal and to queue a request while it is stopping.
        auto& component = rig.install(row.role, {"sigterm ignore"});
        rig.configure(row.role, 1);
        answers_t answers;
        start_serving(rig, row.role, answers);
        const pid_t pid = component.last_pid();

        nv_test::scratch_dir_t other_dir;
        std::unique_ptr<component_t> other;
        std::string exe_path = component.exe_path();
        switch (row.change) {
        case change_t::same_file: break;
        case change_t::file_replaced: component.reinstall(); break;
        case change_t::other_file:
            other = std::make_unique<component_t>(other_dir.path(), row.role);
            exe_path = other->exe_path();
            break;
        }
        rig.publish(2, app_config(row.role, exe_path));
        ASSERT_TRUE(component.wait_event("signal"));
        EXPECT_EQ(rig.signals(row.role), std::vector<std::string>{row.signal});

        if (std::string(row.signal) == "SIGHUP") {
            // It asked again and serves under the new revision.
            EXPECT_EQ(component.last_pid(), pid);
            if (row.role == role_t::sifter) {
                rig.monitor->get_sf_socket(std::nullopt, answers.sf("next"));
            } else {
                rig.monitor->get_prb_socket(1001, answers.prb("next"));
            }
            ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
            EXPECT_EQ(answers.all()[1].rfind("next ok", 0), 0u) << answers.all()[1];
            continue;
        }
        if (row.request_waits) {
            if (row.role == role_t::sifter)
                rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
            else
                rig.monitor->get_prb_socket(1001, answers.prb("waiting"));
        }
        ASSERT_TRUE(component.cue("exit 107"));
        EXPECT_EQ(rig.wait_end(row.role, pid), nv::EC_APP_TERMINATED);
        if (row.back) {
            ASSERT_TRUE(rig.wait_starts(row.role, 2));
            if (row.role == role_t::prober)
                rig.monitor->prb_unlocked();
            ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
            EXPECT_EQ(answers.all()[1].rfind("waiting ok", 0), 0u) << answers.all()[1];
        } else {
            // With a relaunch delay of 0, an unwanted launch would show within the 300 ms of
            // settle(), so a count still at 1 means there was none.
            rig.settle();
            EXPECT_EQ(rig.starts(row.role), 1u);
        }
    }
}

// Even when its last run failed soon under the same configuration, which
// would delay a relaunch.
TEST_F(MonitorReactions, ANewConfigurationStartsAComponentThatRequestsWaitForAtOnce)
{
    rig_t rig;
    // An hour is far beyond the waits used here, so a second start can come only from the new
    // configuration and not from the delayed relaunch.
    sn_timings().relaunch_delay = 1h;
    auto& sifter = rig.install(role_t::sifter, {"sigterm ignore"});
    rig.configure(role_t::sifter, 1);
    answers_t answers;
    start_serving(rig, role_t::sifter, answers);
    const pid_t pid = sifter.last_pid();
    // Going idle first makes the Sifter stop, so the next request waits for a launch instead of
    // being answered by the running process.
    rig.monitor->sf_idle();
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
    ASSERT_TRUE(sifter.cue("exit 108"));
    EXPECT_EQ(rig.wait_end(role_t::sifter, pid), nv::EC_APP_CRASHED);
    rig.settle();
    // The crash came soon after the start and under revision 1, so the relaunch is delayed. A
    // single start here proves that the delay holds and that revision 2 is what ends the wait.
    ASSERT_EQ(rig.starts(role_t::sifter), 1u);

    rig.configure(role_t::sifter, 2);
    ASSERT_TRUE(rig.wait_starts(role_t::sifter, 2));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.all()[1], "waiting ok '" + rig.sf_socket_path() + "' app 2");
}

// The same whether the configuration comes from HubD, from a new session
// configuration or from a change of HubD's root information.
TEST_F(MonitorReactions, EverySessionConfigurationAndRootInformationReloadsWhatRuns)
{
    rig_t rig;
    // Nothing configured: nothing to do.
    rig.monitor->update_components();
    auto& sifter = rig.install(role_t::sifter);
    auto& glint = rig.install(role_t::glint);
    rig.configure(role_t::sifter);
    rig.configure(role_t::glint, 1, true);
    answers_t answers;
    start_serving(rig, role_t::sifter, answers);
    ASSERT_TRUE(glint.wait_event("recv", "GET_CONFIG_RESPONSE"));

    // Both signal counts must reach 1 before the root information goes out, or the reloads from
    // the two causes could not be told apart.
    rig.monitor->update_components();
    ASSERT_TRUE(rig.run_until([&] { return rig.signals(role_t::sifter).size() == 1; }));
    ASSERT_TRUE(rig.run_until([&] { return rig.signals(role_t::glint).size() == 1; }));

    // This record describes HubD itself and changes no component's configuration or revision, so
    // the second SIGHUP comes from the root information alone.
    nv::AppInfo root;
    root.set_app(nv::APP_HUBD);
    root.set_pid(1);
    root.MutableExtension(nv::root_info)->set_config_mode(nv::CONFIG_MODE_SPECIFIED);
    rig.peer.send(test_hubd::appinfo_notification({root}));
    ASSERT_TRUE(rig.run_until([&] { return rig.signals(role_t::sifter).size() == 2; }));
    ASSERT_TRUE(rig.run_until([&] { return rig.signals(role_t::glint).size() == 2; }));
    EXPECT_EQ(rig.signals(role_t::sifter), (std::vector<std::string>{"SIGHUP", "SIGHUP"}));
    EXPECT_EQ(rig.signals(role_t::glint), (std::vector<std::string>{"SIGHUP", "SIGHUP"}));
    EXPECT_EQ(rig.starts(role_t::sifter), 1u);
    EXPECT_EQ(rig.starts(role_t::glint), 1u);
    EXPECT_EQ(sifter.alive().size(), 1u);
}

TEST_F(MonitorReactions, LinuxGlintRunsWhileItsConfigurationSaysSo)
{
    rig_t rig;
    sn_timings().relaunch_delay = 1h;
    auto& glint = rig.install(role_t::glint);
    // Ends the process `pid` with `code`, or waits for it to end with
    // EC_APP_TERMINATED.
    auto end = [&](pid_t pid, nv::ErrorCode code) {
        if (code != nv::EC_APP_TERMINATED) {
            ASSERT_TRUE(glint.cue("exit " + std::to_string(static_cast<int>(code))));
        }
        EXPECT_EQ(rig.wait_end(role_t::glint, pid), code);
    };

    rig.configure(role_t::glint, 1, false);
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::glint), 0u);

    // `start` set: it starts; the same file again reloads it.
    rig.configure(role_t::glint, 2, true);
    ASSERT_TRUE(rig.wait_starts(role_t::glint, 1));
    ASSERT_TRUE(glint.wait_event("recv", "GET_CONFIG_RESPONSE"));
    rig.configure(role_t::glint, 3, true);
    ASSERT_TRUE(rig.run_until([&] { return !rig.signals(role_t::glint).empty(); }));
    EXPECT_EQ(rig.signals(role_t::glint), std::vector<std::string>{"SIGHUP"});

    // The file replaced: it is terminated, and its end brings it back.
    glint.reinstall();
    // Read before the publish, because after the relaunch last_pid() names the new process and
    // wait_end would look for the wrong exit.
    pid_t pid = glint.last_pid();
    rig.configure(role_t::glint, 4, true);
    end(pid, nv::EC_APP_TERMINATED);
    ASSERT_TRUE(rig.wait_starts(role_t::glint, 2));

    // `start` cleared: terminated, and it stays down.
    pid = glint.last_pid();
    rig.configure(role_t::glint, 5, false);
    end(pid, nv::EC_APP_TERMINATED);
    // The exit code is the same as for the replaced file, where LinuxGlint came back at once. What
    // differs is `start`, now false, so the total stays at 2.
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::glint), 2u);

    // Back on; an end with a code of its no-relaunch list keeps it down
    // until the next configuration, which starts it again.
    rig.configure(role_t::glint, 6, true);
    ASSERT_TRUE(rig.wait_starts(role_t::glint, 3));
    end(glint.last_pid(), nv::EC_NO_KERNEL_MODULE);
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::glint), 3u);
    // Revision 7 repeats the file and the `start` of revision 6, so the new revision by itself
    // lifts the block.
    rig.configure(role_t::glint, 7, true);
    EXPECT_TRUE(rig.wait_starts(role_t::glint, 4));
}

// Builds a finished attempt whose file lists have the given lengths: attempt(6, nv::EC_OK, 0, 2)
// has no updated files and lists old-0 and old-1 as removed. Time and originator are fixed, so
// results differ by id, code and counts.
nv::UpdateResult attempt(uint32_t id, nv::ErrorCode code, int updated_files, int removed_files = 0)
{
    nv::UpdateResult result;
    result.set_attempt_id(id);
    result.set_time(1'700'000'000);
    result.set_exit_code(code);
    result.set_originator(nv::APP_HUBD);
    for (int i = 0; i < updated_files; ++i)
        result.add_updated_files("base-" + std::to_string(i));
    for (int i = 0; i < removed_files; ++i)
        result.add_removed_files("old-" + std::to_string(i));
    return result;
}

// Only a completed, successful update that changed files acts, once per
// attempt: the Sifter is reloaded and a wanted LinuxGlint that is down (here
// after a code of its no-relaunch list) starts again.
TEST_F(MonitorReactions, ASuccessfulUpdateReloadsTheSifterAndStartsAWantedLinuxGlint)
{
    struct row_t {
        const char* name;
        std::optional<nv::UpdateResult> last_attempt;
        bool success_time;
        bool progress;
        bool acts;
    };
    // The rows share one rig and their order matters, because the monitor remembers attempts
    // between them. Attempt 3 first comes without a success time and does nothing, yet counts as
    // seen, so its second appearance with one does nothing either. Attempt 5 first comes while an
    // update is in progress, which does not use it up: it acts once the progress is gone.
    const std::vector<row_t> rows{
        {"under way", attempt(5, nv::EC_OK, 3), true, true, false},
        {"attempt 0 before any other", attempt(0, nv::EC_OK, 3), true, false, false},
        {"failed", attempt(1, nv::EC_UNEXPECTED_ERROR, 3), true, false, false},
        {"no file changed", attempt(2, nv::EC_OK, 0), true, false, false},
        {"no success time", attempt(3, nv::EC_OK, 1), false, false, false},
        {"attempt seen before", attempt(3, nv::EC_OK, 1), true, false, false},
        {"the attempt seen under way, now done", attempt(5, nv::EC_OK, 3), true, false, true},
        {"files removed only", attempt(6, nv::EC_OK, 0, 2), true, false, true},
        {"no attempt, a success time", std::nullopt, true, false, true},
    };
    rig_t rig;
    auto& sifter = rig.install(role_t::sifter);
    auto& glint = rig.install(role_t::glint);
    rig.configure(role_t::sifter);
    answers_t answers;
    start_serving(rig, role_t::sifter, answers);
    rig.configure(role_t::glint, 1, true);
    ASSERT_TRUE(glint.wait_event("recv", "GET_CONFIG_RESPONSE"));

    // Running totals over the rows. LinuxGlint begins at 1 from its configuration, and the three
    // acting rows bring the totals to 3 reloads and 4 starts. signals() covers a single process,
    // so it can be compared with a total only because the Sifter is never replaced.
    size_t reloads = 0;
    size_t glint_starts = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // LinuxGlint down after a code of its no-relaunch list.
        if (!glint.alive().empty()) {
            // A row that did nothing leaves LinuxGlint down, so there is a live one to end only
            // before the first row and after an acting one.
            const pid_t pid = glint.last_pid();
            ASSERT_TRUE(glint.cue("exit 113"));
            EXPECT_EQ(rig.wait_end(role_t::glint, pid), nv::EC_NO_KERNEL_MODULE);
        }
        nv::UpdateInfo info;
        info.set_use_global_system(false);
        if (row.last_attempt)
            *info.mutable_last_attempt() = *row.last_attempt;
        if (row.success_time)
            info.set_last_success_time(1'700'000'000);
        if (row.progress) {
            auto& progress = *info.mutable_progress();
            progress.set_stage(nv::UpdateProgress::DOWNLOADING);
            progress.set_attempt_id(5);
            progress.set_originator(nv::APP_HUBD);
        }
        rig.publish_update(info);
        if (row.acts) {
            ++reloads;
            ++glint_starts;
            EXPECT_TRUE(rig.wait_starts(role_t::glint, glint_starts));
            ASSERT_TRUE(rig.run_until([&] { return rig.signals(role_t::sifter).size() == reloads; }));
        } else {
            rig.settle();
            EXPECT_EQ(rig.starts(role_t::glint), glint_starts);
            EXPECT_EQ(rig.signals(role_t::sifter).size(), reloads);
        }
    }
    EXPECT_EQ(sifter.last_pid(), sifter.alive().at(0));
    EXPECT_EQ(rig.starts(role_t::sifter), 1u);
}

// The two components stop differently here: the Sifter ignores SIGTERM and exits on a cue, so that
// a request can arrive while it stops, and the Prober ends on the signal itself.
TEST_F(MonitorReactions, AnIdleComponentIsStoppedUnlessRequestsWaitForIt)
{
    rig_t rig;
    sn_timings().relaunch_delay = 0s;
    auto& sifter = rig.install(role_t::sifter, {"sigterm ignore"});
    auto& prober = rig.install(role_t::prober);
    rig.configure(role_t::sifter);
    rig.configure(role_t::prober);
    answers_t answers;
    start_serving(rig, role_t::sifter, answers);

    // Stopped; the next request starts it again.
    pid_t pid = sifter.last_pid();
    rig.monitor->sf_idle();
    ASSERT_TRUE(sifter.wait_event("signal"));
    // While it stops, a request waits for the next launch: not idle.
    rig.monitor->get_sf_socket(std::nullopt, answers.sf("waiting"));
    rig.monitor->sf_idle();
    ASSERT_TRUE(sifter.cue("exit 107"));
    EXPECT_EQ(rig.wait_end(role_t::sifter, pid), nv::EC_APP_TERMINATED);
    ASSERT_TRUE(rig.wait_starts(role_t::sifter, 2));
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.all()[1].rfind("waiting ok", 0), 0u) << answers.all()[1];

    // No request waits: stopped for good.
    pid = sifter.last_pid();
    // The log still holds the signal of the first process. Waiting from this mark on matches the
    // new signal instead of returning at once on the old one.
    const size_t mark = sifter.event_count();
    rig.monitor->sf_idle();
    ASSERT_TRUE(sifter.wait_event("signal", {}, mark));
    ASSERT_TRUE(sifter.cue("exit 107"));
    EXPECT_EQ(rig.wait_end(role_t::sifter, pid), nv::EC_APP_TERMINATED);
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::sifter), 2u);

    // A Prober with a held request is not idle; once it serves, it is.
    rig.monitor->get_prb_socket(1000, answers.prb("held"));
    // The Prober is running and configured by now, so the held request is the one reason left not
    // to stop it.
    ASSERT_TRUE(prober.wait_event("recv", "GET_CONFIG_RESPONSE"));
    rig.monitor->prb_idle();
    rig.settle();
    EXPECT_TRUE(rig.signals(role_t::prober).empty());
    rig.monitor->prb_unlocked();
    ASSERT_TRUE(rig.run_until([&] { return answers.size() == 3; }));
    pid = prober.last_pid();
    rig.monitor->prb_idle();
    EXPECT_EQ(rig.wait_end(role_t::prober, pid), nv::EC_APP_TERMINATED);
    EXPECT_EQ(rig.signals(role_t::prober), std::vector<std::string>{"SIGTERM"});
    rig.settle();
    EXPECT_EQ(rig.starts(role_t::prober), 1u);
}

} // namespace
