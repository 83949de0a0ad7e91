// The stand-in component as a real child process, against test peers that
// play the session: its start as a launcher starts it, each role's basic
// exchange, its own requests on cue, the Prober's client sockets with their
// threat and handler traffic, and the ways it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hubd_linux_glint_ipc.pb.h"
#include "hubd_prb_ipc.pb.h"
#include "hubd_sf_ipc.pb.h"
#include "nv_test_files.h"
#include "nv_test_peer.h"
#include "prb_client_ipc.pb.h"
#include "standin_component_control.h"

namespace {

using namespace std::chrono_literals;
using standin_component::component_t;
using standin_component::default_timeout;
using standin_component::process_t;
using standin_component::role_t;
using output_t = process_t::output_t;

// The session's end of a monitor socket, naming its message types.
template <class Received, class Sent> struct session_t : nv_test::peer_t<Received, Sent> {
    using nv_test::peer_t<Received, Sent>::peer_t;
    using received_type = Received;
    using sent_type = Sent;
};
using sf_session_t = session_t<nv::SF2HubdMessage, nv::Hubd2SFMessage>;
using prb_session_t = session_t<nv::Prb2HubdMessage, nv::Hubd2PrbMessage>;
using glint_session_t = session_t<nv::LinuxGlint2HubdMessage, nv::Hubd2LinuxGlintMessage>;
using prb_client_t = nv_test::peer_t<prc::ServerMessage, prc::ClientMessage>;

// For waits on something that should not happen.
constexpr auto short_wait = 200ms;

// Starts the component with the peer's other end as its monitor socket.
std::unique_ptr<process_t> start(component_t& component, nv_test::raw_peer_t& session, bool log_pipe = true)
{
    // The order matters: `process_t` gives the child its own copy of the descriptor while this one
    // is still open, and only then is this one closed. A copy left open in the test would keep the
    // socket alive after the component has gone, and the waits for a closed session would run out.
    auto end = session.local();
    auto process = std::make_unique<process_t>(component, end->native_handle(), log_pipe);
    end->close();
    return process;
}

// These strings are compared with what the component itself writes: the first word of its "start"
// event and the name in its greeting line. A change here must match the program's own spelling.
const char* role_name(role_t role)
{
    switch (role) {
    case role_t::sifter: return "Sifter";
    case role_t::prober: return "Prober";
    case role_t::glint: return "LinuxGlint";
    }
    // The switch has no default, so a compiler that checks enumerations can point out a role added
    // later. This return only serves a value outside the enumerators.
    return "?";
}

// A message of the component's own kind, as the session would receive it.
std::unique_ptr<google::protobuf::Message> component_message(role_t role)
{
    switch (role) {
    case role_t::sifter: return std::make_unique<nv::SF2HubdMessage>();
    case role_t::prober: return std::make_unique<nv::Prb2HubdMessage>();
    case role_t::glint: return std::make_unique<nv::LinuxGlint2HubdMessage>();
    }
    return nullptr;
}

// The next frame from the component, as short text; "" when none came.
std::string receive_text(role_t role, nv_test::raw_peer_t& session, std::chrono::milliseconds wait = default_timeout)
{
    // The frame is taken as raw bytes and parsed by the type the role selects, which lets one
    // function serve rows of different roles. An empty result stands for no frame within `wait` as
    // well as for one that does not parse.
    const auto body = session.receive_frame(wait);
    auto message = component_message(role);
    // The partial parse accepts messages that lack required fields, which some cues send on
    // purpose; a strict parse would turn them into "".
    if (!body || !message->ParsePartialFromString(*body))
        return {};
    return message->ShortDebugString();
}

// The members outlive the locals of each test. Within a test the component is declared first, then
// the session, then the process, so they are destroyed in reverse: `process_t` keeps a reference
// to its component and must go before it.
struct StandinComponent : ::testing::Test {
    nv_test::scratch_dir_t dir;
    boost::asio::io_context io;

    // The whole path for the configuration, a revision and a reload: the
    // same for the three roles but for their message types.
    template <class Session> void basic_exchange(role_t role)
    {
        SCOPED_TRACE(role_name(role));
        component_t component(dir.path(), role);
        Session session(io);
        auto process = start(component, session);

        using response_t = typename Session::sent_type;
        // Each round answers one configuration request. The request of round 7 comes from the
        // start of the process, that of round 8 from the SIGHUP sent at the end of round 7.
        for (const unsigned revision : {7u, 8u}) {
            SCOPED_TRACE(revision);
            // A failed ASSERT returns from this helper only, not from the test that calls it, so
            // the remaining roles are still tried after one has failed.
            ASSERT_TRUE(session.expect(Session::received_type::GET_CONFIG_REQUEST, default_timeout));
            response_t response;
            response.set_tag(response_t::GET_CONFIG_RESPONSE);
            response.set_config_revision(revision);
            response.mutable_config()->set_exe_path(component.exe_path());
            session.send(response);

            const auto info = session.expect(Session::received_type::MY_INFO_NOTIFICATION, default_timeout);
            ASSERT_TRUE(info);
            EXPECT_EQ(info->config_revision(), revision);
            EXPECT_TRUE(info->has_info());
            // The search starts at event 0, so in round 8 it finds the response of round 7 again.
            // Both carry the same `exe_path`; the revision of each round is checked through the
            // MY_INFO message above.
            const auto recorded = component.wait_event("recv", "GET_CONFIG_RESPONSE", 0, default_timeout);
            ASSERT_TRUE(recorded);
            EXPECT_EQ(recorded->template message<response_t>().config().exe_path(), component.exe_path());
            // Sent only in the first round, and only after its MY_INFO has arrived. A SIGHUP in
            // the second round would bring a third request that nobody answers.
            if (revision == 7u) // a reload: the component asks again
                process->signal(SIGHUP);
        }

        // A snapshot: `has` looks in this copy and does not wait, so whatever it is asked for must
        // have been logged by now. It compares the whole of `args`, not just the first word.
        const auto events = component.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].kind, "start");
        EXPECT_EQ(events[0].tag(), role_name(role));
        EXPECT_EQ(events[0].pid, process->pid());
        EXPECT_EQ(component.last_pid(), process->pid());
        auto has = [&](const std::string& kind, const std::string& args) {
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& event) { return event.kind == kind && event.args == args; });
        };
        // Descriptors 0 to 2 are the standard ones, 3 is the monitor socket and 4 the log pipe.
        // The match is exact, so a descriptor leaked from the test process would show up as an
        // extra number and fail here.
        EXPECT_TRUE(has("fds", "0 1 2 3 4"));
        EXPECT_TRUE(has("env", "NIVRA_MONITOR=3"));
        EXPECT_TRUE(has("env", "NIVRA_ADD_LOG_PIPE=4"));
        EXPECT_TRUE(has("signal", "SIGHUP"));
        const std::string hello = std::string("standin_component: ") + role_name(role) + " started\n";
        // The greeting is expected on both outputs. It is waited for because a pipe's text reaches
        // the test separately from the messages and the event log.
        EXPECT_TRUE(process->wait_output(output_t::stderr_pipe, hello));
        EXPECT_TRUE(process->wait_output(output_t::log_pipe, hello));
    }
};

TEST_F(StandinComponent, EveryRoleAsksForItsConfigurationAgainOnReloadAndReportsTheRevision)
{
    basic_exchange<sf_session_t>(role_t::sifter);
    basic_exchange<prb_session_t>(role_t::prober);
    basic_exchange<glint_session_t>(role_t::glint);
}

TEST_F(StandinComponent, SendsWhatItsCuesSay)
{
    // An empty `sent` marks a cue the component must refuse: the row then expects an "error" event
    // and silence on the socket instead of a message.
    struct row_t {
        role_t role;
        const char* cue;
        const char* sent; // the message as short text
    } const rows[] = {
        {role_t::sifter, "report_info 12", "tag: MY_INFO_NOTIFICATION config_revision: 12 info { }"},
        {role_t::sifter, "stat busy 20", "tag: MY_STAT_NOTIFICATION stat { nclients { base: 1 in: 1 out: 1 } }"},
        {role_t::sifter, "stat idle 20", "tag: MY_STAT_NOTIFICATION stat { nclients { base: 0 in: 0 out: 0 } }"},
        {role_t::prober, "stat busy 20", "tag: MY_STAT_NOTIFICATION stat { clients { base: 2 in: 1 out: 1 } }"},
        {role_t::prober, "stat idle 20", "tag: MY_STAT_NOTIFICATION stat { clients { base: 1 in: 0 out: 0 } }"},
        {role_t::prober, "get_sf", "tag: GET_SF_REQUEST"},
        {role_t::prober, "get_sf 3", "tag: GET_SF_REQUEST app: APP_PROBER"},
        {role_t::prober, "check_token a b", ""},
        {role_t::prober, "check_token abc", "tag: CHECK_TOKEN_REQUEST token: \"abc\""},
        {role_t::glint, "get_prb 1000", "tag: GET_PRB_REQUEST uid: 1000"},
        {role_t::glint, "ask_config", "tag: GET_CONFIG_REQUEST"},
        // Incomplete messages too, for the session's checks.
        {role_t::glint, "send tag: MY_INFO_NOTIFICATION info { }", "tag: MY_INFO_NOTIFICATION info { }"},
        {role_t::prober, "send tag: MY_STAT_NOTIFICATION stat { }", "tag: MY_STAT_NOTIFICATION stat { }"},
        // Cues that a role does not take send nothing.
        {role_t::glint, "stat idle", ""},
        {role_t::sifter, "get_sf", ""},
        {role_t::prober, "get_prb 5", ""},
        {role_t::glint, "send tag: CHECK_TOKEN_REQUEST", ""},
        {role_t::sifter, "exit soon", ""},
        {role_t::sifter, "no such cue", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cue);
        // A fresh directory for each row gives it an empty event log, so an "error" event found
        // from position 0 belongs to this row's cue.
        nv_test::scratch_dir_t scratch;
        component_t component(scratch.path(), row.role);
        // Without this the first frame would be the GET_CONFIG_REQUEST of the start, and the
        // comparison below would see it instead of the cue's message.
        component.at_start({"config skip"});
        nv_test::raw_peer_t session(io);
        auto process = start(component, session);
        // True means only that the cue was taken, not that it could be run: the refused rows pass
        // this check too and are told apart by their "error" event.
        ASSERT_TRUE(component.cue(row.cue));
        if (*row.sent) {
            EXPECT_EQ(receive_text(row.role, session), row.sent);
            // `rfind` with position 0 tests for a prefix: "stat busy 20" gives 0 and a second
            // message is awaited, while "send tag: MY_STAT_NOTIFICATION stat { }" does not match
            // and is sent once.
            if (std::string(row.cue).rfind("stat ", 0) == 0) { // and again, periodically
                EXPECT_EQ(receive_text(row.role, session), row.sent);
            }
            EXPECT_FALSE(component.wait_event("error", {}, 0, 0ms));
        } else {
            // Waiting for the error first means the cue has been dealt with before the check for
            // silence begins, so the short wait there is not used up by a slow process.
            const auto error = component.wait_event("error");
            ASSERT_TRUE(error);
            EXPECT_EQ(error->args, std::string("cannot run the cue: ") + row.cue);
            EXPECT_EQ(receive_text(row.role, session, short_wait), "");
        }
    }
}

TEST_F(StandinComponent, ProberAnswersSocketRequestsAsCued)
{
    component_t component(dir.path(), role_t::prober);
    component.at_start({"config skip"});
    prb_session_t session(io);
    // One process serves all rows, so their order counts: settings and the configuration carry
    // over. The `run_dir` sent for uid 1001 still decides the path for 1004, and "sockets serve"
    // must undo the "ignore" of the row before.
    auto process = start(component, session);
    const std::string run_dir = dir.file("run");
    // Made by the test because binding a Unix socket creates the socket file but not the directory
    // it lies in.
    ASSERT_EQ(::mkdir(run_dir.c_str(), 0755), 0);

    struct row_t {
        const char* cue; // run first, when set
        bool configure;  // send a configuration with run_dir first
        unsigned uid;
        std::string path; // expected client_socket; "" for none
        int error;        // expected error code; -1 for none
        bool answered;
    } const rows[] = {
        {nullptr, false, 1000, component.control_dir() + "/prober-1000.sock", -1, true},
        {nullptr, false, 1000, component.control_dir() + "/prober-1000.sock", -1, true}, // the same socket again
        {nullptr, true, 1001, run_dir + "/prober-1001.sock", -1, true},
        {"sockets error 10", false, 1002, "", 10, true},
        {"sockets ignore", false, 1003, "", -1, false},
        {"sockets serve", false, 1004, run_dir + "/prober-1004.sock", -1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        if (row.cue) {
            ASSERT_TRUE(component.cue(row.cue));
        }
        if (row.configure) {
            nv::Hubd2PrbMessage config;
            config.set_tag(nv::Hubd2PrbMessage::GET_CONFIG_RESPONSE);
            config.set_config_revision(1);
            config.mutable_config()->set_run_dir(run_dir);
            session.send(config);
            // The report shows that the configuration has been taken in. Only then is the socket
            // requested, so its path must lie in `run_dir`.
            ASSERT_TRUE(session.expect(nv::Prb2HubdMessage::MY_INFO_NOTIFICATION, default_timeout));
        }
        nv::Hubd2PrbMessage request;
        request.set_tag(nv::Hubd2PrbMessage::CREATE_SOCKET_REQUEST);
        request.set_uid(row.uid);
        // Taken before the request is sent. Earlier rows have logged the same kind and tag, and a
        // search from 0 would find one of theirs; counting after the send could miss the new
        // event.
        const size_t before = component.event_count();
        session.send(request);
        if (!row.answered) {
            // The silence is measured from the moment the component has read the request.
            // Otherwise a slow process could look like one that chose not to answer.
            ASSERT_TRUE(component.wait_event("recv", "CREATE_SOCKET_REQUEST", before));
            EXPECT_FALSE(session.receive(short_wait));
            continue;
        }
        const auto answer = session.expect(nv::Prb2HubdMessage::CREATE_SOCKET_RESPONSE, default_timeout);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->uid(), row.uid);
        EXPECT_EQ(answer->client_socket(), row.path);
        // Maps a missing error to -1 so that one comparison covers both cases: the row with
        // "sockets error 10" expects 10, the served rows expect -1.
        EXPECT_EQ(answer->has_error() ? static_cast<int>(answer->error().code()) : -1, row.error);
        if (row.path.empty())
            continue;
        // A real listening socket: a client connects.
        struct stat st {};
        ASSERT_EQ(::stat(row.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds. The structure was zeroed, so the path
        // always ends in a zero byte; a path too long for the field would be cut and the connect
        // would fail.
        row.path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Its sockets go with it.
    ASSERT_TRUE(component.cue("exit 0"));
    // `wait_exit` returns an optional, so a clean exit with status 0 still counts as true; only a
    // process that still runs gives false. The socket files are looked for after this point
    // because they go away as the process ends.
    ASSERT_TRUE(process->wait_exit());
    // One path from each place sockets were bound: the control directory used before the
    // configuration came, and `run_dir` used after it.
    for (const auto& path : {component.control_dir() + "/prober-1000.sock", run_dir + "/prober-1001.sock"}) {
        struct stat st {};
        EXPECT_NE(::stat(path.c_str(), &st), 0) << path;
    }
}

TEST_F(StandinComponent, ProberClientSocketCarriesThreatsAndHandlerRequests)
{
    component_t component(dir.path(), role_t::prober);
    const std::string db = dir.file("threats.db");
    // Start cues are in force before any request is handled, so the first subscription is already
    // answered with this database path and history id 41.
    component.at_start({"config skip", "threats_db " + db, "subscribe answer 41"});
    prb_session_t session(io);
    auto process = start(component, session);

    nv::Hubd2PrbMessage request;
    request.set_tag(nv::Hubd2PrbMessage::CREATE_SOCKET_REQUEST);
    request.set_uid(0);
    session.send(request);
    const auto answer = session.expect(nv::Prb2HubdMessage::CREATE_SOCKET_RESPONSE, default_timeout);
    ASSERT_TRUE(answer && answer->has_client_socket());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    answer->client_socket().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    prb_client_t client(io, fd);

    prc::ClientMessage subscribe;
    subscribe.set_tag(prc::ClientMessage::SUBSCRIBE_TO_THREATS);
    // Before the subscription, a notification has nowhere to go.
    ASSERT_TRUE(component.cue("notify 4"));
    // "cannot" is the first word of "cannot run the cue: ...", which `wait_event` compares as the
    // tag. Waiting here keeps the refused notification ahead of the subscription sent next.
    ASSERT_TRUE(component.wait_event("error", "cannot"));
    client.send(subscribe);
    const auto subscribed = client.expect(prc::ServerMessage::THREATS_SUBSCRIBED, default_timeout);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->dbpath(), db);
    EXPECT_EQ(subscribed->history_id(), 41);

    ASSERT_TRUE(component.cue("notify 5"));
    ASSERT_TRUE(component.cue("notify 6 2"));
    // "notify 5" gives id 5, and "notify 6 2" gives two messages counted up from 6, so 6 and 7.
    // One connection carries them all, so they arrive in this order.
    for (const int64_t history_id : {5, 6, 7}) {
        const auto notification = client.expect(prc::ServerMessage::THREATS_NOTIFICATION, default_timeout);
        ASSERT_TRUE(notification);
        EXPECT_EQ(notification->history_id(), history_id);
    }

    // An alarm ends the subscription; the client subscribes again.
    ASSERT_TRUE(component.cue("alarm 30"));
    const auto alarm = client.expect(prc::ServerMessage::THREATS_ALARM, default_timeout);
    ASSERT_TRUE(alarm && alarm->has_error());
    EXPECT_EQ(alarm->error().code(), 30);
    client.send(subscribe);
    ASSERT_TRUE(client.expect(prc::ServerMessage::THREATS_SUBSCRIBED, default_timeout));

    struct handlers_row_t {
        const char* cue;
        int error; // -1: a response without error
    } const handlers_rows[] = {{"handlers accept", -1}, {"handlers refuse 24", 24}};
    // Both rows use the same connection and process; the second cue replaces the setting of the
    // first.
    for (const auto& row : handlers_rows) {
        SCOPED_TRACE(row.cue);
        ASSERT_TRUE(component.cue(row.cue));
        prc::ClientMessage registration;
        registration.set_tag(prc::ClientMessage::REGISTER_HANDLERS_REQUEST);
        registration.mutable_handlers()->set_quarantine(true);
        client.send(registration);
        const auto registered = client.expect(prc::ServerMessage::REGISTER_HANDLERS_RESPONSE, default_timeout);
        ASSERT_TRUE(registered);
        EXPECT_EQ(registered->has_error() ? static_cast<int>(registered->error().code()) : -1, row.error);
    }

    // A scripted handler request arrives whole, and the answer is recorded.
    prc::ServerMessage quarantine;
    quarantine.set_tag(prc::ServerMessage::HANDLE_QUARANTINE_REQUEST);
    quarantine.set_serial(3);
    auto* entry = quarantine.mutable_qentry();
    entry->set_entry_id("e1");
    // A quote, a newline and a byte that is not valid UTF-8, all of which must survive being put
    // into a cue. A cue is a single line, so a newline passed through unescaped would cut the
    // message short.
    entry->set_restore_path("a \"quoted\"\n\xff path");
    entry->set_creation_time(1);
    entry->mutable_report()->set_object("/home/u/x");
    entry->mutable_stat()->set_dev(1);
    entry->mutable_stat()->set_ino(2);
    ASSERT_TRUE(component.cue(standin_component::client_send_cue(quarantine)));
    const auto received = client.expect(prc::ServerMessage::HANDLE_QUARANTINE_REQUEST, default_timeout);
    ASSERT_TRUE(received);
    // Comparing the serialized bytes covers every field at once, including the odd bytes of the
    // path and any field added to the entry later.
    EXPECT_EQ(received->SerializeAsString(), quarantine.SerializeAsString());

    prc::ClientMessage response;
    response.set_tag(prc::ClientMessage::HANDLE_QUARANTINE_RESPONSE);
    response.set_serial(3);
    *response.mutable_qentry() = *entry;
    // The explicit length keeps the zero byte in the middle; without it the string would end after
    // "c". The byte must then come through the text form of the event log unharmed.
    response.mutable_qentry()->set_chunk_id("c\0d", 3);
    client.send(response);
    const auto recorded = component.wait_event("crecv", "HANDLE_QUARANTINE_RESPONSE");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->message<prc::ClientMessage>().SerializeAsString(), response.SerializeAsString());

    client.close();
    EXPECT_TRUE(component.wait_event("cclose", "1"));
}

TEST_F(StandinComponent, EndsAsCued)
{
    // What the test does to the running process. With `nothing`, the cue itself ends it; with the
    // other two, a cue is a setting that changes the exit code, and a null cue tests the default:
    // 107 for SIGTERM, 6 for a closed monitor.
    enum class then_t { nothing, sigterm, close_monitor };
    struct row_t {
        const char* cue;
        then_t then;
        int exit_status; // -1: ended by a signal
        int signal;
    } const rows[] = {
        {"exit 3", then_t::nothing, 3, 0},
        {"exit 0 50", then_t::nothing, 0, 0},
        {"exit 107", then_t::nothing, 107, 0},
        {"crash segv", then_t::nothing, -1, SIGSEGV},
        {"crash abort", then_t::nothing, -1, SIGABRT},
        {nullptr, then_t::sigterm, 107, 0},
        {"sigterm 0", then_t::sigterm, 0, 0},
        {nullptr, then_t::close_monitor, 6, 0},
        {"eof 9", then_t::close_monitor, 9, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cue ? row.cue : "-");
        SCOPED_TRACE(static_cast<int>(row.then));
        nv_test::scratch_dir_t scratch;
        component_t component(scratch.path(), role_t::sifter);
        std::vector<std::string> cues{"config skip"};
        // Settings go into the start file so that they are in place before the signal or the
        // closing. An action such as "exit 3" is instead sent to the running process further down.
        if (row.cue && row.then != then_t::nothing)
            cues.push_back(row.cue);
        component.at_start(cues);
        sf_session_t session(io);
        auto process = start(component, session);
        // Once started, it handles SIGTERM itself.
        ASSERT_TRUE(component.wait_event("start"));
        switch (row.then) {
        case then_t::nothing: ASSERT_TRUE(component.cue(row.cue)); break;
        case then_t::sigterm: process->signal(SIGTERM); break;
        case then_t::close_monitor: session.close(); break;
        }
        // This is the raw wait status, so it must be taken apart with the W macros: exit code 3 is
        // not stored as the number 3, and a death by signal has no exit code at all.
        const auto status = process->wait_exit();
        ASSERT_TRUE(status);
        if (row.exit_status >= 0) {
            ASSERT_TRUE(WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), row.exit_status);
            const auto exit = component.wait_event("exit");
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->args, std::to_string(row.exit_status));
        } else {
            ASSERT_TRUE(WIFSIGNALED(*status));
            EXPECT_EQ(WTERMSIG(*status), row.signal);
            EXPECT_TRUE(component.wait_event("crash"));
        }
        // Also shows that `alive` does not count a process that has ended, although its start is
        // still in the event log.
        EXPECT_TRUE(component.alive().empty());
    }
}

TEST_F(StandinComponent, GoesOnWhereItWouldStopWhenCued)
{
    component_t component(dir.path(), role_t::prober);
    component.at_start({"config skip", "sigterm ignore"});
    prb_session_t session(io);
    auto process = start(component, session);
    ASSERT_TRUE(component.wait_event("start"));

    process->signal(SIGTERM);
    // Waiting for the recorded signal puts the next cue after it, so the answer shows a process
    // that has survived SIGTERM rather than one yet to receive it.
    ASSERT_TRUE(component.wait_event("signal", "SIGTERM"));
    // Still there, and still talking.
    ASSERT_TRUE(component.cue("report_info 4"));
    const auto info = session.expect(nv::Prb2HubdMessage::MY_INFO_NOTIFICATION, default_timeout);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->config_revision(), 4u);

    // Hung, it reads nothing; its waits run the test's event loop meanwhile.
    ASSERT_TRUE(component.cue("hang"));
    nv::Hubd2PrbMessage request;
    request.set_tag(nv::Hubd2PrbMessage::CREATE_SOCKET_REQUEST);
    request.set_uid(5);
    session.send(request);
    bool pumped = false;
    // The handler runs only when somebody runs `io`. After `pump_with`, the wait for an event
    // below does so while it polls, which is what `pumped` proves.
    boost::asio::post(io, [&] { pumped = true; });
    component.pump_with(io);
    // An empty tag matches any received message. None was sent before the hang, so the search can
    // start at 0.
    EXPECT_FALSE(component.wait_event("recv", {}, 0, short_wait));
    EXPECT_TRUE(pumped);
    EXPECT_FALSE(session.receive(short_wait));

    // Its monitor socket closed, it stays.
    ASSERT_TRUE(component.cue("close_monitor"));
    // The component stays alive here, so the end of the socket comes from its own close. It can be
    // seen because `start` has already closed the test's copy.
    EXPECT_TRUE(session.wait_closed(default_timeout));
    process->signal(SIGTERM);
    EXPECT_FALSE(process->wait_exit(short_wait));
    EXPECT_EQ(component.alive(), std::vector<pid_t>{process->pid()});
}

TEST_F(StandinComponent, WritesItsOutputsAsCued)
{
    struct row_t {
        const char* cue;
        output_t output;
        const char* ends_with;
    } const rows[] = {
        {"stderr a line", output_t::stderr_pipe, " started\na line\n"},
        {"stderr_raw no newline", output_t::stderr_pipe, " started\nno newline"},
        {"log a log line", output_t::log_pipe, " started\na log line\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cue);
        nv_test::scratch_dir_t scratch;
        component_t component(scratch.path(), role_t::glint);
        // The cues run in order and the last one ends the process, so the outputs hold a complete,
        // finite text to compare.
        component.at_start({"config skip", row.cue, "exit 0"});
        glint_session_t session(io);
        auto process = start(component, session);
        ASSERT_TRUE(process->wait_exit());
        // The exit alone does not mean that all text has been read from the pipes; waiting for
        // their end does.
        ASSERT_TRUE(process->wait_outputs_closed());
        const std::string text = process->output(row.output);
        // Compares only the tail. The clamp keeps the position in range: a text of 45 bytes and an
        // ending of 16 start at 29, while a text shorter than the ending is compared whole and
        // fails plainly.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(row.ends_with))), row.ends_with);
    }
    // Without a log pipe, a log line is refused.
    component_t component(dir.path(), role_t::glint);
    component.at_start({"config skip", "log nowhere"});
    glint_session_t session(io);
    auto process = start(component, session, false);
    const auto error = component.wait_event("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->args, "cannot run the cue: log nowhere");
    EXPECT_TRUE(component.wait_event("fds"));
    EXPECT_EQ(component.wait_event("fds")->args, "0 1 2 3");
}

// As a component built on select() does, it watches the socket and the log
// pipe it was given, and goes on.
TEST_F(StandinComponent, SelectWatchesTheSocketAndLogPipeItWasGiven)
{
    for (const bool log_pipe : {true, false}) {
        SCOPED_TRACE(log_pipe ? "with a log pipe" : "without a log pipe");
        nv_test::scratch_dir_t scratch;
        component_t component(scratch.path(), role_t::sifter);
        // "config skip" is left out on purpose of the check below: start cues run before the
        // configuration is asked for, so the request that follows shows that the component went on
        // after `select`.
        component.at_start({"select"});
        sf_session_t session(io);
        auto process = start(component, session, log_pipe);
        const auto selected = component.wait_event("select");
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->args, log_pipe ? "3 4" : "3");
        EXPECT_TRUE(session.expect(nv::SF2HubdMessage::GET_CONFIG_REQUEST, default_timeout));
        EXPECT_FALSE(component.wait_event("error", {}, 0, short_wait));
    }
}

TEST_F(StandinComponent, GrandchildKeepsOnlyTheOutputsOpenAfterTheEnd)
{
    component_t component(dir.path(), role_t::sifter);
    component.at_start({"config skip"});
    sf_session_t session(io);
    auto process = start(component, session);

    // A minute is longer than the default timeout of ten seconds, so the grandchild does not end
    // by itself while one of the waits below is running.
    ASSERT_TRUE(component.cue("grandchild 60000"));
    const auto grandchild = component.wait_event("grandchild");
    ASSERT_TRUE(grandchild);
    const pid_t pid = static_cast<pid_t>(std::stol(grandchild->tag()));
    ASSERT_TRUE(component.cue("exit 0"));
    ASSERT_TRUE(process->wait_exit());

    // The monitor socket ends with the component; its outputs do not.
    EXPECT_TRUE(session.wait_closed(default_timeout));
    // The grandchild still holds the write ends of both pipes, so they cannot reach their end
    // although the component has been reaped.
    EXPECT_FALSE(process->wait_outputs_closed(short_wait));
    EXPECT_EQ(component.alive(), std::vector<pid_t>{pid});
    const std::vector<std::string> kept{"0", "1", "2", "4"};
    std::vector<std::string> fds;
    // The event may be seen before the grandchild has closed what it does not keep, so its
    // descriptors are read again every 10 ms until they match or the time is up. The names are
    // compared as sorted text, which equals number order for single digits.
    for (auto deadline = std::chrono::steady_clock::now() + default_timeout;
         fds != kept && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        fds.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            fds.push_back(entry.path().filename());
        std::sort(fds.begin(), fds.end());
    }
    EXPECT_EQ(fds, kept);

    ::kill(pid, SIGKILL);
    // The grandchild was the last holder of the pipes, so both end once it is killed.
    EXPECT_TRUE(process->wait_outputs_closed());
}

// "hold" keeps the monitor socket too, "stubborn" ignores SIGTERM, "apart"
// leaves the component's process group: such a grandchild outlives the
// component and keeps its link open.
TEST_F(StandinComponent, GrandchildCanHoldTheLinkIgnoreSigtermAndLeaveTheGroup)
{
    component_t component(dir.path(), role_t::sifter);
    component.at_start({"config skip"});
    sf_session_t session(io);
    auto process = start(component, session);

    ASSERT_TRUE(component.cue("grandchild 60000 hold stubborn apart"));
    const auto grandchild = component.wait_event("grandchild");
    ASSERT_TRUE(grandchild);
    const pid_t pid = static_cast<pid_t>(std::stol(grandchild->tag()));
    std::vector<std::string> fds;
    // The body is empty because the condition does the work: `getsid` equals the pid only once the
    // grandchild has called setsid, which may come after its event. The deadline stops the loop,
    // and the checks below then report the failure.
    for (auto deadline = std::chrono::steady_clock::now() + default_timeout;
         ::getsid(pid) != pid && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    }
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(::getpgid(pid), pid);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(entry.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "4"}));

    ASSERT_TRUE(component.cue("exit 0"));
    ASSERT_TRUE(process->wait_exit());
    // A result of 0 means the signal was sent to an existing process. The session staying open and
    // the pid staying in `alive` then show that it was ignored.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_FALSE(session.wait_closed(short_wait));
    EXPECT_EQ(component.alive(), std::vector<pid_t>{pid});

    ::kill(pid, SIGKILL);
    // With the component gone, the grandchild held the last copy of descriptor 3, so its death is
    // what closes the session.
    EXPECT_TRUE(session.wait_closed(default_timeout));
}

} // namespace
