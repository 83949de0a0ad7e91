// The socket server through real sockets: the socket file and its mode,
// reached through its directory whatever becomes of the directory's name,
// clients handed over in order on sockets that no launched program inherits,
// the set-up failures, the end of the server with accepts pending or queued,
// and the accept failures that pass by themselves against those that end the
// loop.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_scoped_fd.h"
#include "nv_test_files.h"
#include "nv_test_log.h"
#include "nv_test_process.h"
#include "sn_server.h"

namespace {

using namespace std::chrono_literals;
using nv_test::run_child;
using nv_test::scratch_dir_t;
using nv_test::take_log_lines;
using socket_ptr = std::shared_ptr<sn_server_t::socket_t>;

// A client's end: connected when `fd` is not -1, else `error` holds errno.
struct client_t {
    int fd = -1;
    int error = 0;

    explicit client_t(const std::string& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ~client_t()
    {
        if (fd != -1)
            ::close(fd);
    }
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptor of this process's socket that listens on `path`, or -1.
int listening_fd(const std::string& path)
{
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_un address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (entry->d_name[0] != '.' && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sun_family == AF_UNIX && path == address.sun_path &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

std::string file_mode(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    char text[16];
    std::snprintf(text, sizeof text, "%s %04o", S_ISSOCK(st.st_mode) ? "socket" : "file", st.st_mode & 07777);
    return text;
}

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

struct Server : ::testing::Test {
    scratch_dir_t dir;
    const std::string path = dir.file(".public");
    boost::asio::io_context io;
    std::vector<socket_ptr> accepted;
    mode_t saved_umask = 0;

    void SetUp() override
    {
        take_log_lines();
        saved_umask = ::umask(0);
    }
    void TearDown() override { ::umask(saved_umask); }

    sn_server_t::accept_callback_t keep()
    {
        return [this](const socket_ptr& socket) { accepted.push_back(socket); };
    }

    // Runs the event loop until `n` clients are accepted or the wait ends.
    void run_until_accepted(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (accepted.size() < n && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(50ms);
    }
};

TEST_F(Server, ClientsAreHandedOverInOrderOnSocketsNoLaunchedProgramInherits)
{
    sn_server_t server(io, path, keep());
    EXPECT_EQ(current_umask(), 0u) << "the process keeps its own umask";
    EXPECT_EQ(file_mode(path), "socket 0600") << "made under the umask 0177 whatever the process's was";
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{"Debug: sn_server_t: using socket \"" + path + "\""});

    const int listener = listening_fd(path);
    ASSERT_NE(listener, -1);
    EXPECT_TRUE(close_on_exec(listener));

    client_t first(path), second(path);
    ASSERT_NE(first.fd, -1);
    ASSERT_NE(second.fd, -1);
    ASSERT_EQ(::write(first.fd, "1", 1), 1);
    ASSERT_EQ(::write(second.fd, "2", 1), 1);
    run_until_accepted(2);
    ASSERT_EQ(accepted.size(), 2u);
    for (size_t i = 0; i < accepted.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(close_on_exec(accepted[i]->native_handle()));
        char byte = 0;
        ASSERT_EQ(::read(accepted[i]->native_handle(), &byte, 1), 1);
        EXPECT_EQ(byte, "12"[i]) << "handed over in the order they connected";
    }

    server.chmod(0666);
    EXPECT_EQ(file_mode(path), "socket 0666");
}

// Handed over as descriptors, the clients come in the same order, close on
// exec, and no event loop watches them: an owner may keep one unread for a
// while and pays nothing to the loop for what its peer sends meanwhile.
TEST_F(Server, ClientsHandedOverAsDescriptorsAreWatchedByNoLoop)
{
    std::vector<cf_scoped_fd> taken;
    sn_server_t server(io, -1, path,
                       sn_server_t::descriptor_callback_t([&](cf_scoped_fd fd) { taken.push_back(std::move(fd)); }));
    client_t first(path), second(path);
    ASSERT_NE(first.fd, -1);
    ASSERT_NE(second.fd, -1);
    ASSERT_EQ(::write(first.fd, "1", 1), 1);
    ASSERT_EQ(::write(second.fd, "2", 1), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (taken.size() < 2 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(50ms);
    ASSERT_EQ(taken.size(), 2u);
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(close_on_exec(taken[i].get()));
        EXPECT_FALSE(nv_test::watched_by_an_event_loop(taken[i].get()));
        char byte = 0;
        ASSERT_EQ(::read(taken[i].get(), &byte, 1), 1);
        EXPECT_EQ(byte, "12"[i]) << "handed over in the order they connected";
    }
}

// A socket file made at `path` by another hand, with `mode`.
void make_socket_file(const std::string& path, mode_t mode)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The socket file is reached through the directory it was made in, whether
// the server opened that directory itself or was given it: when the
// directory's name is later swapped (root alone can do it), the mode change
// and the removal reach our file, never what the name leads to now.
TEST_F(Server, TheSocketFileIsReachedThroughItsDirectoryWhateverBecomesOfItsName)
{
    const std::string run = dir.file("run"), old = dir.file("run.old"), elsewhere = dir.file("elsewhere");
    struct row_t {
        const char* name;
        std::function<void()> swap; // after set-up
        std::string ours;           // where our socket file is after the swap
        std::string theirs;         // where the other one is
    };
    const std::vector<row_t> rows{
        {"left alone", [] {}, run + "/.public", elsewhere + "/.public"},
        {"renamed, a symbolic link to another directory in its place",
         [&] {
             ASSERT_EQ(::rename(run.c_str(), old.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), run.c_str()), 0);
         },
         old + "/.public", elsewhere + "/.public"},
        {"renamed, another directory in its place",
         [&] {
             ASSERT_EQ(::rename(run.c_str(), old.c_str()), 0);
             ASSERT_EQ(::rename(elsewhere.c_str(), run.c_str()), 0);
         },
         old + "/.public", run + "/.public"},
    };
    for (const bool given : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (given ? ", the directory given" : ", the path alone"));
            for (const auto& entry : {run, old, elsewhere})
                boost::filesystem::remove_all(entry);
            ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
            make_socket_file(elsewhere + "/.public", 0640);
            {
                const cf_scoped_fd run_fd(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                auto server = given ? std::make_unique<sn_server_t>(io, run_fd.get(), run + "/.public", keep())
                                    : std::make_unique<sn_server_t>(io, run + "/.public", keep());
                row.swap();
                server->chmod(0666);
                EXPECT_EQ(file_mode(row.ours), "socket 0666");
                EXPECT_EQ(file_mode(row.theirs), "socket 0640");
            }
            EXPECT_EQ(file_mode(row.ours), "none");
            EXPECT_EQ(file_mode(row.theirs), "socket 0640");
            EXPECT_EQ(take_log_lines().size(), 1u) << "the Debug line of the set-up alone";
        }
    }
}

// Where the name in our directory no longer leads to the socket we made, the
// server leaves that entry alone.
TEST_F(Server, AnEntryThatIsNoLongerOurSocketIsLeftAlone)
{
    {
        sn_server_t server(io, path, keep());
        ASSERT_EQ(::unlink(path.c_str()), 0);
        make_socket_file(path, 0640);
        std::string error;
        try {
            server.chmod(0666);
        } catch (const boost::filesystem::filesystem_error& e) {
            error = cf_exception_text(e);
        }
        EXPECT_EQ(error, "chmod: No such file or directory [system:2]: \"" + path + "\"");
        take_log_lines();
    }
    EXPECT_EQ(file_mode(path), "socket 0640");
    const std::string warning =
        "Warning: sn_server_t: not removed, the name belongs to another entry: \"" + path + "\"";
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{warning});

    // Given a directory that the path does not name, bind would make the
    // file elsewhere: refused before anything is made.
    const std::string other = dir.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    const cf_scoped_fd other_fd(::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string elsewhere = dir.file(".admin");
    std::string error;
    try {
        sn_server_t server(io, other_fd.get(), elsewhere, keep());
    } catch (const boost::filesystem::filesystem_error& e) {
        error = cf_exception_text(e);
    }
    EXPECT_EQ(error, "bind: No such file or directory [system:2]: \"" + elsewhere + "\"");
    EXPECT_EQ(file_mode(elsewhere), "none");
    EXPECT_EQ(file_mode(other + "/.admin"), "none");
}

TEST_F(Server, SetUpFailuresLeaveNoSocketFileOfTheirOwn)
{
    const std::string at_limit = dir.path() + "/" + std::string(107 - dir.path().size() - 1, 'a');
    ASSERT_EQ(at_limit.size(), 107u);
    struct row_t {
        const char* name;
        std::string path;
        std::function<void()> prepare;
        std::string error; // empty: the server is set up
        std::string after; // file_mode of the path once the server is gone
    };
    const std::vector<row_t> rows{
        {"a path of 107 bytes", at_limit, [] {}, "", "none"},
        {"a path of 108 bytes", at_limit + "b", [] {}, "File name too long [system:36]", "none"},
        {"a file in the way", path, [&] { nv_test::write_file(path, "mine"); },
         "bind: Address already in use [system:98]: \"" + path + "\"", "file 0644"},
        {"no such directory", dir.file("missing/.public"), [] {},
         "bind: No such file or directory [system:2]: \"" + dir.file("missing/.public") + "\"", "none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::umask(022);
        row.prepare();
        std::string error;
        try {
            sn_server_t server(io, row.path, keep());
            EXPECT_EQ(file_mode(row.path), "socket 0600");
        } catch (const std::exception& e) {
            error = cf_exception_text(e);
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(current_umask(), 022u);
        EXPECT_EQ(file_mode(row.path), row.after);
        ::unlink(row.path.c_str());
    }
    EXPECT_EQ(nv_test::read_file_or_empty(path), "") << "the file in the way was left as it was until removed here";
}

TEST_F(Server, AServerThatGoesRemovesItsFileAndHandsOverNothingMore)
{
    struct row_t {
        const char* name;
        // Gets the server and the means to end it; returns after the end.
        std::function<void(std::unique_ptr<sn_server_t>&)> run;
        size_t accepted;
    };
    const std::vector<row_t> rows{
        {"idle, an accept pending",
         [&](auto& server) {
             io.run_for(10ms);
             server.reset();
         },
         0},
        {"a client waiting, not yet accepted",
         [&](auto& server) {
             client_t client(path);
             server.reset();
             io.run_for(10ms);
         },
         0},
        {"ended by a handler queued ahead of the accept's completion",
         [&](auto& server) {
             client_t client(path);
             boost::asio::post(io, [&] { server.reset(); });
             io.run_for(50ms);
         },
         0},
        {"ended by its own callback while another client waits",
         [&](auto& server) {
             server.reset();
             server = std::make_unique<sn_server_t>(io, path, [&](const socket_ptr& socket) {
                 accepted.push_back(socket);
                 server.reset();
             });
             client_t first(path), second(path);
             run_until_accepted(1);
             io.run_for(50ms);
         },
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        accepted.clear();
        io.restart();
        auto server = std::make_unique<sn_server_t>(io, path, keep());
        row.run(server);
        ASSERT_FALSE(server);
        io.restart();
        io.run(); // whatever is still queued completes without reaching anything
        EXPECT_EQ(accepted.size(), row.accepted);
        EXPECT_EQ(file_mode(path), "none");
        EXPECT_EQ(client_t(path).error, ENOENT);
    }
}

// Out of descriptors, the accept fails until one is free again; the server
// logs it and tries again after a pause rather than ending the session or
// spinning, with a burst of lines however long the shortage lasts (clients
// can prolong it), and serves once a descriptor is free. In a child, whose
// descriptors it may use up.
TEST_F(Server, RunningOutOfDescriptorsIsWaitedOutWithABurstOfLines)
{
    const auto child = run_child([&] {
        boost::asio::io_context own_io; // not the parent's event loop
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        bool accepted_one = false;
        sn_server_t server(own_io, path, [&](const socket_ptr&) { accepted_one = true; });
        // The event loop's first round, a client accepted, runs while
        // descriptors are still free: the sanitizers need one for their
        // first checks of the objects an accept handles.
        {
            client_t first(path);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!accepted_one && std::chrono::steady_clock::now() < deadline)
                own_io.run_one_for(50ms);
            if (!accepted_one)
                return 6;
            accepted_one = false;
        }
        std::vector<int> fillers;
        for (int fd; (fd = ::dup(STDERR_FILENO)) != -1;)
            fillers.push_back(fd);
        if (fillers.size() < 2)
            return 1;
        ::close(fillers.back());
        fillers.pop_back();
        client_t client(path); // takes the last free descriptor
        if (client.fd == -1)
            return 2;
        // Retries enough for more than a burst, each after a pause: a few
        // dozen handlers, where a loop that spun on the failure would run
        // thousands.
        const size_t handlers = own_io.run_for(2s);
        if (accepted_one)
            return 3;
        if (handlers > 2s / sn_server_t::accept_retry_delay * 5)
            return 5;
        ::close(fillers.back());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!accepted_one && std::chrono::steady_clock::now() < deadline)
            own_io.run_one_for(50ms);
        return accepted_one ? 0 : 4;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    size_t failures = 0, counts = 0;
    for (const auto& line : nv_test::split_lines(child.err)) {
        failures += line == "Warning: sn_server_t: accept: Too many open files";
        counts += line.rfind("Warning: sn_server_t: accept: ", 0) == 0 && line.find(" suppressed") != std::string::npos;
    }
    EXPECT_GE(failures, 1u) << child.err;
    // A burst per window: one window unless the child was held up for long.
    EXPECT_LE(failures, sn_log_limiter_t::default_burst * (1 + counts)) << child.err;
}

// An owner that holds the server from inside its callback leaves the
// clients that come meanwhile in the backlog, connected and waiting, until
// it resumes the server, which then takes them in order. Each accept is
// timed by the owner's clock, read once just before it; a resume that comes
// after the server has gone does nothing.
TEST_F(Server, AHeldServerLeavesClientsInTheBacklogUntilResumed)
{
    std::unique_ptr<sn_server_t> server;
    int readings = 0;
    std::vector<int> began;
    const auto at = [](int reading) { return sn_server_t::clock_t::time_point{} + std::chrono::seconds(reading); };
    server = std::make_unique<sn_server_t>(io, path, [&](const socket_ptr& socket) {
        accepted.push_back(socket);
        began.push_back(static_cast<int>((server->accept_began() - at(0)) / 1s));
        server->hold();
    });
    server->time_accepts([&] { return at(++readings); });
    std::vector<std::unique_ptr<client_t>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<client_t>(path));
        ASSERT_EQ(clients.back()->error, 0);
    }
    run_until_accepted(1);
    io.run_for(100ms);
    ASSERT_EQ(accepted.size(), 1u);
    // Resumed, it takes the next one at once, and is held again.
    server->resume();
    ASSERT_EQ(accepted.size(), 2u);
    auto resume = server->resumer();
    resume();
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_EQ(began, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(readings, 3);
    // In the order they connected: each accepted socket's peer is the
    // client's own socket.
    for (size_t i = 0; i < clients.size(); ++i) {
        const char byte = static_cast<char>('a' + i);
        ASSERT_EQ(::write(clients[i]->fd, &byte, 1), 1);
        char got = 0;
        ASSERT_EQ(::read(accepted[i]->native_handle(), &got, 1), 1);
        EXPECT_EQ(got, byte);
    }
    server.reset();
    resume();
}

TEST_F(Server, OtherAcceptFailuresLeaveTheEventLoop)
{
    // After the first client the listening descriptor is swapped for a socket
    // that does not listen: the next accept fails with EINVAL.
    sn_server_t server(io, path, [&](const socket_ptr& socket) {
        accepted.push_back(socket);
        const int plain = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::dup3(plain, listening_fd(path), O_CLOEXEC);
        ::close(plain);
    });
    client_t client(path);
    std::string error;
    try {
        io.run_for(10s);
    } catch (const boost::system::system_error& e) {
        error = cf_exception_text(e);
    }
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(error, "accept: Invalid argument [system:22]");
}

} // namespace
