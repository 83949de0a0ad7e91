// The session root in-process: built against the fake public HubD on a real
// socket and a master link on a real socket pair, in a temporary directory
// of the test's own, with clients on its real ".public" and ".admin"
// sockets. What a built session does for its user is tested through the
// executable (session_process_test); here, what the root itself decides:
// what a failed construction leaves, the client lists, the stop, the
// application information for the master and its pace, the end of the HubD
// link, the socket files against a swapped directory and the lines a
// stranger's flood can cost.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_scoped_fd.h"
#include "fake_public_hubd.h"
#include "generic_appinfo.pb.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "nv_test_log.h"
#include "nv_test_peer.h"
#include "nv_test_process.h"
#include "nv_test_store.h"
#include "sn_app_hub.h"
#include "sn_fork_ipc.pb.h"
#include "sn_log_limiter.h"
#include "sn_master_connector.h"
#include "sn_timings.h"
#include "sn_public_connection.h"
#include "sn_public_connector.h"
#include "sn_report_share.h"
#include "sn_accept_share.h"
#include "sn_loop_share.h"
#include "sn_session.h"
#include "sn_user_budget.h"
#include "sn_user_quota.h"
#include "user_sockets_peers.h"

namespace {

using namespace std::chrono_literals;
using public_peer_t = nv_test::peer_t<nv::Hubd2PublicMessage, nv::Public2HubdMessage>;
using admin_peer_t = nv_test::peer_t<nv::Hubd2AdminMessage, nv::Admin2HubdMessage>;
using master_peer_t = nv_test::peer_t<sn::ForkMessage, sn::MasterMessage>;

// The subscriptions a session sends HubD at once: 33 configurations, the
// maps, application information, incidents, statistics, update.
constexpr size_t subscription_frames = 38;

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part)
{
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    return found;
}

nv::Public2HubdMessage my_appinfo(nv::Application app, int32_t pid)
{
    nv::Public2HubdMessage message;
    message.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
    message.mutable_appinfo()->set_app(app);
    message.mutable_appinfo()->set_pid(pid);
    message.mutable_appinfo()->set_config_revision(1);
    return message;
}

// A front end's registration whose frame body takes `size` bytes, its
// program path filling it.
nv::Public2HubdMessage my_appinfo_of_size(int32_t pid, size_t size)
{
    nv::Public2HubdMessage message = my_appinfo(nv::APP_LINUX_FACE, pid);
    auto& path = *message.mutable_appinfo()->MutableExtension(nv::generic_info)->mutable_exe_path();
    message.mutable_appinfo()->MutableExtension(nv::generic_info)->set_uid(0);
    for (int round = 0; round < 8 && message.ByteSizeLong() != size; ++round) {
        const size_t now = message.ByteSizeLong();
        // Length prefixes grow with it: the first guess overshoots.
        path.resize(path.size() + size - now);
    }
    return message;
}

// A request the session answers from what it holds.
nv::Public2HubdMessage config_request()
{
    nv::Public2HubdMessage message;
    message.set_tag(nv::Public2HubdMessage::GET_CONFIG_REQUEST);
    message.set_app(nv::APP_GENERIC);
    return message;
}

nv::Admin2HubdMessage lexmap_request()
{
    nv::Admin2HubdMessage message;
    message.set_tag(nv::Admin2HubdMessage::GET_LEXMAP_REQUEST);
    message.set_active(true);
    return message;
}

// What a public client asks of the maps: the master map.
nv::Public2HubdMessage master_lexmap_request()
{
    nv::Public2HubdMessage message;
    message.set_tag(nv::Public2HubdMessage::GET_LEXMAP_REQUEST);
    message.set_master(true);
    return message;
}

// Whether the session has closed its end of a client that reads nothing.
bool hung_up(int fd)
{
    pollfd watched{fd, 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
}

// A local user who opens `count` connections to a socket from a process of
// its own and holds them, then tells how many the session has closed: once
// at least `closed` of them are, or after a while.
class crowd_t {
public:
    crowd_t(uid_t uid, const std::string& path, unsigned count, unsigned closed)
    {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
            return;
        child = ::fork();
        if (child == 0) {
            // Nothing of the test's but its own channel: a copy of another
            // crowd's would keep that crowd from learning that the test let
            // it go.
            const auto kept = static_cast<unsigned>(channel[1]);
            if ((kept > 3 && ::close_range(3, kept - 1, 0) != 0) || ::close_range(kept + 1, ~0U, 0) != 0)
                ::_exit(1);
            ::_exit(hold(uid, path, count, closed, channel[1]));
        }
        ::close(channel[1]);
        control = channel[0];
    }
    ~crowd_t()
    {
        ::close(control);
        // A crowd may still wait in connect for a session that does not
        // accept: ended rather than waited for.
        if (child > 0 && ::kill(child, SIGKILL) == 0)
            ::waitpid(child, nullptr, 0);
    }
    crowd_t(const crowd_t&) = delete;
    crowd_t& operator=(const crowd_t&) = delete;

    // How many the session closed, once the user has told.
    std::optional<unsigned> report()
    {
        unsigned count;
        if (::recv(control, &count, sizeof count, MSG_DONTWAIT) != sizeof count)
            return std::nullopt;
        return count;
    }

private:
    static int hold(uid_t uid, const std::string& path, unsigned count, unsigned closed, int channel)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            return 1;
        std::vector<int> fds;
        for (unsigned i = 0; i < count; ++i) {
            const int fd = nv_test::connect_to(path);
            if (fd < 0)
                return 2;
            fds.push_back(fd);
        }
        unsigned seen = 0;
        for (int round = 0; round < 2000 && seen < closed; ++round) {
            ::usleep(10000);
            seen = static_cast<unsigned>(std::count_if(fds.begin(), fds.end(), hung_up));
        }
        if (::send(channel, &seen, sizeof seen, MSG_NOSIGNAL) != sizeof seen)
            return 3;
        char byte;
        (void)::read(channel, &byte, 1); // held until the test lets go
        return 0;
    }

    pid_t child = -1;
    int control = -1;
};

// A socket file at `path`, made by another hand.
void make_socket_file(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

bool is_socket(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Users with no business in the session.
constexpr uid_t stranger = 41000;
constexpr uid_t other_user = 41001;

// From a child running as `uid`: `count` connections to `path`, one after
// the other, each sending `bytes` and reading until the session closes it.
// The event loop runs meanwhile; the child's exit status, or -1.
int connect_and_send_as(test_hubd::public_client_t& link, uid_t uid, const std::string& path, int count,
                        const std::string& bytes)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        for (int i = 0; i < count; ++i) {
            const int fd = nv_test::connect_to(path);
            const timeval wait{10, 0};
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
                ::_exit(2);
            if (!nv_test::send_all(fd, bytes))
                ::_exit(3);
            char buffer[64];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            }
            if (got != 0)
                ::_exit(4); // not closed by the session
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = -1;
    const bool ended = child > 0 && link.run_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                                   std::chrono::seconds(60));
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool still_served(int fd);

// From a child running as `uid`: `count` CHECK_TOKEN_REQUESTs to `path`,
// at most a connection's share on each connection, each connection held
// until the session has handled what it sent. The child's exit status (5:
// a connection was closed), or -1.
int ask_token_checks_as(test_hubd::public_client_t& link, uid_t uid, const std::string& path, uint64_t count)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        nv::Public2HubdMessage request;
        request.set_tag(nv::Public2HubdMessage::CHECK_TOKEN_REQUEST);
        request.set_token("token");
        const std::string body = request.SerializeAsString();
        const auto length = static_cast<uint32_t>(body.size());
        const std::string frame = std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
        while (count > 0) {
            const uint64_t now = std::min<uint64_t>(count, sn_public_connection_t::max_waiting);
            count -= now;
            const int fd = nv_test::connect_to(path);
            std::string frames;
            for (uint64_t i = 0; i < now; ++i)
                frames += frame;
            if (fd < 0 || !nv_test::send_all(fd, frames))
                ::_exit(2);
            if (!still_served(fd))
                ::_exit(5);
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = -1;
    const bool ended = child > 0 && link.run_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                                   std::chrono::seconds(60));
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The strangers' shares on the tests' clocks: the refill stopped until a
// test moves it, and each share's work measured in steps, every reading of
// its clock a step on, so that what strangers take is counted, never timed.
struct share_clocks {
    using time_point = sn_time_bucket_t::clock_t::time_point;
    static inline time_point refill_at{};
    static inline std::chrono::nanoseconds frame_step{};
    static inline std::chrono::nanoseconds accept_step{};
    static inline time_point frames_at{};
    static inline time_point accepts_at{};

    static time_point refill() { return refill_at; }
    static time_point frames() { return frames_at += frame_step; }
    static time_point accepts() { return accepts_at += accept_step; }
    static sn_share_clocks_t of_test()
    {
        refill_at = frames_at = accepts_at = {};
        return {refill, frames, accepts};
    }
};

// Socket descriptors of this process that no event loop watches.
std::set<int> unwatched_sockets()
{
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        const int fd = std::stoi(entry.path().filename().string());
        if (!ec && target.rfind("socket:", 0) == 0 && !nv_test::watched_by_an_event_loop(fd))
            found.insert(fd);
    }
    return found;
}

// Whether the peer of `fd` has closed its end, within `wait`: what was sent
// before is read and dropped.
bool ended_within(int fd, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return true;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return true;
    }
}

class SessionRoot : public ::testing::Test {
protected:
    SessionRoot() { nv_test::take_log_lines(); }
    ~SessionRoot() override { share_clocks::frame_step = share_clocks::accept_step = {}; }

    // The root as the entry builds it, without PARSEC; nullptr when the
    // constructor throws, with the exception's text in `failure`.
    void build(std::optional<uid_t> login_uid = std::nullopt, const sn_share_clocks_t& clocks = {})
    {
        try {
            session = std::make_unique<sn_session_t>(io, config, *master, nullptr, sn_label_ptr_t(nullptr, nullptr),
                                                     login_uid, clocks);
        } catch (const std::exception& e) {
            failure = cf_exception_text(e);
        }
    }
    // Built, with HubD's end of the link accepted and the subscriptions read.
    test_hubd::public_client_t& build_and_link(std::optional<uid_t> login_uid = std::nullopt,
                                               const sn_share_clocks_t& clocks = {})
    {
        build(login_uid, clocks);
        if (!session)
            throw std::runtime_error("no session: " + failure);
        auto& link = hubd.accept();
        EXPECT_TRUE(link.wait_frames(subscription_frames));
        return link;
    }

    // Built for the login of `other_user`, its ".public" reachable by every
    // user as in the system's temporary directory, the library's own lines
    // reaching the log as in the daemon; the log read so far.
    test_hubd::public_client_t& open_to_every_user(const sn_share_clocks_t& clocks = {})
    {
        cf_install_protobuf_log_handler();
        EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        EXPECT_EQ(::chmod(temp_path.c_str(), 0755), 0);
        auto& link = build_and_link(other_user, clocks);
        nv_test::take_log_lines();
        return link;
    }

    std::string work_dir() const
    {
        struct stat st {};
        EXPECT_EQ(::stat("/proc/self/ns/mnt", &st), 0);
        return temp_path + "/nvr-" + std::to_string(st.st_ino);
    }
    std::string public_path() const { return work_dir() + "/run/.public"; }
    std::string admin_path() const { return work_dir() + "/run/.admin"; }

    template <class Peer> std::unique_ptr<Peer> client(const std::string& path)
    {
        const int fd = nv_test::connect_to(path);
        EXPECT_GE(fd, 0) << path;
        return fd < 0 ? nullptr : std::make_unique<Peer>(io, fd);
    }
    // A client of ".public" connected from a process running as `uid`.
    std::unique_ptr<public_peer_t> public_client_as(uid_t uid)
    {
        pid_t child = 0;
        const int fd = user_sockets::connect_as(uid, public_path(), child);
        EXPECT_GE(fd, 0);
        return fd < 0 ? nullptr : std::make_unique<public_peer_t>(io, fd);
    }
    // The maps are there: a client's GET_LEXMAP is answered from the store.
    void feed_maps(test_hubd::public_client_t& link)
    {
        link.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
        link.settle();
    }

    nv_test::scratch_dir_t dir;
    std::string temp_path = dir.file("tmp");
    bool temp_made = ::mkdir(temp_path.c_str(), 0700) == 0;
    nv_test::tmpdir_scope_t temp{temp_path};
    boost::asio::io_context io;
    test_hubd::fake_public_hubd_t hubd{dir.file("hubd-public"), io};
    nv::SessionConfig config = [this] {
        nv::SessionConfig made;
        made.set_public_socket_path(hubd.path());
        return made;
    }();
    master_peer_t master_peer{io};
    std::vector<int> master_failures;
    std::shared_ptr<sn_master_connector_t> master =
        sn_master_connector_t::create(master_peer.local(), [this](const boost::system::error_code& ec) {
            master_failures.push_back(cf_ec_error_code(ec));
        });
    std::unique_ptr<sn_session_t> session;
    std::string failure;

    // The lists the master gets, up to the first that satisfies `wanted`,
    // which is the last; without it when none does in time. The list is
    // state: of those that wait meanwhile the master gets only the latest.
    std::vector<sn::ForkMessage> lists_until(const std::function<bool(const sn::ForkMessage&)>& wanted,
                                             std::chrono::milliseconds wait = 30s)
    {
        std::vector<sn::ForkMessage> lists;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (lists.empty() || !wanted(lists.back())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto sent = master_peer.receive(std::max(left, 0ms));
            if (!sent)
                break;
            lists.push_back(std::move(*sent));
        }
        return lists;
    }
};

// The shortest window between two lists to the master.
std::chrono::milliseconds report_pace()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(sn_timings().report_interval);
}

// A list of `size` records.
std::function<bool(const sn::ForkMessage&)> of_size(int size)
{
    return [size](const sn::ForkMessage& list) { return list.appinfo().appinfo_size() == size; };
}

TEST_F(SessionRoot, WithoutHubdNothingIsBuilt)
{
    ASSERT_TRUE(temp_made);
    const std::string missing = dir.file("no \"such\" & socket");
    const struct {
        const char* name;
        std::optional<std::string> path;
        // As the Debug line names it.
        std::string quoted;
    } rows[] = {
        {"absent", std::nullopt, "\"\""},
        {"empty", std::string(), "\"\""},
        {"nothing listens there", missing, "\"" + dir.file("no &\"such&\" && socket") + "\""},
        {"longer than a socket address holds", "/" + std::string(107, 'p'), "\"/" + std::string(107, 'p') + "\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.path)
            config.set_public_socket_path(*row.path);
        else
            config.clear_public_socket_path();
        failure.clear();
        build();
        EXPECT_FALSE(session);
        EXPECT_FALSE(failure.empty());
        EXPECT_EQ(lines_with(nv_test::take_log_lines(), "sn_session_t: connect to HubD public socket"),
                  std::vector<std::string>{"Debug: sn_session_t: connect to HubD public socket " + row.quoted});
        // HubD comes first: no work directory was made.
        EXPECT_FALSE(exists(work_dir()));
        EXPECT_EQ(hubd.client_count(), 0u);
    }
}

TEST_F(SessionRoot, ASocketThatCannotBeMadeUndoesTheWholeSession)
{
    // A temporary directory so deep that ".public" does not fit a socket
    // address: everything up to the server is built, then undone.
    temp_path = dir.file(std::string(80, 'd'));
    ASSERT_EQ(::mkdir(temp_path.c_str(), 0700), 0);
    const nv_test::tmpdir_scope_t deep(temp_path);
    build();
    ASSERT_FALSE(session);
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(exists(work_dir()));
    // The link to HubD went with the rest: HubD sees it closed, and nothing
    // it could send would reach what is gone.
    EXPECT_TRUE(hubd.accept().wait_closed());
}

// A stranger's connection closed before the session takes it costs its
// accept and nothing more: no link is built for it, where the login user's
// is served as ever and goes with its line.
TEST_F(SessionRoot, AStrangersConnectionGoneBeforeItsAcceptGetsNoLink)
{
    ASSERT_TRUE(temp_made);
    auto& link = open_to_every_user();
    link.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    link.settle();
    for (const uid_t uid : {stranger, other_user}) {
        SCOPED_TRACE(uid);
        // Connected and closed while the event loop waits: the session
        // finds it in the backlog with its peer gone.
        pid_t child = 0;
        const int fd = user_sockets::connect_as(uid, public_path(), child);
        ASSERT_GE(fd, 0);
        ::close(fd);
        auto probe = client<public_peer_t>(public_path());
        ASSERT_TRUE(probe);
        probe->send(master_lexmap_request());
        ASSERT_TRUE(probe->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
        probe.reset();
        const size_t expected = uid == stranger ? 1 : 2;
        ASSERT_TRUE(
            link.run_until([&] { return lines_with(nv_test::log_lines(), ": Link disconnected").size() >= expected; }));
        link.settle(100ms);
        EXPECT_EQ(lines_with(nv_test::take_log_lines(), ": Link disconnected").size(), expected);
    }
}

// A stranger's connection that comes while the strangers' share of the loop
// is spent, or others wait for it, waits parked: taken from the kernel with
// its place, its descriptor watched by no loop, nothing read, while the
// login user's is served at once. At the wake-up it gets its link, ahead of
// the links that waited.
TEST_F(SessionRoot, AStrangersConnectionWhileTheShareIsSpentWaitsParkedAndUnwatched)
{
    ASSERT_TRUE(temp_made);
    auto& link = open_to_every_user(share_clocks::of_test());
    feed_maps(link);
    auto first = public_client_as(stranger);
    ASSERT_TRUE(first);
    link.settle(100ms);
    // Any stranger's work from now on takes more than the share's burst.
    share_clocks::frame_step = 30ms;
    first->send(master_lexmap_request());
    ASSERT_TRUE(first->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    first->send(master_lexmap_request());
    EXPECT_FALSE(first->receive(200ms)) << "read while the share was spent";

    auto second = public_client_as(stranger + 100);
    ASSERT_TRUE(second);
    const std::set<int> before = unwatched_sockets();
    second->send(master_lexmap_request());
    EXPECT_FALSE(second->receive(200ms)) << "served while the share was spent";
    std::set<int> parked;
    const std::set<int> now = unwatched_sockets();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(parked, parked.end()));
    EXPECT_EQ(parked.size(), 1u) << "the session's end of the connection is watched";

    auto user = public_client_as(other_user);
    ASSERT_TRUE(user);
    user->send(master_lexmap_request());
    EXPECT_TRUE(user->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));

    share_clocks::frame_step = {};
    share_clocks::refill_at += 1s;
    EXPECT_TRUE(second->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    EXPECT_TRUE(first->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_TRUE(nv_test::watched_by_an_event_loop(*parked.begin()));
}

// Making a stranger's link at its accept is work of its frames' kind,
// charged to their share as a parked connection's link is at its turn: the
// accepts' share takes connections and no more, so that links that cost
// much to make do not slow the accepts that trusted connections queue
// behind. Links alone spend the frames' share, and the next connection
// waits parked.
TEST_F(SessionRoot, AStrangersLinkMadeAtItsAcceptIsChargedToTheFramesShare)
{
    ASSERT_TRUE(temp_made);
    // Each stretch of strangers' work: half the share's burst.
    share_clocks::frame_step = std::chrono::nanoseconds(sn_loop_share_t::burst / 2);
    auto& link = open_to_every_user(share_clocks::of_test());
    feed_maps(link);
    std::vector<std::unique_ptr<public_peer_t>> peers;
    std::vector<size_t> parked;
    for (uid_t i = 0; i < 3; ++i) {
        peers.push_back(public_client_as(stranger + 100 + i));
        ASSERT_TRUE(peers.back());
        // The session's end of it, when it is left unwatched.
        const std::set<int> before = unwatched_sockets();
        link.settle(100ms);
        std::set<int> now = unwatched_sockets();
        for (const int fd : before)
            now.erase(fd);
        parked.push_back(now.size());
    }
    EXPECT_EQ(parked, (std::vector<size_t>{0, 0, 1})) << "links made on the accepts' share";

    share_clocks::frame_step = {};
    share_clocks::refill_at += 1s;
    for (auto& peer : peers) {
        peer->send(master_lexmap_request());
        EXPECT_TRUE(peer->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    }
}

// Past the strangers' share of accepts, and what is left of their frames'
// share, the listener holds, and every connection waits in the kernel's
// queue, first come, first served: a trusted connection queued behind N
// strangers' is taken once their accepts are paid for, within N accepts'
// time at both shares' rates.
TEST_F(SessionRoot, ATrustedConnectionQueuedBehindStrangersIsTakenWithinTheirAcceptsTime)
{
    ASSERT_TRUE(temp_made);
    // Eighty accepts well past both shares' bursts.
    constexpr auto accept_time = 10ms;
    share_clocks::accept_step = accept_time;
    auto& link = open_to_every_user(share_clocks::of_test());
    feed_maps(link);
    constexpr int strangers = 80;
    std::vector<std::unique_ptr<public_peer_t>> queued;
    for (int i = 0; i < strangers; ++i) {
        queued.push_back(public_client_as(stranger + static_cast<uid_t>(i % 4)));
        ASSERT_TRUE(queued.back());
    }
    auto root = client<public_peer_t>(public_path());
    ASSERT_TRUE(root);
    root->send(master_lexmap_request());

    // The refill, a step at a time, until root is served.
    constexpr auto refill_step = 10ms;
    std::chrono::nanoseconds refilled{};
    bool served = false;
    while (!served && refilled < 10s) {
        share_clocks::refill_at += refill_step;
        refilled += refill_step;
        served = root->receive(5ms).has_value();
    }
    ASSERT_TRUE(served);
    // What N accepts take at both shares' rates, both bursts aside: past
    // their own, accepts take what is left of the frames', counted half
    // again.
    const double frames_part = 2.0 / sn_accept_share_t::spare_weight_halves;
    const double owed = static_cast<double>(strangers * std::chrono::nanoseconds(accept_time).count()) -
                        static_cast<double>(sn_accept_share_t::burst) -
                        static_cast<double>(sn_loop_share_t::burst) * frames_part;
    const double rate = static_cast<double>(sn_accept_share_t::per_second) +
                        static_cast<double>(sn_loop_share_t::per_second) * frames_part;
    const auto paid = std::chrono::nanoseconds(static_cast<int64_t>(owed / rate * 1e9));
    EXPECT_LE(refilled, paid + 2 * refill_step);
    // It waited its turn behind them: they were all taken first.
    EXPECT_GE(refilled, paid / 2);
    for (auto& peer : queued) {
        peer->send(master_lexmap_request());
        EXPECT_TRUE(peer->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    }
}

class SessionRootStop : public SessionRoot, public ::testing::WithParamInterface<bool> {};

// However many strangers' links wait, connections are parked and however
// much they owe, the session's stop leaves nothing of theirs on the loop:
// parked peers see the end, and no timer of their shares runs on, also
// after a throw left the loop midway, as the entry then stops the session.
TEST_P(SessionRootStop, LeavesNothingOfTheStrangersOnTheLoop)
{
    ASSERT_TRUE(temp_made);
    auto& link = open_to_every_user(share_clocks::of_test());
    feed_maps(link);
    std::vector<std::unique_ptr<public_peer_t>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(public_client_as(stranger + static_cast<uid_t>(i)));
        ASSERT_TRUE(waiting.back());
        // The first one's link is made before strangers' work costs much.
        if (i == 0) {
            link.settle(100ms);
            share_clocks::frame_step = 10s;
        }
        waiting.back()->send(master_lexmap_request());
        waiting.back()->send(master_lexmap_request());
    }
    ASSERT_TRUE(waiting.front()->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    std::vector<int> parked;
    for (int i = 0; i < 5; ++i) {
        pid_t child = 0;
        parked.push_back(user_sockets::connect_as(stranger + 10, public_path(), child));
        ASSERT_GE(parked.back(), 0);
    }
    link.settle(200ms);
    if (GetParam()) {
        boost::asio::post(io, [] { throw std::runtime_error("injected"); });
        EXPECT_THROW(link.settle(), std::runtime_error);
        io.restart();
    }

    int done = 0;
    session->stop([&done] { ++done; });
    ASSERT_TRUE(link.run_until([&] { return done == 1; }));
    for (const int fd : parked) {
        EXPECT_TRUE(ended_within(fd, 5s));
        ::close(fd);
    }
    for (auto& peer : waiting)
        EXPECT_TRUE(peer->wait_closed());
    link.settle(200ms);
    // Nothing of the session's runs any more.
    EXPECT_EQ(io.run_for(500ms), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stop, SessionRootStop, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "AfterAThrow" : "Plain"; });

TEST_F(SessionRoot, EachClientGoesAloneWithOneLine)
{
    ASSERT_TRUE(temp_made);
    auto& link = build_and_link();
    link.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    link.settle();

    auto tool = client<public_peer_t>(public_path());
    ASSERT_TRUE(tool);
    tool->settle();
    tool.reset();
    ASSERT_TRUE(link.run_until([] { return !lines_with(nv_test::log_lines(), ": Link disconnected").empty(); }));
    link.settle(100ms);
    const auto gone = lines_with(nv_test::take_log_lines(), ": Link disconnected");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].rfind("Debug: Public ", 0), 0u) << gone[0];

    // Two admin clients, in order; the failure of the first leaves the
    // second served.
    auto first = client<admin_peer_t>(admin_path());
    auto second = client<admin_peer_t>(admin_path());
    ASSERT_TRUE(first && second);
    first->send(lexmap_request());
    ASSERT_TRUE(first->expect(nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE));
    first->send_raw(std::string("\0\0\0\0", 4)); // a frame of length 0
    EXPECT_TRUE(first->wait_closed());
    const auto failed = lines_with(nv_test::take_log_lines(), ": Invalid IPC message size");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("Debug: Admin ", 0), 0u) << failed[0];

    second->send(lexmap_request());
    const auto answer = second->expect(nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->active_map().SerializeAsString(), records::lexmap("a").SerializeAsString());
}

TEST_F(SessionRoot, StopClosesEverythingAndTheWorkDirectoryGoesWithTheRoot)
{
    ASSERT_TRUE(temp_made);
    auto& link = build_and_link();
    auto tool = client<public_peer_t>(public_path());
    auto admin = client<admin_peer_t>(admin_path());
    ASSERT_TRUE(tool && admin);
    tool->send(my_appinfo(nv::APP_LINUX_FACE, static_cast<int32_t>(::getpid())));
    ASSERT_TRUE(master_peer.receive());
    // Quiet for longer than the list's pace: what follows goes at once.
    tool->settle(2 * report_pace());

    int done = 0;
    session->stop([&done] { ++done; });
    // The sockets are gone at once, so no one can connect any more.
    EXPECT_FALSE(exists(public_path()));
    EXPECT_FALSE(exists(admin_path()));
    EXPECT_EQ(nv_test::connect_to(public_path()), -1);
    EXPECT_TRUE(tool->wait_closed());
    EXPECT_TRUE(admin->wait_closed());
    EXPECT_TRUE(link.wait_closed());
    // The tool's registered information was given up, and the master told:
    // first that the tool ended, then the list without it.
    const auto ended = master_peer.receive();
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->appinfo().appinfo_size(), 1) << ended->ShortDebugString();
    EXPECT_EQ(ended->appinfo().appinfo(0).exit_code(), nv::EC_LINK_DISCONNECTED);
    const auto list = master_peer.receive();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->appinfo().appinfo_size(), 0) << list->ShortDebugString();
    // No component runs: the monitor is done at once.
    EXPECT_TRUE(link.run_until([&] { return done == 1; }));
    EXPECT_TRUE(master_failures.empty());
    // Closed clients report nothing: no line about them.
    EXPECT_TRUE(lines_with(nv_test::take_log_lines(), ": Link disconnected").empty());

    // The parts stay until the root goes, the work directory with them.
    for (const char* sub : {"", "/tmp", "/run", "/lib"})
        EXPECT_TRUE(exists(work_dir() + sub)) << sub;
    session.reset();
    EXPECT_FALSE(exists(work_dir()));
    EXPECT_EQ(done, 1);
}

TEST_F(SessionRoot, ApplicationInformationReachesTheMasterOnlyWhileItsLinkIsOpen)
{
    ASSERT_TRUE(temp_made);
    build_and_link();
    const auto pid = static_cast<int32_t>(::getpid());
    auto tool = client<public_peer_t>(public_path());
    ASSERT_TRUE(tool);
    tool->send(my_appinfo(nv::APP_LINUX_FACE, pid));
    const auto sent = master_peer.receive();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->appinfo().appinfo_size(), 1) << sent->ShortDebugString();
    EXPECT_EQ(sent->appinfo().appinfo(0).app(), nv::APP_LINUX_FACE);
    EXPECT_EQ(sent->appinfo().appinfo(0).pid(), pid);

    // With the master link closed the lists are dropped; the session goes on.
    master->close();
    EXPECT_TRUE(master_peer.wait_closed());
    tool->send(my_appinfo(nv::APP_CONSOLE_TOOL, pid));
    tool.reset();
    auto next = client<public_peer_t>(public_path());
    ASSERT_TRUE(next);
    next->send(config_request());
    EXPECT_TRUE(next->expect(nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE));
}

// What a client registers is bounded where it enters: a record above a
// front end's limit ends that client's connection with EC_LIMIT_REACHED,
// and neither the list, the master nor the client's later end hears of it.
// The largest record a frame carries would not fit the session's own frame
// to the master.
TEST_F(SessionRoot, AnOversizedRecordEndsItsClientAloneAndIsNeverAnnounced)
{
    ASSERT_TRUE(temp_made);
    build_and_link();
    const auto pid = static_cast<int32_t>(::getpid());
    const struct {
        const char* name;
        size_t size; // of the client's frame body
        const char* refusal;
    } rows[] = {
        {"just above a front end's limit", sn_app_hub_t::frontend_record_limit + 16,
         ": MY_APPINFO_NOTIFICATION: Resource limit reached"},
        // Its bytes and its parse together are past the clients' budget:
        // refused before it is built.
        {"the largest frame", cf_max_message_size, ": frame of 67108864 bytes refused: parsed, it would hold "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto sender = client<public_peer_t>(public_path());
        ASSERT_TRUE(sender);
        const auto record = my_appinfo_of_size(pid, row.size);
        ASSERT_EQ(record.ByteSizeLong(), row.size);
        sender->send(record);
        EXPECT_TRUE(sender->wait_closed());
        sender.reset();
        const auto refused = lines_with(nv_test::take_log_lines(), row.refusal);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_FALSE(master_peer.receive(100ms)) << "the master heard of a refused record";
    }
    // The session serves on, and a record within the limit is registered.
    auto tool = client<public_peer_t>(public_path());
    ASSERT_TRUE(tool);
    tool->send(my_appinfo_of_size(pid, sn_app_hub_t::frontend_record_limit - 16));
    const auto sent = master_peer.receive();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->appinfo().appinfo_size(), 1);
    EXPECT_EQ(sent->appinfo().appinfo(0).pid(), pid);
    EXPECT_TRUE(master_failures.empty());
}

// Front ends together are bounded too, by count and by size; a refused one
// leaves the others as they were, and one that goes makes room again.
TEST_F(SessionRoot, FrontEndsTogetherAreBounded)
{
    ASSERT_TRUE(temp_made);
    build_and_link();
    const size_t large = sn_app_hub_t::frontend_record_limit - 16;
    const struct {
        const char* name;
        size_t size;     // of each registration
        size_t accepted; // before one is refused
    } rows[] = {
        {"by count", 0, sn_app_hub_t::frontend_entries_limit},
        {"by size", large, sn_app_hub_t::frontend_bytes_limit / sn_app_hub_t::frontend_record_limit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Root speaks for any process: one client registers them all.
        auto tool = client<public_peer_t>(public_path());
        ASSERT_TRUE(tool);
        const auto registration = [&](int32_t pid) {
            return row.size == 0 ? my_appinfo(nv::APP_LINUX_FACE, pid) : my_appinfo_of_size(pid, row.size);
        };
        // Each one taken: the list grows by one a registration, and the
        // master ends with all of them.
        for (size_t i = 0; i < row.accepted; ++i)
            tool->send(registration(static_cast<int32_t>(1000 + i)));
        const auto lists = lists_until(of_size(static_cast<int>(row.accepted)));
        ASSERT_FALSE(lists.empty());
        ASSERT_EQ(lists.back().appinfo().appinfo_size(), static_cast<int>(row.accepted));
        for (size_t i = 0; i < row.accepted; ++i)
            EXPECT_EQ(lists.back().appinfo().appinfo(static_cast<int>(i)).pid(), static_cast<int32_t>(1000 + i));
        // A newcomer is refused; the tool that holds the list goes on.
        auto newcomer = client<public_peer_t>(public_path());
        ASSERT_TRUE(newcomer);
        newcomer->send(registration(999));
        EXPECT_TRUE(newcomer->wait_closed());
        EXPECT_FALSE(master_peer.receive(100ms));
        tool->send(registration(1000));
        // Answered after the registration before it, in order.
        tool->send(config_request());
        EXPECT_TRUE(tool->expect(nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE));
        EXPECT_EQ(lines_with(nv_test::take_log_lines(), ": MY_APPINFO_NOTIFICATION: Resource limit reached").size(),
                  1u);

        // The tool goes: its records are withdrawn one by one, and the
        // master's list ends empty. The list is state: of those that wait
        // meanwhile the master gets only the latest; but an exit is a
        // record of work done, and each tool's reaches the master once, in
        // a list before the latest. Then a newcomer is welcome.
        tool.reset();
        const auto withdrawals = lists_until(of_size(0));
        ASSERT_FALSE(withdrawals.empty());
        EXPECT_EQ(withdrawals.back().appinfo().appinfo_size(), 0);
        EXPECT_LE(withdrawals.size(), 3u) << "lists the master got for one departure: " << [&] {
            std::string sizes;
            for (const auto& list : withdrawals)
                sizes += " " + std::to_string(list.appinfo().appinfo_size()) + " entries, " +
                         std::to_string(list.appinfo().exit_size()) + " exits;";
            return sizes;
        }();
        std::set<int32_t> exited;
        for (const auto& list : withdrawals) {
            for (const auto& info : list.appinfo().appinfo()) {
                if (info.exit_code() == nv::EC_LINK_DISCONNECTED)
                    exited.insert(info.pid());
            }
        }
        EXPECT_EQ(exited.size(), row.accepted) << "tools whose exit the master heard of";
        auto next = client<public_peer_t>(public_path());
        ASSERT_TRUE(next);
        next->send(registration(999));
        ASSERT_FALSE(lists_until(of_size(1)).empty());
        next.reset();
        const auto gone = lists_until(of_size(0));
        ASSERT_FALSE(gone.empty());
        EXPECT_EQ(gone.back().appinfo().appinfo_size(), 0);
    }
    EXPECT_TRUE(master_failures.empty());
}

// Peers may change their records as fast as their shares let them; the
// master gets the session's whole list at most once a window, and the
// latest last.
TEST_F(SessionRoot, AChurnOfRecordsReachesTheMasterPacedEndingWithTheLatest)
{
    ASSERT_TRUE(temp_made);
    build_and_link();
    const auto pid = static_cast<int32_t>(::getpid());
    auto tool = client<public_peer_t>(public_path());
    ASSERT_TRUE(tool);
    constexpr int changes = 500;
    const auto latest = [](const sn::ForkMessage& list) {
        return list.appinfo().appinfo_size() == 1 && list.appinfo().appinfo(0).config_revision() == changes;
    };
    const auto began = std::chrono::steady_clock::now();
    for (int revision = 1; revision <= changes; ++revision) {
        auto record = my_appinfo(nv::APP_LINUX_FACE, pid);
        record.mutable_appinfo()->set_config_revision(revision);
        tool->send(record);
    }
    const auto lists = lists_until(latest, 60s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(lists.empty());
    ASSERT_TRUE(latest(lists.back())) << lists.back().ShortDebugString();
    // The first at once, then one a window at most, each newer than the one
    // before.
    EXPECT_LE(lists.size(), 2 + static_cast<size_t>(took / report_pace()))
        << "lists in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (size_t i = 1; i < lists.size(); ++i) {
        ASSERT_EQ(lists[i].appinfo().appinfo_size(), 1);
        EXPECT_GT(lists[i].appinfo().appinfo(0).config_revision(), lists[i - 1].appinfo().appinfo(0).config_revision());
    }
    EXPECT_FALSE(master_peer.receive(2 * report_pace())) << "a list after the latest";
    EXPECT_TRUE(master_failures.empty());
}

TEST_F(SessionRoot, HubdClosingItsSocketEndsTheLoop)
{
    ASSERT_TRUE(temp_made);
    auto& link = build_and_link();
    link.close();
    try {
        io.run_for(std::chrono::seconds(10));
        ADD_FAILURE() << "the loop went on";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(cf_ec_error_code(e.code()), nv::EC_LINK_DISCONNECTED);
        EXPECT_EQ(cf_exception_text(e).rfind("HubD: Link disconnected", 0), 0u) << cf_exception_text(e);
    }
}

// Root swaps "run" for a link to a directory of its own holding entries under
// the names of the session's sockets: the session's end removes its own
// sockets, wherever "run" went, and nothing the link leads to.
TEST_F(SessionRoot, ARunDirectorySwappedForALinkKeepsWhatTheLinkLeadsTo)
{
    ASSERT_TRUE(temp_made);
    auto& link = build_and_link();
    const std::string run = work_dir() + "/run", moved = work_dir() + "/run.old", target = dir.file("target");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    make_socket_file(target + "/.public");
    nv_test::write_file(target + "/.admin", "theirs");
    ASSERT_EQ(::rename(run.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), run.c_str()), 0);

    int done = 0;
    session->stop([&done] { ++done; });
    EXPECT_FALSE(exists(moved + "/.public"));
    EXPECT_FALSE(exists(moved + "/.admin"));
    EXPECT_TRUE(link.run_until([&] { return done == 1; }));
    session.reset();
    EXPECT_FALSE(exists(work_dir()));
    EXPECT_TRUE(is_socket(target + "/.public"));
    EXPECT_EQ(nv_test::read_file_or_empty(target + "/.admin"), "theirs");
}

// A ".public" frame without its required tag, and the Error line it costs.
std::string untagged_frame()
{
    nv::Public2HubdMessage untagged;
    untagged.set_uid(1);
    const std::string body = untagged.SerializePartialAsString();
    const auto length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}
const std::string untagged_line = "Error: Can't parse message of type \"nv.Public2HubdMessage\" because it is missing "
                                  "required fields: tag";

// The most windows of the lines' limiter that lines admitted within
// `elapsed` of the limiter's own clock (the steady clock) can fall in: each
// window begins with a line, at least a window after the one before. A
// machine slow enough to stretch a flood past one window gives it a burst
// more a window.
size_t limiter_windows_within(std::chrono::steady_clock::duration elapsed)
{
    return 1 + static_cast<size_t>(elapsed / sn_log_limiter_t::default_window);
}

// A stranger that sends ".public" frames without their tag, each on a
// connection of its own, gets one burst of Error lines however many it
// sends, each marked as a stranger's for the master, with every other line
// of its connections; the login user's such frame is still logged, and
// nothing of it is marked.
TEST_F(SessionRoot, AStrangersFloodOfUntaggedFramesWritesOneBurstOfLines)
{
    ASSERT_TRUE(temp_made);
    auto& link = open_to_every_user();
    const std::string frame = untagged_frame();

    constexpr int flood = 100;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(connect_and_send_as(link, stranger, public_path(), flood, frame), 0);
    const size_t windows = limiter_windows_within(std::chrono::steady_clock::now() - began);
    const auto marked = nv_test::marked_log_lines();
    const auto lines = nv_test::take_log_lines();
    EXPECT_GE(count_of(lines, untagged_line), sn_log_limiter_t::default_burst);
    EXPECT_LE(count_of(lines, untagged_line), sn_log_limiter_t::default_burst * windows) << windows << " windows";
    EXPECT_EQ(count_of(marked, untagged_line), count_of(lines, untagged_line));
    for (const auto& line : lines_with(lines, "Public 0x"))
        EXPECT_EQ(count_of(marked, line), count_of(lines, line)) << line;
    ASSERT_EQ(connect_and_send_as(link, other_user, public_path(), 1, frame), 0);
    EXPECT_TRUE(nv_test::marked_log_lines().empty());
    EXPECT_EQ(count_of(nv_test::take_log_lines(), untagged_line), 1u);
}

// One person with many uids sends such frames under each: the strangers
// together write one burst per window, and one count of what they were
// held back, whatever the number of uids; every frame is either a line or
// counted. The flood takes one window unless the machine is slow. Root and
// the login's user still have their lines.
TEST_F(SessionRoot, ManyStrangerUidsTogetherWriteOneBurstOfUntaggedFrameLines)
{
    ASSERT_TRUE(temp_made);
    auto& link = open_to_every_user();
    const std::string frame = untagged_frame();

    // More uids than the limiter has entries for, each within its own burst.
    constexpr uid_t uids = 2 * sn_log_limiter_t::max_sources;
    constexpr int frames_per_uid = 3;
    const auto began = std::chrono::steady_clock::now();
    for (uid_t i = 0; i < uids; ++i)
        ASSERT_EQ(connect_and_send_as(link, stranger + 100 + i, public_path(), frames_per_uid, frame), 0) << i;
    const size_t windows = limiter_windows_within(std::chrono::steady_clock::now() - began);
    // The counts come as their windows end.
    constexpr size_t sent = uids * frames_per_uid;
    size_t written = 0;
    size_t counted = 0;
    size_t counts = 0;
    // Every count is of strangers' lines alone: marked too.
    const auto take = [&] {
        const auto marked = nv_test::marked_log_lines();
        const auto lines = nv_test::take_log_lines();
        for (const auto& line : lines) {
            if (line == untagged_line) {
                ++written;
            } else if (line.rfind("Error: ", 0) == 0 && line.find(" similar line") != std::string::npos) {
                ++counts;
                counted += std::stoul(line.substr(line.rfind(": ") + 2));
                EXPECT_TRUE(line.rfind("Error: strangers: ", 0) == 0 || line.rfind("Error: uid ", 0) == 0) << line;
                EXPECT_EQ(count_of(marked, line), count_of(lines, line)) << line;
            }
        }
        return written + counted >= sent;
    };
    // Only a hang is bounded: the last count comes when its window ends.
    EXPECT_TRUE(link.run_until(take, sn_log_limiter_t::default_window + 60s));
    EXPECT_EQ(written + counted, sent);
    // A burst and at most one count for each window the flood lasted.
    EXPECT_LE(written, sn_log_limiter_t::default_burst * windows) << windows << " windows";
    EXPECT_LE(counts, windows);

    for (const uid_t trusted : {uid_t{0}, other_user}) {
        SCOPED_TRACE(trusted);
        ASSERT_EQ(connect_and_send_as(link, trusted, public_path(), 1, frame), 0);
        EXPECT_TRUE(nv_test::marked_log_lines().empty());
        EXPECT_EQ(count_of(nv_test::take_log_lines(), untagged_line), 1u);
    }
}

} // namespace

namespace {

// A stranger that holds its share of connections leaves root, the login's
// user and other strangers served; its next connection is not closed to come back at
// once, but waits parked, read by nobody, and takes the first place the
// stranger gives back.
TEST_F(SessionRoot, AUserHoldingItsShareOfConnectionsLeavesOthersServedAndItsNextWaitsForAPlace)
{
    ASSERT_TRUE(temp_made);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(temp_path.c_str(), 0755), 0);
    auto& link = build_and_link();
    link.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    link.settle();
    nv_test::take_log_lines();

    const size_t held = nv_test::open_descriptors() + sn_user_quota_t::max_connections;
    auto crowd = std::make_unique<crowd_t>(stranger, public_path(), sn_user_quota_t::max_connections, 0);
    std::optional<unsigned> closed;
    ASSERT_TRUE(link.run_until([&] { return (closed = crowd->report()).has_value(); }, 60s));
    EXPECT_EQ(*closed, 0u);
    // The crowd's connects returned once the kernel queued them: the next
    // one, made from the event loop's own thread, must not find that queue
    // full.
    ASSERT_TRUE(link.run_until([&] { return nv_test::open_descriptors() >= held; }, 60s));
    auto next = public_client_as(stranger);
    ASSERT_TRUE(next);
    next->send(master_lexmap_request());
    EXPECT_FALSE(next->receive(300ms));
    EXPECT_FALSE(next->wait_closed(100ms));
    EXPECT_EQ(lines_with(nv_test::take_log_lines(), "sn_user_quota_t"),
              std::vector<std::string>{"Warning: sn_user_quota_t: uid " + std::to_string(stranger) +
                                       " holds 256 connections: more wait"});

    auto tool = client<public_peer_t>(public_path());
    ASSERT_TRUE(tool);
    tool->send(master_lexmap_request());
    EXPECT_TRUE(tool->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    auto admin = client<admin_peer_t>(admin_path());
    ASSERT_TRUE(admin);
    admin->send(lexmap_request());
    EXPECT_TRUE(admin->expect(nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE));
    // Nor does another stranger wait behind the one that waits for a place
    // of its own uid's.
    auto other = public_client_as(stranger + 100);
    ASSERT_TRUE(other);
    other->send(master_lexmap_request());
    EXPECT_TRUE(other->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    EXPECT_FALSE(next->receive(100ms));

    // The stranger's other connections go: the one that waited is served.
    crowd.reset();
    EXPECT_TRUE(next->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
}

// One person with several uids, each holding its share of connections:
// strangers together hold only so many, and never so many that the session
// runs out of descriptors. The login's user then holds its own share, root
// and the user are served on fresh clients, and the session still has
// descriptors for its components.
TEST_F(SessionRoot, StrangerUidsTogetherLeaveDescriptorsForRootTheUserAndTheSession)
{
    ASSERT_TRUE(temp_made);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(temp_path.c_str(), 0755), 0);
    auto& link = build_and_link(other_user);
    link.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    link.settle();
    nv_test::take_log_lines();

    // A limit that four uids' shares would pass, with what the test holds.
    const unsigned share = sn_user_quota_t::max_connections;
    nv_test::fd_limit_scope_t limit;
    const rlim_t soft = nv_test::open_descriptors() + 4 * share + 64;
    ASSERT_EQ(limit.set_soft(soft), soft);
    const unsigned bound = sn_user_quota_t::stranger_connection_bound();
    ASSERT_LT(bound, 4 * share);
    // A crowd's connects return once the kernel has queued them: the test,
    // which connects from the event loop's thread itself, waits until the
    // session holds them.
    size_t held = nv_test::open_descriptors();
    const auto wait_held = [&](unsigned more) {
        held += more;
        return link.run_until([&] { return nv_test::open_descriptors() >= held; }, 60s);
    };
    std::vector<std::unique_ptr<crowd_t>> crowds;
    for (unsigned i = 0; i < 4; ++i) {
        // One crowd after the other: each finds what those before it hold.
        const unsigned admitted = std::min(share, bound - std::min(bound, i * share));
        crowds.push_back(std::make_unique<crowd_t>(stranger + 10 + i, public_path(), share, share - admitted));
        std::optional<unsigned> closed;
        ASSERT_TRUE(link.run_until([&] { return (closed = crowds.back()->report()).has_value(); }, 60s)) << i;
        EXPECT_EQ(*closed, share - admitted) << i;
        ASSERT_TRUE(wait_held(admitted)) << i;
    }
    // All but one of its share: the last is for its fresh client below.
    crowd_t user_crowd(other_user, public_path(), share - 1, 0);
    std::optional<unsigned> closed;
    ASSERT_TRUE(link.run_until([&] { return (closed = user_crowd.report()).has_value(); }, 60s));
    EXPECT_EQ(*closed, 0u);
    ASSERT_TRUE(wait_held(share - 1));

    // Fresh clients of root and of the user are served.
    const nv::Public2HubdMessage request = master_lexmap_request();
    auto root = client<public_peer_t>(public_path());
    ASSERT_TRUE(root);
    root->send(request);
    EXPECT_TRUE(root->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    pid_t child = 0;
    const int user_fd = user_sockets::connect_as(other_user, public_path(), child);
    ASSERT_GE(user_fd, 0);
    public_peer_t user(io, user_fd);
    user.send(request);
    EXPECT_TRUE(user.expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    auto admin = client<admin_peer_t>(admin_path());
    ASSERT_TRUE(admin);
    admin->send(lexmap_request());
    EXPECT_TRUE(admin->expect(nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE));

    // Room is left for the components' links and pipes, and more.
    std::vector<cf_scoped_fd> spare;
    for (unsigned i = 0; i < share / 2; ++i) {
        spare.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(spare.back()) << i;
    }
    const auto lines = nv_test::take_log_lines();
    EXPECT_TRUE(lines_with(lines, "accept").empty());
    EXPECT_EQ(lines_with(lines, "sn_user_quota_t: strangers hold"),
              std::vector<std::string>{"Warning: sn_user_quota_t: strangers hold " + std::to_string(bound) +
                                       " connections: more are closed"});
}

// Clients that ask for large replies and never read them are dropped, the
// one holding the most first, once all of them together hold more than the
// session's budget; a client that reads is served throughout.
TEST_F(SessionRoot, ClientsThatStopReadingAreDroppedOnceTogetherTheyHoldTooMuch)
{
    ASSERT_TRUE(temp_made);
    auto& link = build_and_link();
    // Six MiB of active map: two replies stay under one client's own bound.
    nv::LexMap large = records::lexmap("a");
    large.mutable_option(0)->mutable_value()->set_item(0, std::string(6 << 20, 'v'));
    link.send(test_hubd::lexmap_notification(large, records::lexmap("h"), records::lexmap("m")));
    link.settle();

    nv::Public2HubdMessage active;
    active.set_tag(nv::Public2HubdMessage::GET_LEXMAP_REQUEST);
    active.set_active(true);
    const std::string frame = [&] {
        const std::string body = active.SerializeAsString();
        const auto length = static_cast<uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
    }();
    const size_t clients = sn_user_budget_t::default_limit / (12u << 20) + 2;
    std::vector<int> stuck;
    for (size_t i = 0; i < clients; ++i) {
        const int fd = nv_test::connect_to(public_path());
        ASSERT_GE(fd, 0);
        stuck.push_back(fd);
        ASSERT_TRUE(nv_test::send_all(fd, frame + frame));
    }
    auto reader = client<public_peer_t>(public_path());
    ASSERT_TRUE(reader);
    const auto dropped = [&] { return std::count_if(stuck.begin(), stuck.end(), hung_up); };
    ASSERT_TRUE(link.run_until([&] { return dropped() > 0; }, 30s));
    link.settle(100ms);
    EXPECT_LT(dropped(), static_cast<long>(clients)) << "only as many as needed";

    nv::Public2HubdMessage master_only;
    master_only.set_tag(nv::Public2HubdMessage::GET_LEXMAP_REQUEST);
    master_only.set_master(true);
    reader->send(master_only);
    EXPECT_TRUE(reader->expect(nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE));
    EXPECT_EQ(lines_with(nv_test::take_log_lines(), ": Resource limit reached").size(), static_cast<size_t>(dropped()));
    for (const int fd : stuck)
        ::close(fd);
}

// Subscribers that never read while a front end changes its large record
// again and again: each holds the change being written and the latest one,
// the same frame for all of them, so that none reaches its bound and the
// session holds no copy per subscriber; one that reads gets the latest.
TEST_F(SessionRoot, SubscribersThatDoNotReadHoldTheLatestRecordAndStay)
{
    ASSERT_TRUE(temp_made);
    auto& link = build_and_link();
    nv::Public2HubdMessage subscribe;
    subscribe.set_tag(nv::Public2HubdMessage::SUBSCRIBE_TO_APPINFO);
    const std::string subscription = [&] {
        const std::string body = subscribe.SerializeAsString();
        const auto length = static_cast<uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
    }();
    constexpr size_t subscribers = 48;
    std::vector<int> stuck;
    for (size_t i = 0; i < subscribers; ++i) {
        const int fd = nv_test::connect_to(public_path());
        ASSERT_GE(fd, 0);
        stuck.push_back(fd);
        ASSERT_TRUE(nv_test::send_all(fd, subscription));
    }
    auto watcher = client<public_peer_t>(public_path());
    ASSERT_TRUE(watcher);
    watcher->send(subscribe);
    link.settle();

    // Together far above every subscriber's bound and the session's budget.
    constexpr uint32_t changes = 300;
    const auto pid = static_cast<int32_t>(::getpid());
    auto tool = client<public_peer_t>(public_path());
    ASSERT_TRUE(tool);
    for (uint32_t revision = 1; revision <= changes; ++revision) {
        auto record = my_appinfo_of_size(pid, 60 << 10);
        record.mutable_appinfo()->set_config_revision(revision);
        tool->send(record);
    }
    // The master's list follows the record to its last change.
    ASSERT_TRUE(link.run_until(
        [&] {
            const auto sent = master_peer.receive(10ms);
            return sent && sent->appinfo().appinfo_size() == 1 &&
                   sent->appinfo().appinfo(0).config_revision() == changes;
        },
        60s));

    uint32_t last = 0;
    while (last != changes) {
        const auto got = watcher->receive(30s);
        ASSERT_TRUE(got && got->appinfo_size() == 1);
        last = got->appinfo(0).config_revision();
    }
    EXPECT_EQ(std::count_if(stuck.begin(), stuck.end(), hung_up), 0);
    EXPECT_TRUE(lines_with(nv_test::take_log_lines(), ": Resource limit reached").empty());
    for (const int fd : stuck)
        ::close(fd);
}

// The session knows whose login it serves: that user's clients, like root's,
// keep their room in the pools strangers share. Two strangers hold what
// strangers may of the callers waiting for HubD to check a token; the
// login's user is still relayed, and is refused when the session does not
// know it for the login's user.
TEST_F(SessionRoot, TheLoginsUserKeepsItsRoomWhereStrangersHoldTheirs)
{
    ASSERT_TRUE(temp_made);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(temp_path.c_str(), 0755), 0);
    const struct {
        const char* name;
        std::optional<uid_t> login_uid;
        bool served;
    } rows[] = {{"known", other_user, true}, {"unknown", std::nullopt, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        session.reset();
        auto& link = build_and_link(row.login_uid);
        const uint64_t quarter = sn_public_connector_t::max_waiting / 4;
        for (const uid_t user : {stranger, stranger + 100}) {
            EXPECT_EQ(ask_token_checks_as(link, user, public_path(), quarter), 0) << user;
        }
        // Strangers have a few requests at HubD at a time; the others wait
        // in the session, holding their places.
        const size_t at_hubd = sn_public_connector_t::max_strangers_at_hubd;
        ASSERT_TRUE(link.wait_frames(subscription_frames + at_hubd));
        EXPECT_EQ(ask_token_checks_as(link, other_user, public_path(), 1), row.served ? 0 : 5);
        if (row.served) {
            EXPECT_TRUE(link.wait_frames(subscription_frames + at_hubd + 1));
        }
        link.settle();
        EXPECT_EQ(link.frames().size(), subscription_frames + at_hubd + (row.served ? 1 : 0));
    }
}

} // namespace

namespace {

// Whether the session answers a GET_CONFIG on `fd`: it has then handled
// every request the client sent before; false once it has closed instead.
bool still_served(int fd)
{
    const std::string body = config_request().SerializeAsString();
    const auto length = static_cast<uint32_t>(body.size());
    if (!nv_test::send_all(fd, std::string(reinterpret_cast<const char*>(&length), sizeof length) + body))
        return false;
    char byte;
    return ::read(fd, &byte, 1) == 1;
}

// The MY_APPINFO_NOTIFICATION of `app` for the calling process, as a frame
// of about `size` bytes.
std::string own_record(nv::Application app, size_t size)
{
    auto message = my_appinfo_of_size(static_cast<int32_t>(::getpid()), size);
    message.mutable_appinfo()->set_app(app);
    const std::string body = message.SerializeAsString();
    const auto length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

// One local user's tools register records about themselves up to the user's
// share of the list; the next is refused with EC_LIMIT_REACHED, and root's
// is taken meanwhile.
TEST_F(SessionRoot, AUserRegistersItsShareOfTheListAndNoMore)
{
    ASSERT_TRUE(temp_made);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(temp_path.c_str(), 0755), 0);
    auto& link = build_and_link();
    const size_t large = sn_user_quota_t::max_record_bytes * 2 / 5;
    const std::string path = public_path();

    // Two records from one tool fit; a third, from a second tool, would not.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(stranger) != 0 || ::setuid(stranger) != 0)
            ::_exit(1);
        const int first = nv_test::connect_to(path);
        if (first < 0 || !nv_test::send_all(first, own_record(nv::APP_LINUX_FACE, large)) ||
            !nv_test::send_all(first, own_record(nv::APP_CONSOLE_TOOL, large)) || !still_served(first))
            ::_exit(2);
        const pid_t tool = ::fork();
        if (tool == 0) {
            const int second = nv_test::connect_to(path);
            if (second < 0 || !nv_test::send_all(second, own_record(nv::APP_LINUX_FACE, large)))
                ::_exit(3);
            ::_exit(still_served(second) ? 4 : 0);
        }
        int status = -1;
        ::waitpid(tool, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = -1;
    ASSERT_TRUE(link.run_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(lines_with(nv_test::take_log_lines(), ": MY_APPINFO_NOTIFICATION: Resource limit reached").size(), 1u);

    auto tool = client<public_peer_t>(path);
    ASSERT_TRUE(tool);
    tool->send(my_appinfo_of_size(static_cast<int32_t>(::getpid()), large));
    bool root_registered = false;
    while (!root_registered) {
        const auto sent = master_peer.receive();
        ASSERT_TRUE(sent) << "root's record did not reach the master";
        for (const auto& entry : sent->appinfo().appinfo())
            root_registered = root_registered || entry.pid() == ::getpid();
    }
}

} // namespace

namespace {

// The exit of a withdrawn record is its withdrawing client's, fixed when it
// is announced: when the login user's tool leaves and a stranger registers
// the same key (a process whose innermost pid is the tool's) before the
// list goes, the list carries the user's exit unmarked, just before the
// stranger's record, marked. Where strangers hold more than their share of
// the master's report, their entries stay in the session, and the user's
// exit still goes. A machine too slow to register the stranger within the
// window may have the list go before it, with the exit alone.
TEST_F(SessionRoot, AnExitStaysItsClientsWhoeverRegistersItsKeyBeforeTheListGoes)
{
    ASSERT_TRUE(temp_made);
    const struct restore_t {
        sn_timings_t saved = sn_timings();
        ~restore_t() { sn_timings() = saved; }
    } restore;
    // One window holds everything below: the departure and the stranger's
    // registration go in the same list.
    sn_timings().report_interval = 3s;
    sn_timings().stranger_report_interval = 3s;
    auto& link = open_to_every_user();
    const std::string path = public_path();
    const struct {
        const char* name;
        int fillers; // strangers' tools with two large records each
    } rows[] = {{"strangers within their share", 0}, {"strangers past their share", 3}};
    std::vector<std::unique_ptr<public_peer_t>> fillers;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = static_cast<int>(fillers.size()); i < row.fillers; ++i) {
            pid_t filler = 0;
            const int fd = user_sockets::connect_as(stranger + 10 + static_cast<uid_t>(i), path, filler);
            ASSERT_GE(fd, 0);
            fillers.push_back(std::make_unique<public_peer_t>(io, fd));
            for (const nv::Application app : {nv::APP_LINUX_FACE, nv::APP_CONSOLE_TOOL}) {
                auto record = my_appinfo_of_size(filler, 60 << 10);
                record.mutable_appinfo()->set_app(app);
                fillers.back()->send(record);
            }
        }
        // A subscriber of root's sees each change as it is made.
        auto watcher = client<public_peer_t>(path);
        ASSERT_TRUE(watcher);
        watcher->send(my_appinfo(nv::APP_CONSOLE_TOOL, ::getpid()));
        nv::Public2HubdMessage subscribe;
        subscribe.set_tag(nv::Public2HubdMessage::SUBSCRIBE_TO_APPINFO);
        watcher->send(subscribe);

        pid_t user_pid = 0;
        const int user_fd = user_sockets::connect_as(other_user, path, user_pid);
        ASSERT_GE(user_fd, 0);
        auto user_tool = std::make_unique<public_peer_t>(io, user_fd);
        // The window of the list that names this record begins after it.
        const auto user_registered = std::chrono::steady_clock::now();
        user_tool->send(my_appinfo(nv::APP_LINUX_FACE, user_pid));
        const auto names = [&](const sn::ForkMessage& list, bool exit) {
            return std::any_of(
                list.appinfo().appinfo().begin(), list.appinfo().appinfo().end(),
                [&](const nv::AppInfo& info) { return info.pid() == user_pid && info.has_exit_time() == exit; });
        };
        ASSERT_FALSE(lists_until([&](const sn::ForkMessage& list) { return names(list, false); }).empty());

        user_tool.reset();
        // Whether a notice names the user's pid, as a record or an exit.
        const auto notes = [&](const nv::Hubd2PublicMessage& notice, bool exit) {
            return std::any_of(notice.appinfo().begin(), notice.appinfo().end(), [&](const nv::AppInfo& info) {
                return info.pid() == user_pid && info.has_exit_time() == exit;
            });
        };
        bool seen = false;
        while (!seen) {
            const auto notice = watcher->receive(10s);
            ASSERT_TRUE(notice) << "the user's tool's departure";
            seen = notes(*notice, true);
        }
        user_sockets::sandboxed_tool_t impostor(stranger, path, user_pid);
        ASSERT_GE(impostor.fd, 0);
        public_peer_t impostor_tool(io, impostor.fd);
        impostor_tool.send(my_appinfo(nv::APP_LINUX_FACE, user_pid));
        seen = false;
        while (!seen) {
            const auto notice = watcher->receive(10s);
            ASSERT_TRUE(notice) << "the stranger's registration";
            seen = notes(*notice, false);
        }
        const bool one_window = std::chrono::steady_clock::now() - user_registered < sn_timings().report_interval;

        const auto lists = lists_until([&](const sn::ForkMessage& list) { return names(list, true); }, 20s);
        ASSERT_FALSE(lists.empty());
        const sn::AppInfoList& list = lists.back().appinfo();
        ASSERT_TRUE(names(lists.back(), true)) << list.ShortDebugString();
        std::vector<std::string> entries;
        for (int i = 0; i < list.appinfo_size(); ++i) {
            const auto place = static_cast<uint32_t>(i);
            const nv::AppInfo& info = list.appinfo(i);
            if (info.pid() != user_pid)
                continue;
            std::string entry = info.has_exit_time() ? "exit " + std::to_string(info.exit_code()) : "record";
            if (std::count(list.stranger().begin(), list.stranger().end(), place))
                entry += " (stranger)";
            if (std::count(list.exit().begin(), list.exit().end(), place))
                entry += " (added)";
            entries.push_back(entry);
        }
        if (row.fillers == 0) {
            if (one_window || entries.size() != 1) {
                EXPECT_EQ(entries, (std::vector<std::string>{"exit 6 (added)", "record (stranger)"}));
            } else {
                EXPECT_EQ(entries, (std::vector<std::string>{"exit 6 (added)"}));
            }
            EXPECT_EQ(list.strangers_left_out(), 0u);
        } else {
            EXPECT_EQ(entries, (std::vector<std::string>{"exit 6 (added)"}));
            EXPECT_GT(list.strangers_left_out(), sn_report_stranger_limit);
        }
    }
    link.settle();
    EXPECT_TRUE(master_failures.empty());
}

} // namespace
