// The links to the three components in-process, each against a peer that
// plays the component on a real socket pair and a delegate that records
// what the tie hands it: every tag of each protocol handed on, answered or
// refused with its code, the traffic lines of the log, and the senders byte
// for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cf_error.h"
#include "nv_test_log.h"
#include "nv_test_peer.h"
#include "nv_test_wire.h"
#include "sn_glint_tie.h"
#include "sn_log_limiter.h"
#include "sn_prb_tie.h"
#include "sn_sf_tie.h"

namespace {

using namespace std::chrono_literals;

// --- What the delegates record, one line per call ---

std::string code_text(const boost::system::error_code& ec) { return std::to_string(cf_ec_error_code(ec)); }

std::string describe(const nv::Error& error)
{
    return error.has_code() ? "code " + std::to_string(static_cast<int>(error.code())) : "no code";
}

// What every component's delegate is told: failures, configuration
// requests and the component's information.
template <class Delegate, class Info> struct recorder_t : Delegate {
    std::vector<std::string> calls;

    void error_occurred(const boost::system::error_code& ec) override { calls.push_back("error " + code_text(ec)); }
    void config_request_received() override { calls.push_back("config"); }
    void info_notification_received(uint32_t revision, Info info) override
    {
        calls.push_back("info " + std::to_string(revision) + " {" + info.ShortDebugString() + "}");
    }
};

struct sf_delegate_t : recorder_t<sn_sf_tie_t::delegate_t, nv::SFAppInfo> {
    void stat_notification_received(nv::SFAppStat stat) override
    {
        calls.push_back("stat {" + stat.ShortDebugString() + "}");
    }
};

struct prb_delegate_t : recorder_t<sn_prb_tie_t::delegate_t, nv::PrbAppInfo> {
    void stat_notification_received(nv::PrbAppStat stat) override
    {
        calls.push_back("stat {" + stat.ShortDebugString() + "}");
    }
    void create_socket_response_received(uint32_t uid, std::string path, nv::Error error) override
    {
        calls.push_back("socket " + std::to_string(uid) + " '" + path + "' " + describe(error));
    }
    void sf_request_received(std::optional<nv::Application> app) override
    {
        calls.push_back("sf " + (app ? std::to_string(*app) : std::string("none")));
    }
    void check_token_request_received(std::string token) override { calls.push_back("token '" + token + "'"); }
};

struct glint_delegate_t : recorder_t<sn_glint_tie_t::delegate_t, nv::LinuxGlintAppInfo> {
    void prb_request_received(uint32_t uid) override { calls.push_back("prb " + std::to_string(uid)); }
};

// A tie on one end of a socket pair, the component's peer on the other.
template <class Tie, class Delegate> struct rig_t {
    boost::asio::io_context io;
    nv_test::peer_t<typename Tie::sent_t, typename Tie::received_t> child{io};
    Delegate delegate;
    std::shared_ptr<Tie> tie = Tie::create(child.local(), &delegate);
};

// The tie's traffic lines, without the "Debug: " of the captured log.
std::vector<std::string> tie_lines(const std::string& peer)
{
    std::vector<std::string> lines;
    for (const auto& line : nv_test::take_log_lines()) {
        const std::string prefix = "Debug: " + peer;
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(7));
    }
    return lines;
}

template <class Message> std::string frame(const Message& message) { return message.SerializePartialAsString(); }

template <class Message> Message tagged(typename Message::MessageTag tag)
{
    Message message;
    message.set_tag(tag);
    return message;
}

// One frame from the component and what follows it.
struct frame_row_t {
    const char* name;
    std::string body;
    std::vector<std::string> calls; // ending in "error <code>" when the tie fails
    std::vector<std::string> lines;
};

template <class Tie, class Delegate> void check_rows(const std::vector<frame_row_t>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig_t<Tie, Delegate> rig;
        const std::string peer = rig.tie->peer();
        nv_test::take_log_lines();
        rig.child.send_frame(row.body);
        const bool fails = !row.calls.empty() && row.calls.back().rfind("error ", 0) == 0;
        if (fails)
            EXPECT_TRUE(rig.child.wait_closed());
        else
            rig.child.settle();
        EXPECT_EQ(rig.delegate.calls, row.calls);
        EXPECT_EQ(tie_lines(peer), row.lines);
        EXPECT_EQ(rig.tie->is_open(), !fails);
    }
}

std::string code_line(nv::ErrorCode code) { return nv::make_error_code(code).message(); }

// --- Receiving ---

TEST(SifterTie, EachTagHandedOnOrRefused)
{
    using message_t = nv::SF2HubdMessage;
    auto info = tagged<message_t>(message_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(7);
    info.mutable_info()->set_max_forks(3);
    auto info_rev0 = info;
    info_rev0.set_config_revision(0);
    info_rev0.mutable_info()->Clear();
    auto info_no_revision = info;
    info_no_revision.clear_config_revision();
    auto info_no_info = info;
    info_no_info.clear_info();
    auto stat = tagged<message_t>(message_t::MY_STAT_NOTIFICATION);
    stat.mutable_stat()->mutable_nclients()->set_base(1);
    stat.mutable_stat()->mutable_nclients()->set_in(2);
    stat.mutable_stat()->mutable_nclients()->set_out(3);
    auto stat_with_revision = stat;
    stat_with_revision.set_config_revision(9);
    auto stat_partial = stat;
    stat_partial.mutable_stat()->mutable_nclients()->clear_out();
    auto config_with_extras = tagged<message_t>(message_t::GET_CONFIG_REQUEST);
    *config_with_extras.mutable_info() = info.info();
    *config_with_extras.mutable_stat() = stat.stat();

    const std::string violation = code_line(nv::EC_PROTOCOL_VIOLATION);
    ASSERT_EQ(violation, "Protocol violation");
    check_rows<sn_sf_tie_t, sf_delegate_t>({
        {"configuration request",
         frame(tagged<message_t>(message_t::GET_CONFIG_REQUEST)),
         {"config"},
         {"Sifter --> GET_CONFIG_REQUEST"}},
        {"configuration request with extra fields",
         frame(config_with_extras),
         {"config"},
         {"Sifter --> GET_CONFIG_REQUEST"}},
        {"information", frame(info), {"info 7 {max_forks: 3}"}, {"Sifter --> MY_INFO_NOTIFICATION"}},
        {"information of revision 0, empty", frame(info_rev0), {"info 0 {}"}, {"Sifter --> MY_INFO_NOTIFICATION"}},
        {"information without revision",
         frame(info_no_revision),
         {"error 12"},
         {"Sifter --> MY_INFO_NOTIFICATION", "Sifter: MY_INFO_NOTIFICATION: " + violation}},
        {"information without info",
         frame(info_no_info),
         {"error 12"},
         {"Sifter --> MY_INFO_NOTIFICATION", "Sifter: MY_INFO_NOTIFICATION: " + violation}},
        {"statistics", frame(stat), {"stat {nclients { base: 1 in: 2 out: 3 }}"}, {"Sifter --> MY_STAT_NOTIFICATION"}},
        {"statistics with a revision",
         frame(stat_with_revision),
         {"stat {nclients { base: 1 in: 2 out: 3 }}"},
         {"Sifter --> MY_STAT_NOTIFICATION"}},
        {"statistics without stat",
         frame(tagged<message_t>(message_t::MY_STAT_NOTIFICATION)),
         {"error 12"},
         {"Sifter --> MY_STAT_NOTIFICATION", "Sifter: MY_STAT_NOTIFICATION: " + violation}},
        {"statistics missing a required counter", frame(stat_partial), {"error 8"}, {}},
        {"tag 4", std::string("\x08\x04", 2), {"error 8"}, {}},
        {"no tag", std::string("\x10\x01", 2), {"error 8"}, {}},
        {"not protobuf", "\xff\xff\xff", {"error 8"}, {}},
    });
}

TEST(ProberTie, EachTagHandedOnOrRefused)
{
    using message_t = nv::Prb2HubdMessage;
    auto info = tagged<message_t>(message_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(4);
    info.mutable_info();
    auto info_no_info = info;
    info_no_info.clear_info();
    auto stat = tagged<message_t>(message_t::MY_STAT_NOTIFICATION);
    auto* clients = stat.mutable_stat()->mutable_clients();
    clients->set_base(1);
    clients->set_in(0);
    clients->set_out(0);
    auto stat_partial = stat;
    stat_partial.mutable_stat()->mutable_clients()->clear_in();

    auto socket = tagged<message_t>(message_t::CREATE_SOCKET_RESPONSE);
    socket.set_uid(1000);
    socket.set_client_socket("/run/p.sock");
    auto socket_error = socket;
    socket_error.clear_client_socket();
    socket_error.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
    auto socket_both = socket;
    socket_both.mutable_error()->set_code(nv::EC_NOT_READY);
    auto socket_bare = socket;
    socket_bare.clear_client_socket();
    auto socket_no_uid = socket;
    socket_no_uid.clear_uid();
    auto socket_uid0 = socket;
    socket_uid0.set_uid(0);

    auto sf = tagged<message_t>(message_t::GET_SF_REQUEST);
    auto sf_sifter = sf;
    sf_sifter.set_app(nv::APP_SIFTER);
    auto sf_prober = sf;
    sf_prober.set_app(nv::APP_PROBER);
    // Field 10 with a value no Application has: kept aside, `app` unset.
    const std::string sf_unknown_app = frame(sf) + std::string("\x50\xe7\x07", 3);

    auto token = tagged<message_t>(message_t::CHECK_TOKEN_REQUEST);
    token.set_token(std::string("t\0k", 3));
    auto token_empty = token;
    token_empty.set_token("");

    const std::string violation = code_line(nv::EC_PROTOCOL_VIOLATION);
    const std::string unexpected = code_line(nv::EC_UNEXPECTED_MESSAGE);
    ASSERT_EQ(unexpected, "Unexpected IPC message");
    check_rows<sn_prb_tie_t, prb_delegate_t>({
        {"configuration request",
         frame(tagged<message_t>(message_t::GET_CONFIG_REQUEST)),
         {"config"},
         {"Prober --> GET_CONFIG_REQUEST"}},
        {"information, empty", frame(info), {"info 4 {}"}, {"Prober --> MY_INFO_NOTIFICATION"}},
        {"information without info",
         frame(info_no_info),
         {"error 12"},
         {"Prober --> MY_INFO_NOTIFICATION", "Prober: MY_INFO_NOTIFICATION: " + violation}},
        {"statistics", frame(stat), {"stat {clients { base: 1 in: 0 out: 0 }}"}, {"Prober --> MY_STAT_NOTIFICATION"}},
        {"statistics without stat",
         frame(tagged<message_t>(message_t::MY_STAT_NOTIFICATION)),
         {"error 12"},
         {"Prober --> MY_STAT_NOTIFICATION", "Prober: MY_STAT_NOTIFICATION: " + violation}},
        {"statistics missing a required counter", frame(stat_partial), {"error 8"}, {}},
        {"client socket", frame(socket), {"socket 1000 '/run/p.sock' no code"}, {"Prober --> CREATE_SOCKET_RESPONSE"}},
        {"client socket for uid 0",
         frame(socket_uid0),
         {"socket 0 '/run/p.sock' no code"},
         {"Prober --> CREATE_SOCKET_RESPONSE"}},
        {"client socket refused",
         frame(socket_error),
         {"socket 1000 '' code 24"},
         {"Prober --> CREATE_SOCKET_RESPONSE"}},
        {"client socket with path and error",
         frame(socket_both),
         {"socket 1000 '/run/p.sock' code 9"},
         {"Prober --> CREATE_SOCKET_RESPONSE"}},
        {"client socket with neither path nor error",
         frame(socket_bare),
         {"error 12"},
         {"Prober --> CREATE_SOCKET_RESPONSE", "Prober: CREATE_SOCKET_RESPONSE: " + violation}},
        {"client socket without uid",
         frame(socket_no_uid),
         {"error 12"},
         {"Prober --> CREATE_SOCKET_RESPONSE", "Prober: CREATE_SOCKET_RESPONSE: " + violation}},
        {"Sifter request", frame(sf), {"sf none"}, {"Prober --> GET_SF_REQUEST"}},
        {"Sifter request naming the Sifter", frame(sf_sifter), {"sf 2"}, {"Prober --> GET_SF_REQUEST"}},
        {"Sifter request naming the Prober", frame(sf_prober), {"sf 3"}, {"Prober --> GET_SF_REQUEST"}},
        {"Sifter request naming no known application", sf_unknown_app, {"sf none"}, {"Prober --> GET_SF_REQUEST"}},
        {"token check", frame(token), {std::string("token 't\0k'", 11)}, {"Prober --> CHECK_TOKEN_REQUEST"}},
        {"token check, empty token", frame(token_empty), {"token ''"}, {"Prober --> CHECK_TOKEN_REQUEST"}},
        {"token check without token",
         frame(tagged<message_t>(message_t::CHECK_TOKEN_REQUEST)),
         {"error 12"},
         {"Prober --> CHECK_TOKEN_REQUEST", "Prober: CHECK_TOKEN_REQUEST: " + violation}},
        {"WeaveD request",
         frame(tagged<message_t>(message_t::GET_WEAVED_REQUEST)),
         {"error 11"},
         {"Prober: GET_WEAVED_REQUEST: " + unexpected}},
        {"VXR socket response",
         frame(tagged<message_t>(message_t::CREATE_VXR_SOCKET_RESPONSE)),
         {"error 11"},
         {"Prober: CREATE_VXR_SOCKET_RESPONSE: " + unexpected}},
        {"VaporD request",
         frame(tagged<message_t>(message_t::GET_VAPORD_REQUEST)),
         {"error 11"},
         {"Prober: GET_VAPORD_REQUEST: " + unexpected}},
        {"tag 3", std::string("\x08\x03", 2), {"error 8"}, {}},
    });
}

TEST(LinuxGlintTie, EachTagHandedOnOrRefused)
{
    using message_t = nv::LinuxGlint2HubdMessage;
    auto info = tagged<message_t>(message_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(2);
    info.mutable_info()->set_state(nv::LGS_FANOTIFY);
    auto info_no_revision = info;
    info_no_revision.clear_config_revision();
    auto info_no_info = info;
    info_no_info.clear_info();
    auto prb = tagged<message_t>(message_t::GET_PRB_REQUEST);
    prb.set_uid(0);

    const std::string violation = code_line(nv::EC_PROTOCOL_VIOLATION);
    check_rows<sn_glint_tie_t, glint_delegate_t>({
        {"configuration request",
         frame(tagged<message_t>(message_t::GET_CONFIG_REQUEST)),
         {"config"},
         {"LinuxGlint --> GET_CONFIG_REQUEST"}},
        {"information", frame(info), {"info 2 {state: LGS_FANOTIFY}"}, {"LinuxGlint --> MY_INFO_NOTIFICATION"}},
        {"information without revision",
         frame(info_no_revision),
         {"error 12"},
         {"LinuxGlint --> MY_INFO_NOTIFICATION", "LinuxGlint: MY_INFO_NOTIFICATION: " + violation}},
        {"information without info",
         frame(info_no_info),
         {"error 12"},
         {"LinuxGlint --> MY_INFO_NOTIFICATION", "LinuxGlint: MY_INFO_NOTIFICATION: " + violation}},
        {"Prober request for uid 0", frame(prb), {"prb 0"}, {"LinuxGlint --> GET_PRB_REQUEST"}},
        {"Prober request without uid",
         frame(tagged<message_t>(message_t::GET_PRB_REQUEST)),
         {"error 12"},
         {"LinuxGlint --> GET_PRB_REQUEST", "LinuxGlint: GET_PRB_REQUEST: " + violation}},
        {"tag 4", std::string("\x08\x04", 2), {"error 8"}, {}},
    });
}

// Frames that arrive together are handed on in order; a refused one stops
// the rest.
TEST(ComponentTie, FramesAfterARefusedOneAreNotHandedOn)
{
    using message_t = nv::Prb2HubdMessage;
    rig_t<sn_prb_tie_t, prb_delegate_t> rig;
    auto sf = tagged<message_t>(message_t::GET_SF_REQUEST);
    std::string bytes;
    for (const std::string& body : {frame(sf), frame(tagged<message_t>(message_t::GET_WEAVED_REQUEST)), frame(sf)}) {
        const auto length = static_cast<uint32_t>(body.size());
        bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
        bytes += body;
    }
    rig.child.send_raw(bytes);
    EXPECT_TRUE(rig.child.wait_closed());
    EXPECT_EQ(rig.delegate.calls, (std::vector<std::string>{"sf none", "error 11"}));
}

// --- Link failures ---

TEST(ComponentTie, LinkFailuresReachTheTaskOnce)
{
    struct row_t {
        const char* name;
        std::string raw; // empty: the component closes its end
        nv::ErrorCode code;
    };
    const std::vector<row_t> rows{
        {"component closes its end", "", nv::EC_LINK_DISCONNECTED},
        {"frame of length 0", std::string(4, '\0'), nv::EC_BAD_MESSAGE_SIZE},
        {"frame above 64 MiB", std::string("\x01\x00\x00\x04", 4), nv::EC_BAD_MESSAGE_SIZE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig_t<sn_sf_tie_t, sf_delegate_t> rig;
        nv_test::take_log_lines();
        if (row.raw.empty())
            rig.child.close();
        else
            rig.child.send_raw(row.raw);
        rig.child.settle(200ms);
        EXPECT_EQ(rig.delegate.calls, std::vector<std::string>{"error " + std::to_string(row.code)});
        EXPECT_FALSE(rig.tie->is_open());
        EXPECT_TRUE(tie_lines("Sifter").empty());
    }
}

// The lines of frames that lack a required field are limited per event
// loop and by the peer's uid, which it keeps across connections: a burst,
// and the count of the rest written when the loop goes, its window not over.
TEST(ComponentTie, LinesOfFramesMissingFieldsAreLimitedPerLoopAndCounted)
{
    const size_t extra = 2;
    const std::string line =
        "Error: Can't parse message of type \"nv.SF2HubdMessage\" because it is missing required fields: tag";
    const std::string count =
        "Error: uid " + std::to_string(::getuid()) + ": " + std::to_string(extra) + " similar lines suppressed";
    nv::SF2HubdMessage untagged;
    untagged.set_config_revision(1);
    for (int loop = 0; loop < 2; ++loop) {
        SCOPED_TRACE("loop " + std::to_string(loop));
        nv_test::take_log_lines();
        {
            boost::asio::io_context io;
            std::vector<std::unique_ptr<nv_test::peer_t<nv::Hubd2SFMessage, nv::SF2HubdMessage>>> children;
            std::vector<std::unique_ptr<sf_delegate_t>> tasks;
            std::vector<std::shared_ptr<sn_sf_tie_t>> ties;
            for (size_t i = 0; i < sn_log_limiter_t::default_burst + extra; ++i) {
                children.push_back(std::make_unique<nv_test::peer_t<nv::Hubd2SFMessage, nv::SF2HubdMessage>>(io));
                tasks.push_back(std::make_unique<sf_delegate_t>());
                ties.push_back(sn_sf_tie_t::create(children.back()->local(), tasks.back().get()));
                children.back()->send_frame(frame(untagged));
                EXPECT_TRUE(children.back()->wait_closed());
                EXPECT_EQ(tasks.back()->calls, std::vector<std::string>{"error 8"});
            }
            const auto lines = nv_test::take_log_lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), sn_log_limiter_t::default_burst);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), count), 0);
        }
        EXPECT_EQ(nv_test::take_log_lines(), std::vector<std::string>{count});
    }
}

// A component's frame may hold parsed what all clients together may: past
// that it is refused before it is built, as a budget drop ends a link. Small
// unknown fields are cheap on the wire and dear parsed.
TEST(ComponentTie, AFrameThatWouldHoldTooMuchParsedIsRefusedBeforeItIsBuilt)
{
    const auto request = [](size_t unknown_fields) {
        // Field 15 as a varint 0: two bytes each, a 16-byte unknown field parsed.
        return nv_test::wire_t{}.field(1, 1).repeat(unknown_fields, nv_test::wire_t{}.field(15, 0)).bytes;
    };
    const struct {
        const char* name;
        std::string body;
        bool refused;
    } rows[] = {
        {"1 MiB of them", request(512 << 10), false},
        {"48 MiB of them", request(24 << 20), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig_t<sn_sf_tie_t, sf_delegate_t> rig;
        nv_test::take_log_lines();
        rig.child.send_frame(row.body);
        if (row.refused) {
            EXPECT_TRUE(rig.child.wait_closed());
            EXPECT_EQ(rig.delegate.calls, std::vector<std::string>{"error " + code_text(nv::EC_LIMIT_REACHED)});
        } else {
            rig.child.settle();
            EXPECT_EQ(rig.delegate.calls, std::vector<std::string>{"config"});
        }
        const std::string refusal =
            "Error: Sifter: frame of " + std::to_string(row.body.size()) + " bytes refused: parsed, it would hold ";
        const auto lines = nv_test::take_log_lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(refusal, 0) == 0; }),
                  row.refused ? 1 : 0);
        EXPECT_EQ(rig.tie->is_open(), !row.refused);
    }
}

TEST(ComponentTie, ADetachedTieClosesAndCallsNothing)
{
    rig_t<sn_glint_tie_t, glint_delegate_t> rig;
    rig.tie->detach();
    EXPECT_FALSE(rig.tie->is_open());
    EXPECT_TRUE(rig.child.wait_closed());
    rig.child.settle();
    EXPECT_TRUE(rig.delegate.calls.empty());
    // Sending after the owner has gone is dropped.
    rig.tie->send_get_prb_response(1, "/p", nv::Error());
}

// The tie holds itself while a read is pending: dropping every outside
// reference leaves it working until it fails.
TEST(ComponentTie, LivesWhileItsReadIsPending)
{
    rig_t<sn_sf_tie_t, sf_delegate_t> rig;
    std::weak_ptr<sn_sf_tie_t> weak = rig.tie;
    rig.tie.reset();
    rig.child.send(tagged<nv::SF2HubdMessage>(nv::SF2HubdMessage::GET_CONFIG_REQUEST));
    rig.child.settle();
    EXPECT_EQ(rig.delegate.calls, std::vector<std::string>{"config"});
    rig.child.close();
    rig.child.settle(200ms);
    EXPECT_EQ(rig.delegate.calls.back(), "error 6");
    EXPECT_TRUE(weak.expired());
}

// --- Sending ---

nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

template <class Message> std::string text(const std::optional<Message>& message)
{
    return message ? message->ShortDebugString() : std::string("(nothing)");
}

// One sender's call, the message the component receives and the tag of the
// tie's "<--" line.
struct send_row_t {
    const char* name;
    std::function<void()> send;
    std::string message;
    std::string line;
};

template <class Rig> void check_sends(Rig& rig, const std::vector<send_row_t>& rows)
{
    const std::string peer = rig.tie->peer();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nv_test::take_log_lines();
        row.send();
        EXPECT_EQ(text(rig.child.receive()), row.message);
        EXPECT_EQ(tie_lines(peer), std::vector<std::string>{peer + " <-- " + row.line});
    }
}

TEST(SifterTie, SendsTheConfiguration)
{
    rig_t<sn_sf_tie_t, sf_delegate_t> rig;
    nv::SFConfig config;
    config.set_exe_path("/opt/sf");
    config.set_actual_socket("/w/run/.sf");
    const std::string message =
        "tag: GET_CONFIG_RESPONSE config_revision: 12 config { exe_path: \"/opt/sf\" actual_socket: \"/w/run/.sf\" }";
    check_sends(rig, {{"configuration", [&] { rig.tie->send_get_config_response(12, config); }, message,
                       "GET_CONFIG_RESPONSE"}});
}

TEST(ProberTie, SendsEachMessageOfTheHub)
{
    rig_t<sn_prb_tie_t, prb_delegate_t> rig;
    nv::TokenPassport passport;
    passport.set_app(nv::APP_LINUX_FACE);
    passport.set_pid(77);
    sn_prb_tie_t::appinfo_list_t appinfo;
    appinfo.Add()->set_app(nv::APP_SIFTER);
    appinfo.Mutable(0)->set_pid(5);
    nv::PrbConfig config;
    config.set_run_dir("/w/run");

    check_sends(
        rig,
        {
            {"configuration", [&] { rig.tie->send_get_config_response(3, config); },
             "tag: GET_CONFIG_RESPONSE config_revision: 3 config { run_dir: \"/w/run\" }", "GET_CONFIG_RESPONSE"},
            {"client socket request", [&] { rig.tie->send_create_socket_request(0); },
             "tag: CREATE_SOCKET_REQUEST uid: 0", "CREATE_SOCKET_REQUEST"},
            {"Sifter socket", [&] { rig.tie->send_get_sf_response("/w/run/.sf", nv::APP_SIFTER, nv::Error()); },
             "tag: GET_SF_RESPONSE socket_path: \"/w/run/.sf\" app: APP_SIFTER", "GET_SF_RESPONSE"},
            {"Sifter socket refused",
             [&] { rig.tie->send_get_sf_response("/ignored", nv::APP_PROBER, error_of(nv::EC_PERMISSION_DENIED)); },
             "tag: GET_SF_RESPONSE error { code: EC_PERMISSION_DENIED }", "GET_SF_RESPONSE"},
            {"Sifter socket refused with code 0",
             [&] { rig.tie->send_get_sf_response("/ignored", nv::APP_SIFTER, error_of(nv::EC_OK)); },
             "tag: GET_SF_RESPONSE error { code: EC_OK }", "GET_SF_RESPONSE"},
            {"Sifter information", [&] { rig.tie->send_appinfo_notification(appinfo); },
             "tag: APPINFO_NOTIFICATION appinfo { app: APP_SIFTER pid: 5 }", "APPINFO_NOTIFICATION"},
            {"token passport", [&] { rig.tie->send_check_token_response("tok", passport, nv::Error()); },
             "tag: CHECK_TOKEN_RESPONSE token: \"tok\" token_passport { app: APP_LINUX_FACE pid: 77 }",
             "CHECK_TOKEN_RESPONSE"},
            {"token refused", [&] { rig.tie->send_check_token_response("tok", passport, error_of(nv::EC_NOT_READY)); },
             "tag: CHECK_TOKEN_RESPONSE token: \"tok\" error { code: EC_NOT_READY }", "CHECK_TOKEN_RESPONSE"},
        });
}

TEST(LinuxGlintTie, SendsEachMessageOfTheHub)
{
    rig_t<sn_glint_tie_t, glint_delegate_t> rig;
    nv::LinuxGlintConfig config;
    config.set_start(true);

    check_sends(rig, {
                         {"configuration, never with control", [&] { rig.tie->send_get_config_response(0, config); },
                          "tag: GET_CONFIG_RESPONSE config_revision: 0 config { start: true }", "GET_CONFIG_RESPONSE"},
                         {"Prober socket", [&] { rig.tie->send_get_prb_response(1000, "/w/run/p", nv::Error()); },
                          "tag: GET_PRB_RESPONSE uid: 1000 socket_path: \"/w/run/p\"", "GET_PRB_RESPONSE"},
                         {"Prober not installed",
                          [&] { rig.tie->send_get_prb_response(0, "/ignored", error_of(nv::EC_NOT_INSTALLED)); },
                          "tag: GET_PRB_RESPONSE uid: 0 error { code: EC_NOT_INSTALLED }", "GET_PRB_RESPONSE"},
                     });
}

} // namespace
