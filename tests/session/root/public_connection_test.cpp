// The connections of the ".public" socket in-process: clients on real
// sockets, the real store fed by the public connector from the fake public
// HubD, the real hubs and a monitor that records what it is handed. Every
// request tag answered from the cache, relayed to HubD with the reply back
// to the client that asked, handed to the monitor, refused with an error or
// refused by closing; the six subscriptions; a client that stops reading;
// the registered application information; and what a client that is not
// root may ask, from a real unprivileged process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <grp.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "generic_appinfo.pb.h"
#include "nv_test_process.h"
#include "sn_server.h"
#include "user_sockets_peers.h"
#include "user_sockets_rig.h"

namespace {

using namespace user_sockets;
using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;

// The helpers fix the message type, so that the tables can name a tag and add fields through with.
request_t request(request_t::MessageTag tag) { return tagged<request_t>(tag); }
reply_t reply(reply_t::MessageTag tag) { return tagged<reply_t>(tag); }

// A front end's report about itself that the tie lets through.
nv::AppInfo own_info(nv::Application app, int32_t pid)
{
    nv::AppInfo info = records::appinfo(app, pid);
    // A report without a revision closes the connection with EC_PROTOCOL_VIOLATION, so the valid
    // record needs one. Rows that test a refusal start from this record and spoil a single field.
    info.set_config_revision(3);
    return info;
}

// The record goes in as it is, unchecked, because the refusal rows use this helper for records
// that break the rules.
request_t my_appinfo(const nv::AppInfo& info)
{
    return with(request(request_t::MY_APPINFO_NOTIFICATION), [&](request_t& m) { *m.mutable_appinfo() = info; });
}

// A record of about `bytes` bytes, its revision telling its versions apart.
nv::AppInfo sized_record(nv::Application app, int32_t pid, size_t bytes, uint32_t revision)
{
    // The path carries the bulk: a call with 60 << 10 gives 61,440 characters of path and a little
    // more for the other fields, so sizes worked out from `bytes` come out slightly low.
    nv::AppInfo info = records::appinfo(app, pid);
    info.set_config_revision(revision);
    auto* generic = info.MutableExtension(nv::generic_info);
    generic->set_exe_path(std::string(bytes, 'p'));
    generic->set_uid(1000);
    return info;
}

// GoogleTest builds a new fixture for each test, so cached state, clients and calls recorded by
// the monitor do not pass from one test to the next. UnprivilegedClient further down adds a real
// listening socket to it.
struct PublicConnection : ::testing::Test, rig_t {};

// --- Every request tag ---

TEST_F(PublicConnection, RequestsAnsweredAtOnceLeaveTheConnectionOpen)
{
    // Both feeds come before the first client, since a request for state that is not cached closes
    // the connection instead of being answered. Revision 7 is what the first row expects to get
    // back.
    feed(test_hubd::config_notification(7, records::config(nv::APP_SIFTER)));
    feed_lexmaps();

    // active and master are written only when true. hardcoded is optional, which lets one row send
    // it explicitly as false and another leave it out; both must get a response without maps.
    auto lexmap_request = [](bool active, std::optional<bool> hardcoded, bool master) {
        return with(request(request_t::GET_LEXMAP_REQUEST), [&](request_t& m) {
            if (active)
                m.set_active(true);
            if (hardcoded)
                m.set_hardcoded(*hardcoded);
            if (master)
                m.set_master(true);
        });
    };
    // The application decides between two refusals: one that has no configuration gets
    // EC_INVALID_ARGUMENT in a reply, as the rows show, while one whose configuration has not come
    // yet is closed with EC_NOT_READY in the next test.
    auto config_request = [](nv::Application app) {
        return with(request(request_t::GET_CONFIG_REQUEST), [&](request_t& m) { m.set_app(app); });
    };
    // The component sockets that this connection does not give out are refused with an ordinary
    // response of the matching tag, so the client may go on asking.
    auto denied = [](reply_t::MessageTag tag) {
        return with(reply(tag), [](reply_t& m) { *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED); });
    };

    const struct {
        const char* name;
        request_t request;
        reply_t reply;
    } rows[] = {
        {"a cached configuration", config_request(nv::APP_SIFTER),
         with(reply(reply_t::GET_CONFIG_RESPONSE),
              [](reply_t& m) {
                  m.set_config_revision(7);
                  *m.mutable_config() = records::config(nv::APP_SIFTER);
              })},
        {"the configuration of the console tool, which has none", config_request(nv::APP_CONSOLE_TOOL),
         with(reply(reply_t::GET_CONFIG_RESPONSE),
              [](reply_t& m) { *m.mutable_error() = error_of(nv::EC_INVALID_ARGUMENT); })},
        {"the configuration of the scanner tool, which has none", config_request(nv::APP_CXSCAN),
         with(reply(reply_t::GET_CONFIG_RESPONSE),
              [](reply_t& m) { *m.mutable_error() = error_of(nv::EC_INVALID_ARGUMENT); })},
        {"the active map alone", lexmap_request(true, std::nullopt, false),
         with(reply(reply_t::GET_LEXMAP_RESPONSE), [](reply_t& m) { *m.mutable_active_map() = records::lexmap("a"); })},
        {"the hardcoded and master maps", lexmap_request(false, true, true),
         with(reply(reply_t::GET_LEXMAP_RESPONSE),
              [](reply_t& m) {
                  *m.mutable_hardcoded_map() = records::lexmap("h");
                  *m.mutable_master_map() = records::lexmap("m");
              })},
        {"no map asked for", lexmap_request(false, std::nullopt, false), reply(reply_t::GET_LEXMAP_RESPONSE)},
        {"a flag given as false", lexmap_request(false, false, false), reply(reply_t::GET_LEXMAP_RESPONSE)},
        {"the network scanner's socket", request(request_t::GET_NPRB_REQUEST), denied(reply_t::GET_NPRB_RESPONSE)},
        {"the mail daemon's socket", request(request_t::GET_POSTD_REQUEST), denied(reply_t::GET_POSTD_RESPONSE)},
        {"the search daemon's socket", request(request_t::GET_SEEKD_REQUEST), denied(reply_t::GET_SEEKD_RESPONSE)},
        {"the counting daemon's socket", request(request_t::GET_TALLYD_REQUEST), denied(reply_t::GET_TALLYD_RESPONSE)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& client = public_client();
        // The name is the key by which client_lines picks this connection's lines out of the log,
        // so it is read while the connection is sure to exist.
        const std::string name = client.connection->name();
        // Asked twice: the first answer left the connection open.
        for (int round = 0; round < 2; ++round) {
            client.peer.send(row.request);
            EXPECT_EQ(text(client.peer.receive()), text(row.reply));
        }
        client.peer.settle();
        EXPECT_TRUE(client.failures.empty());
        const std::string in = " --> " + request_t::MessageTag_Name(row.request.tag());
        const std::string out = " <-- " + reply_t::MessageTag_Name(row.reply.tag());
        // An exact list: two requests and two responses, alternating. A line about a failure or a
        // second response would break the comparison.
        EXPECT_EQ(client_lines(name), (std::vector<std::string>{in, out, in, out}));
    }
    // Answers and denials alike come from the session itself, so HubD has seen no more than the
    // frames it had before the first row.
    EXPECT_EQ(hubd_peer.frames().size(), subscription_frames) << "nothing relayed";
}

TEST_F(PublicConnection, RequestsRefusedByClosing)
{
    // HubD has sent the Sifter's configuration, but no maps yet.
    feed(test_hubd::config_notification(7, records::config(nv::APP_SIFTER)));

    std::vector<closing_row_t> rows;
    // Turns one refused request into a row for check_closing. With logged_in true the expected log
    // is " --> TAG" and then ": TAG: code"; with false it is the second line alone, for tags
    // refused before the request is logged.
    auto refused = [&](const std::string& name, const request_t& message, nv::ErrorCode code, bool logged_in) {
        const std::string tag = request_t::MessageTag_Name(message.tag());
        std::vector<std::string> lines;
        if (logged_in)
            lines.push_back(" --> " + tag);
        lines.push_back(": " + tag + ": " + code_text(code));
        // Several of these messages lack required fields on purpose. SerializePartialAsString
        // writes them without the check that SerializeAsString makes in debug builds.
        rows.push_back({name, frame(message.SerializePartialAsString()), code, lines});
    };

    // Tags of the protocol that only HubD serves.
    for (const auto tag :
         {request_t::GET_SLUICED_REQUEST, request_t::GET_VAPORD_REQUEST, request_t::GET_WEAVED_REQUEST,
          request_t::GET_JUNK_SIEVE_REQUEST, request_t::GET_LINK_PROBER_REQUEST, request_t::GET_POST_VAULT_REQUEST,
          request_t::GET_DEFAULT_CONFIG_REQUEST, request_t::START_BARRIER_REQUEST, request_t::STOP_BARRIER_REQUEST,
          request_t::MY_INCIDENTS_NOTIFICATION, request_t::SUBSCRIBE_TO_QUESTION, request_t::ANSWER_TO_QUESTION_REQUEST,
          request_t::GET_SYSTEM_UUID_REQUEST})
        refused(request_t::MessageTag_Name(tag), request(tag), nv::EC_UNEXPECTED_MESSAGE, false);

    // A served tag without its required field.
    for (const auto tag :
         {request_t::GET_PRB_REQUEST, request_t::GET_CONFIG_REQUEST, request_t::SUBSCRIBE_TO_CONFIG,
          request_t::SET_CONFIG_REQUEST, request_t::SET_LEXMAP_REQUEST, request_t::MY_APPINFO_NOTIFICATION,
          request_t::CONNECT_TO_CX_REQUEST, request_t::START_UPDATE_REQUEST, request_t::AUTH_REQUEST,
          request_t::CHECK_TOKEN_REQUEST, request_t::REVOKE_TOKEN_REQUEST})
        refused(request_t::MessageTag_Name(tag) + " without its field", request(tag), nv::EC_PROTOCOL_VIOLATION, true);

    // Reports a front end may not make about itself.
    const nv::AppInfo face = own_info(nv::APP_LINUX_FACE, 1234);
    // The pid is set to 0 and not cleared, so the field is present and it is the value that gets
    // refused. Each of these rows differs from an accepted record in one field, which ties the
    // code to that field.
    refused("application information without a pid", my_appinfo(with(face, [](nv::AppInfo& i) { i.set_pid(0); })),
            nv::EC_PROTOCOL_VIOLATION, true);
    // Unlike the pid above, the revision is removed altogether: here it is the absence that
    // counts.
    refused("application information without a revision",
            my_appinfo(with(face, [](nv::AppInfo& i) { i.clear_config_revision(); })), nv::EC_PROTOCOL_VIOLATION, true);
    refused("application information with a start stamp",
            my_appinfo(with(face, [](nv::AppInfo& i) { i.set_switch_on_time(1); })), nv::EC_PROTOCOL_VIOLATION, true);
    refused("application information with a stop stamp",
            my_appinfo(with(face, [](nv::AppInfo& i) { i.set_switch_off_time(1); })), nv::EC_PROTOCOL_VIOLATION, true);
    refused("application information with an exit stamp",
            my_appinfo(with(face, [](nv::AppInfo& i) { i.set_exit_time(1); })), nv::EC_PROTOCOL_VIOLATION, true);
    // EC_OK is the code 0, so this row shows that the presence of an exit code is refused,
    // whatever its value. The three stamps above are set to 1 for the same purpose: a running
    // client has no business reporting them.
    refused("application information with an exit code",
            my_appinfo(with(face, [](nv::AppInfo& i) { i.set_exit_code(nv::EC_OK); })), nv::EC_PROTOCOL_VIOLATION,
            true);
    // The record is well formed, so the code changes from EC_PROTOCOL_VIOLATION to
    // EC_PERMISSION_DENIED: the client may not speak for this application.
    refused("application information about the Sifter", my_appinfo(own_info(nv::APP_SIFTER, 1234)),
            nv::EC_PERMISSION_DENIED, true);
    // Protobuf keeps fields it does not know when it parses and writes them out again. Without
    // this refusal a client could have the session pass such data on to the subscribers of the
    // application list.
    refused("application information with a field no schema names",
            my_appinfo(with(own_info(nv::APP_CONSOLE_TOOL, 1234),
                            [](nv::AppInfo& i) { i.GetReflection()->MutableUnknownFields(&i)->AddVarint(5000, 1); })),
            nv::EC_PERMISSION_DENIED, true);
    // The unknown field sits one level down, inside an extension the schema does know. A check
    // that looked at the top level of the record alone would miss it.
    refused("application information with a field no schema names inside a known extension",
            my_appinfo(with(own_info(nv::APP_CONSOLE_TOOL, 1234),
                            [](nv::AppInfo& i) {
                                auto* generic = i.MutableExtension(nv::generic_info);
                                generic->set_exe_path("/usr/bin/tool");
                                generic->set_uid(1000);
                                generic->mutable_unknown_fields()->AddLengthDelimited(77, "hidden");
                            })),
            nv::EC_PERMISSION_DENIED, true);

    // The same tag with the console tool, the generic application or the front end is relayed to
    // HubD in the test of relayed requests. The application decides, before anything leaves the
    // session.
    refused("an update of the Sifter",
            with(request(request_t::START_UPDATE_REQUEST), [](request_t& m) { m.set_app(nv::APP_SIFTER); }),
            nv::EC_PERMISSION_DENIED, true);
    // GET_CONFIG_REQUEST for this application gets the same code in a reply and keeps its
    // connection. A subscription ends the connection instead.
    refused("a subscription to the console tool's configuration",
            with(request(request_t::SUBSCRIBE_TO_CONFIG), [](request_t& m) { m.set_app(nv::APP_CONSOLE_TOOL); }),
            nv::EC_INVALID_ARGUMENT, true);
    refused("a subscription to the generic application's configuration",
            with(request(request_t::SUBSCRIBE_TO_CONFIG), [](request_t& m) { m.set_app(nv::APP_GENERIC); }),
            nv::EC_INVALID_ARGUMENT, true);
    // Only the Sifter's configuration was fed above, so the Prober's is a valid question with no
    // cached answer yet. The session closes the client and does not make it wait.
    refused("a configuration not yet received",
            with(request(request_t::GET_CONFIG_REQUEST), [](request_t& m) { m.set_app(nv::APP_PROBER); }),
            nv::EC_NOT_READY, true);
    refused("the maps before HubD sent them",
            with(request(request_t::GET_LEXMAP_REQUEST), [](request_t& m) { m.set_active(true); }), nv::EC_NOT_READY,
            true);

    // Frames that are no request.
    rows.push_back({"a body that does not parse", frame("\xff\xff\xff"), nv::EC_BAD_MESSAGE_FORMAT, {}});
    // Protobuf puts an enum value it does not know among the unknown fields. The required tag then
    // counts as missing and the parse fails, so the outcome is a format error and not
    // EC_UNEXPECTED_MESSAGE.
    rows.push_back(
        {"a tag the protocol does not define", frame(std::string("\x08\x03", 2)), nv::EC_BAD_MESSAGE_FORMAT, {}});
    rows.push_back({"an empty frame", std::string(4, '\0'), nv::EC_BAD_MESSAGE_SIZE, {}});
    // The length prefix is overwritten with 0x04000001 in little-endian order, which is 67,108,865
    // and so one byte above 64 MiB. No body follows: the size is refused from the prefix alone.
    rows.push_back({"a frame above 64 MiB",
                    frame(std::string()).replace(0, 4, "\x01\x00\x00\x04", 4),
                    nv::EC_BAD_MESSAGE_SIZE,
                    {}});
    // Without the explicit reference in the return type the lambda would return a copy of the
    // client.
    check_closing(rows, [this]() -> public_client_t& { return public_client(); });
    // GET_PRB_REQUEST without its field is among the rows, so this shows that a refused request
    // does not reach the monitor on its way out.
    EXPECT_TRUE(monitor.sf_requests.empty() && monitor.prb_requests.empty());
}

// A frame of many entries that lack their required fields is refused with
// the library's line naming the first eight paths and counting the rest,
// never with a line that grows with the frame.
TEST_F(PublicConnection, TheLineOfAFrameLackingFieldsNamesTheFirstEight)
{
    // What is missing is the tag and two fields in each of 20,000 incidents, 1 + 2 * 20,000 =
    // 40,001 paths. Eight are named, which leaves the 39,993 of the expected line.
    request_t untagged;
    for (int i = 0; i < 20000; ++i)
        untagged.add_incident();
    auto& client = public_client();
    // Taking the lines empties the log, so that the search below sees what this frame caused and
    // nothing older.
    nv_test::take_log_lines();
    client.peer.send_raw(frame(untagged.SerializePartialAsString()));
    EXPECT_TRUE(client.peer.wait_closed());
    EXPECT_EQ(client.failures, codes_t{nv::EC_BAD_MESSAGE_FORMAT});
    std::vector<std::string> lines;
    // Other lines may be logged when the connection closes. Only those of the parser are kept, and
    // there must be exactly one.
    for (const auto& line : nv_test::take_log_lines()) {
        if (line.find("Can't parse") != std::string::npos)
            lines.push_back(line);
    }
    // The eight named paths are the tag, both fields of incidents 0, 1 and 2, and the first field
    // of incident 3. The line is compared whole, so a longer list of names fails too.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Error: Can't parse message of type \"nv.Public2HubdMessage\" because it is missing required "
                         "fields: tag, incident[0].origin, incident[0].origin_pid, incident[1].origin, "
                         "incident[1].origin_pid, incident[2].origin, incident[2].origin_pid, incident[3].origin, and "
                         "39993 more"});
}

TEST_F(PublicConnection, RequestsRelayedToHubdAndItsRepliesPassedBack)
{
    // The generic parameter lets one modifier serve requests and replies, which both have set_app
    // and set_token. The inner lambdas capture by value because they outlive the call that makes
    // them.
    auto app = [](nv::Application value) { return [=](auto& m) { m.set_app(value); }; };
    auto token = [](const std::string& value) { return [=](auto& m) { m.set_token(value); }; };
    auto error = [](nv::ErrorCode code) { return [=](reply_t& m) { *m.mutable_error() = error_of(code); }; };
    // Joins two modifiers into one and runs them in the order given. Calls can be nested when a
    // message needs more than two changes.
    auto both = [](auto first, auto second) {
        return [=](auto& m) {
            first(m);
            second(m);
        };
    };
    const nv::AppConfig config = records::config(nv::APP_SIFTER);
    nv::CXConnection cx;
    cx.set_server("cx.example");
    nv::AuthOptions auth;
    auth.set_origin(nv::APP_CONSOLE_TOOL);
    auth.set_pid(77);
    auth.set_user("user");
    auth.set_password("secret");
    // The result HubD gives for a map that was set. It has to come back to the client with its
    // items intact.
    nv::SetOptionResult setres;
    auto* item = setres.add_item();
    item->set_option("x");
    item->set_result(nv::EC_OK);
    nv::TokenPassport passport;
    passport.set_app(nv::APP_CONSOLE_TOOL);
    passport.set_pid(77);

    // In these rows `relayed` equals `request`: the session changes nothing on the way to HubD, an
    // empty token included. `reply` differs from `hubd_reply` in one row, where an error of code 0
    // comes with a certificate. The presence of the error decides, so the client gets the error
    // without the certificate. An application or a token that says what the reply is about stays
    // beside the error.
    const struct {
        const char* name;
        request_t request;
        request_t relayed; // what HubD receives
        reply_t hubd_reply;
        reply_t reply; // what the client receives
    } rows[] = {
        {"central agent's socket", request(request_t::GET_CXAGENT_REQUEST), request(request_t::GET_CXAGENT_REQUEST),
         with(reply(reply_t::GET_CXAGENT_RESPONSE), [](reply_t& m) { m.set_socket_path("/run/cx"); }),
         with(reply(reply_t::GET_CXAGENT_RESPONSE), [](reply_t& m) { m.set_socket_path("/run/cx"); })},
        {"central agent's socket refused", request(request_t::GET_CXAGENT_REQUEST),
         request(request_t::GET_CXAGENT_REQUEST), with(reply(reply_t::GET_CXAGENT_RESPONSE), error(nv::EC_NOT_READY)),
         with(reply(reply_t::GET_CXAGENT_RESPONSE), error(nv::EC_NOT_READY))},
        {"a configuration with a token",
         with(request(request_t::SET_CONFIG_REQUEST),
              both([&](request_t& m) { *m.mutable_config() = config; }, token("t1"))),
         with(request(request_t::SET_CONFIG_REQUEST),
              both([&](request_t& m) { *m.mutable_config() = config; }, token("t1"))),
         with(reply(reply_t::SET_CONFIG_RESPONSE), app(nv::APP_SIFTER)),
         with(reply(reply_t::SET_CONFIG_RESPONSE), app(nv::APP_SIFTER))},
        {"a configuration refused",
         with(request(request_t::SET_CONFIG_REQUEST), [&](request_t& m) { *m.mutable_config() = config; }),
         with(request(request_t::SET_CONFIG_REQUEST), [&](request_t& m) { *m.mutable_config() = config; }),
         with(reply(reply_t::SET_CONFIG_RESPONSE), both(app(nv::APP_SIFTER), error(nv::EC_PERMISSION_DENIED))),
         with(reply(reply_t::SET_CONFIG_RESPONSE), both(app(nv::APP_SIFTER), error(nv::EC_PERMISSION_DENIED)))},
        {"start the file monitor", request(request_t::START_GLINT_REQUEST), request(request_t::START_GLINT_REQUEST),
         reply(reply_t::START_GLINT_RESPONSE), reply(reply_t::START_GLINT_RESPONSE)},
        {"stop the file monitor with an empty token", with(request(request_t::STOP_GLINT_REQUEST), token("")),
         with(request(request_t::STOP_GLINT_REQUEST), token("")),
         with(reply(reply_t::STOP_GLINT_RESPONSE), error(nv::EC_NOT_READY)),
         with(reply(reply_t::STOP_GLINT_RESPONSE), error(nv::EC_NOT_READY))},
        {"start the sluice", request(request_t::START_SLUICE_REQUEST), request(request_t::START_SLUICE_REQUEST),
         reply(reply_t::START_SLUICE_RESPONSE), reply(reply_t::START_SLUICE_RESPONSE)},
        {"stop the sluice", request(request_t::STOP_SLUICE_REQUEST), request(request_t::STOP_SLUICE_REQUEST),
         reply(reply_t::STOP_SLUICE_RESPONSE), reply(reply_t::STOP_SLUICE_RESPONSE)},
        {"the certificate", request(request_t::GET_CERTIFICATE_REQUEST), request(request_t::GET_CERTIFICATE_REQUEST),
         with(reply(reply_t::GET_CERTIFICATE_RESPONSE), [](reply_t& m) { m.set_certificate("cert"); }),
         with(reply(reply_t::GET_CERTIFICATE_RESPONSE), [](reply_t& m) { m.set_certificate("cert"); })},
        {"an error of code 0 is still an error", request(request_t::GET_CERTIFICATE_REQUEST),
         request(request_t::GET_CERTIFICATE_REQUEST),
         with(reply(reply_t::GET_CERTIFICATE_RESPONSE),
              both(error(nv::EC_OK), [](reply_t& m) { m.set_certificate("c"); })),
         with(reply(reply_t::GET_CERTIFICATE_RESPONSE), error(nv::EC_OK))},
        {"a map",
         with(request(request_t::SET_LEXMAP_REQUEST),
              both([](request_t& m) { *m.mutable_lexmap() = records::lexmap("x"); }, token("t2"))),
         with(request(request_t::SET_LEXMAP_REQUEST),
              both([](request_t& m) { *m.mutable_lexmap() = records::lexmap("x"); }, token("t2"))),
         with(reply(reply_t::SET_LEXMAP_RESPONSE), [&](reply_t& m) { *m.mutable_setres() = setres; }),
         with(reply(reply_t::SET_LEXMAP_RESPONSE), [&](reply_t& m) { *m.mutable_setres() = setres; })},
        {"connect to the central server",
         with(request(request_t::CONNECT_TO_CX_REQUEST),
              both([&](request_t& m) { *m.mutable_cx_data() = cx; }, token("t3"))),
         with(request(request_t::CONNECT_TO_CX_REQUEST),
              both([&](request_t& m) { *m.mutable_cx_data() = cx; }, token("t3"))),
         reply(reply_t::CONNECT_TO_CX_RESPONSE), reply(reply_t::CONNECT_TO_CX_RESPONSE)},
        {"disconnect from the central server", with(request(request_t::DISCONNECT_FROM_CX_REQUEST), token("t4")),
         with(request(request_t::DISCONNECT_FROM_CX_REQUEST), token("t4")),
         with(reply(reply_t::DISCONNECT_FROM_CX_RESPONSE), error(nv::EC_PERMISSION_DENIED)),
         with(reply(reply_t::DISCONNECT_FROM_CX_RESPONSE), error(nv::EC_PERMISSION_DENIED))},
        {"an update for the console tool from a mirror",
         with(request(request_t::START_UPDATE_REQUEST),
              both(app(nv::APP_CONSOLE_TOOL), [](request_t& m) { m.set_from("mirror"); })),
         with(request(request_t::START_UPDATE_REQUEST),
              both(app(nv::APP_CONSOLE_TOOL), [](request_t& m) { m.set_from("mirror"); })),
         with(reply(reply_t::START_UPDATE_RESPONSE), [](reply_t& m) { m.set_attempt_id(5); }),
         with(reply(reply_t::START_UPDATE_RESPONSE), [](reply_t& m) { m.set_attempt_id(5); })},
        {"an update for the generic application", with(request(request_t::START_UPDATE_REQUEST), app(nv::APP_GENERIC)),
         with(request(request_t::START_UPDATE_REQUEST), app(nv::APP_GENERIC)),
         with(reply(reply_t::START_UPDATE_RESPONSE), error(nv::EC_NOT_READY)),
         with(reply(reply_t::START_UPDATE_RESPONSE), error(nv::EC_NOT_READY))},
        {"an update for the front end", with(request(request_t::START_UPDATE_REQUEST), app(nv::APP_LINUX_FACE)),
         with(request(request_t::START_UPDATE_REQUEST), app(nv::APP_LINUX_FACE)),
         with(reply(reply_t::START_UPDATE_RESPONSE), [](reply_t& m) { m.set_attempt_id(6); }),
         with(reply(reply_t::START_UPDATE_RESPONSE), [](reply_t& m) { m.set_attempt_id(6); })},
        {"stop the update", request(request_t::STOP_UPDATE_REQUEST), request(request_t::STOP_UPDATE_REQUEST),
         reply(reply_t::STOP_UPDATE_RESPONSE), reply(reply_t::STOP_UPDATE_RESPONSE)},
        {"the system's hash", request(request_t::GET_SYSTEM_HASH_REQUEST), request(request_t::GET_SYSTEM_HASH_REQUEST),
         with(reply(reply_t::GET_SYSTEM_HASH_RESPONSE), [](reply_t& m) { m.set_system_hash("hash"); }),
         with(reply(reply_t::GET_SYSTEM_HASH_RESPONSE), [](reply_t& m) { m.set_system_hash("hash"); })},
        {"a login", with(request(request_t::AUTH_REQUEST), [&](request_t& m) { *m.mutable_auth() = auth; }),
         with(request(request_t::AUTH_REQUEST), [&](request_t& m) { *m.mutable_auth() = auth; }),
         with(reply(reply_t::AUTH_RESPONSE), token("issued")), with(reply(reply_t::AUTH_RESPONSE), token("issued"))},
        {"a token checked", with(request(request_t::CHECK_TOKEN_REQUEST), token("issued")),
         with(request(request_t::CHECK_TOKEN_REQUEST), token("issued")),
         with(reply(reply_t::CHECK_TOKEN_RESPONSE),
              both(token("issued"), [&](reply_t& m) { *m.mutable_token_passport() = passport; })),
         with(reply(reply_t::CHECK_TOKEN_RESPONSE),
              both(token("issued"), [&](reply_t& m) { *m.mutable_token_passport() = passport; }))},
        {"a token that is not valid", with(request(request_t::CHECK_TOKEN_REQUEST), token("forged")),
         with(request(request_t::CHECK_TOKEN_REQUEST), token("forged")),
         with(reply(reply_t::CHECK_TOKEN_RESPONSE), both(token("forged"), error(nv::EC_PERMISSION_DENIED))),
         with(reply(reply_t::CHECK_TOKEN_RESPONSE), both(token("forged"), error(nv::EC_PERMISSION_DENIED)))},
        {"a token revoked", with(request(request_t::REVOKE_TOKEN_REQUEST), token("issued")),
         with(request(request_t::REVOKE_TOKEN_REQUEST), token("issued")), reply(reply_t::REVOKE_TOKEN_RESPONSE),
         reply(reply_t::REVOKE_TOKEN_RESPONSE)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& client = public_client();
        const std::string name = client.connection->name();
        client.peer.send(row.request);
        // The fake HubD replies only after it has received the request, since replies carry no
        // number and are matched to the requests that wait.
        EXPECT_EQ(text(hubd_peer.receive()), text(row.relayed));
        hubd_peer.send(row.hubd_reply);
        EXPECT_EQ(text(client.peer.receive()), text(row.reply));
        client.peer.settle();
        EXPECT_TRUE(client.failures.empty());
        // A relayed request logs the same two lines on the client's connection as one answered
        // from the cache.
        EXPECT_EQ(client_lines(name), (std::vector<std::string>{" --> " + request_t::MessageTag_Name(row.request.tag()),
                                                                " <-- " + reply_t::MessageTag_Name(row.reply.tag())}));
    }
    // Several rows carry an error from HubD. It belongs to the client's request and must not count
    // as a failure of the link to HubD.
    EXPECT_TRUE(connector_failures.empty());
}

TEST_F(PublicConnection, HubdRepliesReachTheClientsThatAsked)
{
    auto check_token = [](const std::string& token) {
        return with(request(request_t::CHECK_TOKEN_REQUEST), [&](request_t& m) { m.set_token(token); });
    };
    // The token and the pid differ between the two replies, so a reply handed to the wrong client
    // shows up in the comparison.
    auto checked = [](const std::string& token, uint32_t pid) {
        return with(reply(reply_t::CHECK_TOKEN_RESPONSE), [&](reply_t& m) {
            m.set_token(token);
            m.mutable_token_passport()->set_app(nv::APP_CONSOLE_TOOL);
            m.mutable_token_passport()->set_pid(pid);
        });
    };
    auto& first = public_client();
    auto& second = public_client();
    auto& idle = public_client();

    // One by one: each reply to the oldest request.
    first.peer.send(check_token("one"));
    // Waiting for the first request at HubD before the second client sends fixes the order of the
    // two. Without it they could arrive either way round and the replies below would prove
    // nothing.
    EXPECT_TRUE(hubd_peer.expect(request_t::CHECK_TOKEN_REQUEST));
    second.peer.send(check_token("two"));
    EXPECT_TRUE(hubd_peer.expect(request_t::CHECK_TOKEN_REQUEST));
    hubd_peer.send(checked("one", 1));
    hubd_peer.send(checked("two", 2));
    EXPECT_EQ(text(first.peer.receive()), text(checked("one", 1)));
    EXPECT_EQ(text(second.peer.receive()), text(checked("two", 2)));

    // Shared: one request to HubD, its reply to both.
    first.peer.send(request(request_t::GET_CERTIFICATE_REQUEST));
    EXPECT_TRUE(hubd_peer.expect(request_t::GET_CERTIFICATE_REQUEST));
    second.peer.send(request(request_t::GET_CERTIFICATE_REQUEST));
    // Taken before HubD answers, however slowly.
    ASSERT_TRUE(handled(second));
    hubd_peer.settle();
    // Three frames: two token checks and one certificate request. Had the second client's
    // certificate request been relayed as well, the count would be four.
    EXPECT_EQ(hubd_peer.frames().size(), subscription_frames + 3);
    const reply_t certificate =
        with(reply(reply_t::GET_CERTIFICATE_RESPONSE), [](reply_t& m) { m.set_certificate("cert"); });
    // A single reply from HubD, yet both clients must receive it.
    hubd_peer.send(certificate);
    EXPECT_EQ(text(first.peer.receive()), text(certificate));
    EXPECT_EQ(text(second.peer.receive()), text(certificate));

    // A client gone before HubD answers: its reply still takes its turn.
    const request_t set_config = with(request(request_t::SET_CONFIG_REQUEST),
                                      [](request_t& m) { *m.mutable_config() = records::config(nv::APP_SIFTER); });
    first.peer.send(set_config);
    EXPECT_TRUE(hubd_peer.expect(request_t::SET_CONFIG_REQUEST));
    first.peer.close();
    // The wait makes sure that the session has noticed the disconnect before the second client
    // asks, so the first request is an abandoned one when HubD answers.
    ASSERT_TRUE(hubd_peer.run_until([&] { return !first.connection; }));
    EXPECT_EQ(first.failures, codes_t{nv::EC_LINK_DISCONNECTED});
    second.peer.send(set_config);
    EXPECT_TRUE(hubd_peer.expect(request_t::SET_CONFIG_REQUEST));
    // Two replies that differ in the application. The first belongs to the client that left and is
    // dropped. If the session had forgotten that request, the second client would get APP_SIFTER
    // in place of APP_PROBER.
    hubd_peer.send(with(reply(reply_t::SET_CONFIG_RESPONSE), [](reply_t& m) { m.set_app(nv::APP_SIFTER); }));
    hubd_peer.send(with(reply(reply_t::SET_CONFIG_RESPONSE), [](reply_t& m) { m.set_app(nv::APP_PROBER); }));
    EXPECT_EQ(text(second.peer.receive()),
              text(with(reply(reply_t::SET_CONFIG_RESPONSE), [](reply_t& m) { m.set_app(nv::APP_PROBER); })));

    // A client that asked for nothing must not see the replies meant for the others.
    EXPECT_FALSE(idle.peer.receive(100ms));
    EXPECT_TRUE(second.failures.empty() && idle.failures.empty());
    EXPECT_TRUE(connector_failures.empty());
}

// HubD answers a password check, or a change of the central server, one at
// a time. A client that disconnects while its password check waits in the
// session for its turn costs HubD nothing: it is never relayed, and the next
// client's goes in its place. A change of the central server connection is
// the client's all the same: it goes in its turn, and its answer is dropped.
// The one at HubD keeps its place.
TEST_F(PublicConnection, ARequestWaitingForItsTurnIsRelayedOnceItsClientHasGoneOnlyForWhatItChanges)
{
    const struct {
        const char* name;
        std::function<request_t(const std::string& label)> request;
        // Reads back the string that `request` put in: the user, the server or the token. It tells
        // which client's request HubD has received.
        std::function<std::string(const request_t&)> label; // of a request HubD received
        reply_t answer;
        bool relayed_when_gone;
    } rows[] = {
        {"auth",
         [](const std::string& label) {
             return with(request(request_t::AUTH_REQUEST), [&](request_t& m) {
                 m.mutable_auth()->set_origin(nv::APP_CONSOLE_TOOL);
                 m.mutable_auth()->set_pid(77);
                 m.mutable_auth()->set_user(label);
                 m.mutable_auth()->set_password("secret");
             });
         },
         [](const request_t& m) { return m.auth().user(); },
         with(reply(reply_t::AUTH_RESPONSE), [](reply_t& m) { m.set_token("issued"); }), false},
        {"connect_to_cx",
         [](const std::string& label) {
             return with(request(request_t::CONNECT_TO_CX_REQUEST),
                         [&](request_t& m) { m.mutable_cx_data()->set_server(label); });
         },
         [](const request_t& m) { return m.cx_data().server(); }, reply(reply_t::CONNECT_TO_CX_RESPONSE), true},
        {"disconnect_from_cx",
         [](const std::string& label) {
             return with(request(request_t::DISCONNECT_FROM_CX_REQUEST), [&](request_t& m) { m.set_token(label); });
         },
         [](const request_t& m) { return m.token(); }, reply(reply_t::DISCONNECT_FROM_CX_RESPONSE), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one HubD connection and its frames add up, so the count at the end of a
        // row is relative to this one.
        const size_t relayed = hubd_peer.frames().size();
        auto& first = public_client();
        auto& leaving = public_client();
        auto& last = public_client();
        first.peer.send(row.request("first"));
        // Once the first request is at HubD, the turn is taken and the requests of the other two
        // clients have to wait in the session.
        const auto at_hubd = hubd_peer.receive();
        ASSERT_TRUE(at_hubd);
        EXPECT_EQ(row.label(*at_hubd), "first");
        // Both wait, the leaving client's first.
        leaving.peer.send(row.request("leaving"));
        // The leaving client's request is known to be in the queue before the last client sends,
        // which puts it ahead. Otherwise the row could pass without having tested the skipping.
        ASSERT_TRUE(handled(leaving));
        last.peer.send(row.request("last"));
        ASSERT_TRUE(handled(last));
        leaving.peer.close();
        // The answer for the first client is sent only after the session has seen the disconnect,
        // so the next turn is decided with the client already gone.
        ASSERT_TRUE(hubd_peer.run_until([&] { return !leaving.connection; }));

        hubd_peer.send(row.answer);
        EXPECT_EQ(text(first.peer.receive()), text(row.answer));
        // For a change of the central server HubD gets the abandoned request next. Its reply is
        // turned into an error, so that it would be noticed if it reached the last client.
        if (row.relayed_when_gone) {
            const auto gone = hubd_peer.receive();
            ASSERT_TRUE(gone);
            EXPECT_EQ(row.label(*gone), "leaving");
            // Read and dropped: the next reply is the last client's.
            hubd_peer.send(with(row.answer, [](reply_t& m) { m.mutable_error()->set_code(nv::EC_NOT_READY); }));
        }
        const auto next = hubd_peer.receive();
        ASSERT_TRUE(next);
        EXPECT_EQ(row.label(*next), "last");
        hubd_peer.send(row.answer);
        EXPECT_EQ(text(last.peer.receive()), text(row.answer));
        hubd_peer.settle();
        // Requests relayed in this row: first, leaving and last make three for a change of the
        // central server; first and last make two for a password check.
        EXPECT_EQ(hubd_peer.frames().size(), relayed + (row.relayed_when_gone ? 3 : 2));
        EXPECT_EQ(leaving.failures, codes_t{nv::EC_LINK_DISCONNECTED});
        EXPECT_TRUE(first.failures.empty() && last.failures.empty());
    }
    EXPECT_TRUE(connector_failures.empty());
}

// A client has at most max_waiting requests out with HubD or the monitor. A
// client that asks more is closed (EC_LIMIT_REACHED): an answer at once
// would overtake the answers of its kind that wait, which keep their order.
// An answer makes room again; another client is not held back.
TEST_F(PublicConnection, RequestsWaitingForAnAnswerAreBoundedPerClient)
{
    // The loops below send max_waiting / 2 requests of each kind, which fills the bound exactly
    // only if it is even. With an odd value one place would stay free and the request meant to be
    // refused would be taken.
    const unsigned max_waiting = sn_public_connection_t::max_waiting;
    auto& client = public_client();
    auto& other = public_client();
    const std::string name = client.connection->name();

    // Half with HubD, half with the monitor; neither answers yet.
    for (unsigned i = 0; i < max_waiting / 2; ++i) {
        client.peer.send(request(request_t::START_GLINT_REQUEST));
        client.peer.send(request(request_t::GET_SF_REQUEST));
    }
    // Both halves must have arrived before the test goes on. From here the client is at its bound,
    // counted over HubD and the monitor together.
    ASSERT_TRUE(hubd_peer.wait_frames(subscription_frames + max_waiting / 2));
    ASSERT_TRUE(hubd_peer.run_until([&] { return monitor.sf_requests.size() == max_waiting / 2; }));

    // An answer from the monitor makes room for one more.
    monitor.sf_requests.front().callback({}, "/run/sf", nv::APP_SIFTER);
    // The answer has reached the client, so its place is free: one less than max_waiting are out,
    // and the next request brings the client back to the bound.
    ASSERT_TRUE(client.peer.expect(reply_t::GET_SF_RESPONSE));
    client.peer.send(request(request_t::START_GLINT_REQUEST));
    ASSERT_TRUE(hubd_peer.wait_frames(subscription_frames + max_waiting / 2 + 1));
    // Clears the lines of the requests taken so far, so that the comparison below holds just the
    // request that breaks the bound.
    nv_test::take_log_lines();

    // One more closes the client, with no answer ahead of the waiting ones.
    client.peer.send(request(request_t::START_GLINT_REQUEST));
    EXPECT_TRUE(client.peer.wait_closed());
    EXPECT_EQ(client.failures, codes_t{nv::EC_LIMIT_REACHED});
    // The request is logged as received and then refused by closing. There is no " <-- " line,
    // since an error reply would have come ahead of the answers still owed.
    EXPECT_EQ(client_lines(name),
              (std::vector<std::string>{" --> START_GLINT_REQUEST",
                                        ": START_GLINT_REQUEST: " + code_text(nv::EC_LIMIT_REACHED)}));
    hubd_peer.settle();
    // HubD holds the first half and the one sent after the monitor's answer, and the refused
    // request is not among them.
    EXPECT_EQ(hubd_peer.frames().size(), subscription_frames + max_waiting / 2 + 1) << "nothing more relayed";

    // Another client is not held back by this one's share, and gets the
    // answers of its kind in turn, behind the gone client's.
    other.peer.send(request(request_t::START_GLINT_REQUEST));
    // One more frame than before. START_GLINT_REQUEST is relayed for each client that asks, even
    // while others of its kind wait.
    ASSERT_TRUE(hubd_peer.wait_frames(subscription_frames + max_waiting / 2 + 2));
    // HubD answers the closed client's max_waiting / 2 + 1 requests first. They keep their places
    // although nobody is left to receive the answers.
    for (unsigned i = 0; i < max_waiting / 2 + 1; ++i)
        hubd_peer.send(reply(reply_t::START_GLINT_RESPONSE));
    // An answer arriving here would mean that the closed client's requests had been removed from
    // the queue and the replies had moved up.
    EXPECT_FALSE(other.peer.receive(100ms));
    hubd_peer.send(with(reply(reply_t::START_GLINT_RESPONSE),
                        [](reply_t& m) { *m.mutable_error() = error_of(nv::EC_NOT_READY); }));
    // This reply alone carries an error, so the client is seen to get the one that belongs to its
    // own request.
    EXPECT_EQ(text(other.peer.receive()), text(with(reply(reply_t::START_GLINT_RESPONSE), [](reply_t& m) {
                  *m.mutable_error() = error_of(nv::EC_NOT_READY);
              })));
    EXPECT_TRUE(other.failures.empty());
    EXPECT_TRUE(connector_failures.empty());
}

TEST_F(PublicConnection, ComponentSocketsComeFromTheMonitor)
{
    auto& client = public_client();
    // The application may be left out. The monitor has to see that as no value and not as some
    // default application, which the check of the first recorded call confirms.
    const auto sf_request = [](std::optional<nv::Application> app) {
        return with(request(request_t::GET_SF_REQUEST), [&](request_t& m) {
            if (app)
                m.set_app(*app);
        });
    };
    const auto prb_request = [](uint32_t uid) {
        return with(request(request_t::GET_PRB_REQUEST), [&](request_t& m) { m.set_uid(uid); });
    };

    client.peer.send(sf_request(std::nullopt));
    client.peer.send(sf_request(nv::APP_PROBER));
    // The test runs as root: any user's Prober socket may be asked for.
    client.peer.send(prb_request(1000));
    client.peer.send(prb_request(0));
    client.peer.settle();
    // These are assertions that stop the test, because the lines after them index into the
    // recorded calls.
    ASSERT_EQ(monitor.sf_requests.size(), 2u);
    ASSERT_EQ(monitor.prb_requests.size(), 2u);
    EXPECT_EQ(monitor.sf_requests[0].app, std::nullopt);
    EXPECT_EQ(monitor.sf_requests[1].app, nv::APP_PROBER);
    EXPECT_EQ(monitor.prb_requests[0].uid, 1000u);
    EXPECT_EQ(monitor.prb_requests[1].uid, 0u);

    // Answered in another order than asked.
    monitor.prb_requests[1].callback(error_of(nv::EC_NOT_READY), "");
    // An application is handed over together with an error. The expected reply below holds the
    // error alone, so the session drops the application when there is one.
    monitor.sf_requests[1].callback(error_of(nv::EC_PERMISSION_DENIED), "", nv::APP_PROBER);
    monitor.prb_requests[0].callback({}, "/run/prb/1000");
    monitor.sf_requests[0].callback({}, "/run/sf", nv::APP_SIFTER);
    // Replies come in the order in which the monitor calls back, not in the order of the requests.
    // A GET_PRB_RESPONSE keeps the uid beside an error, which is how a client with two such
    // requests out can tell which of them failed.
    EXPECT_EQ(text(client.peer.receive()), text(with(reply(reply_t::GET_PRB_RESPONSE), [](reply_t& m) {
                  m.set_uid(0);
                  *m.mutable_error() = error_of(nv::EC_NOT_READY);
              })));
    EXPECT_EQ(text(client.peer.receive()), text(with(reply(reply_t::GET_SF_RESPONSE), [](reply_t& m) {
                  *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
              })));
    // The uid comes from the session, which remembers it from the request: the callback passes an
    // error and a path but no uid.
    EXPECT_EQ(text(client.peer.receive()), text(with(reply(reply_t::GET_PRB_RESPONSE), [](reply_t& m) {
                  m.set_uid(1000);
                  m.set_socket_path("/run/prb/1000");
              })));
    EXPECT_EQ(text(client.peer.receive()), text(with(reply(reply_t::GET_SF_RESPONSE), [](reply_t& m) {
                  m.set_socket_path("/run/sf");
                  m.set_app(nv::APP_SIFTER);
              })));
    EXPECT_TRUE(client.failures.empty());
}

TEST_F(PublicConnection, LateResultsForAClientThatWentAreDropped)
{
    auto& gone = public_client();
    auto& stopped = public_client();
    // Each client leaves three requests open, two with the monitor and one for HubD, so late
    // results come from both sides.
    for (auto* client : {&gone, &stopped}) {
        client->peer.send(request(request_t::GET_SF_REQUEST));
        client->peer.send(with(request(request_t::GET_PRB_REQUEST), [](request_t& m) { m.set_uid(0); }));
        client->peer.send(request(request_t::GET_SYSTEM_HASH_REQUEST));
    }
    // A client sends GET_PRB_REQUEST after GET_SF_REQUEST on the same socket, so two recorded
    // Prober calls mean that both calls of the other kind are recorded too.
    ASSERT_TRUE(hubd_peer.run_until([&] { return monitor.prb_requests.size() == 2; }));
    EXPECT_TRUE(hubd_peer.expect(request_t::GET_SYSTEM_HASH_REQUEST));

    // One client disconnects and its connection is destroyed; the other is
    // closed as the session closes it when it stops.
    gone.peer.close();
    // After this wait the connection object is gone, while the callbacks it gave the monitor still
    // exist. The other client's connection is closed below but not destroyed, which covers the
    // second way a result can come too late.
    ASSERT_TRUE(hubd_peer.run_until([&] { return !gone.connection; }));
    stopped.connection->close();
    EXPECT_TRUE(stopped.peer.wait_closed());

    // Calling these must not touch the destroyed connection, nor write to the closed one. Whatever
    // a callback keeps of its connection has to allow for both cases.
    for (auto& call : monitor.sf_requests)
        call.callback({}, "/run/sf", nv::APP_SIFTER);
    for (auto& call : monitor.prb_requests)
        call.callback({}, "/run/prb");
    hubd_peer.send(with(reply(reply_t::GET_SYSTEM_HASH_RESPONSE), [](reply_t& m) { m.set_system_hash("h"); }));
    hubd_peer.settle();
    // The disconnect is the one failure reported. The late results add nothing to it.
    EXPECT_EQ(gone.failures, codes_t{nv::EC_LINK_DISCONNECTED});
    EXPECT_TRUE(stopped.failures.empty()) << "a closed connection reports nothing";
    EXPECT_TRUE(connector_failures.empty());
}

// --- Subscriptions ---

TEST_F(PublicConnection, ConfigurationsOfTheNamedApplicationsReachOnlyTheirSubscribers)
{
    feed(test_hubd::config_notification(7, records::config(nv::APP_SIFTER)));
    auto& subscriber = public_client();
    auto& other = public_client();
    // The count before the client subscribes. The check below is relative to it, so slots that
    // others have connected do not matter.
    const size_t slots = notices.config_changed.num_slots();
    auto subscribe = [](nv::Application app) {
        return with(request(request_t::SUBSCRIBE_TO_CONFIG), [&](request_t& m) { m.set_app(app); });
    };
    auto notification = [](uint32_t revision, nv::Application app) {
        return with(reply(reply_t::CONFIG_NOTIFICATION), [&](reply_t& m) {
            m.set_config_revision(revision);
            *m.mutable_config() = records::config(app);
        });
    };

    // The cached configuration at once; nothing for one not yet received.
    subscriber.peer.send(subscribe(nv::APP_SIFTER));
    // The cached revision, 7, comes without any change having happened.
    EXPECT_EQ(text(subscriber.peer.receive()), text(notification(7, nv::APP_SIFTER)));
    subscriber.peer.send(subscribe(nv::APP_PROBER));
    // A subscription to a configuration not yet received is kept in silence, where
    // GET_CONFIG_REQUEST for the same application would close the connection.
    EXPECT_FALSE(subscriber.peer.receive(100ms));
    ASSERT_TRUE(handled(subscriber));
    EXPECT_EQ(notices.config_changed.num_slots(), slots + 1) << "one slot for both applications";

    // Three changes with rising revisions. The client asked for the Prober and the Sifter, so it
    // gets 8 and 10. Revision 9 is for HubD and must be left out, though the one slot hears of all
    // three.
    feed(test_hubd::config_notification(8, records::config(nv::APP_PROBER)));
    feed(test_hubd::config_notification(9, records::config(nv::APP_HUBD)));
    feed(test_hubd::config_notification(10, records::config(nv::APP_SIFTER)));
    EXPECT_EQ(text(subscriber.peer.receive()), text(notification(8, nv::APP_PROBER)));
    EXPECT_EQ(text(subscriber.peer.receive()), text(notification(10, nv::APP_SIFTER)));

    // A repeated subscription sends the cached state again.
    subscriber.peer.send(subscribe(nv::APP_SIFTER));
    // It is the latest revision, 10, that is cached, not the 7 of the first answer.
    EXPECT_EQ(text(subscriber.peer.receive()), text(notification(10, nv::APP_SIFTER)));

    EXPECT_FALSE(subscriber.peer.receive(100ms));
    EXPECT_FALSE(other.peer.receive(100ms));
    EXPECT_TRUE(subscriber.failures.empty() && other.failures.empty());
}

TEST_F(PublicConnection, MapNotificationsCarryTheMapsLastAskedFor)
{
    auto& subscriber = public_client();
    auto& other = public_client();
    // The three flags are written each time, false included, so a subscription states the full set
    // of maps wanted.
    auto subscribe = [](bool active, bool hardcoded, bool master) {
        return with(request(request_t::SUBSCRIBE_TO_LEXMAP), [&](request_t& m) {
            m.set_active(active);
            m.set_hardcoded(hardcoded);
            m.set_master(master);
        });
    };

    // Nothing at once before HubD has sent the maps.
    subscriber.peer.send(subscribe(false, false, true));
    EXPECT_FALSE(subscriber.peer.receive(100ms));
    // Confirms that the subscription has been taken before the maps are fed. Otherwise they could
    // be cached first, and the notification would be the answer to the subscription and not to the
    // change.
    ASSERT_TRUE(handled(subscriber));
    feed_lexmaps();
    EXPECT_EQ(text(subscriber.peer.receive()), text(with(reply(reply_t::LEXMAP_NOTIFICATION), [](reply_t& m) {
                  *m.mutable_master_map() = records::lexmap("m");
              })));

    // Cached now: the maps asked for at once, and later ones the same.
    subscriber.peer.send(subscribe(true, true, false));
    // The master map of the first subscription is missing: a new set of flags replaces the old one
    // and is not added to it.
    const reply_t two = with(reply(reply_t::LEXMAP_NOTIFICATION), [](reply_t& m) {
        *m.mutable_active_map() = records::lexmap("a");
        *m.mutable_hardcoded_map() = records::lexmap("h");
    });
    EXPECT_EQ(text(subscriber.peer.receive()), text(two));
    feed_lexmaps();
    // The same set again, this time because the maps were fed anew. The choice holds for later
    // changes as well as for the first answer.
    EXPECT_EQ(text(subscriber.peer.receive()), text(two));

    subscriber.peer.send(subscribe(false, false, false));
    // With no map chosen the client still gets a notification, an empty one, at once and at the
    // next change. The subscription is not taken as a wish to unsubscribe.
    EXPECT_EQ(text(subscriber.peer.receive()), text(reply(reply_t::LEXMAP_NOTIFICATION)));
    feed_lexmaps();
    EXPECT_EQ(text(subscriber.peer.receive()), text(reply(reply_t::LEXMAP_NOTIFICATION)));

    EXPECT_FALSE(other.peer.receive(100ms));
    EXPECT_TRUE(subscriber.failures.empty());
}

TEST_F(PublicConnection, ApplicationInformationTheWholeListOnceThenEachChange)
{
    auto& early = public_client();
    auto& other = public_client();
    auto notification = [](const std::vector<nv::AppInfo>& entries) {
        return with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) {
            for (const auto& entry : entries)
                *m.add_appinfo() = entry;
        });
    };

    // An empty list is not sent.
    early.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    EXPECT_FALSE(early.peer.receive(100ms));
    // The subscription is in place before HubD sends its entry, so what follows is a change and
    // not the whole list.
    ASSERT_TRUE(handled(early));

    const nv::AppInfo hubd_entry = records::appinfo(nv::APP_HUBD, 5);
    feed(test_hubd::appinfo_notification({hubd_entry}));
    EXPECT_EQ(text(early.peer.receive()), text(notification({hubd_entry})));
    const nv::AppInfo face = own_info(nv::APP_LINUX_FACE, 1234);
    // The entry comes from another client, which has not subscribed itself. It gets no copy of its
    // own report, as the last line of the test checks.
    other.peer.send(my_appinfo(face));
    EXPECT_EQ(text(early.peer.receive()), text(notification({face})));

    // A later subscriber gets HubD's entries, then the session's own, once.
    auto& late = public_client();
    late.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    // The order is fixed: HubD's entry first, although both are in the list by the time this
    // client subscribes, and both in a single notification.
    EXPECT_EQ(text(late.peer.receive()), text(notification({hubd_entry, face})));
    late.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    // A repeated subscription to the list sends nothing, unlike one to a configuration or to the
    // maps, which sends the cached state again.
    EXPECT_FALSE(late.peer.receive(100ms));
    EXPECT_FALSE(early.peer.receive(10ms));
    EXPECT_FALSE(other.peer.receive(10ms));
}

TEST_F(PublicConnection, IncidentsStatisticsAndUpdatesReachOnlyTheirSubscribers)
{
    feed(test_hubd::update_notification(records::update(100)));
    auto& incidents = public_client();
    auto& stat = public_client();
    auto& update = public_client();
    auto& other = public_client();

    // Only the update information is cached and sent at once, once.
    incidents.peer.send(request(request_t::SUBSCRIBE_TO_INCIDENTS));
    stat.peer.send(request(request_t::SUBSCRIBE_TO_STAT));
    update.peer.send(request(request_t::SUBSCRIBE_TO_UPDATE));
    // The second of two equal subscriptions. One notification must come for both, so the read
    // after the first one has to time out.
    update.peer.send(request(request_t::SUBSCRIBE_TO_UPDATE));
    const auto update_notification = [](uint64_t next) {
        return with(reply(reply_t::UPDATE_NOTIFICATION),
                    [&](reply_t& m) { *m.mutable_update_info() = records::update(next); });
    };
    EXPECT_EQ(text(update.peer.receive()), text(update_notification(100)));
    EXPECT_FALSE(update.peer.receive(100ms));
    EXPECT_FALSE(incidents.peer.receive(10ms));
    EXPECT_FALSE(stat.peer.receive(10ms));
    // Subscribed before HubD sends, however slowly.
    ASSERT_TRUE(handled(incidents));
    // These two kinds have no cached state. What HubD sent before the subscription was in place
    // would be lost to the client, and the reads below would fail.
    ASSERT_TRUE(handled(stat));

    // The incident list whole; each statistics record alone.
    const std::vector<nv::NetIncident> list{records::incident(nv::APP_NET_PROBER, 1),
                                            records::incident(nv::APP_NET_PROBER, 2)};
    feed(test_hubd::incidents_notification(list));
    EXPECT_EQ(text(incidents.peer.receive()), text(with(reply(reply_t::INCIDENTS_NOTIFICATION), [&](reply_t& m) {
                  for (const auto& incident : list)
                      *m.add_incident() = incident;
              })));
    const nv::AppStat first = records::stat(nv::APP_HUBD);
    const nv::AppStat second = records::stat(nv::APP_NET_PROBER);
    // Both records travel in one frame from HubD, and the subscriber gets them as two
    // notifications of one record each, in the same order.
    hubd_peer.send(test_hubd::stat_notification({first, second}));
    for (const auto& entry : {first, second}) {
        EXPECT_EQ(text(stat.peer.receive()),
                  text(with(reply(reply_t::STAT_NOTIFICATION), [&](reply_t& m) { *m.add_stat() = entry; })));
    }
    feed(test_hubd::update_notification(records::update(200)));
    EXPECT_EQ(text(update.peer.receive()), text(update_notification(200)));

    // Nothing of one kind may have strayed to the subscribers of another, nor to the client that
    // subscribed to nothing.
    for (auto* client : {&incidents, &stat, &update, &other}) {
        EXPECT_FALSE(client->peer.receive(50ms));
        EXPECT_TRUE(client->failures.empty());
    }
}

TEST_F(PublicConnection, AClientThatStopsReadingIsCutOffAlone)
{
    // Large batches of incidents, each an event that goes whatever follows
    // it, so that the one client that does not read reaches its link's
    // bound on queued bytes after a few.
    auto large = [](uint32_t batch) {
        // Each batch has one incident with a label of 4 << 20 = 4,194,304 characters. Its pid is
        // the batch number, by which the reader checks that it gets every batch in turn.
        sn_store_t::incident_list_t list;
        nv::NetIncident incident = records::incident(nv::APP_NET_PROBER, static_cast<int>(batch));
        incident.set_origin_label(std::string(4 << 20, static_cast<char>('a' + batch % 26)));
        *list.Add() = std::move(incident);
        return list;
    };
    auto& reader = public_client();
    auto& stuck = public_client();
    reader.peer.send(request(request_t::SUBSCRIBE_TO_INCIDENTS));
    stuck.peer.send(request(request_t::SUBSCRIBE_TO_INCIDENTS));
    // Both clients must be subscribed before the first batch: an incident is not kept for those
    // who come later.
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return notices.incidents_received.num_slots() == 2; }, 30s));

    uint32_t batch = 0;
    // The limit of 100 ends the loop if the client that does not read is never cut off. The checks
    // after the loop then fail, and the test does not hang.
    while (stuck.failures.empty() && batch < 100) {
        ++batch;
        store.relay_incidents(large(batch));
        // The reader takes each batch before the next is sent, so its own queue stays short and
        // the bound is reached by the other client alone.
        const auto got = reader.peer.receive(30s);
        ASSERT_TRUE(got && got->incident_size() == 1) << "batch " << batch;
        EXPECT_EQ(got->incident(0).origin_pid(), static_cast<int>(batch));
    }
    EXPECT_EQ(stuck.failures, codes_t{nv::EC_LIMIT_REACHED});
    // The connection is destroyed as well as reported, which releases the frames that its link had
    // queued.
    EXPECT_FALSE(stuck.connection);
    // 16 MiB of 4 MiB notifications behind the one being written, give or
    // take the socket's buffer.
    EXPECT_GE(batch, 4u);
    // One batch being written and four waiting make five, 4 * 4 MiB being the 16 MiB of the bound.
    // The range allows for what the socket takes by itself and for the few bytes each frame has
    // beyond its label.
    EXPECT_LE(batch, 7u);

    // One more batch after the cut. It shows that sending goes on for the reader once the other
    // subscriber is gone.
    ++batch;
    sn_store_t::incident_list_t small;
    *small.Add() = records::incident(nv::APP_NET_PROBER, static_cast<int>(batch));
    store.relay_incidents(small);
    const auto got = reader.peer.receive();
    ASSERT_TRUE(got && got->incident_size() == 1);
    EXPECT_EQ(got->incident(0).origin_pid(), static_cast<int>(batch));
    EXPECT_TRUE(reader.failures.empty());
}

// --- One frame for every subscriber, the latest state in place of one unsent ---

// Each kind of change is serialized once however many subscribe, and each
// subscriber's link sends those very bytes; so is the state a subscription
// sends at once. The maps go once per set of maps asked for.
TEST_F(PublicConnection, EachChangeIsBuiltOnceAndEverySubscriberGetsTheSameBytes)
{
    // These feeds fill the cache, so the rows for the configuration, the maps and the update
    // information expect one notification at once. Incidents and statistics are not cached, and
    // the application list is still empty.
    feed(test_hubd::config_notification(1, records::config(nv::APP_SIFTER)));
    feed_lexmaps();
    feed(test_hubd::update_notification(records::update(100)));
    auto subscribe_config =
        with(request(request_t::SUBSCRIBE_TO_CONFIG), [](request_t& m) { m.set_app(nv::APP_SIFTER); });
    auto subscribe_lexmap = [](bool active, bool hardcoded, bool master) {
        return with(request(request_t::SUBSCRIBE_TO_LEXMAP), [&](request_t& m) {
            m.set_active(active);
            m.set_hardcoded(hardcoded);
            m.set_master(master);
        });
    };
    const nv::AppInfo record = records::appinfo(nv::APP_SIFTER, 42);
    sn_store_t::incident_list_t incidents;
    *incidents.Add() = records::incident(nv::APP_NET_PROBER, 7);
    const nv::AppStat stat = records::stat(nv::APP_SIFTER);

    // Each group of subscribers sends its subscription, gets `initial`
    // notifications at once, and after the change `notification`.
    struct group_t {
        request_t subscription;
        // How many notifications of the kind under test come at once. It also says how many
        // messages to read before the change is made.
        int initial;
        reply_t notification;
    };
    // Every row changes a different kind of state. Clients of earlier rows stay connected and
    // subscribed, but they take no part in the later changes and so do not disturb the count of
    // frames.
    const struct {
        const char* name;
        std::vector<group_t> groups;
        std::function<void()> change;
    } rows[] = {
        {"a record of the application list",
         {{request(request_t::SUBSCRIBE_TO_APPINFO), 0,
           with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = record; })}},
         [&] { app_hub.update(record); }},
        {"a configuration",
         {{subscribe_config, 1,
           with(reply(reply_t::CONFIG_NOTIFICATION),
                [](reply_t& m) {
                    m.set_config_revision(2);
                    *m.mutable_config() = records::config(nv::APP_SIFTER, true, "/opt/2");
                })}},
         [&] { store.set_config(2, records::config(nv::APP_SIFTER, true, "/opt/2")); }},
        {"the maps, as each subscriber asks for them",
         {{subscribe_lexmap(true, false, false), 1,
           with(reply(reply_t::LEXMAP_NOTIFICATION),
                [](reply_t& m) { *m.mutable_active_map() = records::lexmap("a2"); })},
          {subscribe_lexmap(true, true, true), 1,
           with(reply(reply_t::LEXMAP_NOTIFICATION),
                [](reply_t& m) {
                    *m.mutable_active_map() = records::lexmap("a2");
                    *m.mutable_hardcoded_map() = records::lexmap("h2");
                    *m.mutable_master_map() = records::lexmap("m2");
                })}},
         [&] { store.set_lexmaps(records::lexmap("a2"), records::lexmap("h2"), records::lexmap("m2")); }},
        {"incidents",
         {{request(request_t::SUBSCRIBE_TO_INCIDENTS), 0,
           with(reply(reply_t::INCIDENTS_NOTIFICATION), [&](reply_t& m) { *m.mutable_incident() = incidents; })}},
         [&] { store.relay_incidents(incidents); }},
        {"statistics",
         {{request(request_t::SUBSCRIBE_TO_STAT), 0,
           with(reply(reply_t::STAT_NOTIFICATION), [&](reply_t& m) { *m.add_stat() = stat; })}},
         [&] { stat_hub.update(stat); }},
        {"the update information",
         {{request(request_t::SUBSCRIBE_TO_UPDATE), 1,
           with(reply(reply_t::UPDATE_NOTIFICATION),
                [](reply_t& m) { *m.mutable_update_info() = records::update(200); })}},
         [&] { store.set_update_info(records::update(200)); }},
    };
    // More than one client in a group is needed to tell a frame per change from a frame per
    // subscriber: eight clients must still cost one frame.
    constexpr int per_group = 8;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<public_client_t*>> groups;
        const uint64_t before_subscribing = notices.frames_built();
        for (const auto& group : row.groups) {
            auto& clients = groups.emplace_back();
            for (int i = 0; i < per_group; ++i) {
                clients.push_back(&public_client());
                // Answered at once, after the subscription: then it is in
                // place.
                clients.back()->peer.send(group.subscription);
                // GET_NPRB_REQUEST is refused by the session itself, so its reply marks the point
                // by which everything the subscription sends at once has been sent.
                clients.back()->peer.send(request(request_t::GET_NPRB_REQUEST));
            }
        }
        for (size_t g = 0; g < groups.size(); ++g) {
            for (auto* client : groups[g]) {
                int initial = 0;
                // Reads one message more than the notifications expected, since the reply to
                // GET_NPRB_REQUEST comes too. With `initial` 0 that reply is all there is to read.
                for (int i = 0; i <= row.groups[g].initial; ++i) {
                    const auto got = client->peer.receive();
                    ASSERT_TRUE(got);
                    // The comparison adds 1 for a notification of this kind and 0 for the other
                    // reply, so a missing notification is noticed.
                    initial += got->tag() == row.groups[g].notification.tag();
                }
                EXPECT_EQ(initial, row.groups[g].initial);
            }
        }
        // An upper bound and not an exact count, as kinds without cached state build nothing here.
        // In the row of the maps sixteen clients may cost two frames, one for each set of maps.
        EXPECT_LE(notices.frames_built() - before_subscribing, groups.size()) << "the state at once, built once";

        const uint64_t before = notices.frames_built();
        row.change();
        // Exactly one frame for each group: two for the maps, as the groups ask for different
        // sets, and one in the other rows. The count is taken right after the change, before any
        // client reads.
        EXPECT_EQ(notices.frames_built() - before, groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            std::optional<std::string> first;
            for (auto* client : groups[g]) {
                // The raw body is read instead of a parsed message, because two different
                // serializations could parse to equal messages and hide a second build.
                const auto body = client->peer.receive_frame();
                ASSERT_TRUE(body);
                if (!first)
                    first = body;
                EXPECT_TRUE(*body == *first) << "the same bytes for every subscriber";
            }
            reply_t got;
            // The bytes are parsed once, for the whole group, since the loop has already shown
            // that all the clients got the same.
            ASSERT_TRUE(got.ParseFromString(*first));
            EXPECT_EQ(text(got), text(row.groups[g].notification));
        }
        for (const auto& group : groups) {
            for (auto* client : group)
                EXPECT_TRUE(client->failures.empty());
        }
    }
}

// Subscribers that do not read hold the one frame of a change between them:
// the session holds no copy per subscriber of a record near its limit.
TEST_F(PublicConnection, SubscribersThatDoNotReadShareTheFrameOfAChange)
{
    constexpr size_t subscribers = 64;
    for (size_t i = 0; i < subscribers; ++i)
        public_client().peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    // All 64 have to be connected to the signal before the change, or the later ones would get the
    // record as part of the list instead.
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return notices.appinfo_changed.num_slots() == subscribers; }, 30s));

    // The path alone is 900 << 10 = 921,600 bytes. The record is built before the heap is
    // measured, so this copy of it does not count.
    const nv::AppInfo large = sized_record(nv::APP_SIFTER, 42, 900 << 10, 1);
    const uint64_t built = notices.frames_built();
    const int64_t before = nv_test::heap_in_use();
    app_hub.update(large);
    // Measured before a client reads, when the frame is still queued for all of them. A copy for
    // each subscriber would take 64 * 921,600 = 58,982,400 bytes, about 56 MiB, against the 8 MiB
    // allowed.
    const int64_t grown = nv_test::heap_in_use() - before;
    EXPECT_EQ(notices.frames_built(), built + 1);
    // The record in the list and its one frame, not one per subscriber.
    EXPECT_LT(grown, int64_t{8} << 20);

    std::optional<std::string> first;
    // Every client is then read to the end. Sharing the frame must not cost any of them its
    // notification or its connection.
    for (auto& client : public_clients) {
        const auto body = client.peer.receive_frame(30s);
        ASSERT_TRUE(body);
        if (!first)
            first = body;
        EXPECT_TRUE(*body == *first);
        EXPECT_TRUE(client.failures.empty());
    }
    reply_t got;
    ASSERT_TRUE(got.ParseFromString(*first));
    EXPECT_EQ(text(got),
              text(with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = large; })));
}

// A record changed a thousand times while its subscriber does not read: the
// subscriber's link holds the change being written and the latest one
// waiting, not the thousand (which would cut it off), and what it reads
// ends with the latest of each record.
TEST_F(PublicConnection, ASubscriberThatDoesNotReadHoldsOnlyTheLatestOfEachRecord)
{
    // This client's queued bytes are counted in client_budget, where the loop below reads them.
    auto& stuck = budgeted_public_client();
    stuck.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return notices.appinfo_changed.num_slots() == 1; }, 30s));

    constexpr uint32_t changes = 1000;
    // All changes together are 1,000 * 61,440 = 61,440,000 bytes. That is far beyond the queue of
    // 16 MiB at which the earlier test sees a client cut off, so the test can pass only if old
    // changes are replaced.
    constexpr size_t record_size = 60 << 10;
    uint32_t last_other = 0;
    uint64_t most = 0;
    for (uint32_t version = 1; version <= changes; ++version) {
        app_hub.update(sized_record(nv::APP_CONSOLE_TOOL, 1, record_size, version));
        // Another record now and then, whose change the first one's must
        // not replace.
        if (version % 100 == 1) {
            // Sent at versions 1, 101 and so on up to 901, so last_other ends as 901. These
            // records are small and hardly count towards the bytes held.
            app_hub.update(sized_record(nv::APP_LINUX_FACE, 2, 100, version));
            last_other = version;
        }
        // Whatever the socket takes is written.
        io.restart();
        // poll runs the handlers that are ready and returns without waiting. The restart before it
        // is needed because a context that has run out of work stays stopped, and poll would then
        // do nothing.
        io.poll();
        // The highest value seen is kept, not the last. A queue that grew and was drained again
        // would otherwise go unnoticed.
        most = std::max(most, client_budget.held_by(0));
    }
    EXPECT_TRUE(stuck.failures.empty());
    // The frame being written and one waiting of each record, at most.
    EXPECT_LE(most, 4 * record_size);

    std::map<int32_t, std::vector<uint32_t>> versions; // by pid
    // Reads until both records have shown their latest version, 1000 for pid 1 and 901 for pid 2.
    // The lookups create the empty lists on the first pass, which is why empty() is asked before
    // back().
    while (versions[1].empty() || versions[1].back() != changes || versions[2].empty() ||
           versions[2].back() != last_other) {
        const auto got = stuck.peer.receive(30s);
        // The list was empty when the client subscribed, so everything that arrives is a change
        // with a single record.
        ASSERT_TRUE(got && got->appinfo_size() == 1) << text(got);
        versions[got->appinfo(0).pid()].push_back(got->appinfo(0).config_revision());
    }
    EXPECT_FALSE(stuck.peer.receive(100ms));
    for (auto& [pid, seen] : versions) {
        SCOPED_TRACE(pid);
        // Sorted, and by the next check without equal neighbours: the versions rise strictly. Some
        // may be missing, but none comes twice or after a newer one.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    }
    // What the socket took while the changes came, then the latest.
    EXPECT_LT(versions[1].size(), 64u);
    EXPECT_TRUE(stuck.failures.empty());
}

// While a write is under way, each state waits in place of the one of its
// own key: a record of the list by its application (and pid for front
// ends), a configuration by its application, the maps, the update
// information. Keys of different kinds never meet. Events all go, in
// order, ahead of the states that wait: incidents, and statistics, each
// the counts of a period, none of which another replaces.
TEST_F(PublicConnection, ANewerStateReplacesOnlyTheOneOfItsOwnKey)
{
    feed_lexmaps();
    feed(test_hubd::update_notification(records::update(100)));
    auto& client = public_client();
    for (const auto app : {nv::APP_SIFTER, nv::APP_PROBER})
        client.peer.send(with(request(request_t::SUBSCRIBE_TO_CONFIG), [&](request_t& m) { m.set_app(app); }));
    for (const auto tag :
         {request_t::SUBSCRIBE_TO_APPINFO, request_t::SUBSCRIBE_TO_STAT, request_t::SUBSCRIBE_TO_INCIDENTS})
        client.peer.send(request(tag));
    client.peer.send(with(request(request_t::SUBSCRIBE_TO_LEXMAP), [](request_t& m) {
        m.set_active(true);
        m.set_hardcoded(true);
        m.set_master(true);
    }));
    client.peer.send(request(request_t::SUBSCRIBE_TO_UPDATE));
    // Only the maps and the update information are cached at this point. The configurations and
    // the application list are not, so two notifications are all that the subscriptions bring at
    // once.
    ASSERT_TRUE(client.peer.expect(reply_t::LEXMAP_NOTIFICATION));
    ASSERT_TRUE(client.peer.expect(reply_t::UPDATE_NOTIFICATION));
    // The link has to be idle before the changes start. Then the first of them goes straight into
    // writing and the others have to wait behind it.
    client.peer.settle();

    auto incidents = [](int pid) {
        sn_store_t::incident_list_t list;
        *list.Add() = records::incident(nv::APP_NET_PROBER, pid);
        return list;
    };
    auto config = [](const std::string& exe) { return records::config(nv::APP_SIFTER, true, exe); };
    auto stat = [](nv::Application app, int pid) {
        return with(records::stat(app), [&](nv::AppStat& s) { s.set_pid(pid); });
    };
    // The first two records share application and pid and differ in the revision, so the second
    // replaces the first. The third has another pid and is, for a front end, a record of its own.
    const nv::AppInfo tool = sized_record(nv::APP_CONSOLE_TOOL, 1, 10, 1);
    const nv::AppInfo tool_changed = sized_record(nv::APP_CONSOLE_TOOL, 1, 10, 2);
    const nv::AppInfo other_tool = sized_record(nv::APP_CONSOLE_TOOL, 2, 10, 1);

    // Nothing runs the event loop in between: the first, an event, is
    // being written while the rest wait.
    store.relay_incidents(incidents(1));
    // Three configurations of two applications. Revision 2 of the Sifter takes the place of its
    // revision 1, and the Prober's, sent in between, is left alone.
    store.set_config(1, config("/opt/1"));
    store.set_config(1, records::config(nv::APP_PROBER));
    store.set_config(2, config("/opt/2"));
    app_hub.update(tool);
    app_hub.update(records::appinfo(nv::APP_SIFTER, 5));
    app_hub.update(tool_changed);
    app_hub.update(other_tool);
    // A component restarted: the same record, as the hub keys it.
    app_hub.update(records::appinfo(nv::APP_SIFTER, 6));
    stat_hub.update(stat(nv::APP_SIFTER, 5));
    stat_hub.update(stat(nv::APP_PROBER, 5));
    // The same application as the first of the three, yet none replaces another: all three are
    // expected below.
    stat_hub.update(stat(nv::APP_SIFTER, 6));
    store.set_lexmaps(records::lexmap("a2"), records::lexmap("h2"), records::lexmap("m2"));
    // The three maps are one state with one key, so the second set replaces the first as a whole.
    store.set_lexmaps(records::lexmap("a3"), records::lexmap("h3"), records::lexmap("m3"));
    store.set_update_info(records::update(200));
    store.set_update_info(records::update(300));
    // Handed over last but expected fifth: an event goes ahead of all the states that still wait,
    // though behind the events before it.
    store.relay_incidents(incidents(2));

    auto appinfo = [](const nv::AppInfo& info) {
        return with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = info; });
    };
    auto config_notification = [](uint32_t revision, const nv::AppConfig& cached) {
        return with(reply(reply_t::CONFIG_NOTIFICATION), [&](reply_t& m) {
            m.set_config_revision(revision);
            *m.mutable_config() = cached;
        });
    };
    auto stat_notification = [](const nv::AppStat& record) {
        return with(reply(reply_t::STAT_NOTIFICATION), [&](reply_t& m) { *m.add_stat() = record; });
    };
    auto incidents_notification = [&](int pid) {
        return with(reply(reply_t::INCIDENTS_NOTIFICATION),
                    [&](reply_t& m) { *m.mutable_incident() = incidents(pid); });
    };
    // Seventeen changes give twelve notifications, as five waiting states are replaced: one
    // configuration, two application records, one set of maps and one update. A newer state keeps
    // the place of the one it replaces. The Sifter's revision 2 therefore still goes before the
    // Prober's configuration, and tool_changed before the records that were first sent after
    // `tool`.
    const std::vector<reply_t> expected = {
        incidents_notification(1),
        stat_notification(stat(nv::APP_SIFTER, 5)),
        stat_notification(stat(nv::APP_PROBER, 5)),
        stat_notification(stat(nv::APP_SIFTER, 6)),
        incidents_notification(2),
        config_notification(2, config("/opt/2")),
        config_notification(1, records::config(nv::APP_PROBER)),
        appinfo(tool_changed),
        appinfo(records::appinfo(nv::APP_SIFTER, 6)),
        appinfo(other_tool),
        with(reply(reply_t::LEXMAP_NOTIFICATION),
             [](reply_t& m) {
                 *m.mutable_active_map() = records::lexmap("a3");
                 *m.mutable_hardcoded_map() = records::lexmap("h3");
                 *m.mutable_master_map() = records::lexmap("m3");
             }),
        with(reply(reply_t::UPDATE_NOTIFICATION), [](reply_t& m) { *m.mutable_update_info() = records::update(300); }),
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(client.peer.receive()), text(expected[i]));
    }
    // Nothing further may come. A replaced state that was sent after all would appear here or
    // would have shifted the list above.
    EXPECT_FALSE(client.peer.receive(100ms));
    EXPECT_TRUE(client.failures.empty());
}

// A tool that is told "saved" reads what came before: HubD writes its
// change notifications and then its answer, in one write, and the client
// gets them in that order, a notification that waited for the link
// included. Eight rounds, each with changes of its own.
TEST_F(PublicConnection, AnAnswerComesAfterEveryNotificationSentBeforeIt)
{
    feed_lexmaps();
    feed(test_hubd::update_notification(records::update(1)));
    // The round is written into the path, so a notification left over from an earlier round cannot
    // pass for the current one.
    auto config_of = [](nv::Application app, int round) {
        return records::config(app, true, "/opt/" + std::to_string(round));
    };
    auto config_change = [](uint32_t revision, const nv::AppConfig& config) {
        return with(reply(reply_t::CONFIG_NOTIFICATION), [&](reply_t& m) {
            m.set_config_revision(revision);
            *m.mutable_config() = config;
        });
    };
    // Builds the message in the form HubD sends. The client subscribes to all three maps, so what
    // it receives is the same message and the table needs no second version.
    auto maps = [](const std::string& key) {
        return test_hubd::lexmap_notification(records::lexmap("a" + key), records::lexmap("h" + key),
                                              records::lexmap("m" + key));
    };
    const struct {
        const char* name;
        std::function<request_t(int round)> ask;
        // What HubD writes before its answer, each also what the client gets.
        std::function<std::vector<reply_t>(int round)> changes;
        reply_t answer;
    } rows[] = {
        {"a configuration saved",
         [&](int round) {
             return with(request(request_t::SET_CONFIG_REQUEST),
                         [&](request_t& m) { *m.mutable_config() = config_of(nv::APP_SIFTER, round); });
         },
         [&](int round) {
             // Two changes, of which only the first concerns the application being saved. The
             // second shows that the answer waits for other notifications as well.
             return std::vector<reply_t>{config_change(round, config_of(nv::APP_SIFTER, round)),
                                         config_change(round, config_of(nv::APP_PROBER, round))};
         },
         with(reply(reply_t::SET_CONFIG_RESPONSE), [](reply_t& m) { m.set_app(nv::APP_SIFTER); })},
        {"a map set",
         [](int round) {
             return with(request(request_t::SET_LEXMAP_REQUEST),
                         [&](request_t& m) { *m.mutable_lexmap() = records::lexmap("x" + std::to_string(round)); });
         },
         [&](int round) {
             // A configuration and the maps, two kinds of state with different keys. The revisions
             // start at 101 here and at 201 in the next row, so they keep rising through the rows,
             // which share one store.
             return std::vector<reply_t>{config_change(100 + round, config_of(nv::APP_PROBER, round)),
                                         maps(std::to_string(round))};
         },
         with(reply(reply_t::SET_LEXMAP_RESPONSE),
              [](reply_t& m) {
                  auto* item = m.mutable_setres()->add_item();
                  item->set_option("x");
                  item->set_result(nv::EC_OK);
              })},
        {"an update started",
         [](int) {
             return with(request(request_t::START_UPDATE_REQUEST),
                         [](request_t& m) { m.set_app(nv::APP_CONSOLE_TOOL); });
         },
         [&](int round) {
             return std::vector<reply_t>{config_change(200 + round, config_of(nv::APP_SIFTER, round)),
                                         test_hubd::update_notification(records::update(10 + round))};
         },
         with(reply(reply_t::START_UPDATE_RESPONSE), [](reply_t& m) { m.set_attempt_id(3); })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new client for each row, subscribed to every kind of state that the changes of the
        // rows touch. Clients of earlier rows stay connected but are not read again.
        auto& client = public_client();
        for (const auto app : {nv::APP_SIFTER, nv::APP_PROBER})
            client.peer.send(with(request(request_t::SUBSCRIBE_TO_CONFIG), [&](request_t& m) { m.set_app(app); }));
        client.peer.send(with(request(request_t::SUBSCRIBE_TO_LEXMAP), [](request_t& m) {
            m.set_active(true);
            m.set_hardcoded(true);
            m.set_master(true);
        }));
        client.peer.send(request(request_t::SUBSCRIBE_TO_UPDATE));
        // What the subscriptions send at once.
        while (client.peer.receive(100ms)) {
        }
        for (int round = 1; round <= 8; ++round) {
            SCOPED_TRACE(round);
            client.peer.send(row.ask(round));
            // HubD writes only after the request has arrived. An answer that nobody has asked for
            // would have no client to go to.
            ASSERT_TRUE(hubd_peer.receive());
            std::string bytes;
            for (const auto& change : row.changes(round))
                bytes += frame(change.SerializeAsString());
            // One write for the changes and the answer, so the session can find them all in a
            // single read. The notifications may then still wait for the client's link when the
            // answer is handed to it, which is the moment the order could be lost.
            hubd_peer.send_raw(bytes + frame(row.answer.SerializeAsString()));
            // Calling `changes` again with the same round builds equal messages, so the expected
            // list need not be kept from above.
            for (const auto& change : row.changes(round))
                EXPECT_EQ(text(client.peer.receive()), text(change));
            EXPECT_EQ(text(client.peer.receive()), text(row.answer));
        }
        // No notification may follow the answer: one that did would have been overtaken by it.
        EXPECT_FALSE(client.peer.receive(100ms));
        EXPECT_TRUE(client.failures.empty());
    }
}

// Every subscription is answered: each SUBSCRIBE_TO_CONFIG and
// SUBSCRIBE_TO_LEXMAP with the cached state it asks for, in order, however
// many come at once, and before the answer to what follows it.
TEST_F(PublicConnection, EverySubscriptionGetsItsOwnNotificationInOrder)
{
    feed(test_hubd::config_notification(7, records::config(nv::APP_SIFTER)));
    feed(test_hubd::config_notification(8, records::config(nv::APP_PROBER)));
    feed_lexmaps();
    // The hardcoded flag is left unset throughout, so the sets used here are the active map alone
    // and the master map alone.
    auto lexmap = [](bool active, bool master) {
        return with(request(request_t::SUBSCRIBE_TO_LEXMAP), [&](request_t& m) {
            m.set_active(active);
            m.set_master(master);
        });
    };
    auto maps = [](bool active, bool master) {
        return with(reply(reply_t::LEXMAP_NOTIFICATION), [&](reply_t& m) {
            if (active)
                *m.mutable_active_map() = records::lexmap("a");
            if (master)
                *m.mutable_master_map() = records::lexmap("m");
        });
    };
    auto config = [](nv::Application app) {
        return with(request(request_t::SUBSCRIBE_TO_CONFIG), [&](request_t& m) { m.set_app(app); });
    };
    auto cached = [](uint32_t revision, nv::Application app) {
        return with(reply(reply_t::CONFIG_NOTIFICATION), [&](reply_t& m) {
            m.set_config_revision(revision);
            *m.mutable_config() = records::config(app);
        });
    };
    // A plain request closes the series. Its response has to come last, behind six notifications
    // that the link may still hold.
    const auto get_config =
        with(request(request_t::GET_CONFIG_REQUEST), [](request_t& m) { m.set_app(nv::APP_PROBER); });
    const auto got_config = with(reply(reply_t::GET_CONFIG_RESPONSE), [](reply_t& m) {
        m.set_config_revision(8);
        *m.mutable_config() = records::config(nv::APP_PROBER);
    });

    auto& client = public_client();
    // All in one write: the session handles them in one turn.
    std::string bytes;
    // The third and the sixth subscription repeat the first and the fourth. A change that waits
    // would be replaced by a newer one of the same key, but the answers to subscriptions are not:
    // seven messages go in and seven must come out.
    for (const auto& sent : {lexmap(true, false), lexmap(false, true), lexmap(true, false), config(nv::APP_SIFTER),
                             config(nv::APP_PROBER), config(nv::APP_SIFTER), get_config})
        bytes += frame(sent.SerializeAsString());
    client.peer.send_raw(bytes);
    // The sets of maps alternate between "a" and "m", so a session that answered all three
    // subscriptions with the flags of the last one would fail at the second message.
    for (const auto& expected : {maps(true, false), maps(false, true), maps(true, false), cached(7, nv::APP_SIFTER),
                                 cached(8, nv::APP_PROBER), cached(7, nv::APP_SIFTER), got_config})
        EXPECT_EQ(text(client.peer.receive()), text(expected));
    EXPECT_FALSE(client.peer.receive(100ms));
    EXPECT_TRUE(client.failures.empty());
}

// A statistics record is the counts of one process over one period: a
// subscriber gets every one HubD sends, in order, whatever its key.
TEST_F(PublicConnection, EveryStatisticsRecordReachesTheSubscriber)
{
    auto& client = public_client();
    client.peer.send(request(request_t::SUBSCRIBE_TO_STAT));
    ASSERT_TRUE(handled(client));
    // The records differ in the pid alone, which is then enough to check the order.
    auto of_pid = [](int32_t pid) {
        return with(records::stat(nv::APP_CXAGENT), [&](nv::AppStat& s) { s.set_pid(pid); });
    };
    // Two frames from HubD in one write, the first with three records. The single record of the
    // second frame has the key of the very first one, which may still be waiting to be written
    // when it comes.
    hubd_peer.send_raw(frame(test_hubd::stat_notification({of_pid(50), of_pid(51), of_pid(52)}).SerializeAsString()) +
                       frame(test_hubd::stat_notification({of_pid(50)}).SerializeAsString()));
    // Four notifications, with pid 50 both first and last. If a newer record replaced an older one
    // of its key, only three would arrive.
    for (const int32_t pid : {50, 51, 52, 50}) {
        const auto got = client.peer.receive();
        ASSERT_TRUE(got && got->tag() == reply_t::STAT_NOTIFICATION) << text(got);
        ASSERT_EQ(got->stat_size(), 1);
        EXPECT_EQ(got->stat(0).pid(), pid);
    }
    EXPECT_FALSE(client.peer.receive(100ms));
}

// The whole list that a subscription sends at once is one frame for every
// client that subscribes while the list is unchanged, and a change after
// it reaches each of them behind it.
TEST_F(PublicConnection, TheWholeListIsOneFrameForEveryNewSubscriberAndGoesBeforeLaterChanges)
{
    // Some 900 KiB of front ends' records.
    constexpr int tools = 14;
    // The paths alone make 14 * 61,440 = 860,160 bytes, large enough for a copy of the list per
    // subscriber to show in the heap.
    for (int pid = 1; pid <= tools; ++pid)
        app_hub.update(sized_record(nv::APP_CONSOLE_TOOL, pid, 60 << 10, 1));

    constexpr size_t subscribers = 64;
    const uint64_t built = notices.frames_built();
    const int64_t before = nv_test::heap_in_use();
    for (size_t i = 0; i < subscribers; ++i)
        public_client().peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    // No client reads here. The wait ends when all are subscribed, and each then has the whole
    // list queued or partly written.
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return notices.appinfo_changed.num_slots() == subscribers; }, 30s));
    // With a frame for each subscriber the growth would be at least 64 * 860,160 = 55,050,240
    // bytes, well above the limit of 8 MiB checked below.
    const int64_t grown = nv_test::heap_in_use() - before;
    EXPECT_EQ(notices.frames_built(), built + 1) << "one list for all";
    EXPECT_LT(grown, int64_t{8} << 20);

    // The record with pid 1 is already in the list with revision 1. The change carries revision 2
    // and a short path.
    const nv::AppInfo changed = sized_record(nv::APP_CONSOLE_TOOL, 1, 10, 2);
    app_hub.update(changed);
    std::optional<std::string> list;
    for (auto& client : public_clients) {
        const auto body = client.peer.receive_frame(30s);
        ASSERT_TRUE(body);
        if (!list)
            list = body;
        EXPECT_TRUE(*body == *list);
        // The second message is the change. It neither overtakes the list nor is merged into it,
        // even though both were handed over before the client read anything.
        EXPECT_EQ(text(client.peer.receive()),
                  text(with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = changed; })));
        EXPECT_TRUE(client.failures.empty());
    }
    reply_t got;
    ASSERT_TRUE(got.ParseFromString(*list));
    ASSERT_EQ(got.appinfo_size(), tools);
    // The list still shows revision 1 for this pid: its frame was built before the change and is
    // not replaced by it.
    EXPECT_EQ(got.appinfo(0).pid(), 1);
    EXPECT_EQ(got.appinfo(0).config_revision(), 1u);
}

// --- A client's own application information ---

TEST_F(PublicConnection, RegisteredInformationLastsAsLongAsTheClient)
{
    // Collects the size of the list each time the hub signals a change. The whole sequence is
    // compared further down.
    std::vector<int> master_list_sizes;
    app_hub.appinfo_list_changed.connect(
        [&](const sn_app_hub_t::appinfo_list_t& list) { master_list_sizes.push_back(list.size()); });
    auto& watcher = public_client();
    watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    auto& front_end = public_client();
    const nv::AppInfo face = own_info(nv::APP_LINUX_FACE, 1234);
    // Same pid as the front end's record but another application, so it makes a second entry and
    // does not replace the first.
    const nv::AppInfo tool = own_info(nv::APP_CONSOLE_TOOL, 1234);
    auto notification = [](const nv::AppInfo& entry) {
        return with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = entry; });
    };

    front_end.peer.send(my_appinfo(face));
    EXPECT_EQ(text(watcher.peer.receive()), text(notification(face)));
    // The same report again changes nothing; a suspension is reported.
    front_end.peer.send(my_appinfo(face));
    EXPECT_FALSE(watcher.peer.receive(100ms));
    // Application and pid stay the same and one field changes. The entry is updated in place, and
    // the watcher hears of it because the content differs.
    const nv::AppInfo suspended = with(face, [](nv::AppInfo& i) { i.set_suspended(true); });
    front_end.peer.send(my_appinfo(suspended));
    EXPECT_EQ(text(watcher.peer.receive()), text(notification(suspended)));
    front_end.peer.send(my_appinfo(tool));
    EXPECT_EQ(text(watcher.peer.receive()), text(notification(tool)));
    EXPECT_EQ(app_hub.appinfo_list().size(), 2);
    EXPECT_EQ(front_end.connection->name().substr(0, 9), "Public 0x");

    // The client goes: each entry ends with EC_LINK_DISCONNECTED and leaves.
    front_end.peer.close();
    // The entries end in the order in which they were registered. The watcher gets one
    // notification for each, with the exit code, and none for its removal from the list.
    for (const auto& entry : {face, tool}) {
        const auto got = watcher.peer.receive();
        ASSERT_TRUE(got && got->appinfo_size() == 1) << text(got);
        EXPECT_EQ(got->appinfo(0).app(), entry.app());
        EXPECT_EQ(got->appinfo(0).pid(), 1234);
        EXPECT_EQ(got->appinfo(0).exit_code(), nv::EC_LINK_DISCONNECTED);
    }
    EXPECT_EQ(front_end.failures, codes_t{nv::EC_LINK_DISCONNECTED});
    EXPECT_EQ(app_hub.appinfo_list().size(), 0);
    // Each size is the list after one signal. The first report gives 1, the suspension 1 and the
    // tool 2; the repeated report gives no signal. After the disconnect the front end's entry gets
    // its exit code at 2 and leaves at 1, then the tool's does the same at 1 and 0.
    EXPECT_EQ(master_list_sizes, (std::vector<int>{1, 1, 2, 2, 1, 1, 0}));

    // Closed by the session as it stops: withdrawn the same, nothing
    // reported, and a second withdrawal finds nothing.
    auto& stopped = public_client();
    stopped.peer.send(my_appinfo(face));
    // Takes the notification of the registration, so that the next one read is the withdrawal.
    EXPECT_TRUE(watcher.peer.receive());
    stopped.connection->close();
    const auto got = watcher.peer.receive();
    ASSERT_TRUE(got && got->appinfo_size() == 1) << text(got);
    EXPECT_EQ(got->appinfo(0).exit_code(), nv::EC_LINK_DISCONNECTED);
    EXPECT_TRUE(stopped.peer.wait_closed());
    // Destroying the connection is the second occasion to withdraw the entry. close has already
    // done it, so the watcher must hear nothing more.
    stopped.connection.reset();
    EXPECT_FALSE(watcher.peer.receive(100ms));
    EXPECT_TRUE(stopped.failures.empty());
    EXPECT_EQ(app_hub.appinfo_list().size(), 0);
}

// --- A client that is not root ---

constexpr uid_t unprivileged = 65534;

// A ".public" socket served as the session serves it: mode 0666 in a
// directory every user may enter.
struct UnprivilegedClient : PublicConnection {
    void SetUp() override
    {
        // On Linux a process needs search permission on the directory and write permission on the
        // socket file to connect. This mode and the 0666 set below give both to a user that is not
        // root.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        // The server's callback only stores the socket. The test builds the connection itself,
        // since it also needs the client's end.
        server = std::make_unique<sn_server_t>(io, dir.file(".public"),
                                               [this](const auto& socket) { accepted.push_back(socket); });
        server->chmod(0666);
    }

    // A client connected from a process running as `uid`.
    public_client_t& client_as(uid_t uid)
    {
        // connect_as leaves the pid of the connecting process in the member `pid`, which the tests
        // compare with reports about the client's own process. The descriptor it returns is the
        // client's end, held by the test while the socket keeps the credentials of that process.
        const int fd = connect_as(uid, dir.file(".public"), pid);
        EXPECT_GE(fd, 0);
        // The server accepts only while the event loop runs, so the loop is driven until the
        // socket has come through.
        EXPECT_TRUE(hubd_peer.run_until([&] { return !accepted.empty(); }));
        auto socket = accepted.front();
        // Emptied so that the next call waits for its own socket and does not pick up this one.
        accepted.clear();
        // The returned reference is used while more clients are added, so public_clients has to be
        // a container whose elements stay where they are when it grows.
        return public_clients.emplace_back(io, accepted_t{fd, socket}, store, *connector, app_hub, notices, monitor);
    }

    std::unique_ptr<sn_server_t> server;
    // Sockets accepted but not yet made into a connection. A test expects one at a time: it takes
    // the first and clears the rest.
    std::vector<std::shared_ptr<cf_local_socket_t>> accepted;
    pid_t pid = 0;
};

TEST_F(UnprivilegedClient, AsksForProberSocketsOfItsOwnUidOnly)
{
    auto& client = client_as(unprivileged);
    const std::string name = client.connection->name();
    auto prb_request = [](uint32_t uid) {
        return with(request(request_t::GET_PRB_REQUEST), [&](request_t& m) { m.set_uid(uid); });
    };

    // Another user's socket: refused in the reply, the connection stays.
    for (const uint32_t other : {0u, 1000u}) {
        // Uid 0 and an ordinary other user are refused alike, and the loop uses one connection for
        // both, so the first refusal must have left it open.
        client.peer.send(prb_request(other));
        EXPECT_EQ(text(client.peer.receive()), text(with(reply(reply_t::GET_PRB_RESPONSE), [&](reply_t& m) {
                      // The uid comes back with the refusal, as it does with an error from the
                      // monitor.
                      m.set_uid(other);
                      *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
                  })));
    }
    // The check is made before the monitor is asked, so a refused request leaves no trace there.
    EXPECT_TRUE(monitor.prb_requests.empty());

    // The client's own uid on the same connection, after two refusals: now the request goes to the
    // monitor.
    client.peer.send(prb_request(unprivileged));
    ASSERT_TRUE(hubd_peer.run_until([&] { return monitor.prb_requests.size() == 1; }));
    EXPECT_EQ(monitor.prb_requests[0].uid, unprivileged);
    monitor.prb_requests[0].callback({}, "/run/prb/65534");
    EXPECT_EQ(text(client.peer.receive()), text(with(reply(reply_t::GET_PRB_RESPONSE), [](reply_t& m) {
                  m.set_uid(unprivileged);
                  m.set_socket_path("/run/prb/65534");
              })));
    EXPECT_TRUE(client.failures.empty());
    // Three pairs, for uid 0, uid 1000 and the client's own. The two refusals are logged as
    // ordinary responses, no different from the answer.
    EXPECT_EQ(client_lines(name),
              (std::vector<std::string>{" --> GET_PRB_REQUEST", " <-- GET_PRB_RESPONSE", " --> GET_PRB_REQUEST",
                                        " <-- GET_PRB_RESPONSE", " --> GET_PRB_REQUEST", " <-- GET_PRB_RESPONSE"}));
}

TEST_F(UnprivilegedClient, RegistersItsOwnProcessOnly)
{
    auto& watcher = public_client();
    watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    auto& client = client_as(unprivileged);
    const std::string name = client.connection->name();

    // The pid is that of the process which connected, so the report matches what the kernel says
    // about the socket's other end.
    const nv::AppInfo own = own_info(nv::APP_CONSOLE_TOOL, pid);
    client.peer.send(my_appinfo(own));
    EXPECT_EQ(text(watcher.peer.receive()),
              text(with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = own; })));

    // Another process's report ends the connection, and with it the
    // client's own entry.
    client.peer.send(my_appinfo(own_info(nv::APP_CONSOLE_TOOL, pid + 1)));
    EXPECT_TRUE(client.peer.wait_closed());
    // Refusing a false report closes the connection. The GET_PRB_REQUEST for another user's socket
    // in the previous test is answered with the same code and leaves it open.
    EXPECT_EQ(client.failures, codes_t{nv::EC_PERMISSION_DENIED});
    const auto got = watcher.peer.receive();
    ASSERT_TRUE(got && got->appinfo_size() == 1) << text(got);
    // The entry that ends is the client's own with `pid`. The refused record with `pid` + 1 has
    // not entered the list, or the watcher would have heard of it first.
    EXPECT_EQ(got->appinfo(0).pid(), pid);
    EXPECT_EQ(got->appinfo(0).exit_code(), nv::EC_LINK_DISCONNECTED);
    EXPECT_EQ(app_hub.appinfo_list().size(), 0);
    // A report that is accepted gets no response and so logs one line. The second one logs its
    // arrival and then the refusal.
    EXPECT_EQ(client_lines(name),
              (std::vector<std::string>{" --> MY_APPINFO_NOTIFICATION", " --> MY_APPINFO_NOTIFICATION",
                                        ": MY_APPINFO_NOTIFICATION: " + code_text(nv::EC_PERMISSION_DENIED)}));
}

// A tool in a pid namespace of its own reports the pid it knows itself by:
// that one is taken, as is its pid as the session sees it, and kept as sent.
TEST_F(UnprivilegedClient, AToolInAPidNamespaceOfItsOwnMayNameItsInnerPid)
{
    auto& watcher = public_client();
    watcher.peer.send(request(request_t::SUBSCRIBE_TO_APPINFO));
    // The tool connects from inside its own pid namespace, where it has pid 1, while the session
    // sees it under another number.
    sandboxed_tool_t tool(unprivileged, dir.file(".public"));
    ASSERT_GE(tool.fd, 0);
    ASSERT_TRUE(hubd_peer.run_until([&] { return !accepted.empty(); }));
    const auto socket = accepted.front();
    accepted.clear();
    ucred seen{};
    socklen_t length = sizeof seen;
    // SO_PEERCRED gives the pid as it looks from the namespace of the process that asks, here the
    // test's. That is the second number the tool may report.
    ASSERT_EQ(::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &seen, &length), 0);
    // The kernel gives 0 for a process that is not visible from here, and a 1 would be the same as
    // the inner pid. In both cases the two reports below would no longer test two different pids.
    ASSERT_GT(seen.pid, 1);
    auto& client =
        public_clients.emplace_back(io, accepted_t{tool.fd, socket}, store, *connector, app_hub, notices, monitor);

    // First the pid the tool knows itself by, then the one seen from outside. The watcher must
    // receive each record exactly as it was sent, with no pid translated into the other.
    for (const auto& own : {own_info(nv::APP_CONSOLE_TOOL, 1), own_info(nv::APP_LINUX_FACE, seen.pid)}) {
        client.peer.send(my_appinfo(own));
        EXPECT_EQ(text(watcher.peer.receive()),
                  text(with(reply(reply_t::APPINFO_NOTIFICATION), [&](reply_t& m) { *m.add_appinfo() = own; })));
    }
    EXPECT_TRUE(client.failures.empty());

    // Any other pid is still some other process.
    client.peer.send(my_appinfo(own_info(nv::APP_LINUX_FACE, 2)));
    EXPECT_TRUE(client.peer.wait_closed());
    // The check for a sandboxed process allows two pids and no more: it does not open the way to
    // reports about others.
    EXPECT_EQ(client.failures, codes_t{nv::EC_PERMISSION_DENIED});
}

TEST_F(UnprivilegedClient, RootMayAskForAnyUidAndReportAnyProcess)
{
    auto& client = client_as(0);
    client.peer.send(with(request(request_t::GET_PRB_REQUEST), [](request_t& m) { m.set_uid(unprivileged); }));
    // The pid is not that of the connecting process. From an unprivileged client the same report
    // closes the connection, as RegistersItsOwnProcessOnly shows.
    client.peer.send(my_appinfo(own_info(nv::APP_LINUX_FACE, pid + 1)));
    // Neither message brings a reply at this point, as the monitor has not called back and a
    // report gets no response. The test therefore waits until both effects can be seen.
    ASSERT_TRUE(
        hubd_peer.run_until([&] { return monitor.prb_requests.size() == 1 && app_hub.appinfo_list().size() == 1; }));
    EXPECT_EQ(monitor.prb_requests[0].uid, unprivileged);
    // The entry is kept under the reported pid and not under that of the connected process.
    EXPECT_EQ(app_hub.appinfo_list().Get(0).pid(), pid + 1);
    EXPECT_TRUE(client.failures.empty());
}

} // namespace
