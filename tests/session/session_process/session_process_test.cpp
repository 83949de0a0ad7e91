// A session process through the real executable, as a login and its user's
// tools meet it: the stand-in HubD starts the master and opens a login in a
// mount namespace of its own; HubD's public socket is the fake public HubD
// of this process, which publishes the components' configurations naming
// the stand-in component; tools connect to the session's ".public" and
// ".admin" as root or as an unprivileged user. Every request tag is tested
// in-process (user_sockets_test); here, what only the whole process shows.
// Every test ends with the master's SIGTERM and checks that the session
// process, its components and its work directory are gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin_socket.h"
#include "fake_public_hubd.h"
#include "generic_appinfo.pb.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_store.h"
#include "nv_test_threat_db.h"
#include "pam_login.h"
#include "standin_component_control.h"
#include "standin_parsec.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace test_hubd;
using namespace std::chrono_literals;
using nv::Session2HubdMessage;
using standin_component::component_t;
using standin_component::role_t;
using public_request_t = nv::Public2HubdMessage;
using public_reply_t = nv::Hubd2PublicMessage;

// The applications whose configurations a session subscribes to, in order.
const std::vector<int> subscribed_apps = {1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  20,  21,  40,  41,  42,  43, 44,
                                          45, 46, 50, 52, 60, 100, 102, 103, 104, 200, 201, 202, 203, 205, 206, 500};
constexpr size_t subscription_frames = 38;
constexpr uid_t nobody = 65534;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_socket(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool is_dir(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A user's tool on a session socket, written as plainly as a tool would:
// blocking writes, reads with a deadline. It runs no event loop, so that it
// works the same in a forked child.
class tool_t {
public:
    explicit tool_t(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return;
        path.copy(address.sun_path, path.size());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~tool_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
    tool_t(const tool_t&) = delete;
    tool_t& operator=(const tool_t&) = delete;

    bool connected() const { return fd >= 0; }

    bool send(const google::protobuf::MessageLite& message)
    {
        const std::string body = message.SerializeAsString();
        const auto length = static_cast<uint32_t>(body.size());
        const std::string bytes = std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    template <class Message> std::optional<Message> receive(std::chrono::milliseconds wait = 10s)
    {
        uint32_t length = 0;
        std::string body;
        if (!read_exact(reinterpret_cast<char*>(&length), sizeof length, wait))
            return std::nullopt;
        body.resize(length);
        Message message;
        if (!read_exact(body.data(), length, wait) || !message.ParseFromString(body))
            return std::nullopt;
        return message;
    }

    // True once the session has closed the connection.
    bool wait_closed(std::chrono::milliseconds wait = 10s)
    {
        char byte;
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
                return false;
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
        }
    }

private:
    bool read_exact(char* data, size_t size, std::chrono::milliseconds wait)
    {
        for (size_t done = 0; done < size;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
                return false;
            const ssize_t got = ::recv(fd, data + done, size - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    int fd = -1;
};

public_request_t request(public_request_t::MessageTag tag)
{
    public_request_t message;
    message.set_tag(tag);
    return message;
}

public_request_t get_prb(uint32_t uid)
{
    public_request_t message = request(public_request_t::GET_PRB_REQUEST);
    message.set_uid(uid);
    return message;
}

public_request_t my_appinfo(nv::Application app, pid_t pid)
{
    public_request_t message = request(public_request_t::MY_APPINFO_NOTIFICATION);
    message.mutable_appinfo()->set_app(app);
    message.mutable_appinfo()->set_pid(static_cast<int32_t>(pid));
    message.mutable_appinfo()->set_config_revision(1);
    return message;
}

std::string describe(const std::optional<public_reply_t>& reply)
{
    return reply ? reply->ShortDebugString() : std::string("(nothing)");
}

// A tool run by an unprivileged user in a child process. `body` runs there
// and returns what it saw, which the parent reads with `report`; the child
// then stays until `release`, and with it the connections the body kept.
class unprivileged_tool_t {
public:
    // Runs `body` in a child of `uid`; root's stays root.
    explicit unprivileged_tool_t(const std::function<std::string()>& body, uid_t uid = nobody)
    {
        int out[2];
        int hold[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            ::close(hold[1]);
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(120);
            const std::string text = body() + "\n.\n";
            if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                ::_exit(121);
            char byte;
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(out[1]);
        ::close(hold[0]);
        out_fd = out[0];
        hold_fd = hold[1];
    }
    ~unprivileged_tool_t() { release(); }
    unprivileged_tool_t(const unprivileged_tool_t&) = delete;
    unprivileged_tool_t& operator=(const unprivileged_tool_t&) = delete;

    pid_t child() const { return pid; }

    // What the body returned; empty when it did not finish in time.
    std::string report(std::chrono::milliseconds wait = 20s)
    {
        std::string text;
        while (!contains(text, "\n.\n")) {
            pollfd entry{out_fd, POLLIN, 0};
            char buffer[512];
            ssize_t got = 0;
            if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0 ||
                (got = ::read(out_fd, buffer, sizeof buffer)) <= 0)
                return {};
            text.append(buffer, static_cast<size_t>(got));
        }
        return text.substr(0, text.find("\n.\n"));
    }

    // Lets the child end and reaps it.
    void release()
    {
        if (pid <= 0)
            return;
        ::close(hold_fd);
        ::close(out_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
    int out_fd = -1;
    int hold_fd = -1;
};

// The application-information entries of the session process in a report
// to HubD, as "<app> <pid>" (with " exit <code>" for an ended one).
std::vector<std::string> session_entries(const Session2HubdMessage& report)
{
    std::vector<std::string> entries;
    for (const auto& fork : report.info().fork()) {
        for (const auto& info : fork.appinfo()) {
            std::string entry = std::to_string(info.app()) + " " + std::to_string(info.pid());
            if (info.has_exit_code())
                entry += " exit " + std::to_string(info.exit_code());
            entries.push_back(entry);
        }
    }
    return entries;
}

class session_process_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An unprivileged tool must reach the session's sockets inside.
        ASSERT_EQ(::mkdir(temp_path.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    }

    // No component outlives its session process, and nothing of the session
    // stays behind, however the test left it.
    void TearDown() override
    {
        if (hubd && hubd->running()) {
            hubd->signal(SIGTERM);
            const auto end = hubd->wait_exit(60s);
            ASSERT_TRUE(end);
            EXPECT_EQ(end->status, 107);
        }
        if (session) {
            EXPECT_TRUE(process_gone(session));
        }
        for (const auto& [role, component] : components)
            EXPECT_TRUE(component->alive().empty()) << "a component outlived its session process";
        if (!work_dir.empty()) {
            EXPECT_FALSE(exists(work_dir)) << work_dir;
        }
    }

    // The master under the stand-in HubD, configured with the fake public
    // HubD's socket, and one login in a mount namespace of its own: returns
    // once its session process has both sockets and HubD its subscriptions.
    // With `own_syslog` the daemon logs to a syslog of the stand-in's, which
    // the login's namespace sees too; at Notice, so that the few datagrams
    // fit the socket's queue while nothing reads it. Otherwise it logs to
    // stderr at `level`.
    void open_session(options_t options = {}, bool own_syslog = false, nv::LogLevel level = nv::LOG_LEVEL_DEBUG)
    {
        options.env["TMPDIR"] = temp_path;
        options.private_syslog = own_syslog;
        hubd = std::make_unique<hubd_t>(options);
        hubd->configure(1, own_syslog ? session_config(nv::LOG_LEVEL_NOTICE, syslog_log("nvtest"))
                                      : session_config(level, stderr_log()));
        hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);

        login.emplace(own_syslog ? login_t::new_namespace_from(hubd->pid()) : login_t::new_namespace());
        hubd->send(open_request(login->pid()));
        for (;;) {
            const auto message = hubd->recv();
            ASSERT_TRUE(message) << "no answer to the OPEN";
            if (message->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION && message->info().fork_size() == 1)
                session = static_cast<pid_t>(message->info().fork(0).pid());
            if (message->tag() == Session2HubdMessage::OPEN_SESSION_RESPONSE) {
                ASSERT_TRUE(message->put_env());
                ASSERT_FALSE(message->has_error()) << message->ShortDebugString();
                break;
            }
        }
        ASSERT_NE(session, 0);
        struct stat ns {};
        ASSERT_EQ(::stat(("/proc/" + std::to_string(login->pid()) + "/ns/mnt").c_str(), &ns), 0);
        work_dir = temp_path + "/nvr-" + std::to_string(ns.st_ino);

        link = &public_hubd.accept();
        ASSERT_TRUE(link->wait_frames(subscription_frames)) << link->frames().size() << " frames";
        for (int i = 0; i < 200 && !exists(admin_path()); ++i)
            hubd->pump(50ms);
        ASSERT_TRUE(exists(admin_path())) << hubd->log(source_t::stderr_pipe);
    }

    nv::SessionConfig session_config(nv::LogLevel level, const nv::Log& log)
    {
        nv::SessionConfig config = make_config(dir.file("state"), level, log);
        config.set_public_socket_path(public_hubd.path());
        return config;
    }

    component_t& install(role_t role, const std::vector<std::string>& cues = {})
    {
        auto& component = components[role];
        component = std::make_unique<component_t>(dir.path(), role);
        component->at_start(cues);
        return *component;
    }

    // HubD publishes a configuration, and the session has taken it in: a
    // tool's GET_CONFIG answers it.
    void publish(const nv::AppConfig& config, uint32_t revision = 1)
    {
        link->send(config_notification(revision, config));
        public_request_t ask = request(public_request_t::GET_CONFIG_REQUEST);
        ask.set_app(config.app());
        for (int i = 0; i < 100; ++i) {
            // Asked before the configuration arrived, the session closes
            // the connection.
            tool_t tool(public_path());
            ASSERT_TRUE(tool.send(ask));
            const auto reply = tool.receive<public_reply_t>(2s);
            if (reply && !reply->has_error() && reply->config_revision() == revision)
                return;
            hubd->pump(20ms);
        }
        FAIL() << "the session did not take the configuration of " << config.app();
    }

    std::string public_path() const { return work_dir + "/run/.public"; }
    std::string admin_path() const { return work_dir + "/run/.admin"; }
    std::string session_lines() { return hubd->log(source_t::stderr_pipe); }
    // A line the session process logged, as the master relays it.
    bool session_logged(const std::string& text)
    {
        return contains(session_lines(), "F-" + std::to_string(session) + ": " + text);
    }

    // The next report to HubD whose session entries satisfy `wanted`.
    std::optional<Session2HubdMessage> report_where(const std::function<bool(const std::vector<std::string>&)>& wanted)
    {
        for (int i = 0; i < 20; ++i) {
            const auto report = hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION, 20s);
            if (wanted(session_entries(report)))
                return report;
        }
        return std::nullopt;
    }

    scratch_dir_t dir;
    scratch_dir_t temp;
    std::string temp_path = temp.file("tmp");
    fake_public_hubd_t public_hubd{dir.file("hubd-public")};
    std::map<role_t, std::unique_ptr<component_t>> components;
    std::unique_ptr<hubd_t> hubd;
    std::optional<login_t> login;
    pid_t session = 0;
    std::string work_dir;
    public_client_t* link = nullptr;
};

TEST_F(session_process_test, a_login_gets_its_sockets_and_its_session_speaks_for_it_to_hubd)
{
    ASSERT_NO_FATAL_FAILURE(open_session());

    // The subscriptions, in their order: every application's configuration,
    // then the maps, the information, incidents, statistics and updates.
    std::vector<std::string> frames;
    for (const auto& body : link->frames()) {
        public_request_t message;
        ASSERT_TRUE(message.ParseFromString(body));
        frames.push_back(cf_enum_to_string<public_request_t::MessageTag>(message.tag()) +
                         (message.has_app() ? " " + std::to_string(message.app()) : std::string()));
    }
    std::vector<std::string> expected;
    for (const int app : subscribed_apps)
        expected.push_back("SUBSCRIBE_TO_CONFIG " + std::to_string(app));
    for (const char* tag : {"SUBSCRIBE_TO_LEXMAP", "SUBSCRIBE_TO_APPINFO", "SUBSCRIBE_TO_INCIDENTS",
                            "SUBSCRIBE_TO_STAT", "SUBSCRIBE_TO_UPDATE"})
        expected.push_back(tag);
    EXPECT_EQ(frames, expected);
    EXPECT_TRUE(session_logged("Debug: sn_session_t: connect to HubD public socket \"" + public_hubd.path() + "\"\n"))
        << session_lines();

    // The work directory of the login's namespace, with ".public" for every
    // local user and ".admin" for root alone.
    for (const char* sub : {"", "/tmp", "/run", "/lib"})
        EXPECT_TRUE(is_dir(work_dir + sub)) << sub;
    ASSERT_TRUE(is_socket(public_path()));
    ASSERT_TRUE(is_socket(admin_path()));
    EXPECT_EQ(file_mode(public_path()), 0666u);
    EXPECT_EQ(file_mode(admin_path()), 0600u);

    // A tool gets what HubD published from the session's cache, and a
    // relayed request's answer from HubD.
    link->send(lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    ASSERT_NO_FATAL_FAILURE(publish(records::config(nv::APP_LINUX_FACE), 3));
    tool_t tool(public_path());
    ASSERT_TRUE(tool.connected());
    public_request_t ask = request(public_request_t::GET_CONFIG_REQUEST);
    ask.set_app(nv::APP_LINUX_FACE);
    ASSERT_TRUE(tool.send(ask));
    auto reply = tool.receive<public_reply_t>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag(), public_reply_t::GET_CONFIG_RESPONSE);
    EXPECT_EQ(reply->config_revision(), 3u);
    EXPECT_EQ(reply->config().SerializeAsString(), records::config(nv::APP_LINUX_FACE).SerializeAsString());

    const size_t before = link->frames().size();
    ASSERT_TRUE(tool.send(request(public_request_t::GET_CERTIFICATE_REQUEST)));
    ASSERT_TRUE(link->wait_frames(before + 1));
    public_request_t relayed;
    ASSERT_TRUE(relayed.ParseFromString(link->frames().back()));
    EXPECT_EQ(relayed.tag(), public_request_t::GET_CERTIFICATE_REQUEST);
    public_reply_t certificate = test_hubd::reply(public_reply_t::GET_CERTIFICATE_RESPONSE);
    certificate.set_certificate("certificate bytes");
    link->send(certificate);
    reply = tool.receive<public_reply_t>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag(), public_reply_t::GET_CERTIFICATE_RESPONSE);
    EXPECT_EQ(reply->certificate(), "certificate bytes");

    // Root's tools read the option maps on ".admin".
    tool_t admin(admin_path());
    nv::Admin2HubdMessage maps;
    maps.set_tag(nv::Admin2HubdMessage::GET_LEXMAP_REQUEST);
    maps.set_master(true);
    ASSERT_TRUE(admin.send(maps));
    const auto answer = admin.receive<nv::Hubd2AdminMessage>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tag(), nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE);
    EXPECT_EQ(answer->master_map().SerializeAsString(), records::lexmap("m").SerializeAsString());
    EXPECT_FALSE(answer->has_active_map());
}

TEST_F(session_process_test, a_tool_gets_the_sifter_started_for_it)
{
    component_t& sifter = install(role_t::sifter);
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(publish(records::config(nv::APP_SIFTER, true, sifter.exe_path())));

    tool_t tool(public_path());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "started on demand" : "already running");
        ASSERT_TRUE(tool.send(request(public_request_t::GET_SF_REQUEST)));
        const auto reply = tool.receive<public_reply_t>(20s);
        ASSERT_TRUE(reply) << session_lines();
        EXPECT_EQ(reply->tag(), public_reply_t::GET_SF_RESPONSE);
        EXPECT_FALSE(reply->has_error()) << describe(reply);
        EXPECT_EQ(reply->socket_path(), work_dir + "/run/.sf");
        EXPECT_EQ(reply->app(), nv::APP_SIFTER);
    }
    // One Sifter, a child of the session process, which HubD hears of.
    const auto start = sifter.wait_event("start");
    ASSERT_TRUE(start);
    EXPECT_TRUE(contains(start->args, "ppid=" + std::to_string(session))) << start->args;
    EXPECT_EQ(sifter.alive(), std::vector<pid_t>{sifter.last_pid()});
    const std::string running = std::to_string(nv::APP_SIFTER) + " " + std::to_string(sifter.last_pid());
    EXPECT_TRUE(report_where([&](const std::vector<std::string>& entries) {
        return std::find(entries.begin(), entries.end(), running) != entries.end();
    }));
}

// The whole road of a login: the PAM module asks HubD's admin socket, HubD
// the master, and the module publishes the sockets of the session process
// that now serves the login's namespace; a tool there finds the session at
// the published path; the close ends it all. The module names "/tmp", so
// the daemon's temporary directory is "/tmp" here.
TEST_F(session_process_test, a_login_through_the_pam_module_finds_its_session_at_the_published_paths)
{
    component_t& sifter = install(role_t::sifter);
    admin_socket_t admin(dir.file("hubd-admin"));
    options_t options;
    options.env["TMPDIR"] = "/tmp";
    hubd = std::make_unique<hubd_t>(options);
    nv::SessionConfig config = make_config(dir.file("state"), nv::LOG_LEVEL_DEBUG, stderr_log());
    config.set_public_socket_path(public_hubd.path());
    hubd->configure(1, config);
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);

    pam_login_t pam(dir.path(), NIVRA_PAM_MODULE, admin.path());
    pam.command("open");
    const auto opened = admin.serve(*hubd, 20s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->request.tag(), nv::Admin2HubdMessage::OPEN_SESSION_REQUEST);
    EXPECT_EQ(opened->request.pid(), static_cast<uint32_t>(pam.pid()));
    EXPECT_TRUE(opened->answer.put_env());
    EXPECT_FALSE(opened->answer.has_error()) << opened->answer.ShortDebugString();
    for (const auto& message : hubd->history())
        if (message.tag() == Session2HubdMessage::MY_INFO_NOTIFICATION && message.info().fork_size() == 1)
            session = static_cast<pid_t>(message.info().fork(0).pid());
    ASSERT_NE(session, 0);

    struct stat ns {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pam.pid()) + "/ns/mnt").c_str(), &ns), 0);
    const std::string n = std::to_string(ns.st_ino);
    work_dir = "/tmp/nvr-" + n;
    const std::string env_file = "/tmp/.nivra.session.env." + n;
    const std::string published = "NVR_PUBLIC_SOCKET=" + public_path() + "\nNVR_ADMIN_SOCKET=" + admin_path();
    EXPECT_EQ(pam.report(hubd.get(), 20s), "pam_open_session: Success\n" + published + "\n" + env_file +
                                               ": export NVR_PUBLIC_SOCKET=" + public_path() + "\n" + env_file +
                                               ": export NVR_ADMIN_SOCKET=" + admin_path());

    link = &public_hubd.accept();
    ASSERT_TRUE(link->wait_frames(subscription_frames));
    ASSERT_NO_FATAL_FAILURE(publish(records::config(nv::APP_SIFTER, true, sifter.exe_path())));
    pam.command("get_sf");
    const auto sf = pam.report(hubd.get(), 30s);
    ASSERT_TRUE(sf);
    EXPECT_EQ(*sf, "tag: GET_SF_RESPONSE socket_path: \"" + work_dir + "/run/.sf\" app: APP_SIFTER");
    EXPECT_EQ(sifter.alive().size(), 1u);

    pam.command("close");
    const auto closed = admin.serve(*hubd, 60s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->request.tag(), nv::Admin2HubdMessage::CLOSE_SESSION_REQUEST);
    EXPECT_FALSE(closed->answer.has_error()) << closed->answer.ShortDebugString();
    EXPECT_EQ(pam.report(hubd.get(), 20s), "pam_close_session: Success");
    // Answered once the session process was gone, and everything with it.
    EXPECT_TRUE(process_gone(session));
    EXPECT_TRUE(sifter.alive().empty());
    EXPECT_FALSE(exists(work_dir));
    EXPECT_FALSE(exists(env_file));
}

// The session's own connection to the Prober subscribes to its threats, and
// with PARSEC alone registers the file operations; users get their Prober
// sockets only once that is done, an unprivileged user only for its own uid.
struct prober_case_t {
    const char* name;
    bool parsec;
};

void PrintTo(const prober_case_t& c, std::ostream* out) { *out << c.name; }

class session_prober_test : public session_process_test, public ::testing::WithParamInterface<prober_case_t> {};

TEST_P(session_prober_test, users_get_prober_sockets_and_threats_reach_hubd)
{
    const prober_case_t& c = GetParam();
    nv_test::threat_db_t db(dir.file("threats.db"));
    nv_test::threat_row_t threat{7, int64_t{1234}};
    threat.owner_uid = int64_t{1000};
    db.add(threat);
    db.add(nv_test::history_row_t{7, 7});
    component_t& prober = install(role_t::prober, {"threats_db " + db.path()});

    options_t options;
    if (c.parsec) {
        ASSERT_EQ(::mkdir(dir.file("parsec").c_str(), 0755), 0);
        options.env["LD_LIBRARY_PATH"] = PARSEC_STANDIN_DIR;
        options.env[standin_parsec_dir_env] = dir.file("parsec");
    }
    ASSERT_NO_FATAL_FAILURE(open_session(options));
    ASSERT_NO_FATAL_FAILURE(publish(records::config(nv::APP_PROBER, true, prober.exe_path())));

    tool_t tool(public_path());
    ASSERT_TRUE(tool.send(get_prb(0)));
    const auto reply = tool.receive<public_reply_t>(20s);
    ASSERT_TRUE(reply) << session_lines();
    EXPECT_EQ(reply->tag(), public_reply_t::GET_PRB_RESPONSE);
    EXPECT_FALSE(reply->has_error()) << describe(reply);
    EXPECT_TRUE(is_socket(reply->socket_path())) << describe(reply);

    auto count = [&](const std::string& tag) {
        const auto events = prober.events();
        return std::count_if(events.begin(), events.end(),
                             [&](const auto& event) { return event.kind == "crecv" && event.tag() == tag; });
    };
    EXPECT_EQ(count("SUBSCRIBE_TO_THREATS"), 1);
    EXPECT_EQ(count("REGISTER_HANDLERS_REQUEST"), c.parsec ? 1 : 0);

    // An unprivileged user: its own uid, not another's.
    unprivileged_tool_t other([&] {
        tool_t own(public_path());
        std::string seen;
        for (const uint32_t uid : {static_cast<uint32_t>(nobody), 0u}) {
            if (!own.send(get_prb(uid)))
                return std::string("send failed");
            const auto answer = own.receive<public_reply_t>(20s);
            seen += answer && answer->has_error() ? "error " + std::to_string(answer->error().code())
                    : answer                      ? "path " + answer->socket_path()
                                                  : std::string("nothing");
            seen += answer ? " uid " + std::to_string(answer->uid()) + "\n" : "\n";
        }
        return seen;
    });
    EXPECT_EQ(other.report(), "path " + work_dir + "/run/prober-" + std::to_string(nobody) + ".sock uid " +
                                  std::to_string(nobody) + "\nerror " + std::to_string(nv::EC_PERMISSION_DENIED) +
                                  " uid 0\n");
    other.release();

    // A threat the Prober announces reaches HubD through the master.
    ASSERT_TRUE(prober.cue("notify 7"));
    const auto threats = hubd->expect(Session2HubdMessage::MY_THREATS_NOTIFICATION, 20s);
    ASSERT_EQ(threats.threat_size(), 1);
    EXPECT_EQ(threats.threat(0).detection_time(), 1234u);
    EXPECT_EQ(threats.threat(0).uid(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(parsec, session_prober_test,
                         ::testing::Values(prober_case_t{"without_parsec", false}, prober_case_t{"with_parsec", true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(session_process_test, a_tool_registers_itself_with_hubd_for_as_long_as_it_stays)
{
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string face = std::to_string(nv::APP_LINUX_FACE) + " ";
    auto has = [](const std::string& entry) {
        return [entry](const std::vector<std::string>& entries) {
            return std::find(entries.begin(), entries.end(), entry) != entries.end();
        };
    };
    auto ended = [&](const std::string& entry) {
        return has(entry + " exit " + std::to_string(nv::EC_LINK_DISCONNECTED));
    };
    {
        tool_t tool(public_path());
        ASSERT_TRUE(tool.send(my_appinfo(nv::APP_LINUX_FACE, ::getpid())));
        EXPECT_TRUE(report_where(has(face + std::to_string(::getpid()))));
    }
    // Gone with its connection: reported ended, then no longer listed.
    // Its exit is a record of work done: no later report replaces it.
    EXPECT_TRUE(report_where(ended(face + std::to_string(::getpid()))));
    EXPECT_TRUE(report_where([](const std::vector<std::string>& entries) { return entries.empty(); }));

    // An unprivileged tool speaks for its own process only.
    unprivileged_tool_t other([&] {
        std::string seen;
        tool_t foreign(public_path());
        foreign.send(my_appinfo(nv::APP_LINUX_FACE, 1));
        seen += foreign.wait_closed() ? "foreign closed\n" : "foreign open\n";
        // Open until the child ends: it leaves by _exit, without destructors.
        static tool_t own(public_path());
        own.send(my_appinfo(nv::APP_LINUX_FACE, ::getpid()));
        return seen + "registered";
    });
    EXPECT_EQ(other.report(), "foreign closed\nregistered");
    EXPECT_TRUE(report_where(has(face + std::to_string(other.child()))));
    // Listed while the tool stays, ended when it goes.
    const pid_t child = other.child();
    other.release();
    EXPECT_TRUE(report_where(ended(face + std::to_string(child))));
    for (const auto& message : hubd->history())
        EXPECT_FALSE(has(face + "1")(session_entries(message))) << "a process the tool is not was reported";
}

// A tool's end is a record of work done: however soon after its start it
// goes, HubD hears of its exit, then of the list without it.
TEST_F(session_process_test, a_tools_end_reaches_hubd_however_soon_it_goes)
{
    ASSERT_NO_FATAL_FAILURE(open_session());
    for (const auto stay : {0ms, 20ms, 50ms, 150ms}) {
        SCOPED_TRACE(stay.count());
        // Root speaks for any process.
        const int32_t pid = 40000 + static_cast<int32_t>(stay.count());
        const std::string entry = std::to_string(nv::APP_LINUX_FACE) + " " + std::to_string(pid);
        {
            tool_t tool(public_path());
            ASSERT_TRUE(tool.send(my_appinfo(nv::APP_LINUX_FACE, pid)));
            // Answered once the record is taken: a tool that leaves with
            // frames unread has them dropped.
            ASSERT_TRUE(tool.send(request(public_request_t::GET_NPRB_REQUEST)));
            ASSERT_TRUE(tool.receive<public_reply_t>(20s));
            std::this_thread::sleep_for(stay);
        }
        EXPECT_TRUE(report_where([&](const std::vector<std::string>& entries) {
            return std::count(entries.begin(), entries.end(),
                              entry + " exit " + std::to_string(nv::EC_LINK_DISCONNECTED));
        })) << "its exit";
        EXPECT_TRUE(report_where([&](const std::vector<std::string>& entries) {
            return std::none_of(entries.begin(), entries.end(),
                                [&](const std::string& e) { return e.rfind(entry, 0) == 0; });
        })) << "the list without it";
    }
}

// A component that keeps ending is relaunched at once, again and again,
// faster than the session's lists and the master's reports go; each run is
// a record of work done, and its exit reaches HubD, in order, whether HubD
// reads at once or in bursts behind large reports.
TEST_F(session_process_test, every_run_of_a_component_that_keeps_ending_reaches_hubd_with_its_exit)
{
    component_t& glint = install(role_t::glint, {"exit 0 30"});
    // At Notice: a HubD that reads in bursts leaves the daemon's lines
    // unread as well.
    ASSERT_NO_FATAL_FAILURE(open_session({}, false, nv::LOG_LEVEL_NOTICE));
    const struct {
        const char* name;
        int large_records; // of some 60 KB each, a tool's
        std::chrono::milliseconds pause;
    } rows[] = {
        {"HubD reads at once", 0, 0ms},
        {"HubD reads in bursts behind reports of 250 KB", 4, 400ms},
    };
    uint32_t revision = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tool_t tool(public_path());
        for (int i = 0; i < row.large_records; ++i) {
            auto record = my_appinfo(nv::APP_LINUX_FACE, 50000 + i);
            auto* generic = record.mutable_appinfo()->MutableExtension(nv::generic_info);
            generic->set_exe_path(std::string(60000, 'p'));
            generic->set_uid(0);
            ASSERT_TRUE(tool.send(record));
        }
        const size_t from = glint.event_count();
        nv::AppConfig config = records::config(nv::APP_LINUX_GLINT, true, glint.exe_path());
        config.MutableExtension(nv::linux_glint_config)->set_start(true);
        ASSERT_NO_FATAL_FAILURE(publish(config, ++revision));
        const auto runs_since = [&] {
            std::vector<pid_t> started;
            for (const auto& event : glint.events()) {
                if (event.index >= from && event.kind == "start")
                    started.push_back(event.pid);
            }
            return started;
        };
        // At least 3 s and 10 runs: a loaded machine starts a process
        // slowly, and fewer runs would prove little.
        const auto begin = std::chrono::steady_clock::now();
        const auto running = [&] {
            const auto now = std::chrono::steady_clock::now();
            return now < begin + 3s || (now < begin + 60s && runs_since().size() < 10);
        };
        while (running()) {
            std::this_thread::sleep_for(row.pause);
            while (hubd->recv(50ms)) {
            }
        }
        config.MutableExtension(nv::linux_glint_config)->set_start(false);
        ASSERT_NO_FATAL_FAILURE(publish(config, ++revision));
        // The exits of `runs` that reports carried, in the order of the
        // reports.
        const auto exits_of = [&](const std::vector<pid_t>& runs) {
            std::vector<pid_t> exits;
            for (const auto& message : hubd->history()) {
                if (message.tag() != Session2HubdMessage::MY_INFO_NOTIFICATION)
                    continue;
                for (const auto& fork : message.info().fork()) {
                    for (const auto& info : fork.appinfo()) {
                        const auto pid = static_cast<pid_t>(info.pid());
                        if (info.app() == nv::APP_LINUX_GLINT && info.has_exit_time() &&
                            std::find(runs.begin(), runs.end(), pid) != runs.end() &&
                            std::find(exits.begin(), exits.end(), pid) == exits.end())
                            exits.push_back(pid);
                    }
                }
            }
            return exits;
        };
        // Until every run has its exit, however slowly the reports come;
        // then until they stop.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (exits_of(runs_since()).size() < runs_since().size() && std::chrono::steady_clock::now() < deadline)
            hubd->recv(1s);
        while (hubd->recv(2s)) {
        }

        const std::vector<pid_t> runs = runs_since();
        ASSERT_GE(runs.size(), 10u) << "runs of LinuxGlint";
        // Each run's exit, in the order of the runs.
        const std::vector<pid_t> exits = exits_of(runs);
        EXPECT_EQ(exits, runs) << exits.size() << " exits of " << runs.size() << " runs";
    }
    EXPECT_TRUE(hubd->running());
}

// A CLOSE ends the session: its last list, with the exit of a tool it
// closed on its way out, reaches HubD in a report before the CLOSE's
// answer, and no report after the answer names the session.
TEST_F(session_process_test, a_closed_sessions_last_exits_go_before_the_answer_and_no_report_names_it_after)
{
    ASSERT_NO_FATAL_FAILURE(open_session());
    constexpr int32_t pid = 40100;
    const std::string entry = std::to_string(nv::APP_LINUX_FACE) + " " + std::to_string(pid);
    tool_t tool(public_path());
    ASSERT_TRUE(tool.send(my_appinfo(nv::APP_LINUX_FACE, pid)));
    ASSERT_TRUE(report_where([&](const std::vector<std::string>& entries) {
        return std::count(entries.begin(), entries.end(), entry) != 0;
    }));
    ASSERT_TRUE(hubd->send(close_request(login->pid())));
    bool exit_before = false;
    for (;;) {
        const auto message = hubd->recv(60s);
        ASSERT_TRUE(message) << "no answer to the CLOSE";
        if (message->tag() == Session2HubdMessage::CLOSE_SESSION_RESPONSE)
            break;
        if (message->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
            const auto entries = session_entries(*message);
            exit_before |= std::count(entries.begin(), entries.end(),
                                      entry + " exit " + std::to_string(nv::EC_LINK_DISCONNECTED)) != 0;
        }
    }
    EXPECT_TRUE(exit_before) << "the tool's exit before the answer";
    while (const auto later = hubd->recv(1s)) {
        if (later->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
            EXPECT_EQ(later->info().fork_size(), 0) << later->ShortDebugString();
        }
    }
    EXPECT_TRUE(process_gone(session));
    session = 0;
}

// A stranger's record is bounded where it enters: however large, it ends
// only the stranger's connection. The largest frame would not have fitted
// the session's own frame to the master; one a few bytes smaller, the
// master's report to HubD.
TEST_F(session_process_test, a_strangers_oversized_record_ends_only_its_own_connection)
{
    ASSERT_NO_FATAL_FAILURE(open_session());
    constexpr size_t link_maximum = 64 << 20;
    unprivileged_tool_t stranger([&] {
        std::string seen;
        for (const size_t size : {link_maximum, link_maximum - 5}) {
            public_request_t record = my_appinfo(nv::APP_LINUX_FACE, ::getpid());
            auto& path = *record.mutable_appinfo()->MutableExtension(nv::generic_info)->mutable_exe_path();
            record.mutable_appinfo()->MutableExtension(nv::generic_info)->set_uid(nobody);
            for (int round = 0; round < 8 && record.ByteSizeLong() != size; ++round) {
                const size_t now = record.ByteSizeLong();
                path.resize(path.size() + size - now);
            }
            tool_t tool(public_path());
            seen += std::to_string(link_maximum - record.ByteSizeLong()) + " under: ";
            // Closed once read, or while still sending: a stranger may not
            // make the session hold a quarter of what all clients may.
            seen += !tool.send(record) || tool.wait_closed(30s) ? "closed\n" : "not closed\n";
        }
        // Open until the child ends: it leaves by _exit, without destructors.
        static tool_t own(public_path());
        own.send(my_appinfo(nv::APP_LINUX_FACE, ::getpid()));
        return seen + "registered";
    });
    EXPECT_EQ(stranger.report(60s), "0 under: closed\n5 under: closed\nregistered");
    const std::string face = std::to_string(nv::APP_LINUX_FACE) + " " + std::to_string(stranger.child());
    EXPECT_TRUE(report_where([&](const std::vector<std::string>& entries) {
        return std::find(entries.begin(), entries.end(), face) != entries.end();
    }));

    // The session and its master serve on; no report carried the records.
    tool_t tool(public_path());
    public_request_t ask = request(public_request_t::GET_CONFIG_REQUEST);
    ask.set_app(nv::APP_GENERIC);
    ASSERT_TRUE(tool.send(ask));
    const auto reply = tool.receive<public_reply_t>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag(), public_reply_t::GET_CONFIG_RESPONSE);
    EXPECT_TRUE(hubd->running());
    EXPECT_FALSE(process_gone(session));
    for (const auto& message : hubd->history())
        EXPECT_LT(message.ByteSizeLong(), size_t{1} << 20) << tag_name(message.tag());
}

// A front end that changes its record as fast as the socket takes it, while
// HubD reads nothing: the session's list to the master and the master's
// report to HubD carry the latest state, so neither link fills up, and
// once HubD reads, the report it ends with holds the latest record. Root's
// tool, whose changes no rate bounds; another uid's are refused past a
// burst. (At Notice, so that no line per record waits for HubD to read the
// stderr.)
TEST_F(session_process_test, a_front_end_that_churns_its_record_ends_neither_the_session_nor_the_master)
{
    ASSERT_NO_FATAL_FAILURE(open_session({}, false, nv::LOG_LEVEL_NOTICE));
    constexpr uint32_t changes = 4000;
    unprivileged_tool_t churner(
        [&] {
            // Open until the child ends: it leaves by _exit, without destructors.
            static tool_t tool(public_path());
            public_request_t record = my_appinfo(nv::APP_LINUX_FACE, ::getpid());
            auto* generic = record.mutable_appinfo()->MutableExtension(nv::generic_info);
            generic->set_uid(nobody);
            generic->set_exe_path(std::string(60 << 10, 'p'));
            for (uint32_t i = 1; i <= changes; ++i) {
                record.mutable_appinfo()->set_config_revision(i);
                if (!tool.send(record))
                    return "change " + std::to_string(i) + " not sent";
            }
            return std::string("sent");
        },
        0);
    EXPECT_EQ(churner.report(120s), "sent");
    ASSERT_TRUE(hubd->running()) << session_lines();
    ASSERT_FALSE(process_gone(session)) << session_lines();

    // Reports keep coming for as long as the session works through the
    // churn, each with a later revision: a slow build may send many.
    std::optional<uint32_t> latest;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (latest != changes && std::chrono::steady_clock::now() < deadline) {
        const auto report = hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION, 30s);
        for (const auto& fork : report.info().fork()) {
            for (const auto& info : fork.appinfo()) {
                if (info.pid() == churner.child())
                    latest = info.config_revision();
            }
        }
    }
    EXPECT_EQ(latest, changes);
    EXPECT_TRUE(hubd->running());
    EXPECT_FALSE(process_gone(session));
}

// A stranger churning its record the same way is refused past its burst
// and closed: the session and the master go on, and the record leaves with
// the connection.
TEST_F(session_process_test, a_strangers_churn_ends_only_its_own_connection)
{
    ASSERT_NO_FATAL_FAILURE(open_session({}, false, nv::LOG_LEVEL_NOTICE));
    unprivileged_tool_t churner([&] {
        // Open until the child ends: it leaves by _exit, without destructors.
        static tool_t tool(public_path());
        public_request_t record = my_appinfo(nv::APP_LINUX_FACE, ::getpid());
        auto* generic = record.mutable_appinfo()->MutableExtension(nv::generic_info);
        generic->set_uid(nobody);
        generic->set_exe_path(std::string(60 << 10, 'p'));
        for (uint32_t i = 1; i <= 4000; ++i) {
            record.mutable_appinfo()->set_config_revision(i);
            if (!tool.send(record))
                return std::string("refused");
        }
        return std::string("all sent");
    });
    EXPECT_EQ(churner.report(120s), "refused");
    ASSERT_TRUE(hubd->running()) << session_lines();
    ASSERT_FALSE(process_gone(session)) << session_lines();
    // A record of root's, registered after the stranger's end, marks the
    // reports that come after it.
    tool_t tool(public_path());
    ASSERT_TRUE(tool.send(my_appinfo(nv::APP_LINUX_FACE, ::getpid())));
    const std::string face = std::to_string(nv::APP_LINUX_FACE) + " ";
    const std::string marker = face + std::to_string(::getpid());
    const std::string stranger = face + std::to_string(churner.child());
    EXPECT_TRUE(report_where([&](const std::vector<std::string>& entries) {
        const bool marked = std::find(entries.begin(), entries.end(), marker) != entries.end();
        return marked && std::none_of(entries.begin(), entries.end(), [&](const std::string& entry) {
                   return entry == stranger || entry.rfind(stranger + " ", 0) == 0;
               });
    }));
    EXPECT_TRUE(hubd->running());
    EXPECT_FALSE(process_gone(session));
}

// However the session process ends, its sockets, its components and its
// work directory go with it.
struct end_case_t {
    const char* name;
    enum { hubd_closes, sigterm } how;
    int status;
    std::vector<std::string> lines;
};

void PrintTo(const end_case_t& c, std::ostream* out) { *out << c.name; }

class session_end_test : public session_process_test, public ::testing::WithParamInterface<end_case_t> {};

TEST_P(session_end_test, ends_with_its_components_and_leaves_nothing)
{
    const end_case_t& c = GetParam();
    component_t& sifter = install(role_t::sifter);
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(publish(records::config(nv::APP_SIFTER, true, sifter.exe_path())));
    tool_t tool(public_path());
    ASSERT_TRUE(tool.send(request(public_request_t::GET_SF_REQUEST)));
    ASSERT_TRUE(tool.receive<public_reply_t>(20s));
    ASSERT_EQ(sifter.alive().size(), 1u);

    if (c.how == end_case_t::hubd_closes)
        link->close();
    else
        ASSERT_EQ(::kill(session, SIGTERM), 0);
    ASSERT_TRUE(hubd->wait_log(
        source_t::stderr_pipe,
        "Session-" + std::to_string(session) + ": Exited with status " + std::to_string(c.status) + "\n", 30s))
        << session_lines();
    EXPECT_TRUE(wait_gone(session, 10s));
    EXPECT_TRUE(tool.wait_closed());
    for (const auto& line : c.lines)
        EXPECT_TRUE(session_logged(line)) << line << "\n" << session_lines();
    // The Sifter was asked to end, and did, before the session did.
    EXPECT_TRUE(sifter.wait_event("signal"));
    EXPECT_TRUE(sifter.alive().empty());
    EXPECT_FALSE(exists(public_path()));
    EXPECT_FALSE(exists(admin_path()));
    EXPECT_FALSE(exists(work_dir));
    // The master goes on without it.
    EXPECT_TRUE(report_where([](const std::vector<std::string>&) { return true; }));
    EXPECT_TRUE(hubd->running());
    // The session's last list, the Sifter's exit in it, went before its
    // link to the master closed, and on to HubD.
    const std::string ended = std::to_string(nv::APP_SIFTER) + " " + std::to_string(sifter.last_pid()) + " exit ";
    const auto carries_exit = [&](const Session2HubdMessage& message) {
        if (message.tag() != Session2HubdMessage::MY_INFO_NOTIFICATION)
            return false;
        const auto entries = session_entries(message);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& entry) { return entry.rfind(ended, 0) == 0; });
    };
    bool heard = std::any_of(hubd->history().begin(), hubd->history().end(), carries_exit);
    while (!heard) {
        const auto message = hubd->recv(5s);
        if (!message)
            break;
        heard = carries_exit(*message);
    }
    EXPECT_TRUE(heard) << "the Sifter's exit";
}

INSTANTIATE_TEST_SUITE_P(ends, session_end_test,
                         ::testing::Values(end_case_t{"hubd_closes_its_public_socket",
                                                      end_case_t::hubd_closes,
                                                      6,
                                                      {"Error: HubD: Link disconnected",
                                                       "Notice: Exit with status 6 (Link disconnected)"}},
                                           end_case_t{"sigterm",
                                                      end_case_t::sigterm,
                                                      0,
                                                      {"Notice: Termination signal received, exiting...",
                                                       "Notice: Exit with status 0 (Success)"}}),
                         [](const auto& test) { return std::string(test.param.name); });

// A Prober's child that keeps everything the Prober held (its outputs, its
// link, the session's own connection to it) and ignores SIGTERM: the session
// still ends at once on SIGTERM and removes its work directory. Inside the
// Prober's process group it ends with the Prober; one that left the group
// can only be let go.
struct grandchild_case_t {
    const char* name;
    const char* cue;
    bool in_group;
};

void PrintTo(const grandchild_case_t& c, std::ostream* out) { *out << c.name; }

class session_grandchild_test : public session_process_test, public ::testing::WithParamInterface<grandchild_case_t> {};

TEST_P(session_grandchild_test, a_grandchild_holding_what_the_prober_held_does_not_hold_up_the_sessions_end)
{
    const grandchild_case_t& c = GetParam();
    nv_test::threat_db_t db(dir.file("threats.db"));
    component_t& prober = install(role_t::prober, {"threats_db " + db.path()});
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(publish(records::config(nv::APP_PROBER, true, prober.exe_path())));
    // Answered only once the session's own connection to the Prober is set
    // up, so the grandchild inherits that connection too.
    tool_t tool(public_path());
    ASSERT_TRUE(tool.send(get_prb(0)));
    const auto reply = tool.receive<public_reply_t>(20s);
    ASSERT_TRUE(reply && !reply->has_error()) << describe(reply) << session_lines();
    ASSERT_TRUE(prober.wait_event("accept"));
    const pid_t component = prober.last_pid();
    ASSERT_TRUE(prober.cue(c.cue));
    const auto forked = prober.wait_event("grandchild");
    ASSERT_TRUE(forked);
    const pid_t grandchild = static_cast<pid_t>(std::stol(forked->tag()));
    // Ended, not only signalled, before the check that no component
    // outlives its session process.
    struct cleanup_t {
        pid_t pid;
        ~cleanup_t() { EXPECT_TRUE(wait_ended(pid, 10s, SIGKILL)) << "grandchild " << pid; }
    } cleanup{grandchild};

    ASSERT_EQ(::kill(session, SIGTERM), 0);
    // Long before the master's grace of 25 s would end it with SIGKILL.
    EXPECT_TRUE(
        hubd->wait_log(source_t::stderr_pipe, "Session-" + std::to_string(session) + ": Exited with status 0\n", 15s))
        << session_lines();
    EXPECT_TRUE(wait_gone(session, 10s));
    EXPECT_FALSE(exists(work_dir));
    EXPECT_TRUE(prober.wait_event("exit"));
    if (c.in_group) {
        // Killed with the group, which the session does not wait for.
        EXPECT_TRUE(wait_ended(grandchild, 10s));
        EXPECT_EQ(prober.alive(), std::vector<pid_t>{});
        EXPECT_EQ(standin_component::live_group_members(component), std::vector<pid_t>{});
    }
}

INSTANTIATE_TEST_SUITE_P(grandchildren, session_grandchild_test,
                         ::testing::Values(grandchild_case_t{"in_the_group", "grandchild 60000 hold stubborn", true},
                                           grandchild_case_t{"apart", "grandchild 60000 hold stubborn apart", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// Without HubD's public socket there is no session: the session process
// ends at once with the code of the failed connect, before it makes its
// work directory or its sockets.
TEST_F(session_process_test, a_session_process_without_hubds_public_socket_ends_at_once)
{
    options_t options;
    options.env["TMPDIR"] = temp_path;
    hubd = std::make_unique<hubd_t>(options);
    nv::SessionConfig config = session_config(nv::LOG_LEVEL_DEBUG, stderr_log());
    const std::string missing = dir.file("no-hubd-public");
    config.set_public_socket_path(missing);
    hubd->configure(1, config);
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    login.emplace(login_t::new_namespace());
    hubd->send(open_request(login->pid()));
    const auto info = hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    ASSERT_EQ(info.info().fork_size(), 1);
    session = static_cast<pid_t>(info.info().fork(0).pid());

    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe,
                               "Session-" + std::to_string(session) + ": Exited with status " +
                                   std::to_string(nv::EC_NO_SUCH_ENTRY) + "\n",
                               20s))
        << session_lines();
    EXPECT_TRUE(session_logged("Error: connect: No such file or directory")) << session_lines();
    EXPECT_TRUE(session_logged("Notice: Exit with status 23 (No such file or directory)\n")) << session_lines();
    EXPECT_FALSE(contains(session_lines(), "sn_scoped_dir_t")) << session_lines();
    EXPECT_EQ(::rmdir(temp_path.c_str()), 0) << "the temporary directory holds something";
}

// The lines of `text` that begin with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (text.compare(start, prefix.size(), prefix) == 0)
            found.push_back(text.substr(start + prefix.size(), end - start - prefix.size()));
    }
    return found;
}

// A session process takes its configuration from its master alone: its own
// SIGHUP changes nothing, and a configuration that the master passes on is
// taken in place, with the log set up again from it.
TEST_F(session_process_test, a_session_process_ignores_sighup_and_follows_its_masters_configuration)
{
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string own = "F-" + std::to_string(session) + ": ";
    // A request answered from the cache: the session is there and serves.
    auto serves = [&] {
        tool_t tool(public_path());
        public_request_t ask = request(public_request_t::GET_CONFIG_REQUEST);
        ask.set_app(nv::APP_CONSOLE_TOOL);
        const auto reply = tool.send(ask) ? tool.receive<public_reply_t>() : std::nullopt;
        return reply && reply->error().code() == nv::EC_INVALID_ARGUMENT;
    };

    // Delivered before the session could answer anything more.
    ASSERT_EQ(::kill(session, SIGHUP), 0);
    EXPECT_TRUE(serves());

    hubd->signal(SIGHUP);
    hubd->configure(2, session_config(nv::LOG_LEVEL_NOTICE, stderr_log()));
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, own + "Debug: reinitialization\n")) << session_lines();
    EXPECT_TRUE(serves());

    // The master, at Notice now too, no longer logs the end of its session
    // process: the session's own last line tells it.
    ASSERT_EQ(::kill(session, SIGTERM), 0);
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, own + "Notice: Exit with status 0 (Success)\n", 30s))
        << session_lines();
    EXPECT_TRUE(wait_gone(session, 10s));
    const auto lines = lines_after(session_lines(), own);
    const auto reinitialized = std::find(lines.begin(), lines.end(), "Debug: reinitialization");
    ASSERT_NE(reinitialized, lines.end());
    // Nothing about the SIGHUP; from the new configuration on, Notice and
    // above only.
    EXPECT_EQ(
        std::count_if(lines.begin(), reinitialized, [](const std::string& line) { return contains(line, "SIGHUP"); }),
        0);
    EXPECT_EQ(std::vector<std::string>(reinitialized + 1, lines.end()),
              (std::vector<std::string>{"Notice: Termination signal received, exiting...",
                                        "Notice: Exit with status 0 (Success)"}));
}

// With its master gone, a session process shuts down and ends with the
// code of its link; its lines reach the syslog it shares with the master.
TEST_F(session_process_test, a_session_process_whose_master_is_gone_ends_with_the_link)
{
    std::string why;
    if (!private_syslog_supported(&why))
        GTEST_SKIP() << "no syslog to read: " << why;
    // The session process becomes this process's child once the master is
    // gone, so that its exit status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct subreaper_t {
        ~subreaper_t() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } subreaper;
    ASSERT_NO_FATAL_FAILURE(open_session({}, true));

    hubd->signal(SIGKILL);
    ASSERT_TRUE(hubd->wait_exit());
    int status = -1;
    for (int i = 0; i < 600 && ::waitpid(session, &status, WNOHANG) == 0; ++i)
        hubd->pump(50ms);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), nv::EC_LINK_DISCONNECTED);
    // Facility DAEMON (3) with the level's priority: Error 3, Notice 5.
    const std::string own = " nvtest F[" + std::to_string(session) + "]: ";
    for (const auto& [priority, text] : std::vector<std::pair<int, std::string>>{
             {27, "Session: Link disconnected"}, {29, "Exit with status 6 (Link disconnected)"}}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(hubd->wait_log(source_t::syslog, own + text + "\n"));
        const auto lines = lines_after(hubd->log(source_t::syslog), "<" + std::to_string(priority) + ">");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= own.size() + text.size() &&
                   line.compare(line.size() - own.size() - text.size(), std::string::npos, own + text) == 0;
        })) << hubd->log(source_t::syslog);
    }
    EXPECT_FALSE(exists(public_path()));
}

} // namespace
