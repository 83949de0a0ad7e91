// The master's session processes through the real executable: one per login
// mount namespace, opened, reused, closed and cleaned up on HubD's requests,
// reported to HubD, and ended with the master.

#include <csignal>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "master_test_support.h"

using namespace master_test;

namespace {

class master_sessions_test : public master_fixture_t {};

std::string pid_text(pid_t pid) { return std::to_string(pid); }

TEST_F(master_sessions_test, open_in_the_masters_namespace_needs_no_session_process)
{
    auto hubd = start();
    const opened_t opened = open_session(*hubd, ::getpid());
    EXPECT_TRUE(opened.response.has_put_env());
    EXPECT_FALSE(opened.response.put_env());
    EXPECT_FALSE(opened.response.has_error());
    EXPECT_FALSE(opened.report); // nothing changed
    EXPECT_TRUE(children_of(hubd->pid()).empty());
    EXPECT_FALSE(file_exists(state_path()));

    // Closing it has nothing to wait for.
    hubd->send(close_request(::getpid()));
    EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
}

TEST_F(master_sessions_test, open_and_close_for_a_dead_pid_answer_the_error)
{
    auto hubd = start();
    const pid_t dead = dead_pid();
    const std::string ns_path = "\"/proc/" + pid_text(dead) + "/ns/mnt\"";

    const opened_t opened = open_session(*hubd, dead);
    EXPECT_FALSE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error());
    EXPECT_EQ(opened.response.error().code(), nv::EC_NO_SUCH_ENTRY);
    EXPECT_TRUE(contains(opened.response.error().what(), ns_path)) << opened.response.error().what();
    EXPECT_EQ(opened.response.error().what().rfind("open: ", 0), 0u) << opened.response.error().what();
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, "Error: open: ")) << hubd->log(source_t::stderr_pipe);

    hubd->send(close_request(dead));
    const auto closed = hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    ASSERT_TRUE(closed.has_error());
    EXPECT_EQ(closed.error().code(), nv::EC_NO_SUCH_ENTRY);
    EXPECT_TRUE(children_of(hubd->pid()).empty());
    EXPECT_TRUE(hubd->running());
}

TEST_F(master_sessions_test, open_before_the_configuration_cannot_record_the_session)
{
    hubd_t hubd;
    hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    login_t login = login_t::new_namespace();
    const opened_t opened = open_session(hubd, login.pid());
    // A foreign namespace, so put_env; but without a state path the session
    // cannot be recorded, and no process is started.
    EXPECT_TRUE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error());
    EXPECT_EQ(opened.response.error().code(), nv::EC_NO_SUCH_ENTRY);
    EXPECT_FALSE(opened.report);
    EXPECT_TRUE(children_of(hubd.pid()).empty());

    hubd.send(config_response(1, config()));
    const auto info = hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    EXPECT_EQ(info.config_revision(), 1u);
    EXPECT_EQ(info.info().fork_size(), 0);
    settle(hubd);
    EXPECT_TRUE(children_of(hubd.pid()).empty());
    EXPECT_TRUE(hubd.running());
}

TEST_F(master_sessions_test, open_for_a_new_namespace_starts_a_session_process)
{
    auto hubd = start({}, 4);
    login_t login = login_t::new_namespace();
    const opened_t opened = open_session(*hubd, login.pid());

    EXPECT_TRUE(opened.response.put_env());
    EXPECT_FALSE(opened.response.has_error());
    // The report that names the new process comes before the answer.
    ASSERT_TRUE(opened.report);
    EXPECT_EQ(opened.report->config_revision(), 4u);
    ASSERT_EQ(opened.report->info().fork_size(), 1);
    const auto& fork = opened.report->info().fork(0);
    EXPECT_EQ(fork.appinfo_size(), 0);
    EXPECT_FALSE(fork.has_security_context()); // no PARSEC
    const pid_t session = opened.session();

    // A child of the master, in the login's mount namespace.
    EXPECT_EQ(children_of(hubd->pid()), std::vector<pid_t>{session});
    EXPECT_TRUE(session_started(*hubd, session)) << hubd->log(source_t::stderr_pipe);
    EXPECT_EQ(mount_ns(session), mount_ns(login.pid()));
    EXPECT_NE(mount_ns(session), mount_ns(hubd->pid()));

    // The state file: the login's pid and start time, nothing more, for
    // root alone, and no leftovers beside it.
    ASSERT_TRUE(file_exists(state_path()));
    EXPECT_EQ(file_mode(state_path()), 0600u);
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"state"});

    // The master does all of it on its one thread.
    EXPECT_EQ(thread_count(hubd->pid()), 1u);
    EXPECT_TRUE(hubd->running());
}

TEST_F(master_sessions_test, second_login_in_the_namespace_reuses_the_session_process)
{
    auto hubd = start();
    login_t first = login_t::new_namespace();
    login_t second = login_t::join(first.pid());
    ASSERT_EQ(mount_ns(first.pid()), mount_ns(second.pid()));

    const pid_t session = open_session(*hubd, first.pid()).session();
    ASSERT_NE(session, 0);
    const opened_t again = open_session(*hubd, second.pid());
    EXPECT_TRUE(again.response.put_env());
    EXPECT_FALSE(again.response.has_error());
    EXPECT_FALSE(again.report);
    EXPECT_EQ(children_of(hubd->pid()), std::vector<pid_t>{session});
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(first)});

    // The namespace, not the pid, names the session: closing the second
    // login ends the one process.
    hubd->send(close_request(second.pid()));
    EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
    EXPECT_TRUE(process_gone(session));
}

TEST_F(master_sessions_test, close_answers_once_the_session_process_is_gone)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, "F-" + pid_text(session) + ": Notice: Start\n"));

    hubd->send(close_request(login.pid()));
    const auto closed = hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    EXPECT_FALSE(closed.has_error());
    EXPECT_TRUE(process_gone(session));      // ended and reaped before the answer
    EXPECT_FALSE(file_exists(state_path())); // the set is empty
    EXPECT_EQ(next_info_sessions(*hubd), std::vector<pid_t>{});

    const std::string err = hubd->log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(err, "Debug: Session-" + pid_text(session) + ": Send SIGTERM\n")) << err;
    EXPECT_TRUE(contains(err, "F-" + pid_text(session) + ": Notice: Termination signal received, exiting...\n")) << err;
    EXPECT_TRUE(contains(err, "Debug: Session-" + pid_text(session) + ": Exited with status 0\n")) << err;
    // The login itself goes on.
    EXPECT_FALSE(process_gone(login.pid()));
}

TEST_F(master_sessions_test, close_answers_leave_in_the_order_of_the_requests)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);

    // The second answer is ready at once (an error) but waits for the first.
    hubd->send(close_request(login.pid()));
    hubd->send(close_request(dead_pid()));
    const auto first = hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    EXPECT_FALSE(first.has_error());
    EXPECT_TRUE(process_gone(session));
    const auto second = hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    ASSERT_TRUE(second.has_error());
    EXPECT_EQ(second.error().code(), nv::EC_NO_SUCH_ENTRY);
}

TEST_F(master_sessions_test, cleanup_ends_the_sessions_whose_login_is_gone)
{
    auto hubd = start();
    login_t gone = login_t::new_namespace();
    login_t staying = login_t::new_namespace();
    const pid_t gone_session = open_session(*hubd, gone.pid()).session();
    const pid_t staying_session = open_session(*hubd, staying.pid()).session();
    ASSERT_NE(gone_session, 0);
    ASSERT_NE(staying_session, 0);
    ASSERT_NE(gone_session, staying_session);
    EXPECT_EQ(read_state(state_path()), (std::vector<saved_t>{saved(gone), saved(staying)}));
    const saved_t staying_entry = saved(staying);

    gone.kill();
    hubd->send(cleanup_request());
    const auto cleaned = hubd->expect(Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE);
    EXPECT_FALSE(cleaned.has_error());
    EXPECT_TRUE(process_gone(gone_session));
    EXPECT_FALSE(process_gone(staying_session));
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{staying_entry});
    EXPECT_EQ(next_info_sessions(*hubd), std::vector<pid_t>{staying_session});
    EXPECT_TRUE(contains(hubd->log(source_t::stderr_pipe),
                         "Debug: sn_session_manager_t::cleanup_sessions: terminate " + pid_text(gone_session)));

    // Nothing left to end: the answer comes at once.
    hubd->send(cleanup_request());
    EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE).has_error());

    // Two cleanups waiting for the same process: both answers, once it is gone.
    staying.kill();
    hubd->send(cleanup_request());
    hubd->send(cleanup_request());
    EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE).has_error());
    EXPECT_TRUE(process_gone(staying_session));
    EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE).has_error());
    EXPECT_FALSE(file_exists(state_path()));
}

// The soft limit of descriptors of a process, from its limits file.
unsigned long soft_fd_limit_of(pid_t pid)
{
    std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
    const std::string name = "Max open files";
    for (std::string line; std::getline(limits, line);) {
        if (line.compare(0, name.size(), name) == 0)
            return std::stoul(line.substr(name.size()));
    }
    return 0;
}

// Each login served holds a few descriptors in the master: a master started
// with a low soft limit runs at its hard limit, so that more logins than
// that soft limit would allow are all served. A quarter of the soft limit
// daemons usually get (1024) shows it with a quarter of the session
// processes, which matters on a loaded machine.
TEST_F(master_sessions_test, more_logins_than_the_usual_descriptor_limit_are_all_served)
{
    constexpr size_t login_count = 150;
    constexpr unsigned long low_soft_limit = 256;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The master and the public socket's sink here each hold a few
    // descriptors per login.
    if (limit.rlim_max < 4 * login_count)
        GTEST_SKIP() << "hard limit of descriptors too low: " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    options_t options;
    options.fd_soft_limit = low_soft_limit;
    hubd_t hubd(options);
    hubd.configure(1, config(nv::LOG_LEVEL_NOTICE));
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    EXPECT_EQ(soft_fd_limit_of(hubd.pid()), limit.rlim_max);

    std::vector<login_t> logins;
    logins.reserve(login_count);
    for (size_t i = 0; i < login_count; ++i)
        logins.push_back(login_t::new_namespace());
    // All at once, as HubD passes on a burst of logins.
    for (const auto& login : logins)
        ASSERT_TRUE(hubd.send(open_request(login.pid())));
    size_t served = 0;
    std::vector<std::string> errors;
    for (size_t i = 0; i < login_count; ++i) {
        const auto answer = hubd.expect(Session2HubdMessage::OPEN_SESSION_RESPONSE, std::chrono::seconds(120));
        if (answer.has_error())
            errors.push_back(answer.error().what());
        else if (answer.put_env())
            ++served;
    }
    EXPECT_EQ(served, login_count);
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();

    settle(hubd);
    EXPECT_EQ(children_of(hubd.pid()).size(), login_count);
    const auto saved_logins = read_state(state_path());
    ASSERT_TRUE(saved_logins);
    EXPECT_EQ(saved_logins->size(), login_count);
    EXPECT_TRUE(hubd.running());
}

// What the descriptors of a process refer to ("pipe:[N]", "socket:[N]",
// paths), by descriptor number.
std::map<int, std::string> descriptor_targets(pid_t pid)
{
    std::map<int, std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec)
            targets[std::stoi(entry.path().filename())] = target;
    }
    return targets;
}

// A session process is a fork of the master, which serves other logins: of
// the master's pipes and sockets it keeps only its own channels, and the
// master's other session processes go on being served.
TEST_F(master_sessions_test, a_new_session_process_holds_nothing_of_the_masters_other_sessions)
{
    struct case_t {
        const char* name;
        bool log_pipe;
        int monitor_fd;
        int log_pipe_fd;
    };
    // HubD may hand the master its channels at any number.
    const case_t cases[] = {{"without a log pipe", false, 3, 4},
                            {"with a log pipe", true, 3, 4},
                            {"channels at high numbers", true, 100, 101}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool log_pipe = c.log_pipe;
        options_t options;
        options.log_pipe = log_pipe;
        options.monitor_fd = c.monitor_fd;
        options.log_pipe_fd = c.log_pipe_fd;
        auto hubd = start(options);
        std::vector<login_t> logins;
        std::vector<pid_t> sessions;
        for (int i = 0; i < 3; ++i) {
            logins.push_back(login_t::new_namespace());
            sessions.push_back(open_session(*hubd, logins.back().pid()).session());
            ASSERT_NE(sessions.back(), 0);
            ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, "F-" + pid_text(sessions.back()) + ": Notice: Start\n"))
                << hubd->log(source_t::stderr_pipe);
        }

        // Its own channels: stderr, the log pipe where the master has one,
        // and its end of the link, which is not the master's end; and what
        // the test runner left open to all of them. (Pipes and sockets have
        // a number each; the event loops' descriptors all read
        // "anon_inode:[...]".)
        std::set<std::string> own_channels{descriptor_targets(sessions.back())[2]};
        if (log_pipe)
            own_channels.insert(descriptor_targets(sessions.back())[options.log_pipe_fd]);
        for (const auto& [fd, target] : descriptor_targets(::getpid()))
            own_channels.insert(target);
        for (const auto& [fd, target] : descriptor_targets(sessions.back())) {
            if (target.rfind("pipe:", 0) != 0 && target.rfind("socket:", 0) != 0)
                continue;
            for (const auto& [master_fd, master_target] : descriptor_targets(hubd->pid())) {
                if (master_target == target) {
                    EXPECT_TRUE(own_channels.count(target))
                        << "descriptor " << fd << " is the master's " << master_fd << ": " << target;
                }
            }
        }

        // The first one is still the master's to configure and to close.
        hubd->signal(SIGHUP);
        hubd->configure(2, config());
        EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe,
                                   "F-" + pid_text(sessions.front()) + ": Debug: Session --> SessionConfig\n"))
            << hubd->log(source_t::stderr_pipe);
        hubd->send(close_request(logins.front().pid()));
        EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
        EXPECT_TRUE(process_gone(sessions.front()));
        EXPECT_TRUE(contains(hubd->log(source_t::stderr_pipe),
                             "Debug: Session-" + pid_text(sessions.front()) + ": Exited with status 0\n"));
    }
}

TEST_F(master_sessions_test, killed_session_process_is_reported_and_not_restarted)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);

    ASSERT_EQ(::kill(session, SIGKILL), 0);
    EXPECT_EQ(next_info_sessions(*hubd), std::vector<pid_t>{});
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, "Error: Session-" + pid_text(session) + ": Killed by signal 9\n"))
        << hubd->log(source_t::stderr_pipe);
    EXPECT_TRUE(process_gone(session));
    settle(*hubd);
    EXPECT_TRUE(children_of(hubd->pid()).empty());
    EXPECT_TRUE(hubd->running());

    // The namespace has no process now; the next OPEN starts one.
    const pid_t next = open_session(*hubd, login.pid()).session();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, session);
}

TEST_F(master_sessions_test, configuration_reaches_every_session_process)
{
    auto hubd = start();
    login_t one = login_t::new_namespace();
    login_t two = login_t::new_namespace();
    const pid_t first = open_session(*hubd, one.pid()).session();
    const pid_t second = open_session(*hubd, two.pid()).session();

    hubd->signal(SIGHUP);
    hubd->configure(2, config());
    EXPECT_EQ(hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision(), 2u);
    for (const pid_t session : {first, second}) {
        EXPECT_TRUE(
            hubd->wait_log(source_t::stderr_pipe, "Debug: Session-" + pid_text(session) + " <-- SessionConfig\n"));
        EXPECT_TRUE(
            hubd->wait_log(source_t::stderr_pipe, "F-" + pid_text(session) + ": Debug: Session --> SessionConfig\n"))
            << hubd->log(source_t::stderr_pipe);
    }
}

// A session process that has nothing to say still gets every configuration
// in turn: the master's handles finish a write at once and go on to the next
// one without waiting for anything from the session process.
TEST_F(master_sessions_test, a_quiet_session_process_gets_every_configuration)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);
    // Quiet from here on, until the last configuration asks for Debug again.
    for (unsigned revision = 2; revision <= 4; ++revision) {
        hubd->signal(SIGHUP);
        hubd->configure(revision, config(nv::LOG_LEVEL_NOTICE));
        EXPECT_EQ(hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision(), revision);
    }
    // The session process logs a configuration's arrival at the level it had
    // before: of revisions 2 to 4, that of 2 alone. Counted from there.
    const std::string received = "F-" + pid_text(session) + ": Debug: Session --> SessionConfig\n";
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, received)) << hubd->log(source_t::stderr_pipe);
    const auto times_received = [&] {
        const std::string log = hubd->log(source_t::stderr_pipe);
        size_t times = 0;
        for (size_t at = log.find(received); at != std::string::npos; at = log.find(received, at + 1))
            ++times;
        return times;
    };
    const size_t before = times_received();
    // Of 5 and 6, the arrival of 6 alone, at Debug again: both arrived.
    for (unsigned revision = 5; revision <= 6; ++revision) {
        hubd->signal(SIGHUP);
        hubd->configure(revision, config());
    }
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    while (times_received() == before && std::chrono::steady_clock::now() < deadline)
        hubd->pump(std::chrono::milliseconds(50));
    EXPECT_GT(times_received(), before) << hubd->log(source_t::stderr_pipe);
}

TEST_F(master_sessions_test, statistics_every_second_count_the_session_processes)
{
    hubd_t hubd;
    hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    // Before any configuration: reports of nothing.
    for (int i = 0; i < 2; ++i) {
        const auto stat = hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
        EXPECT_EQ(stat.stat().sessions().base(), 0u);
        EXPECT_EQ(stat.stat().sessions().in(), 0u);
        EXPECT_EQ(stat.stat().sessions().out(), 0u);
    }
    hubd.send(config_response(1, config()));

    login_t one = login_t::new_namespace();
    login_t two = login_t::new_namespace();
    const pid_t first = open_session(hubd, one.pid()).session();
    open_session(hubd, two.pid());
    // Wait for a report that counts both.
    auto counts = [&] { return hubd.stats().back().sessions(); };
    for (int i = 0; i < 5 && !(counts().base() == 2 && counts().in() == 0); ++i)
        settle(hubd);
    EXPECT_EQ(counts().base(), 2u);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    hubd.send(close_request(two.pid()));
    hubd.expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    for (int i = 0; i < 5 && !(counts().base() == 0 && counts().out() == 0); ++i)
        settle(hubd);
    EXPECT_EQ(counts().base(), 0u);

    // Each report starts from where the last one ended.
    const auto& stats = hubd.stats();
    uint64_t base = 0;
    uint64_t in = 0;
    uint64_t out = 0;
    for (const auto& stat : stats) {
        EXPECT_EQ(stat.sessions().base(), base);
        base = base + stat.sessions().in() - stat.sessions().out();
        in += stat.sessions().in();
        out += stat.sessions().out();
    }
    EXPECT_EQ(in, 2u);
    EXPECT_EQ(out, 2u);
}

TEST_F(master_sessions_test, log_pipe_relays_session_lines_whole)
{
    options_t options;
    options.log_pipe = true;
    auto hubd = std::make_unique<hubd_t>(options);
    hubd->configure(
        1, surroundings.with_public_socket(make_config(state_path(), nv::LOG_LEVEL_DEBUG, syslog_log("nvtest"))));
    login_t one = login_t::new_namespace();
    login_t two = login_t::new_namespace();
    const pid_t first = open_session(*hubd, one.pid()).session();
    const pid_t second = open_session(*hubd, two.pid()).session();
    // A session process logs to syslog and to its pipe; the master relays
    // each line to its own pipe with the session's prefix.
    for (const pid_t session : {first, second})
        EXPECT_TRUE(hubd->wait_log(source_t::log_pipe, "F-" + pid_text(session) + ": Notice: Start\n"))
            << hubd->log(source_t::log_pipe);
    hubd->signal(SIGTERM);
    const auto end = hubd->wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 107);

    const std::string pipe = hubd->log(source_t::log_pipe);
    ASSERT_FALSE(pipe.empty());
    EXPECT_EQ(pipe.back(), '\n');
    for (const auto& line : lines_of(pipe))
        EXPECT_TRUE(is_record_line(line, true)) << "line: " << line;
    for (const pid_t session : {first, second})
        EXPECT_TRUE(contains(pipe, "F-" + pid_text(session) + ": Notice: Exit with status 0 (Success)\n")) << pipe;
}

// However the master ends, its session processes end before it, and the
// state file keeps the set for the next master.
struct end_case_t {
    const char* name;
    enum { sigterm, monitor_closed, bad_log } how;
    int status;
};

void PrintTo(const end_case_t& c, std::ostream* out) { *out << c.name; }

class master_end_test : public master_fixture_t, public ::testing::WithParamInterface<end_case_t> {};

TEST_P(master_end_test, ends_every_session_process_and_keeps_the_state_file)
{
    const end_case_t& c = GetParam();
    auto hubd = start();
    login_t one = login_t::new_namespace();
    login_t two = login_t::new_namespace();
    const pid_t first = open_session(*hubd, one.pid()).session();
    const pid_t second = open_session(*hubd, two.pid()).session();
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    const auto entries = read_state(state_path());

    switch (c.how) {
    case end_case_t::sigterm: hubd->signal(SIGTERM); break;
    case end_case_t::monitor_closed: hubd->close_monitor(); break;
    case end_case_t::bad_log:
        hubd->signal(SIGHUP);
        hubd->configure(2, surroundings.with_public_socket(
                               make_config(state_path(), nv::LOG_LEVEL_DEBUG, file_log(dir.file("none/x.log")))));
        break;
    }
    const auto end = hubd->wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, c.status);
    // The master waited for them: both were reaped before it exited.
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(process_gone(second));
    const std::string err = hubd->log(source_t::stderr_pipe);
    for (const pid_t session : {first, second}) {
        EXPECT_TRUE(contains(err, "Session-" + pid_text(session) + ": Send SIGTERM\n")) << err;
        EXPECT_TRUE(contains(err, "Session-" + pid_text(session) + ": Exited with status 0\n")) << err;
    }
    EXPECT_EQ(read_state(state_path()), entries);
    // The logins are not the master's to end.
    EXPECT_FALSE(process_gone(one.pid()));
    EXPECT_FALSE(process_gone(two.pid()));
}

INSTANTIATE_TEST_SUITE_P(ends, master_end_test,
                         ::testing::Values(end_case_t{"sigterm", end_case_t::sigterm, 107},
                                           end_case_t{"monitor_closed", end_case_t::monitor_closed, 1},
                                           end_case_t{"bad_log", end_case_t::bad_log, 102}),
                         [](const auto& test) { return std::string(test.param.name); });

// The one test that waits out the grace between SIGTERM and SIGKILL: a
// stopped session process cannot end on SIGTERM.
TEST_F(master_sessions_test, stopped_session_process_is_killed_after_the_grace)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, "F-" + pid_text(session) + ": Notice: Start\n"));
    ASSERT_EQ(::kill(session, SIGSTOP), 0);

    const auto asked = std::chrono::steady_clock::now();
    hubd->send(close_request(login.pid()));
    const auto closed = hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE, std::chrono::seconds(60));
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(closed.has_error());
    EXPECT_TRUE(process_gone(session));
    // A timer never fires early: nothing could have ended it before 25 s.
    EXPECT_GE(waited, std::chrono::seconds(25));
    const std::string err = hubd->log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(err, "Debug: Session-" + pid_text(session) + ": Send SIGKILL\n")) << err;
    EXPECT_TRUE(contains(err, "Error: Session-" + pid_text(session) + ": Killed by signal 9\n")) << err;
    EXPECT_TRUE(hubd->running());
}

// The master's grace between SIGTERM and SIGKILL of a session process.
constexpr std::chrono::seconds session_kill_grace{25};

// How a session ends, and how many stay open beside it.
struct rest_case_t {
    const char* name;
    enum { close, cleanup, sigterm, crash } how;
    int staying;
};

class master_rest_test : public master_fixture_t, public ::testing::WithParamInterface<rest_case_t> {};

// Once a session has ended, the master does nothing until something
// happens, also after every timer the end armed has passed: the longest is
// the kill grace, cancelled when the session ends in time. CPU is read from
// /proc, bounded with a wide margin: at rest it is nothing, spinning it is
// the whole span.
TEST_P(master_rest_test, the_master_rests_once_a_session_has_ended)
{
    const rest_case_t& c = GetParam();
    auto hubd = start();
    std::vector<login_t> logins;
    std::vector<pid_t> sessions;
    for (int i = 0; i <= c.staying; ++i) {
        logins.push_back(login_t::new_namespace());
        sessions.push_back(open_session(*hubd, logins.back().pid()).session());
        ASSERT_NE(sessions.back(), 0);
        ASSERT_TRUE(session_started(*hubd, sessions.back())) << hubd->log(source_t::stderr_pipe);
    }

    const pid_t ending = sessions.front();
    switch (c.how) {
    case rest_case_t::close:
        hubd->send(close_request(logins.front().pid()));
        EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
        break;
    case rest_case_t::cleanup:
        logins.front().kill();
        hubd->send(cleanup_request());
        EXPECT_FALSE(hubd->expect(Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE).has_error());
        break;
    case rest_case_t::sigterm:
    case rest_case_t::crash:
        ASSERT_EQ(::kill(ending, c.how == rest_case_t::sigterm ? SIGTERM : SIGKILL), 0);
        break;
    }
    ASSERT_TRUE(wait_gone(ending, std::chrono::seconds(20)));
    const std::vector<pid_t> staying(sessions.begin() + 1, sessions.end());
    while (next_info_sessions(*hubd) != staying) {
    }

    std::this_thread::sleep_for(session_kill_grace + std::chrono::seconds(2));
    std::vector<pid_t> watched{hubd->pid()};
    watched.insert(watched.end(), staying.begin(), staying.end());
    std::vector<double> before;
    for (const pid_t pid : watched)
        before.push_back(cpu_seconds(pid));
    const auto span = std::chrono::seconds(3);
    std::this_thread::sleep_for(span);
    for (size_t i = 0; i < watched.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "the master" : "the session left");
        // A tenth of a core, where a spin takes all of it.
        EXPECT_LT(cpu_seconds(watched[i]) - before[i], 0.1 * std::chrono::duration<double>(span).count());
    }
    EXPECT_TRUE(hubd->running());
}

INSTANTIATE_TEST_SUITE_P(ends, master_rest_test,
                         ::testing::Values(rest_case_t{"close_none_left", rest_case_t::close, 0},
                                           rest_case_t{"close_one_left", rest_case_t::close, 1},
                                           rest_case_t{"cleanup_none_left", rest_case_t::cleanup, 0},
                                           rest_case_t{"sigterm_one_left", rest_case_t::sigterm, 1},
                                           rest_case_t{"crash_none_left", rest_case_t::crash, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
