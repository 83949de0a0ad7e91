// The component launcher with the stand-in component (and a few shell
// scripts) as real children: how an end becomes a result code, what the
// child holds and sees, the numbers of its socket and log pipe, descriptor
// 19, a start that fails, the relayed lines, the controls, the component's
// process group, the bounded drain after a grandchild kept the pipes, and
// the handle's end. Each test runs in a forked child of its own, whose
// environment decides whether the session has a log pipe of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/exception.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_proto_utils.h"
#include "cf_scoped_fd.h"
#include "nv_test_capture_log.h"
#include "nv_test_files.h"
#include "nv_test_process.h"
#include "sn_app_hub.h"
#include "sn_fd_limit.h"
#include "sn_process.h"
#include "sn_timings.h"
#include "standin_component_control.h"

namespace {

using namespace std::chrono_literals;
using standin_component::component_t;
using standin_component::role_t;

// A grace short enough for tables of cases; one test keeps the real one.
constexpr auto short_grace = 300ms;
// For waits on something that should happen: generous on a loaded machine.
constexpr auto long_wait = 20s;
// For checks that something does not happen.
constexpr auto settle = 300ms;

enum class log_pipe_t {
    present,    // NIVRA_ADD_LOG_PIPE names the session's own pipe
    absent,     // no NIVRA_ADD_LOG_PIPE
    not_number, // NIVRA_ADD_LOG_PIPE holds something else
};

const char* mode_name(log_pipe_t mode)
{
    switch (mode) {
    case log_pipe_t::present: return "with a log pipe";
    case log_pipe_t::absent: return "without a log pipe";
    case log_pipe_t::not_number: return "with a log pipe variable that is no number";
    }
    return "?";
}

int failed_parts()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A descriptor that a later child would inherit unless the launcher closes it.
int inheritable(int fd)
{
    if (fd < 0)
        fail_errno("open");
    ::fcntl(fd, F_SETFD, 0);
    return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// The descriptors a process holds, below those the stand-in opens for
// itself (512 on).
std::vector<int> descriptors_of(pid_t pid)
{
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd < 512)
            fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string descriptor_target(pid_t pid, int fd)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Whether descriptor `fd` of `pid` is the very object that this process
// holds on `own` (the same socket or pipe, by its inode).
bool same_object(pid_t pid, int fd, int own)
{
    const std::string target = descriptor_target(pid, fd);
    return !target.empty() && target == descriptor_target(::getpid(), own);
}

// The environment a process started with.
std::vector<std::string> environment_of(pid_t pid)
{
    const std::string text = nv_test::read_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\0', at);
        entries.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

std::vector<std::string> entries_of(const std::vector<std::string>& env, const std::string& name)
{
    std::vector<std::string> found;
    for (const auto& entry : env) {
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            found.push_back(entry.substr(name.size() + 1));
    }
    return found;
}

// The soft limit of descriptors of a process, from its limits file.
rlim_t soft_fd_limit_of(pid_t pid)
{
    std::istringstream limits(nv_test::read_file("/proc/" + std::to_string(pid) + "/limits"));
    const std::string name = "Max open files";
    for (std::string line; std::getline(limits, line);) {
        if (line.compare(0, name.size(), name) == 0)
            return std::stoul(line.substr(name.size()));
    }
    return 0;
}

bool reaped_already(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// One child under a handle, with the session's end of its socket pair kept
// open so that the stand-in does not see its link end.
struct launched_t {
    explicit launched_t(boost::asio::io_context& io) : session_end(io), child_end(io)
    {
        boost::asio::local::connect_pair(session_end, child_end);
        ::fcntl(session_end.native_handle(), F_SETFD, FD_CLOEXEC);
    }

    cf_local_socket_t session_end;
    cf_local_socket_t child_end;
    std::unique_ptr<sn_process_t> process;
    pid_t pid = 0;
    std::vector<nv::ErrorCode> exits;
};

// The session process's side of a test, inside the test's forked child.
class session_t {
public:
    explicit session_t(log_pipe_t mode)
    {
        if (mode == log_pipe_t::present) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
                fail_errno("pipe2");
            own_log_read.reset(fds[0]);
            own_log_write.reset(fds[1]);
            ::setenv("NIVRA_ADD_LOG_PIPE", std::to_string(fds[1]).c_str(), 1);
        } else if (mode == log_pipe_t::absent) {
            ::unsetenv("NIVRA_ADD_LOG_PIPE");
        } else {
            ::setenv("NIVRA_ADD_LOG_PIPE", "none", 1);
        }
        cf_log_threshold = cf_debug;
        cf_set_log(log);
        sn_timings().component_grace = short_grace;
        hub_connection = hub.appinfo_changed.connect([this](const nv::AppInfo& info) { records.push_back(info); });
    }

    std::unique_ptr<launched_t> launch(const std::string& path, nv::Application app = nv::APP_SIFTER)
    {
        return launch(std::make_unique<launched_t>(io), path, app);
    }
    // With a socket pair the test has placed.
    std::unique_ptr<launched_t> launch(std::unique_ptr<launched_t> launched, const std::string& path,
                                       nv::Application app = nv::APP_SIFTER)
    {
        auto* target = launched.get();
        launched->process = sn_process_t::launch(io, hub, path, app, launched->child_end,
                                                 [target](nv::ErrorCode code) { target->exits.push_back(code); });
        launched->pid = launched->process->pid();
        return launched;
    }

    // Runs the event loop until `done` or the timeout; false on timeout.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = long_wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            run_for(20ms);
        }
        return true;
    }
    bool run_until_exit(const launched_t& launched, std::chrono::milliseconds timeout = long_wait)
    {
        return run_until([&] { return !launched.exits.empty(); }, timeout);
    }
    void run_for(std::chrono::milliseconds slice)
    {
        const auto end = std::chrono::steady_clock::now() + slice;
        io.restart();
        io.run_for(slice);
        std::this_thread::sleep_until(end);
    }

    // The hub's records as "started <pid>", "stopping <pid>" and
    // "exited <pid> <code>".
    std::vector<std::string> hub_story() const
    {
        std::vector<std::string> story;
        for (const auto& info : records) {
            const std::string pid = std::to_string(info.pid());
            if (info.has_exit_code())
                story.push_back("exited " + pid + " " + std::to_string(info.exit_code()));
            else if (info.has_switch_off_time())
                story.push_back("stopping " + pid);
            else if (info.has_switch_on_time())
                story.push_back("started " + pid);
        }
        return story;
    }

    bool logged(const std::string& call) const
    {
        const auto calls = log->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    size_t count_logged(const std::string& prefix) const
    {
        const auto calls = log->calls();
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& call) { return call.compare(0, prefix.size(), prefix) == 0; });
    }

    // What reached the session's own log pipe so far.
    std::string own_log()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(own_log_read.get(), chunk, sizeof chunk);
            if (n <= 0)
                break;
            own_log_text.append(chunk, static_cast<size_t>(n));
        }
        return own_log_text;
    }
    int own_log_fd() const { return own_log_write.get(); }

    boost::asio::io_context io;
    // The loop's signal machinery in place before a test counts descriptors.
    boost::asio::signal_set warm_signals{io};
    sn_app_hub_t::appinfo_list_t hubd_list;
    sn_app_hub_t::appinfo_signal_t hubd_changed;
    sn_app_hub_t hub{hubd_list, hubd_changed};
    std::vector<nv::AppInfo> records;
    boost::signals2::scoped_connection hub_connection;
    std::shared_ptr<capture_log_t> log = std::make_shared<capture_log_t>();

private:
    cf_scoped_fd own_log_read;
    cf_scoped_fd own_log_write;
    std::string own_log_text;
};

class launcher_test : public ::testing::Test {
protected:
    // Runs `body` in a forked child whose session has the log pipe `mode`
    // says. Failures inside the child fail the test, with what it wrote.
    // With `low_placeholders`, that many descriptors from 3 on hold
    // /dev/null (inheritable) before the session opens anything, for a body
    // that puts its own descriptors there.
    void in_child(log_pipe_t mode, const std::function<void(session_t&)>& body, int low_placeholders = 0)
    {
        SCOPED_TRACE(mode_name(mode));
        const int failed_before = failed_parts();
        const nv_test::child_result_t child = nv_test::run_child([&] {
            // Whatever the test runner left open has no business here, and
            // descriptor numbers come out the same under any runner.
            ::close_range(3, ~0U, 0);
            for (int i = 0; i < low_placeholders; ++i)
                inheritable(::open("/dev/null", O_RDONLY));
            {
                session_t session(mode);
                for (auto* component : {&sifter, &prober, &glint})
                    component->pump_with(session.io);
                body(session);
            }
            return failed_parts() > failed_before ? 1 : 0;
        });
        EXPECT_EQ(child.status, 0) << "child output:\n" << child.out << child.err;
    }

    // Waits until the stand-in's latest process has run its start cues and
    // asked for its configuration: from then on it handles its signals.
    pid_t wait_ready(component_t& component, size_t from = 0)
    {
        const auto asked = component.wait_event("send", "GET_CONFIG_REQUEST", from);
        EXPECT_TRUE(asked) << "the stand-in never asked for its configuration";
        return asked ? asked->pid : 0;
    }

    std::string script(const std::string& name, const std::string& body) const
    {
        const std::string path = dir.file(name);
        nv_test::write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    nv_test::scratch_dir_t dir;
    component_t sifter{dir.path(), role_t::sifter};
    component_t prober{dir.path(), role_t::prober};
    component_t glint{dir.path(), role_t::glint};
};

// ---------------------------------------------------------------------------
// How the child's end becomes a result code.

enum class control_t { none, terminate, close_link };

struct end_case_t {
    const char* name;
    std::vector<std::string> start_cues;
    control_t control;
    nv::ErrorCode code;
    // The hub hears of a stop before the exit; without a control it may too,
    // when the end of a pipe is read before the child is reaped.
    bool stopping;
    log_pipe_t log_pipe;
};

void PrintTo(const end_case_t& c, std::ostream* out) { *out << c.name; }

const end_case_t end_cases[] = {
    {"exit 0 at once", {"exit 0"}, control_t::none, nv::EC_OK, false, log_pipe_t::present},
    {"exit 10", {"exit 10 100"}, control_t::none, nv::EC_NOT_INSTALLED, false, log_pipe_t::absent},
    {"exit 107", {"exit 107 100"}, control_t::none, nv::EC_APP_TERMINATED, false, log_pipe_t::present},
    {"exit 14, no result code", {"exit 14"}, control_t::none, nv::EC_UNEXPECTED_ERROR, false, log_pipe_t::present},
    {"exit 200, no result code", {"exit 200"}, control_t::none, nv::EC_UNEXPECTED_ERROR, false, log_pipe_t::absent},
    {"SIGSEGV", {"crash segv"}, control_t::none, nv::EC_APP_CRASHED, false, log_pipe_t::present},
    {"SIGABRT", {"crash abort"}, control_t::none, nv::EC_APP_CRASHED, false, log_pipe_t::absent},
    {"SIGTERM", {}, control_t::terminate, nv::EC_APP_TERMINATED, true, log_pipe_t::present},
    {"SIGTERM answered with 3", {"sigterm 3"}, control_t::terminate, nv::EC_IN_PENDING_STATE, true, log_pipe_t::absent},
    {"SIGTERM ignored, SIGKILL after the grace", {"sigterm ignore"}, control_t::terminate, nv::EC_APP_CRASHED, true,
     log_pipe_t::present},
    {"its link closed by the session", {}, control_t::close_link, nv::EC_LINK_DISCONNECTED, false,
     log_pipe_t::present},
};

class launcher_end_test : public launcher_test, public ::testing::WithParamInterface<end_case_t> {};

TEST_P(launcher_end_test, the_end_gives_one_result_code_and_reaches_the_hub)
{
    const end_case_t& c = GetParam();
    sifter.at_start(c.start_cues);
    in_child(c.log_pipe, [&](session_t& session) {
        // A child that ends on SIGTERM gets all the time it needs on a
        // loaded machine; the short grace is for the one that ignores it.
        if (c.control == control_t::terminate && c.code != nv::EC_APP_CRASHED)
            sn_timings().component_grace = long_wait;
        auto child = session.launch(sifter.exe_path());
        const std::string pid = std::to_string(child->pid);
        if (c.control != control_t::none) {
            wait_ready(sifter);
            if (c.control == control_t::terminate)
                child->process->terminate();
            else
                child->session_end.close();
        }
        ASSERT_TRUE(session.run_until_exit(*child)) << "no exit reported";
        session.run_for(settle);

        EXPECT_EQ(child->exits, std::vector<nv::ErrorCode>{c.code});
        EXPECT_EQ(child->process->exit_code(), c.code);
        EXPECT_TRUE(child->process->is_finished());
        EXPECT_FALSE(child->process->is_running());
        std::vector<std::string> story = session.hub_story();
        if (!c.stopping && story.size() == 3 && story[1] == "stopping " + pid)
            story.erase(story.begin() + 1);
        std::vector<std::string> expected{"started " + pid};
        if (c.stopping)
            expected.push_back("stopping " + pid);
        expected.push_back("exited " + pid + " " + std::to_string(c.code));
        EXPECT_EQ(story, expected);
        EXPECT_TRUE(reaped_already(child->pid));
        EXPECT_EQ(session.logged("write 0 Sifter-" + pid + ": Send SIGTERM"), c.control == control_t::terminate);
        EXPECT_EQ(session.logged("write 0 Sifter-" + pid + ": Send SIGKILL"), c.code == nv::EC_APP_CRASHED && c.stopping);
    });
}

INSTANTIATE_TEST_SUITE_P(rows, launcher_end_test, ::testing::ValuesIn(end_cases));

// The real grace: a child that ignores SIGTERM gets SIGKILL 20 s later, not
// sooner.
TEST_F(launcher_test, a_child_that_ignores_sigterm_is_killed_after_twenty_seconds)
{
    sifter.at_start({"sigterm ignore"});
    in_child(log_pipe_t::present, [&](session_t& session) {
        sn_timings().component_grace = sn_timings_t().component_grace;
        ASSERT_EQ(sn_timings().component_grace, std::chrono::seconds(20));
        auto child = session.launch(sifter.exe_path());
        wait_ready(sifter);
        const auto sent = std::chrono::steady_clock::now();
        child->process->terminate();
        ASSERT_TRUE(session.run_until_exit(*child, 60s));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
        EXPECT_EQ(child->exits, std::vector<nv::ErrorCode>{nv::EC_APP_CRASHED});
        EXPECT_TRUE(session.logged("write 0 Sifter-" + std::to_string(child->pid) + ": Send SIGKILL"));
    });
}

// Several handles at once: each reaps its own child and no other, not even
// one that the session process started some other way.
TEST_F(launcher_test, each_handle_reaps_only_its_own_child)
{
    sifter.at_start({"exit 3 200"});
    prober.at_start({"exit 4 400"});
    in_child(log_pipe_t::present, [&](session_t& session) {
        auto first = session.launch(sifter.exe_path(), nv::APP_SIFTER);
        auto second = session.launch(prober.exe_path(), nv::APP_PROBER);
        const pid_t other = ::fork();
        if (other == 0)
            ::_exit(5);
        ASSERT_TRUE(session.run_until([&] { return !first->exits.empty() && !second->exits.empty(); }));
        EXPECT_EQ(first->exits, std::vector<nv::ErrorCode>{nv::EC_IN_PENDING_STATE});
        EXPECT_EQ(second->exits, std::vector<nv::ErrorCode>{nv::EC_INTERRUPTED_BY_USER});
        int status = 0;
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        EXPECT_EQ(WEXITSTATUS(status), 5);
    });
}

// ---------------------------------------------------------------------------
// What the child holds and sees.

TEST_F(launcher_test, the_child_keeps_only_its_outputs_and_its_socket)
{
    for (const auto mode : {log_pipe_t::present, log_pipe_t::absent}) {
        const size_t from = sifter.event_count();
        in_child(mode, [&](session_t& session) {
            // What a session process holds: a listening socket, another
            // component's socket, a file; none marked close-on-exec.
            const int listener = inheritable(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, dir.file(".public").c_str(), sizeof address.sun_path - 1);
            ::unlink(address.sun_path);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(listener, 4), 0);
            int other[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
            const int file = inheritable(::open("/dev/null", O_RDONLY));

            auto child = session.launch(sifter.exe_path());
            const pid_t pid = wait_ready(sifter, from);
            ASSERT_EQ(pid, child->pid);
            const auto env = environment_of(pid);
            const auto monitor_entries = entries_of(env, "NIVRA_MONITOR");
            ASSERT_EQ(monitor_entries.size(), 1u);
            const int monitor = std::stoi(monitor_entries[0]);
            EXPECT_TRUE(same_object(pid, monitor, child->child_end.native_handle()));

            const std::vector<int> held = descriptors_of(pid);
            std::vector<int> expected{0, 1, 2, monitor};
            const auto log_entries = entries_of(env, "NIVRA_ADD_LOG_PIPE");
            if (mode == log_pipe_t::present) {
                ASSERT_EQ(log_entries.size(), 1u);
                const int log_fd = std::stoi(log_entries[0]);
                expected.push_back(log_fd);
                EXPECT_EQ(descriptor_target(pid, log_fd).rfind("pipe:", 0), 0u) << descriptor_target(pid, log_fd);
                EXPECT_NE(log_fd, session.own_log_fd());
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(held, expected);
            EXPECT_EQ(descriptor_target(pid, 2).rfind("pipe:", 0), 0u) << descriptor_target(pid, 2);
            // The stand-in's own view, taken before it opened anything.
            const auto fds = sifter.wait_event("fds", {}, from);
            ASSERT_TRUE(fds);
            std::string listed;
            for (const int fd : expected)
                listed += (listed.empty() ? "" : " ") + std::to_string(fd);
            EXPECT_EQ(fds->args, listed);
            for (const int fd : {listener, other[0], other[1], file})
                EXPECT_TRUE(is_open(fd)) << fd << " closed in the session process";
        });
    }
}

TEST_F(launcher_test, the_child_environment_names_its_socket_and_log_pipe)
{
    for (const auto mode : {log_pipe_t::present, log_pipe_t::absent, log_pipe_t::not_number}) {
        const size_t from = sifter.event_count();
        in_child(mode, [&](session_t& session) {
            ::setenv("NIVRA_MONITOR", "77", 1);
            ::setenv("NIVRA_TEST_MARK", "kept", 1);
            auto child = session.launch(sifter.exe_path());
            wait_ready(sifter, from);
            const auto env = environment_of(child->pid);

            // One entry, in place of the inherited one, naming the child's
            // own number of the socket.
            const auto monitor_entries = entries_of(env, "NIVRA_MONITOR");
            ASSERT_EQ(monitor_entries.size(), 1u);
            EXPECT_TRUE(same_object(child->pid, std::stoi(monitor_entries[0]), child->child_end.native_handle()))
                << monitor_entries[0];
            EXPECT_EQ(entries_of(env, "NIVRA_TEST_MARK"), std::vector<std::string>{"kept"});
            const auto log_entries = entries_of(env, "NIVRA_ADD_LOG_PIPE");
            switch (mode) {
            case log_pipe_t::present:
                ASSERT_EQ(log_entries.size(), 1u);
                EXPECT_NE(log_entries[0], std::to_string(session.own_log_fd()));
                break;
            case log_pipe_t::absent:
                EXPECT_TRUE(log_entries.empty());
                break;
            case log_pipe_t::not_number:
                EXPECT_EQ(log_entries, std::vector<std::string>{"none"});
                break;
            }
            // Its link works on the descriptor it was given: its first
            // message waits on the session's end.
            pollfd readable{child->session_end.native_handle(), POLLIN, 0};
            EXPECT_EQ(::poll(&readable, 1, 10000), 1);
        });
    }
}

// Descriptor 19 never reaches a component, neither as its socket nor as its
// log pipe.
TEST_F(launcher_test, descriptor_19_is_never_handed_to_the_child)
{
    enum class where_t { socket, log_pipe };
    for (const auto where : {where_t::socket, where_t::log_pipe}) {
        SCOPED_TRACE(where == where_t::socket ? "socket end on 19" : "log pipe's write end on 19");
        const size_t from = sifter.event_count();
        in_child(log_pipe_t::present, [&](session_t& session) {
            auto child = std::make_unique<launched_t>(session.io);
            std::vector<int> fillers;
            if (where == where_t::socket) {
                ASSERT_GE(::dup2(child->child_end.native_handle(), 19), 0);
                ::close(child->child_end.release());
                child->child_end.assign(boost::asio::local::stream_protocol(), 19);
            } else {
                // Fill every free descriptor up to 19, then free 19 and the
                // three highest fillers below it: the stderr pipe takes two,
                // the log pipe the next and 19.
                ::close(19);
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                for (int fd = 3; fd <= 19; ++fd) {
                    if (!is_open(fd) && ::dup3(null, fd, O_CLOEXEC) == fd)
                        fillers.push_back(fd);
                }
                ::close(null);
                ASSERT_GE(fillers.size(), 4u);
                ASSERT_EQ(fillers.back(), 19);
                for (size_t i = fillers.size() - 4; i < fillers.size(); ++i)
                    ::close(fillers[i]);
            }
            auto* target = child.get();
            child->process = sn_process_t::launch(session.io, session.hub, sifter.exe_path(), nv::APP_SIFTER,
                                                  child->child_end,
                                                  [target](nv::ErrorCode code) { target->exits.push_back(code); });
            child->pid = child->process->pid();
            if (where == where_t::socket) {
                EXPECT_FALSE(is_open(19)) << "19 still open in the session process";
            }
            EXPECT_NE(child->child_end.native_handle(), 19);

            wait_ready(sifter, from);
            const auto env = environment_of(child->pid);
            const auto monitor_entries = entries_of(env, "NIVRA_MONITOR");
            ASSERT_EQ(monitor_entries.size(), 1u);
            EXPECT_NE(monitor_entries[0], "19");
            EXPECT_TRUE(same_object(child->pid, std::stoi(monitor_entries[0]), child->child_end.native_handle()));
            const auto log_entries = entries_of(env, "NIVRA_ADD_LOG_PIPE");
            ASSERT_EQ(log_entries.size(), 1u);
            EXPECT_NE(log_entries[0], "19");
            const auto held = descriptors_of(child->pid);
            EXPECT_EQ(std::count(held.begin(), held.end(), 19), 0);
            // Both still work: the stand-in's greeting arrives on the log pipe.
            EXPECT_TRUE(session.run_until([&] {
                return session.own_log().find("SF-" + std::to_string(child->pid) + ": standin_component") !=
                       std::string::npos;
            }));
            for (const int fd : fillers)
                ::close(fd);
        });
    }
}

// Wherever the session holds the socket end and the pipes, a component gets
// its socket and log pipe on numbers that select() takes, neither 19: a
// session that serves its strangers' connections holds over a thousand
// descriptors, and one that holds few has its socket or pipes on the very
// numbers the component's go to, where one move must not undo another. The
// stand-in watches both with select(), as a component built on it does, and
// fails as such a component would on a number an fd_set cannot hold.
TEST_F(launcher_test, a_component_gets_its_socket_and_log_pipe_on_numbers_select_takes)
{
    // The next free descriptor when the crowded session launches.
    constexpr int crowded_next_free = 1100;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2 * crowded_next_free)
        GTEST_SKIP() << "the hard limit of descriptors is " << limit.rlim_max;

    enum class held_t {
        crowded,       // every number below crowded_next_free, at the hard limit
        socket_on_3,   // the socket end on 3; 4 held by a file
        socket_on_4,   // the socket end on 4; 3 free, for the stderr pipe
        stderr_on_3_4, // 3 and 4 free: the stderr pipe takes them
        stdio_closed,  // 0 to 4 free, as in a daemon started without 0 to 2:
                       // the log pipe's write end lands on the socket's number
    };
    struct row_t {
        held_t held;
        const char* name;
    };
    const row_t rows[] = {
        {held_t::crowded, "the session holds over a thousand descriptors"},
        {held_t::socket_on_3, "the socket end on 3"},
        {held_t::socket_on_4, "the socket end on 4"},
        {held_t::stderr_on_3_4, "the stderr pipe on 3 and 4"},
        {held_t::stdio_closed, "0 to 2 closed in the session"},
    };
    for (const auto& row : rows) {
        for (const auto mode : {log_pipe_t::present, log_pipe_t::absent}) {
            SCOPED_TRACE(row.name);
            sifter.at_start({"select"});
            const size_t from = sifter.event_count();
            in_child(
                mode,
                [&](session_t& session) {
                    if (row.held == held_t::crowded) {
                        // As the master runs: started at the usual soft
                        // limit, raised to the hard one.
                        rlimit usual = limit;
                        usual.rlim_cur = 1024;
                        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
                        sn_raise_fd_limit();
                        const int null = inheritable(::open("/dev/null", O_RDONLY));
                        while (inheritable(::dup(null)) < crowded_next_free - 1) {
                        }
                    }
                    auto launched = std::make_unique<launched_t>(session.io);
                    int saved_stdio[3] = {-1, -1, -1};
                    auto move_socket_end = [&](int fd) {
                        ASSERT_EQ(::dup2(launched->child_end.native_handle(), fd), fd);
                        ::close(launched->child_end.release());
                        launched->child_end.assign(boost::asio::local::stream_protocol(), fd);
                    };
                    switch (row.held) {
                    case held_t::crowded: break;
                    case held_t::socket_on_3: move_socket_end(3); break;
                    case held_t::socket_on_4:
                        ::close(3);
                        move_socket_end(4);
                        break;
                    case held_t::stderr_on_3_4:
                        ::close(3);
                        ::close(4);
                        break;
                    case held_t::stdio_closed:
                        for (int fd = 0; fd <= 2; ++fd)
                            saved_stdio[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
                        ::close_range(0, 4, 0);
                        break;
                    }
                    const int own_socket = launched->child_end.native_handle();
                    auto child = session.launch(std::move(launched), sifter.exe_path());
                    const std::string pid = std::to_string(child->pid);
                    // Where the handle's pipes do not hold them now, so that
                    // failures are seen.
                    for (int fd = 0; fd <= 2; ++fd) {
                        if (saved_stdio[fd] >= 0 && !is_open(fd))
                            ::dup2(saved_stdio[fd], fd);
                    }

                    // It ran its select() and went on to speak on its socket.
                    const auto selected = sifter.wait_event("select", {}, from);
                    const auto error = sifter.wait_event("error", {}, from, 0ms);
                    ASSERT_TRUE(selected) << "no select: " << (error ? error->args : "");
                    wait_ready(sifter, from);
                    pollfd readable{child->session_end.native_handle(), POLLIN, 0};
                    EXPECT_EQ(::poll(&readable, 1, 10000), 1);

                    const auto env = environment_of(child->pid);
                    const auto monitor_entries = entries_of(env, "NIVRA_MONITOR");
                    ASSERT_EQ(monitor_entries.size(), 1u);
                    const int monitor = std::stoi(monitor_entries[0]);
                    EXPECT_TRUE(same_object(child->pid, monitor, own_socket)) << monitor;
                    std::vector<int> given{monitor};
                    if (mode == log_pipe_t::present) {
                        const auto log_entries = entries_of(env, "NIVRA_ADD_LOG_PIPE");
                        ASSERT_EQ(log_entries.size(), 1u);
                        const int log_fd = std::stoi(log_entries[0]);
                        EXPECT_EQ(descriptor_target(child->pid, log_fd).rfind("pipe:", 0), 0u) << log_fd;
                        EXPECT_NE(log_fd, monitor);
                        given.push_back(log_fd);
                    }
                    std::string listed;
                    for (const int fd : given) {
                        EXPECT_GT(fd, 2);
                        EXPECT_LT(fd, FD_SETSIZE);
                        EXPECT_NE(fd, 19);
                        listed += (listed.empty() ? "" : " ") + std::to_string(fd);
                    }
                    EXPECT_EQ(selected->args, listed) << "not both ready for writing";
                    // Of 0 to 2, what the session had there; in the last
                    // row the stderr pipe's read end, on 0, is close-on-exec.
                    std::vector<int> expected{1, 2};
                    if (row.held != held_t::stdio_closed)
                        expected.insert(expected.begin(), 0);
                    expected.insert(expected.end(), given.begin(), given.end());
                    std::sort(expected.begin(), expected.end());
                    EXPECT_EQ(descriptors_of(child->pid), expected);

                    // Its stderr and log pipe reach the session.
                    const std::string hello = "standin_component: Sifter started";
                    EXPECT_TRUE(session.run_until([&] {
                        return session.logged("ext SF " + pid + " " + hello) &&
                               (mode != log_pipe_t::present ||
                                session.own_log().find("SF-" + pid + ": " + hello + "\n") != std::string::npos);
                    })) << session.own_log();
                },
                row.held == held_t::crowded ? 0 : 2);
        }
    }
}

// ---------------------------------------------------------------------------
// A start that fails.

struct failed_start_case_t {
    const char* name;
    std::function<std::string(const nv_test::scratch_dir_t&)> make; // the path to launch
    int err;
    nv::ErrorCode code;
};

TEST_F(launcher_test, a_start_that_fails_leaves_no_child_and_tells_the_hub_nothing)
{
    const failed_start_case_t cases[] = {
        {"missing", [](const auto& d) { return d.file("no-such-component"); }, ENOENT, nv::EC_NO_SUCH_ENTRY},
        {"empty path", [](const auto&) { return std::string(); }, ENOENT, nv::EC_NO_SUCH_ENTRY},
        {"not executable",
         [](const auto& d) {
             nv_test::write_file(d.file("plain"), "#!/bin/sh\n");
             return d.file("plain");
         },
         EACCES, nv::EC_PERMISSION_DENIED},
        {"a directory", [](const auto& d) { return d.path(); }, EACCES, nv::EC_PERMISSION_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(dir);
        in_child(log_pipe_t::present, [&](session_t& session) {
            launched_t child(session.io);
            std::optional<boost::filesystem::filesystem_error> failure;
            try {
                sn_process_t::launch(session.io, session.hub, path, nv::APP_SIFTER, child.child_end,
                                     [](nv::ErrorCode) { ADD_FAILURE() << "on_exit called"; });
            } catch (const boost::filesystem::filesystem_error& e) {
                failure = e;
            }
            ASSERT_TRUE(failure) << "the launch did not fail";
            EXPECT_EQ(cf_exception_text(*failure).rfind("Cannot launch Sifter: " + std::string(std::strerror(c.err)), 0),
                      0u)
                << cf_exception_text(*failure);
            if (!path.empty()) {
                EXPECT_NE(cf_exception_text(*failure).find(": \"" + path + "\""), std::string::npos)
                    << cf_exception_text(*failure);
            }
            EXPECT_EQ(sn_make_error_from_system_error(*failure).code(), c.code);
            EXPECT_TRUE(session.logged("write 0 Launch Sifter \"" + path + "\""));
            EXPECT_TRUE(session.hub_story().empty());
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
            EXPECT_EQ(errno, ECHILD);
            EXPECT_TRUE(child.child_end.is_open());
            session.run_for(settle);
        });
    }
}

// ---------------------------------------------------------------------------
// Relayed lines.

TEST_F(launcher_test, relayed_lines_carry_the_component_prefix)
{
    struct relay_case_t {
        component_t* component;
        nv::Application app;
        std::string tag;
        std::string name;
    };
    const relay_case_t cases[] = {
        {&sifter, nv::APP_SIFTER, "SF", "Sifter"},
        {&prober, nv::APP_PROBER, "PB", "Prober"},
        {&glint, nv::APP_LINUX_GLINT, "LG", "LinuxGlint"},
        {&sifter, nv::APP_LINUX_FACE, "??", cf_enum_to_string<nv::Application>(nv::APP_LINUX_FACE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        c.component->at_start({"stderr to stderr", "log to the log pipe", "stderr_raw unfinished", "exit 0 100"});
        in_child(log_pipe_t::present, [&](session_t& session) {
            auto child = session.launch(c.component->exe_path(), c.app);
            const std::string pid = std::to_string(child->pid);
            ASSERT_TRUE(session.run_until_exit(*child));
            EXPECT_TRUE(session.logged("ext " + c.tag + " " + pid + " to stderr"));
            EXPECT_NE(session.own_log().find(c.tag + "-" + pid + ": to the log pipe\n"), std::string::npos)
                << session.own_log();
            // The end of a pipe drops what follows the last newline.
            EXPECT_EQ(session.count_logged("ext " + c.tag + " " + pid + " unfinished"), 0u);
            EXPECT_TRUE(session.logged("write 0 " + c.name + "-" + pid + ": Started"));
            EXPECT_TRUE(session.logged("write 0 " + c.name + "-" + pid + ": Stderr: End of file"));
            EXPECT_TRUE(session.logged("write 0 " + c.name + "-" + pid + ": Log: End of file"));
        });
    }
}

// A component that writes without newlines costs the session no more than
// one capped line of memory: a longer line goes out in chunks.
TEST_F(launcher_test, a_line_longer_than_the_cap_is_relayed_in_chunks)
{
    const std::string path = script("long-line", "head -c 150000 /dev/zero | tr '\\0' x >&2\necho >&2\n");
    in_child(log_pipe_t::absent, [&](session_t& session) {
        auto child = session.launch(path);
        ASSERT_TRUE(session.run_until_exit(*child));
        const std::string prefix = "ext SF " + std::to_string(child->pid) + " ";
        std::vector<size_t> chunks;
        for (const auto& call : session.log->calls()) {
            if (call.compare(0, prefix.size(), prefix) == 0)
                chunks.push_back(call.size() - prefix.size());
        }
        EXPECT_EQ(chunks, (std::vector<size_t>{65536, 65536, 150000 - 2 * 65536}));
    });
}

// Lines still in the pipes when the child ends are relayed before on_exit.
TEST_F(launcher_test, lines_left_in_the_pipes_are_relayed_before_the_exit_is_reported)
{
    sifter.at_start({"stderr last words", "log last log words", "exit 3"});
    in_child(log_pipe_t::present, [&](session_t& session) {
        launched_t child(session.io);
        bool relayed_first = false;
        child.process = sn_process_t::launch(
            session.io, session.hub, sifter.exe_path(), nv::APP_SIFTER, child.child_end, [&](nv::ErrorCode code) {
                const std::string pid = std::to_string(child.process->pid());
                relayed_first = session.logged("ext SF " + pid + " last words") &&
                                session.own_log().find("SF-" + pid + ": last log words\n") != std::string::npos;
                child.exits.push_back(code);
            });
        ASSERT_TRUE(session.run_until_exit(child));
        EXPECT_TRUE(relayed_first);
        EXPECT_EQ(child.exits, std::vector<nv::ErrorCode>{nv::EC_IN_PENDING_STATE});
    });
}

// ---------------------------------------------------------------------------
// Controls.

TEST_F(launcher_test, sighup_and_sigterm_go_only_to_a_running_child)
{
    sifter.at_start({"sigterm ignore"});
    in_child(log_pipe_t::present, [&](session_t& session) {
        auto child = session.launch(sifter.exe_path());
        const std::string peer = "write 0 Sifter-" + std::to_string(child->pid) + ": ";
        const size_t from = sifter.event_count();
        wait_ready(sifter);
        child->process->send_sighup();
        EXPECT_TRUE(sifter.wait_event("signal", "SIGHUP", from));

        child->process->terminate();
        EXPECT_TRUE(sifter.wait_event("signal", "SIGTERM", from));
        EXPECT_FALSE(child->process->is_running());
        // Terminating: nothing more is sent or logged.
        child->process->terminate();
        child->process->send_sighup();
        child->process->start_kill_timer();
        session.run_for(50ms);
        auto events = sifter.events();
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const auto& e) { return e.kind == "signal"; }),
                  2);
        EXPECT_EQ(session.count_logged(peer + "Send SIGTERM"), 1u);
        EXPECT_EQ(session.count_logged(peer + "Send SIGHUP"), 1u);
        EXPECT_EQ(session.hub_story().size(), 2u); // started, stopping once

        ASSERT_TRUE(session.run_until_exit(*child));
        const size_t calls = session.log->calls().size();
        child->process->terminate();
        child->process->send_sighup();
        child->process->start_kill_timer();
        session.run_for(settle);
        EXPECT_EQ(session.log->calls().size(), calls);
        EXPECT_EQ(child->exits.size(), 1u);
    });
}

// A child that closes its stderr and goes on running gets the grace, without
// SIGTERM, then SIGKILL.
TEST_F(launcher_test, a_pipe_that_ends_while_the_child_runs_starts_the_grace)
{
    const std::string path = script("closes-stderr", "exec 2>&-\nexec sleep 30\n");
    in_child(log_pipe_t::present, [&](session_t& session) {
        auto child = session.launch(path);
        const std::string pid = std::to_string(child->pid);
        ASSERT_TRUE(session.run_until([&] { return !child->process->is_running(); }));
        EXPECT_EQ(session.hub_story(), (std::vector<std::string>{"started " + pid, "stopping " + pid}));
        ASSERT_TRUE(session.run_until_exit(*child));
        EXPECT_EQ(child->exits, std::vector<nv::ErrorCode>{nv::EC_APP_CRASHED});
        EXPECT_FALSE(session.logged("write 0 Sifter-" + pid + ": Send SIGTERM"));
        EXPECT_TRUE(session.logged("write 0 Sifter-" + pid + ": Send SIGKILL"));
    });
}

// ---------------------------------------------------------------------------
// The component's process group: the component leads one of its own, and
// whatever ends it ends every process of the group with it, also one that
// ignores SIGTERM and holds the component's pipes and socket. A component
// that moved to another group is still ended itself.

enum class group_end_t {
    sigterm,   // terminate(): the group gets SIGTERM; the component ignores it
    grace,     // terminate(), ignored by all: SIGKILL to the group after the grace
    own_exit,  // the component exits by itself
    destroyed, // the handle goes while the component runs
};

struct group_case_t {
    const char* name;
    std::vector<std::string> start_cues;
    group_end_t end;
    // The cues fork a grandchild; else the component leaves its group.
    bool grandchild;
};

void PrintTo(const group_case_t& c, std::ostream* out) { *out << c.name; }

const group_case_t group_cases[] = {
    {"SIGTERM goes to the group", {"sigterm ignore", "grandchild 60000 hold"}, group_end_t::sigterm, true},
    {"SIGKILL after the grace goes to the group",
     {"sigterm ignore", "grandchild 60000 hold stubborn"},
     group_end_t::grace,
     true},
    {"the rest of the group dies with the component",
     {"grandchild 60000 hold stubborn", "exit 3 300"},
     group_end_t::own_exit,
     true},
    {"destroying the handle kills the group", {"grandchild 60000 hold stubborn"}, group_end_t::destroyed, true},
    {"a component out of its group gets SIGKILL after the grace",
     {"regroup", "sigterm ignore"},
     group_end_t::grace,
     false},
    {"a component out of its group is killed with the handle", {"regroup"}, group_end_t::destroyed, false},
};

class launcher_group_test : public launcher_test, public ::testing::WithParamInterface<group_case_t> {};

TEST_P(launcher_group_test, every_process_of_the_component_ends_with_it)
{
    const group_case_t& c = GetParam();
    sifter.at_start(c.start_cues);
    in_child(log_pipe_t::present, [&](session_t& session) {
        // Long enough that the component is still in its grace when its
        // grandchild is checked.
        if (c.end == group_end_t::sigterm)
            sn_timings().component_grace = 60s;
        auto child = session.launch(sifter.exe_path());
        if (c.grandchild) {
            const auto forked = sifter.wait_event("grandchild");
            ASSERT_TRUE(forked);
            EXPECT_EQ(::getpgid(child->pid), child->pid);
            EXPECT_EQ(::getpgid(static_cast<pid_t>(std::stol(forked->tag()))), child->pid);
        } else {
            wait_ready(sifter);
            EXPECT_EQ(::getpgid(child->pid), ::getpgid(0));
        }
        auto group_is = [&](const std::vector<pid_t>& left) {
            return session.run_until([&] { return standin_component::live_group_members(child->pid) == left; });
        };

        switch (c.end) {
        case group_end_t::sigterm:
            wait_ready(sifter);
            child->process->terminate();
            EXPECT_TRUE(group_is({child->pid})) << "the grandchild outlived SIGTERM";
            EXPECT_TRUE(child->exits.empty());
            child->process.reset();
            break;
        case group_end_t::grace:
            wait_ready(sifter);
            child->process->terminate();
            ASSERT_TRUE(session.run_until_exit(*child));
            EXPECT_EQ(child->exits, std::vector<nv::ErrorCode>{nv::EC_APP_CRASHED});
            break;
        case group_end_t::own_exit:
            ASSERT_TRUE(session.run_until_exit(*child));
            EXPECT_EQ(child->exits, std::vector<nv::ErrorCode>{nv::EC_IN_PENDING_STATE});
            // Its end waited for no drain: the grandchild went with it.
            EXPECT_FALSE(session.logged("write 0 Sifter-" + std::to_string(child->pid) +
                                        ": Output still open after the exit: pipes closed"));
            break;
        case group_end_t::destroyed:
            wait_ready(sifter);
            child->process.reset();
            break;
        }
        EXPECT_TRUE(session.run_until([&] {
            return standin_component::live_group_members(child->pid).empty() && sifter.alive().empty();
        })) << "a process of the component outlived it";
    });
}

INSTANTIATE_TEST_SUITE_P(rows, launcher_group_test, ::testing::ValuesIn(group_cases));

// ---------------------------------------------------------------------------
// The handle's end.

// A grandchild that left the component's process group, and so outlives
// it, and kept stderr and the log pipe holds up neither the exit report nor
// the handle's end beyond the drain bound (the real 2 s).
TEST_F(launcher_test, a_grandchild_holding_the_pipes_delays_the_exit_only_by_the_drain_bound)
{
    sifter.at_start({"grandchild 30000 apart", "exit 3 300"});
    in_child(log_pipe_t::present, [&](session_t& session) {
        ASSERT_EQ(sn_timings().drain_bound, std::chrono::seconds(2));
        auto child = session.launch(sifter.exe_path());
        const auto grandchild = sifter.wait_event("grandchild");
        ASSERT_TRUE(grandchild);
        const pid_t grandchild_pid = std::stoi(grandchild->args);
        ASSERT_TRUE(session.run_until_exit(*child));
        EXPECT_EQ(::kill(grandchild_pid, 0), 0) << "the grandchild ended: nothing was held";
        EXPECT_EQ(child->exits, std::vector<nv::ErrorCode>{nv::EC_IN_PENDING_STATE});
        EXPECT_TRUE(child->process->is_finished());
        EXPECT_TRUE(session.logged("write 0 Sifter-" + std::to_string(child->pid) +
                                   ": Output still open after the exit: pipes closed"));
        ::kill(grandchild_pid, SIGKILL);
    });
}

// The daemon runs at its hard limit of descriptors; a component starts with
// the soft limit the daemon started with, as programs that use select()
// need.
TEST_F(launcher_test, a_component_starts_with_the_descriptor_limit_the_daemon_started_with)
{
    in_child(log_pipe_t::absent, [&](session_t& session) {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = std::min<rlim_t>(512, limit.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        sn_raise_fd_limit();
        rlimit raised{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
        EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
        EXPECT_EQ(sn_initial_fd_limit().rlim_cur, limit.rlim_cur);

        // The handle exists once the child has gone through execve.
        auto child = session.launch(script("sleeper", "exec sleep 30\n"));
        EXPECT_EQ(soft_fd_limit_of(child->pid), limit.rlim_cur);
        EXPECT_EQ(soft_fd_limit_of(::getpid()), raised.rlim_cur);
    });
}

TEST_F(launcher_test, destroying_the_handle_kills_and_reaps_a_running_child)
{
    for (const bool terminating : {false, true}) {
        SCOPED_TRACE(terminating ? "terminating" : "running");
        sifter.at_start({"sigterm ignore"});
        const size_t from = sifter.event_count();
        in_child(log_pipe_t::present, [&](session_t& session) {
            auto child = session.launch(sifter.exe_path());
            wait_ready(sifter, from);
            if (terminating)
                child->process->terminate();
            child->process.reset();
            EXPECT_TRUE(reaped_already(child->pid));
            EXPECT_EQ(::kill(child->pid, 0), -1);
            session.run_for(settle);
            EXPECT_TRUE(child->exits.empty());
            const auto story = session.hub_story();
            EXPECT_TRUE(std::none_of(story.begin(), story.end(),
                                     [](const std::string& s) { return s.rfind("exited", 0) == 0; }));
        });
    }
}

} // namespace
