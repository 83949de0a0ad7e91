// The master's process-state file through the real executable: what it holds
// while sessions are served, and what a master that starts again makes of
// the file it finds.

#include <csignal>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "master_test_support.h"

using namespace master_test;

namespace {

class master_state_test : public master_fixture_t {};

TEST_F(master_state_test, restarted_master_gives_a_running_login_its_session_back)
{
    login_t login = login_t::new_namespace();
    pid_t first_session = 0;
    {
        auto hubd = start();
        first_session = open_session(*hubd, login.pid()).session();
        ASSERT_NE(first_session, 0);
        hubd->signal(SIGTERM);
        const auto end = hubd->wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 107);
    }
    EXPECT_TRUE(process_gone(first_session));
    ASSERT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});

    hubd_t hubd;
    hubd.configure(1, config());
    // First the report of the configuration, then the one of the restored
    // session; no OPEN came, so no answer goes.
    EXPECT_EQ(next_info_sessions(hubd), std::vector<pid_t>{});
    const auto restored = next_info_sessions(hubd);
    ASSERT_EQ(restored.size(), 1u);
    const pid_t session = restored[0];
    EXPECT_EQ(children_of(hubd.pid()), restored);
    EXPECT_EQ(mount_ns(session), mount_ns(login.pid()));
    settle(hubd);
    for (const auto& message : hubd.history())
        EXPECT_NE(message.tag(), Session2HubdMessage::OPEN_SESSION_RESPONSE);

    const auto [pid, starttime] = saved(login);
    EXPECT_TRUE(contains(hubd.log(source_t::stderr_pipe), "Debug: Found saved session: pid: " + std::to_string(pid) +
                                                              " starttime: " + std::to_string(starttime) + "\n"))
        << hubd.log(source_t::stderr_pipe);
    // Written back: the same entry, in a fresh file for root alone.
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
    EXPECT_EQ(file_mode(state_path()), 0600u);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"state"});

    // It is an ordinary session from now on.
    hubd.send(close_request(login.pid()));
    EXPECT_FALSE(hubd.expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
    EXPECT_TRUE(process_gone(session));
    EXPECT_FALSE(file_exists(state_path()));
}

TEST_F(master_state_test, saved_logins_that_are_gone_leave_no_file)
{
    login_t login = login_t::new_namespace();
    const pid_t dead = dead_pid();
    // A pid that names no process, and a pid now held by a process that
    // started at another time.
    const std::vector<saved_t> entries{{static_cast<uint32_t>(dead), 12345},
                                       {static_cast<uint32_t>(login.pid()), start_time(login.pid()) + 1}};
    write_file(state_path(), state_bytes(entries));

    auto hubd = start();
    settle(*hubd);
    EXPECT_TRUE(children_of(hubd->pid()).empty());
    EXPECT_FALSE(file_exists(state_path()));
    const std::string err = hubd->log(source_t::stderr_pipe);
    for (const auto& [pid, starttime] : entries)
        EXPECT_TRUE(contains(err, "Debug: Found saved session: pid: " + std::to_string(pid) +
                                      " starttime: " + std::to_string(starttime) + "\n"))
            << err;
    EXPECT_FALSE(contains(err, "session_opened")) << err;
    EXPECT_TRUE(hubd->running());
}

// What a first configuration makes of the file it finds.
struct file_case_t {
    const char* name;
    // The file's bytes, given the entry of a login that still runs.
    std::string (*bytes)(const saved_t& live);
    bool unreadable; // "Cannot parse" and nothing restored
    bool restored;   // the live login gets a session process
};

void PrintTo(const file_case_t& c, std::ostream* out) { *out << c.name; }

std::string whole(const saved_t& live) { return state_bytes({live}); }
std::string with_a_dead_one(const saved_t& live) { return state_bytes({live, {static_cast<uint32_t>(dead_pid()), 1}}); }
std::string corrupt(const saved_t&) { return std::string("\xff\xff\xff\xff\xff", 5); }
std::string empty(const saved_t&) { return ""; }
std::string truncated(const saved_t& live)
{
    const std::string bytes = state_bytes({live});
    return bytes.substr(0, bytes.size() - 1);
}
std::string without_starttime(const saved_t& live)
{
    sn::State state;
    state.add_process_id()->set_pid(live.first);
    return state.SerializePartialAsString();
}

class master_state_file_test : public master_state_test, public ::testing::WithParamInterface<file_case_t> {};

TEST_P(master_state_file_test, first_configuration_reads_and_replaces_the_file)
{
    const file_case_t& c = GetParam();
    login_t login = login_t::new_namespace();
    write_file(state_path(), c.bytes(saved(login)));
    // A file left with wider rights is replaced, not rewritten in place.
    ::chmod(state_path().c_str(), 0644);

    auto hubd = start();
    if (c.restored) {
        const auto restored = next_info_sessions(*hubd);
        ASSERT_EQ(restored.size(), 1u);
        EXPECT_EQ(mount_ns(restored[0]), mount_ns(login.pid()));
    }
    settle(*hubd);
    const std::string err = hubd->log(source_t::stderr_pipe);
    EXPECT_EQ(contains(err, "Error: Cannot parse: \"" + state_path() + "\"\n"), c.unreadable) << err;
    EXPECT_EQ(children_of(hubd->pid()).size(), c.restored ? 1u : 0u);
    if (c.restored) {
        EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
        EXPECT_EQ(file_mode(state_path()), 0600u);
    } else {
        EXPECT_FALSE(file_exists(state_path()));
    }
    EXPECT_TRUE(hubd->running());
}

INSTANTIATE_TEST_SUITE_P(files, master_state_file_test,
                         ::testing::Values(file_case_t{"whole", whole, false, true},
                                           file_case_t{"with_a_dead_one", with_a_dead_one, false, true},
                                           file_case_t{"corrupt", corrupt, true, false},
                                           file_case_t{"empty", empty, false, false},
                                           file_case_t{"truncated", truncated, true, false},
                                           file_case_t{"without_starttime", without_starttime, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(master_state_test, missing_or_empty_state_path_ends_with_102)
{
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty" : "missing");
        hubd_t hubd;
        nv::SessionConfig answer = config();
        if (present)
            answer.set_state_path("");
        else
            answer.clear_state_path();
        hubd.configure(1, answer);
        const auto end = hubd.wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 102);
        EXPECT_TRUE(contains(hubd.log(source_t::stderr_pipe), "Notice: Exit with status 102 (Invalid configuration)"));
    }
}

TEST_F(master_state_test, later_configuration_without_state_path_ends_the_sessions_with_102)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);
    hubd->signal(SIGHUP);
    nv::SessionConfig answer = config();
    answer.clear_state_path();
    hubd->configure(2, answer);
    const auto end = hubd->wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 102);
    EXPECT_TRUE(process_gone(session));
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
}

TEST_F(master_state_test, new_state_path_moves_the_file)
{
    auto hubd = start();
    login_t one = login_t::new_namespace();
    login_t two = login_t::new_namespace();
    ASSERT_NE(open_session(*hubd, one.pid()).session(), 0);
    ASSERT_NE(open_session(*hubd, two.pid()).session(), 0);

    ASSERT_EQ(::mkdir(dir.file("moved").c_str(), 0700), 0);
    const std::string moved = dir.file("moved/state");
    hubd->signal(SIGHUP);
    hubd->configure(2, make_config(moved, nv::LOG_LEVEL_DEBUG, stderr_log()));
    settle(*hubd);
    EXPECT_FALSE(file_exists(state_path()));
    EXPECT_EQ(read_state(moved), (std::vector<saved_t>{saved(one), saved(two)}));
    EXPECT_EQ(file_mode(moved), 0600u);

    // The new path is the one kept up to date.
    hubd->send(close_request(one.pid()));
    hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    EXPECT_EQ(read_state(moved), std::vector<saved_t>{saved(two)});
    EXPECT_FALSE(file_exists(state_path()));
}

TEST_F(master_state_test, symlink_at_the_state_path_is_replaced_not_followed)
{
    const std::string target = dir.file("target");
    write_file(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), state_path().c_str()), 0);

    auto hubd = start();
    login_t login = login_t::new_namespace();
    ASSERT_NE(open_session(*hubd, login.pid()).session(), 0);

    EXPECT_EQ(read_file(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(state_path()));
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
    EXPECT_EQ(file_mode(state_path()), 0600u);
}

TEST_F(master_state_test, unwritable_state_file_fails_the_open_without_a_session)
{
    // Its directory does not exist: reading finds nothing, writing fails.
    const std::string unwritable = dir.file("none/state");
    hubd_t hubd;
    hubd.configure(1, make_config(unwritable, nv::LOG_LEVEL_DEBUG, stderr_log()));
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    settle(hubd);
    ASSERT_TRUE(hubd.running()) << hubd.log(source_t::stderr_pipe);

    login_t login = login_t::new_namespace();
    const opened_t opened = open_session(hubd, login.pid());
    EXPECT_TRUE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error());
    EXPECT_EQ(opened.response.error().code(), nv::EC_NO_SUCH_ENTRY);
    EXPECT_TRUE(contains(opened.response.error().what(), unwritable)) << opened.response.error().what();
    EXPECT_FALSE(opened.report);
    EXPECT_TRUE(children_of(hubd.pid()).empty());
    EXPECT_TRUE(hubd.running());
}

} // namespace
