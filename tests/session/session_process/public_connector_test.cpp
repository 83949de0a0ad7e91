// The session's link to HubD's public socket, in-process against the fake
// public HubD over a real UNIX socket: the subscriptions byte for byte, each
// notification into the store, each relayed request with its reply and its
// matching rule, the faults that end the link, and log lines that never show
// what a message carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "cf_log.h"
#include "fake_public_hubd.h"
#include "nv_test_files.h"
#include "nv_test_log.h"
#include "nv_test_store.h"
#include "nv_test_wire.h"
#include "sn_connect_local_socket.h"
#include "sn_fair_queue.h"
#include "cf_write_batch.h"
#include "sn_public_connector.h"

namespace {

using namespace std::chrono_literals;
using message_t = nv::Hubd2PublicMessage;
using request_t = nv::Public2HubdMessage;
using records::app_name;
using test_hubd::reply;

// --- The log ---

using nv_test::clear_log_lines;
using nv_test::log_lines;

// The texts of the lines logged since the last clear, without their level.
std::vector<std::string> log_texts()
{
    std::vector<std::string> texts;
    for (const auto& line : log_lines())
        texts.push_back(line.substr(line.find(": ") + 2));
    return texts;
}

// The lines of this link ("Public ..." and the tests' own markers).
std::vector<std::string> link_lines()
{
    std::vector<std::string> lines;
    for (auto& text : log_texts()) {
        if (text.rfind("Public", 0) == 0 || text.rfind("callback", 0) == 0)
            lines.push_back(std::move(text));
    }
    return lines;
}

// How many messages the link has received so far ("Public --> ..." lines).
size_t received_count()
{
    const auto texts = log_texts();
    return static_cast<size_t>(std::count_if(
        texts.begin(), texts.end(), [](const std::string& text) { return text.rfind("Public --> ", 0) == 0; }));
}

// --- What callbacks receive, one line per call ---

std::string describe(const nv::Error& error)
{
    std::string text = error.has_code() ? "code " + std::to_string(static_cast<int>(error.code())) : "no code";
    // Replies that must be told apart carry a text of their own.
    if (error.has_what())
        text += " '" + error.what() + "'";
    return text;
}
std::string describe(const std::string& text) { return "'" + text + "'"; }
std::string describe(nv::Application app) { return app_name(app); }
std::string describe(uint32_t number) { return std::to_string(number); }
std::string describe(const nv::SetOptionResult& result) { return "items " + std::to_string(result.item_size()); }
std::string describe(const nv::TokenPassport& passport)
{
    return passport.has_pid() ? "passport " + std::to_string(passport.pid()) : "no passport";
}
std::string describe(const sn_public_connector_t::shared_answer_t& answer)
{
    return describe(answer.error) + " " + describe(std::string(answer.payload));
}

// A callback of any relay that records its arguments after `prefix`, and
// keeps `kept` for as long as it exists.
struct recorder_t {
    std::vector<std::string>* got;
    std::string prefix;
    std::shared_ptr<const void> kept{};
    template <class... Args> void operator()(const Args&... args) const
    {
        std::string line = prefix;
        ((line += (line.empty() ? "" : " ") + describe(args)), ...);
        got->push_back(line);
    }
};

nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

// A connector on a fresh connection to a fake public HubD.
struct rig_t {
    nv_test::scratch_dir_t dir;
    boost::asio::io_context io;
    test_hubd::fake_public_hubd_t hubd{dir.file("public"), io};
    std::vector<boost::system::error_code> errors;
    std::shared_ptr<sn_public_connector_t> connector =
        sn_public_connector_t::create(sn_connect_local_socket(io, hubd.path()),
                                      [this](const boost::system::error_code& ec) { errors.push_back(ec); });
    test_hubd::public_client_t& peer = hubd.accept();

    // The one failure of the link, once the connector has closed its end.
    boost::system::error_code failure()
    {
        EXPECT_TRUE(peer.wait_closed());
        EXPECT_EQ(errors.size(), 1u);
        return errors.empty() ? boost::system::error_code() : errors.front();
    }
};

struct PublicConnector : ::testing::Test, rig_t {
    void SetUp() override { clear_log_lines(); }
};

// A frame as the link carries it: 4-byte length in host order, then the body.
std::string frame(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

std::string varint(unsigned value)
{
    std::string bytes;
    while (value >= 0x80) {
        bytes += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    return bytes + static_cast<char>(value);
}

// --- Subscriptions ---

TEST_F(PublicConnector, SubscriptionsLeaveInOrderByteForByte)
{
    sn_store_t store;
    sn_subscribe_store(*connector, store);

    // Every application but 99, 300 and 400, in the enumeration's order.
    const std::vector<unsigned> apps{1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  20,  21,  40,  41,  42,  43, 44,
                                     45, 46, 50, 52, 60, 100, 102, 103, 104, 200, 201, 202, 203, 205, 206, 500};
    std::vector<std::string> frames;
    std::vector<std::string> lines;
    for (const unsigned app : apps) {
        // tag (field 1) = 22, app (field 20) = the application
        frames.push_back(std::string("\x08\x16\xa0\x01", 4) + varint(app));
        lines.push_back("Public <-- SUBSCRIBE_TO_CONFIG " + app_name(static_cast<nv::Application>(app)));
    }
    // tag = 42, active (40), hardcoded (41) and master (42) all true
    frames.push_back(std::string("\x08\x2a\xc0\x02\x01\xc8\x02\x01\xd0\x02\x01", 11));
    frames.push_back(std::string("\x08\x46", 2)); // SUBSCRIBE_TO_APPINFO
    frames.push_back(std::string("\x08\x5b", 2)); // SUBSCRIBE_TO_INCIDENTS
    frames.push_back(std::string("\x08\x64", 2)); // SUBSCRIBE_TO_STAT
    frames.push_back(std::string("\x08\x6e", 2)); // SUBSCRIBE_TO_UPDATE
    for (const char* tag : {"SUBSCRIBE_TO_LEXMAP", "SUBSCRIBE_TO_APPINFO", "SUBSCRIBE_TO_INCIDENTS",
                            "SUBSCRIBE_TO_STAT", "SUBSCRIBE_TO_UPDATE"})
        lines.push_back(std::string("Public <-- ") + tag);

    ASSERT_EQ(apps.size(), 33u);
    ASSERT_TRUE(peer.wait_frames(frames.size()));
    peer.settle();
    EXPECT_EQ(peer.frames(), frames);
    EXPECT_EQ(link_lines(), lines);
    EXPECT_EQ(lines.front(), "Public <-- SUBSCRIBE_TO_CONFIG HubD");
    EXPECT_TRUE(errors.empty());
}

TEST_F(PublicConnector, TheFirstConfigurationCallbackStaysAndTheOthersAreReplaced)
{
    std::vector<std::string> got;
    connector->subscribe_to_config({}, [&](uint32_t, nv::AppConfig) { got.push_back("config: empty list"); });
    connector->subscribe_to_config({nv::APP_HUBD}, [&](uint32_t, nv::AppConfig) { got.push_back("config: first"); });
    connector->subscribe_to_config({nv::APP_WEBD, nv::APP_TRAPD},
                                   [&](uint32_t, nv::AppConfig) { got.push_back("config: second"); });
    connector->subscribe_to_lexmap([&](nv::LexMap, nv::LexMap, nv::LexMap) { got.push_back("lexmap: first"); });
    connector->subscribe_to_lexmap([&](nv::LexMap, nv::LexMap, nv::LexMap) { got.push_back("lexmap: second"); });

    std::vector<unsigned> config_apps;
    for (int i = 0; i < 3; ++i) {
        auto subscription = peer.expect(request_t::SUBSCRIBE_TO_CONFIG);
        ASSERT_TRUE(subscription);
        config_apps.push_back(subscription->app());
    }
    EXPECT_EQ(config_apps, (std::vector<unsigned>{1, 7, 8}));
    EXPECT_TRUE(peer.expect(request_t::SUBSCRIBE_TO_LEXMAP));
    EXPECT_TRUE(peer.expect(request_t::SUBSCRIBE_TO_LEXMAP));

    peer.send(test_hubd::config_notification(1, records::config(nv::APP_WEBD)));
    peer.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"config: first", "lexmap: second"}));
    EXPECT_TRUE(errors.empty());
}

// A callback may subscribe again from inside itself, replacing itself
// while it runs.
TEST_F(PublicConnector, ANotificationCallbackMaySubscribeAgainFromInside)
{
    std::vector<std::string> got;
    const std::string first = "first callback";
    connector->subscribe_to_lexmap([this, &got, first](nv::LexMap, nv::LexMap, nv::LexMap) {
        connector->subscribe_to_lexmap(
            [&got](nv::LexMap active, nv::LexMap, nv::LexMap) { got.push_back("second " + active.option(0).key()); });
        got.push_back(first); // its own captures are still there
    });
    peer.send(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    peer.send(test_hubd::lexmap_notification(records::lexmap("b"), records::lexmap("h"), records::lexmap("m")));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"first callback", "second b"}));
    EXPECT_EQ(peer.frames().size(), 2u);
    EXPECT_TRUE(errors.empty());
}

// --- Notifications ---

TEST(PublicNotifications, ReachTheStoreOrFailTheLink)
{
    nv::Hubd2PublicMessage config_without_revision = reply(message_t::CONFIG_NOTIFICATION);
    *config_without_revision.mutable_config() = records::config(nv::APP_SIFTER);
    nv::Hubd2PublicMessage revision_without_config = reply(message_t::CONFIG_NOTIFICATION);
    revision_without_config.set_config_revision(3);
    nv::Hubd2PublicMessage two_maps = reply(message_t::LEXMAP_NOTIFICATION);
    *two_maps.mutable_active_map() = records::lexmap("a");
    *two_maps.mutable_master_map() = records::lexmap("m");

    struct row_t {
        const char* name;
        std::vector<nv::Hubd2PublicMessage> sent;
        std::vector<std::string> signals;
        nv::ErrorCode failure; // EC_OK: the link stays
        std::function<void(const sn_store_t&)> check;
    };
    const std::vector<row_t> rows{
        {"configuration",
         {test_hubd::config_notification(4, records::config(nv::APP_SIFTER))},
         {"config 4 Sifter"},
         nv::EC_OK,
         [](const sn_store_t& store) { EXPECT_NE(store.sf_config(), nullptr); }},
        {"configuration without its revision",
         {config_without_revision},
         {},
         nv::EC_PROTOCOL_VIOLATION,
         [](const sn_store_t& store) { EXPECT_TRUE(store.configs().empty()); }},
        {"revision without its configuration", {revision_without_config}, {}, nv::EC_PROTOCOL_VIOLATION, {}},
        {"LinuxGlint configuration without its extension",
         {test_hubd::config_notification(2, records::config(nv::APP_LINUX_GLINT, false))},
         {},
         nv::EC_OK,
         [](const sn_store_t& store) { EXPECT_EQ(store.config_revision(nv::APP_LINUX_GLINT), 0u); }},
        {"option maps",
         {test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m"))},
         {"lexmaps a h m"},
         nv::EC_OK,
         {}},
        {"two of the three option maps",
         {two_maps},
         {},
         nv::EC_PROTOCOL_VIOLATION,
         [](const sn_store_t& store) { EXPECT_FALSE(store.active_map()); }},
        {"application information without front ends and own components",
         {test_hubd::appinfo_notification(
             {records::appinfo(nv::APP_LINUX_FACE, 1), records::appinfo(nv::APP_SIFTER, 2),
              records::appinfo(nv::APP_HUBD, 3, true), records::appinfo(nv::APP_CONSOLE_TOOL, 4),
              records::appinfo(nv::APP_LINUX_GLINT, 5), records::appinfo(nv::APP_REFRESHER, 6)})},
         {"root_info", "appinfo HubD 3", "appinfo Update 6"},
         nv::EC_OK,
         [](const sn_store_t& store) { EXPECT_EQ(store.appinfo().size(), 2); }},
        {"empty application information", {test_hubd::appinfo_notification({})}, {}, nv::EC_OK, {}},
        {"incidents",
         {test_hubd::incidents_notification(
             {records::incident(nv::APP_NET_PROBER, 1), records::incident(nv::APP_TRAPD, 2)})},
         {"incidents NetProber TrapD"},
         nv::EC_OK,
         {}},
        {"empty incidents", {test_hubd::incidents_notification({})}, {"incidents"}, nv::EC_OK, {}},
        {"statistics, filtered",
         {test_hubd::stat_notification({records::stat(nv::APP_PROBER),
                                        records::stat(nv::APP_HUBD, {nv::APP_SIFTER, nv::APP_NET_PROBER}),
                                        records::stat(nv::APP_NET_PROBER, {}, 2)})},
         {"stat HubD loads NetProber", "stat NetProber clients 0 peers 1"},
         nv::EC_OK,
         {}},
        {"empty statistics", {test_hubd::stat_notification({})}, {}, nv::EC_OK, {}},
        {"update information",
         {test_hubd::update_notification(records::update(9))},
         {"update 9"},
         nv::EC_OK,
         [](const sn_store_t& store) { EXPECT_TRUE(store.update_info()); }},
        {"update without its information", {reply(message_t::UPDATE_NOTIFICATION)}, {}, nv::EC_PROTOCOL_VIOLATION, {}},
        {"a fault stops the frames behind it",
         {revision_without_config, test_hubd::update_notification(records::update(1))},
         {},
         nv::EC_PROTOCOL_VIOLATION,
         [](const sn_store_t& store) { EXPECT_FALSE(store.update_info()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_log_lines();
        rig_t rig;
        sn_store_t store;
        store_recorder_t recorder(store);
        sn_subscribe_store(*rig.connector, store);
        std::string frames;
        for (const auto& message : row.sent)
            frames += frame(message.SerializeAsString());
        rig.peer.send_raw(frames);
        if (row.failure == nv::EC_OK) {
            // Each message is handled at once after its received line.
            EXPECT_TRUE(rig.peer.run_until([&] { return received_count() == row.sent.size(); }));
            EXPECT_TRUE(rig.errors.empty());
        } else {
            EXPECT_EQ(rig.failure(), nv::make_error_code(row.failure));
        }
        EXPECT_EQ(recorder.lines, row.signals);
        if (row.check)
            row.check(store);
    }
}

TEST(PublicNotifications, WithoutTheirSubscriptionFailTheLink)
{
    struct row_t {
        nv::Hubd2PublicMessage message;
        std::function<void(sn_public_connector_t&)> subscribe; // what was subscribed instead
    };
    auto ignore = [](auto&&...) {};
    const std::vector<row_t> rows{
        {test_hubd::config_notification(1, records::config(nv::APP_HUBD)),
         [&](sn_public_connector_t& connector) { connector.subscribe_to_config({}, ignore); }},
        {test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")),
         [&](sn_public_connector_t& connector) { connector.subscribe_to_config({nv::APP_HUBD}, ignore); }},
        {test_hubd::appinfo_notification({}),
         [&](sn_public_connector_t& connector) { connector.subscribe_to_stat(ignore); }},
        {test_hubd::incidents_notification({}),
         [&](sn_public_connector_t& connector) { connector.subscribe_to_appinfo(ignore); }},
        {test_hubd::stat_notification({}),
         [&](sn_public_connector_t& connector) { connector.subscribe_to_incidents(ignore); }},
        {test_hubd::update_notification(records::update(1)),
         [&](sn_public_connector_t& connector) { connector.subscribe_to_lexmap(ignore); }},
    };
    for (const auto& row : rows) {
        const std::string tag = message_t::MessageTag_Name(row.message.tag());
        SCOPED_TRACE(tag);
        clear_log_lines();
        rig_t rig;
        row.subscribe(*rig.connector);
        rig.peer.send(row.message);
        EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
        const auto lines = link_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Public: " + tag + ": Protocol violation");
    }
}

TEST_F(PublicConnector, EmptyListsStillReachTheirCallbacks)
{
    std::vector<std::string> got;
    connector->subscribe_to_appinfo(
        [&](sn_public_connector_t::appinfo_list_t list) { got.push_back("appinfo " + std::to_string(list.size())); });
    connector->subscribe_to_incidents([&](sn_public_connector_t::incident_list_t list) {
        got.push_back("incidents " + std::to_string(list.size()));
    });
    connector->subscribe_to_stat(
        [&](sn_public_connector_t::stat_list_t list) { got.push_back("stat " + std::to_string(list.size())); });
    peer.send(test_hubd::appinfo_notification({}));
    peer.send(test_hubd::incidents_notification({}));
    peer.send(test_hubd::stat_notification({}));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<std::string>{"appinfo 0", "incidents 0", "stat 0"}));
    EXPECT_TRUE(errors.empty());
}

// --- Faults of the link ---

TEST(PublicLink, FaultsEndTheLinkWithTheirCode)
{
    const uint32_t too_long = 64 * 1024 * 1024 + 1;
    struct row_t {
        const char* name;
        std::string bytes; // empty: HubD closes its end
        nv::ErrorCode code;
        const char* line; // the link's last log line, or nullptr for none of its own
    };
    const std::vector<row_t> rows{
        {"a reply never asked for", frame(reply(message_t::GET_CONFIG_RESPONSE).SerializeAsString()),
         nv::EC_UNEXPECTED_MESSAGE, "Public: GET_CONFIG_RESPONSE: Unexpected IPC message"},
        {"a notification never subscribed to", frame(reply(message_t::QUESTION_NOTIFICATION).SerializeAsString()),
         nv::EC_UNEXPECTED_MESSAGE, "Public: QUESTION_NOTIFICATION: Unexpected IPC message"},
        {"a tag outside the enumeration", frame(std::string("\x08\x63", 2)), nv::EC_BAD_MESSAGE_FORMAT, nullptr},
        {"a body that does not parse", frame(std::string("\xff\xff", 2)), nv::EC_BAD_MESSAGE_FORMAT, nullptr},
        {"a zero length", std::string(4, '\0'), nv::EC_BAD_MESSAGE_SIZE, nullptr},
        {"a length above 64 MiB", std::string(reinterpret_cast<const char*>(&too_long), sizeof too_long),
         nv::EC_BAD_MESSAGE_SIZE, nullptr},
        {"HubD closes its end", "", nv::EC_LINK_DISCONNECTED, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_log_lines();
        rig_t rig;
        if (row.bytes.empty()) {
            rig.peer.close();
            EXPECT_TRUE(rig.peer.run_until([&] { return !rig.errors.empty(); }));
            ASSERT_EQ(rig.errors.size(), 1u);
            EXPECT_EQ(rig.errors[0], nv::make_error_code(row.code));
            continue;
        }
        rig.peer.send_raw(row.bytes);
        EXPECT_EQ(rig.failure(), nv::make_error_code(row.code));
        const auto lines = link_lines();
        if (row.line) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), row.line);
        } else {
            EXPECT_TRUE(lines.empty()) << lines.back();
        }
    }
}

// --- Relayed requests ---

struct relay_row_t {
    const char* name;
    std::function<void(sn_public_connector_t&, const sn_holder_t&, const recorder_t&)> call_as;
    request_t request; // what HubD receives
    message_t answer;
    std::string got; // what the callback receives

    void call(sn_public_connector_t& connector, const recorder_t& recorder) const
    {
        call_as(connector, sn_root_holder, recorder);
    }
};

template <class Fill> message_t answer(message_t::MessageTag tag, Fill fill)
{
    message_t message = reply(tag);
    fill(message);
    return message;
}

template <class Fill> request_t request(request_t::MessageTag tag, Fill fill)
{
    request_t message;
    message.set_tag(tag);
    fill(message);
    return message;
}

auto nothing = [](auto&) {};

std::vector<relay_row_t> relay_rows()
{
    nv::CXConnection cx;
    cx.set_server("cx.example");
    cx.set_password("cx-password");
    nv::AuthOptions auth;
    auth.set_origin(nv::APP_CONSOLE_TOOL);
    auth.set_pid(12);
    auth.set_user("user");
    auth.set_password("password");
    nv::TokenPassport passport;
    passport.set_app(nv::APP_LINUX_FACE);
    passport.set_pid(77);
    nv::SetOptionResult setres;
    auto* item = setres.add_item();
    item->set_option("o");
    item->set_result(nv::EC_OK);

    return {
        {"get_cxagent", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.get_cxagent(h, r); },
         request(request_t::GET_CXAGENT_REQUEST, nothing),
         answer(message_t::GET_CXAGENT_RESPONSE, [](auto& m) { m.set_socket_path("/run/cx"); }), "no code '/run/cx'"},
        {"get_certificate", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.get_certificate(h, r); },
         request(request_t::GET_CERTIFICATE_REQUEST, nothing),
         answer(message_t::GET_CERTIFICATE_RESPONSE, [](auto& m) { m.set_certificate(std::string("C\0D", 3)); }),
         "no code '" + std::string("C\0D", 3) + "'"},
        {"get_system_hash", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.get_system_hash(h, r); },
         request(request_t::GET_SYSTEM_HASH_REQUEST, nothing),
         answer(message_t::GET_SYSTEM_HASH_RESPONSE, [](auto& m) { m.set_system_hash("h1"); }), "no code 'h1'"},
        {"set_config with a token",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) {
             c.set_config(h, records::config(nv::APP_CXAGENT), "t1", r);
         },
         request(request_t::SET_CONFIG_REQUEST,
                 [](auto& m) {
                     *m.mutable_config() = records::config(nv::APP_CXAGENT);
                     m.set_token("t1");
                 }),
         answer(message_t::SET_CONFIG_RESPONSE,
                [](auto& m) {
                    m.set_app(nv::APP_CXAGENT);
                    *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
                }),
         "code 24 CXAgent"},
        {"start_glint", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.start_glint(h, r); },
         request(request_t::START_GLINT_REQUEST, nothing), reply(message_t::START_GLINT_RESPONSE), "no code"},
        {"stop_glint without a token",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.stop_glint(h, std::nullopt, r); },
         request(request_t::STOP_GLINT_REQUEST, nothing),
         answer(message_t::STOP_GLINT_RESPONSE, [](auto& m) { *m.mutable_error() = error_of(nv::EC_OK); }), "code 0"},
        {"start_sluice", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.start_sluice(h, r); },
         request(request_t::START_SLUICE_REQUEST, nothing), reply(message_t::START_SLUICE_RESPONSE), "no code"},
        {"stop_sluice with an empty token",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.stop_sluice(h, std::string(), r); },
         request(request_t::STOP_SLUICE_REQUEST, [](auto& m) { m.set_token(""); }),
         reply(message_t::STOP_SLUICE_RESPONSE), "no code"},
        {"set_lexmap",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.set_lexmap(h, records::lexmap("k"), "t2", r); },
         request(request_t::SET_LEXMAP_REQUEST,
                 [](auto& m) {
                     *m.mutable_lexmap() = records::lexmap("k");
                     m.set_token("t2");
                 }),
         answer(message_t::SET_LEXMAP_RESPONSE, [&](auto& m) { *m.mutable_setres() = setres; }), "no code items 1"},
        {"start_update with its origin",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.start_update(h, nv::APP_LINUX_FACE, "mirror", r); },
         request(request_t::START_UPDATE_REQUEST,
                 [](auto& m) {
                     m.set_app(nv::APP_LINUX_FACE);
                     m.set_from("mirror");
                 }),
         answer(message_t::START_UPDATE_RESPONSE, [](auto& m) { m.set_attempt_id(42); }), "no code 42"},
        {"start_update without an origin",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) {
             c.start_update(h, nv::APP_GENERIC, std::nullopt, r);
         },
         request(request_t::START_UPDATE_REQUEST, [](auto& m) { m.set_app(nv::APP_GENERIC); }),
         answer(message_t::START_UPDATE_RESPONSE, [](auto& m) { m.set_attempt_id(43); }), "no code 43"},
        {"stop_update", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.stop_update(h, r); },
         request(request_t::STOP_UPDATE_REQUEST, nothing), reply(message_t::STOP_UPDATE_RESPONSE), "no code"},
        {"check_token", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.check_token(h, "tk", r); },
         request(request_t::CHECK_TOKEN_REQUEST, [](auto& m) { m.set_token("tk"); }),
         answer(message_t::CHECK_TOKEN_RESPONSE,
                [&](auto& m) {
                    m.set_token("tk");
                    *m.mutable_token_passport() = passport;
                }),
         "no code 'tk' passport 77"},
        {"revoke_token", [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.revoke_token(h, "tk", r); },
         request(request_t::REVOKE_TOKEN_REQUEST, [](auto& m) { m.set_token("tk"); }),
         reply(message_t::REVOKE_TOKEN_RESPONSE), "no code"},
        {"connect_to_cx with a token",
         [cx](auto& c, const sn_holder_t& h, const recorder_t& r) { c.connect_to_cx(h, cx, "t3", r); },
         request(request_t::CONNECT_TO_CX_REQUEST,
                 [&](auto& m) {
                     *m.mutable_cx_data() = cx;
                     m.set_token("t3");
                 }),
         answer(message_t::CONNECT_TO_CX_RESPONSE, [](auto& m) { *m.mutable_error() = error_of(nv::EC_NOT_READY); }),
         "code 9"},
        {"disconnect_from_cx without a token",
         [](auto& c, const sn_holder_t& h, const recorder_t& r) { c.disconnect_from_cx(h, std::nullopt, r); },
         request(request_t::DISCONNECT_FROM_CX_REQUEST, nothing), reply(message_t::DISCONNECT_FROM_CX_RESPONSE),
         "no code"},
        {"auth", [auth](auto& c, const sn_holder_t& h, const recorder_t& r) { c.auth(h, auth, r); },
         request(request_t::AUTH_REQUEST, [&](auto& m) { *m.mutable_auth() = auth; }),
         answer(message_t::AUTH_RESPONSE, [](auto& m) { m.set_token("issued"); }), "no code 'issued'"},
    };
}

// The names of the queued kinds' relay rows; a row by its name below.
const char* const queued_kinds[] = {"set_config with a token",
                                    "start_glint",
                                    "stop_glint without a token",
                                    "start_sluice",
                                    "stop_sluice with an empty token",
                                    "set_lexmap",
                                    "start_update with its origin",
                                    "stop_update",
                                    "check_token",
                                    "revoke_token"};

relay_row_t relay_row(const std::string& name)
{
    const auto rows = relay_rows();
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == name; });
}

TEST(PublicRelays, EachKindSendsItsRequestAndHandsOverItsReply)
{
    for (const auto& row : relay_rows()) {
        SCOPED_TRACE(row.name);
        rig_t rig;
        std::vector<std::string> got;
        row.call(*rig.connector, recorder_t{&got, ""});
        ASSERT_TRUE(rig.peer.wait_frames(1));
        EXPECT_EQ(rig.peer.frames()[0], row.request.SerializeAsString());
        rig.peer.send(row.answer);
        EXPECT_TRUE(rig.peer.run_until([&] { return !got.empty(); }));
        EXPECT_EQ(got, std::vector<std::string>{row.got});
        EXPECT_TRUE(rig.errors.empty());
        EXPECT_EQ(rig.peer.frames().size(), 1u);
    }
}

// The lines of an answer that only strangers wait for are marked as theirs,
// for the master to limit; an answer for root, or one that a stranger
// shares with root, is not. A stranger's request that waited for its turn
// is marked when it leaves, whatever answer lets it go.
TEST(PublicRelays, TheLinesOfAnswersToStrangersAloneAreMarked)
{
    const uid_t login = 1000;
    const sn_holder_t stranger = sn_holder_t::client(2001, &login);
    for (const auto& row : relay_rows()) {
        const std::string received = "Debug: Public --> " + message_t::MessageTag_Name(row.answer.tag());
        const bool shared = row.answer.tag() == message_t::GET_CXAGENT_RESPONSE ||
                            row.answer.tag() == message_t::GET_CERTIFICATE_RESPONSE ||
                            row.answer.tag() == message_t::GET_SYSTEM_HASH_RESPONSE;
        const struct {
            const char* name;
            std::vector<sn_holder_t> callers;
            bool marked;
        } cases[] = {
            {"stranger", {stranger}, true},
            {"root", {sn_root_holder}, false},
            {"login user", {sn_holder_t::client(login, &login)}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(row.name) + ", " + c.name);
            rig_t rig;
            std::vector<std::string> got;
            for (const auto& caller : c.callers)
                row.call_as(*rig.connector, caller, recorder_t{&got, ""});
            if (shared)
                row.call_as(*rig.connector, stranger, recorder_t{&got, ""});
            ASSERT_TRUE(rig.peer.wait_frames(1));
            clear_log_lines();
            rig.peer.send(row.answer);
            ASSERT_TRUE(rig.peer.run_until([&] { return !got.empty(); }));
            const auto marked = nv_test::marked_log_lines();
            EXPECT_EQ(std::count(marked.begin(), marked.end(), received), c.marked ? 1 : 0);
        }
    }

    // A queued kind: the stranger's fifth request waits, and leaves marked
    // when the answer to the first frees a place at HubD.
    const relay_row_t row = relay_row("check_token");
    rig_t rig;
    std::vector<std::string> got;
    for (size_t i = 0; i <= sn_public_connector_t::max_strangers_at_hubd; ++i)
        row.call_as(*rig.connector, stranger, recorder_t{&got, ""});
    ASSERT_TRUE(rig.peer.wait_frames(sn_public_connector_t::max_strangers_at_hubd));
    clear_log_lines();
    rig.peer.send(row.answer);
    ASSERT_TRUE(rig.peer.wait_frames(sn_public_connector_t::max_strangers_at_hubd + 1));
    EXPECT_EQ(nv_test::marked_log_lines(), (std::vector<std::string>{"Debug: Public --> CHECK_TOKEN_RESPONSE",
                                                                     "Debug: Public <-- CHECK_TOKEN_REQUEST"}));
}

TEST(PublicRelays, AReplyWithNothingWaitingFailsTheLink)
{
    for (const auto& row : relay_rows()) {
        const std::string tag = message_t::MessageTag_Name(row.answer.tag());
        SCOPED_TRACE(row.name);
        clear_log_lines();
        rig_t rig;
        rig.peer.send(row.answer);
        EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
        const auto lines = link_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Public --> " + tag);
        EXPECT_EQ(lines[1], "Public: " + tag + ": Protocol violation");
    }
}

// Shared kinds: one request for all who wait, one reply for all of them.
TEST(PublicRelays, SharedKindsAnswerEveryWaiterWithOneReply)
{
    for (const char* kind : {"get_cxagent", "get_certificate", "get_system_hash"}) {
        SCOPED_TRACE(kind);
        const auto rows = relay_rows();
        const auto& row =
            *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == std::string(kind); });
        rig_t rig;
        std::vector<std::string> got;
        row.call(*rig.connector, recorder_t{&got, "first"});
        row.call(*rig.connector, recorder_t{&got, "second"});
        rig.peer.settle();
        EXPECT_EQ(rig.peer.frames().size(), 1u);
        rig.peer.send(row.answer);
        EXPECT_TRUE(rig.peer.run_until([&] { return got.size() == 2; }));
        EXPECT_EQ(got, (std::vector<std::string>{"first " + row.got, "second " + row.got}));

        // Nobody waits any more: the next call asks again, and a second
        // reply to the first request is one too many.
        row.call(*rig.connector, recorder_t{&got, "third"});
        EXPECT_TRUE(rig.peer.wait_frames(2));
        rig.peer.send(row.answer);
        rig.peer.send(row.answer);
        EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
        EXPECT_EQ(got.size(), 3u);
    }
}

TEST_F(PublicConnector, AWaiterAskingAgainFromItsCallbackSendsANewRequest)
{
    std::vector<std::string> got;
    connector->get_certificate(sn_root_holder, [&](const sn_public_connector_t::shared_answer_t& answer) {
        got.push_back("first " + std::string(answer.payload));
        connector->get_certificate(sn_root_holder, [&](const sn_public_connector_t::shared_answer_t& again) {
            got.push_back("again " + std::string(again.payload));
        });
    });
    connector->get_certificate(sn_root_holder, [&](const sn_public_connector_t::shared_answer_t& answer) {
        got.push_back("second " + std::string(answer.payload));
    });
    ASSERT_TRUE(peer.expect(request_t::GET_CERTIFICATE_REQUEST));
    peer.send(answer(message_t::GET_CERTIFICATE_RESPONSE, [](auto& m) { m.set_certificate("A"); }));
    ASSERT_TRUE(peer.expect(request_t::GET_CERTIFICATE_REQUEST));
    peer.send(answer(message_t::GET_CERTIFICATE_RESPONSE, [](auto& m) { m.set_certificate("B"); }));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<std::string>{"first A", "second A", "again B"}));
    EXPECT_TRUE(errors.empty());
}

// The bytes of a frame, its segments' in their places.
std::string flat(const cf_ipc_frame_t& frame)
{
    std::string bytes;
    frame.for_each_run([&](const char* data, uint64_t size, const cf_ipc_segment_t*) { bytes.append(data, size); });
    return bytes;
}

// One answer of a shared kind is built once for all its callers: each gets
// the same reply frame, which carries the tag and the payload (or the error)
// as HubD sent them. Root's, the login user's and the components' callers
// are answered first; the strangers' after them, inside a write batch whose
// writes go to the pace the session set.
TEST_F(PublicConnector, ASharedAnswerIsBuiltOnceAndTheTrustedAreAnsweredFirst)
{
    const uid_t login = 1000;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<const cf_ipc_frame_t>> replies;
    size_t paced = 0;
    connector->charge_strangers_to(nullptr, [&](sn_public_connector_t::writes_t writes) { paced += writes.size(); });
    const auto caller = [&](const std::string& name) {
        return [&, name](const sn_public_connector_t::shared_answer_t& answer) {
            order.push_back(name + (cf_write_batch_t::current() ? " in a batch" : ""));
            replies.push_back(answer.reply);
        };
    };
    connector->get_certificate(sn_holder_t::client(2001, &login), caller("stranger 1"));
    connector->get_certificate(sn_holder_t::client(login, &login), caller("login user"));
    connector->get_certificate(sn_holder_t::client(2002, &login), caller("stranger 2"));
    connector->get_certificate(sn_root_holder, caller("root"));
    ASSERT_TRUE(peer.expect(request_t::GET_CERTIFICATE_REQUEST));
    const std::string certificate(64 << 10, 'c');
    peer.send(answer(message_t::GET_CERTIFICATE_RESPONSE, [&](auto& m) { m.set_certificate(certificate); }));
    ASSERT_TRUE(peer.run_until([&] { return order.size() == 4; }));
    EXPECT_EQ(order,
              (std::vector<std::string>{"login user", "root", "stranger 1 in a batch", "stranger 2 in a batch"}));
    ASSERT_NE(replies.front(), nullptr);
    for (const auto& reply : replies)
        EXPECT_EQ(reply, replies.front());
    message_t sent;
    ASSERT_TRUE(sent.ParseFromString(flat(*replies.front()).substr(sizeof(uint32_t))));
    EXPECT_EQ(sent.tag(), message_t::GET_CERTIFICATE_RESPONSE);
    EXPECT_EQ(sent.certificate(), certificate);
    EXPECT_FALSE(sent.has_error());
    EXPECT_EQ(paced, 0u); // the callers here write nothing
    EXPECT_TRUE(errors.empty());
}

// A certificate answer that is its tag and certificate alone is already
// the callers' reply: it goes to them as HubD sent it, whether the link read
// it through its scratch or, large, into a buffer of its own. Any other shape
// is parsed, and each caller gets the reply's serialization. Either way the
// callers get the payload and the error the parse would keep, and the
// "-->" line is written.
TEST(PublicCertificate, EveryShapeOfTheAnswerReachesTheCallersAsTheParseWouldBuildIt)
{
    using nv_test::wire_t;
    const auto tag = static_cast<uint64_t>(message_t::GET_CERTIFICATE_RESPONSE);
    const std::string certificate(200 << 10, 'c');
    const std::string large(3 << 20, 'C');
    const std::string error = error_of(nv::EC_NOT_READY).SerializeAsString();
    const struct {
        const char* name;
        wire_t sent;
        std::string payload;
        bool has_error;
        bool passed_on;
    } rows[] = {
        {"tag, then certificate", wire_t{}.field(1, tag).field(30, certificate), certificate, false, true},
        {"certificate, then tag", wire_t{}.field(30, certificate).field(1, tag), certificate, false, true},
        {"a large certificate", wire_t{}.field(1, tag).field(30, large), large, false, true},
        {"an empty certificate", wire_t{}.field(1, tag).field(30, ""), "", false, true},
        {"the certificate given twice", wire_t{}.field(1, tag).field(30, "old").field(30, certificate), certificate,
         false, false},
        {"a field it does not carry on", wire_t{}.field(1, tag).field(30, certificate).field(3, 7), certificate, false,
         false},
        {"an unknown field", wire_t{}.field(1, tag).field(30, large).field(999, "x"), large, false, false},
        {"an error beside it", wire_t{}.field(1, tag).field(30, "x").field(200, error), "", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_log_lines();
        rig_t rig;
        std::vector<std::shared_ptr<const cf_ipc_frame_t>> replies;
        std::vector<std::string> payloads;
        const uid_t login = 1000;
        for (const sn_holder_t& holder : {sn_root_holder, sn_holder_t::client(2001, &login)}) {
            rig.connector->get_certificate(holder, [&](const sn_public_connector_t::shared_answer_t& answer) {
                replies.push_back(answer.reply);
                payloads.emplace_back(answer.payload);
            });
        }
        ASSERT_TRUE(rig.peer.expect(request_t::GET_CERTIFICATE_REQUEST));
        rig.peer.send_raw(frame(row.sent.bytes));
        ASSERT_TRUE(rig.peer.run_until([&] { return replies.size() == 2; }));

        message_t expected;
        expected.set_tag(message_t::GET_CERTIFICATE_RESPONSE);
        if (row.has_error)
            *expected.mutable_error() = error_of(nv::EC_NOT_READY);
        else
            expected.set_certificate(row.payload);
        ASSERT_NE(replies[0], nullptr);
        EXPECT_EQ(replies[1], replies[0]);
        const std::string sent = flat(*replies[0]);
        EXPECT_EQ(sent, frame(row.passed_on ? row.sent.bytes : expected.SerializeAsString()));
        message_t reply;
        ASSERT_TRUE(reply.ParseFromString(sent.substr(sizeof(uint32_t))));
        EXPECT_EQ(reply.SerializeAsString(), expected.SerializeAsString());
        EXPECT_EQ(payloads, (std::vector<std::string>(2, row.payload)));
        EXPECT_EQ(received_count(), 1u);
        EXPECT_TRUE(rig.errors.empty());
    }
}

// An answer nobody waits for fails the link, however it is shaped.
TEST(PublicCertificate, AnAnswerNobodyAskedForFailsTheLink)
{
    using nv_test::wire_t;
    const auto tag = static_cast<uint64_t>(message_t::GET_CERTIFICATE_RESPONSE);
    for (const wire_t& sent :
         {wire_t{}.field(1, tag).field(30, "c"), wire_t{}.field(1, tag).field(30, "c").field(3, 1)}) {
        rig_t rig;
        rig.peer.send_raw(frame(sent.bytes));
        EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
    }
}

// Queued kinds: one request per call; replies answer the oldest first.
TEST(PublicRelays, QueuedKindsAnswerTheOldestCallerFirst)
{
    for (const char* kind : queued_kinds) {
        SCOPED_TRACE(kind);
        const relay_row_t row = relay_row(kind);
        rig_t rig;
        std::vector<std::string> got;
        row.call(*rig.connector, recorder_t{&got, "first"});
        row.call(*rig.connector, recorder_t{&got, "second"});
        ASSERT_TRUE(rig.peer.wait_frames(2));
        EXPECT_EQ(rig.peer.frames()[1], row.request.SerializeAsString());

        // Each reply tells its error apart.
        message_t first = row.answer;
        *first.mutable_error() = error_of(nv::EC_NOT_READY);
        message_t second = row.answer;
        *second.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
        rig.peer.send(first);
        rig.peer.send(second);
        EXPECT_TRUE(rig.peer.run_until([&] { return got.size() == 2; }));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].rfind("first code 9", 0), 0u) << got[0];
        EXPECT_EQ(got[1].rfind("second code 24", 0), 0u) << got[1];

        rig.peer.send(row.answer);
        EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
    }
}

TEST_F(PublicConnector, QueuesOfDifferentKindsAreAnsweredApart)
{
    std::vector<std::string> got;
    connector->start_glint(sn_root_holder, recorder_t{&got, "glint"});
    connector->stop_update(sn_root_holder, recorder_t{&got, "update"});
    connector->start_glint(sn_root_holder, [&](nv::Error error) {
        got.push_back("glint again " + describe(error));
        // Asked from inside the callback: behind every earlier caller.
        connector->start_glint(sn_root_holder, recorder_t{&got, "glint from callback"});
    });
    ASSERT_TRUE(peer.wait_frames(3));
    peer.send(
        answer(message_t::STOP_UPDATE_RESPONSE, [](auto& m) { *m.mutable_error() = error_of(nv::EC_NOT_READY); }));
    peer.send(reply(message_t::START_GLINT_RESPONSE));
    peer.send(answer(message_t::START_GLINT_RESPONSE, [](auto& m) { *m.mutable_error() = error_of(nv::EC_OK); }));
    ASSERT_TRUE(peer.wait_frames(4));
    EXPECT_EQ(peer.frames()[3], request(request_t::START_GLINT_REQUEST, nothing).SerializeAsString());
    peer.send(reply(message_t::START_GLINT_RESPONSE));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 4; }));
    const std::vector<std::string> expected{"update code 9", "glint no code", "glint again code 0",
                                            "glint from callback no code"};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(errors.empty());
}

// In-turn kinds: only the oldest call has its request out; its reply sends
// the next one's, after the oldest caller has had its answer.
TEST(PublicRelays, InTurnKindsHoldTheNextRequestUntilTheFirstIsAnswered)
{
    struct row_t {
        const char* name;
        std::function<void(sn_public_connector_t&, int index, const recorder_t&)> call;
        std::function<request_t(int index)> request;
        message_t answer;
    };
    const auto cx = [](int index) {
        nv::CXConnection settings;
        settings.set_server("cx" + std::to_string(index));
        return settings;
    };
    const auto auth = [](int index) {
        nv::AuthOptions options;
        options.set_origin(nv::APP_CONSOLE_TOOL);
        options.set_pid(index);
        options.set_user("user" + std::to_string(index));
        options.set_password("pw");
        return options;
    };
    // The first caller gives a token, the second none.
    const auto token = [](int index) { return index == 0 ? std::optional<std::string>("t0") : std::nullopt; };
    const std::vector<row_t> rows{
        {"connect_to_cx",
         [&](auto& c, int i, const recorder_t& r) { c.connect_to_cx(sn_root_holder, cx(i), token(i), r); },
         [&](int i) {
             return request(request_t::CONNECT_TO_CX_REQUEST, [&](auto& m) {
                 *m.mutable_cx_data() = cx(i);
                 if (token(i))
                     m.set_token(*token(i));
             });
         },
         reply(message_t::CONNECT_TO_CX_RESPONSE)},
        {"disconnect_from_cx",
         [&](auto& c, int i, const recorder_t& r) { c.disconnect_from_cx(sn_root_holder, token(i), r); },
         [&](int i) {
             return request(request_t::DISCONNECT_FROM_CX_REQUEST, [&](auto& m) {
                 if (token(i))
                     m.set_token(*token(i));
             });
         },
         reply(message_t::DISCONNECT_FROM_CX_RESPONSE)},
        {"auth", [&](auto& c, int i, const recorder_t& r) { c.auth(sn_root_holder, auth(i), r); },
         [&](int i) { return request(request_t::AUTH_REQUEST, [&](auto& m) { *m.mutable_auth() = auth(i); }); },
         answer(message_t::AUTH_RESPONSE, [](auto& m) { m.set_token("issued"); })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_log_lines();
        rig_t rig;
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i)
            row.call(*rig.connector, i, recorder_t{&got, std::to_string(i)});
        rig.peer.settle();
        ASSERT_EQ(rig.peer.frames().size(), 1u);
        EXPECT_EQ(rig.peer.frames()[0], row.request(0).SerializeAsString());

        rig.peer.send(row.answer);
        ASSERT_TRUE(rig.peer.wait_frames(2));
        EXPECT_EQ(rig.peer.frames()[1], row.request(1).SerializeAsString());
        ASSERT_EQ(got.size(), 1u);

        rig.peer.send(row.answer);
        EXPECT_TRUE(rig.peer.run_until([&] { return got.size() == 2; }));
        EXPECT_EQ(rig.peer.frames().size(), 2u);

        // Nothing waits now.
        rig.peer.send(row.answer);
        EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
    }
}

TEST_F(PublicConnector, AnInTurnCallerIsAnsweredBeforeTheNextRequestLeaves)
{
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
        connector->connect_to_cx(sn_root_holder, {}, std::nullopt, [&got, i](nv::Error) {
            CF_LOG(cf_debug, "callback " << i);
            got.push_back(std::to_string(i));
        });
    }
    ASSERT_TRUE(peer.expect(request_t::CONNECT_TO_CX_REQUEST));
    peer.send(reply(message_t::CONNECT_TO_CX_RESPONSE));
    ASSERT_TRUE(peer.expect(request_t::CONNECT_TO_CX_REQUEST));
    peer.send(reply(message_t::CONNECT_TO_CX_RESPONSE));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 2; }));
    const std::vector<std::string> expected{
        "Public <-- CONNECT_TO_CX_REQUEST", "Public --> CONNECT_TO_CX_RESPONSE", "callback 0",
        "Public <-- CONNECT_TO_CX_REQUEST", "Public --> CONNECT_TO_CX_RESPONSE", "callback 1",
    };
    EXPECT_EQ(link_lines(), expected);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1"}));
}

// Whether `call` was refused for a limit; anything else thrown fails.
bool refused(const std::function<void()>& call)
{
    try {
        call();
        return false;
    } catch (const boost::system::error_code& ec) {
        EXPECT_EQ(ec, nv::make_error_code(nv::EC_LIMIT_REACHED));
        return true;
    }
}

// A request too large for the link is refused before it is sent or waits:
// its caller is never answered, and no reply is matched to it; the requests
// of its kind before and after it are served as if it had not been made.
TEST(PublicRelays, ARequestTooLargeForTheLinkIsRefusedAndHoldsNothingBack)
{
    const std::string huge(cf_max_message_size, 'x');
    nv::CXConnection huge_server;
    huge_server.set_server(huge);
    const message_t token_answer = answer(message_t::CHECK_TOKEN_RESPONSE, [](auto& m) {
        m.set_token("tk");
        m.mutable_token_passport()->set_app(nv::APP_LINUX_FACE);
        m.mutable_token_passport()->set_pid(5);
    });
    struct row_t {
        const char* name;
        std::function<void(sn_public_connector_t&, std::vector<std::string>&)> calls;
        std::vector<message_t> answers;
        std::vector<std::string> got;
    };
    const std::vector<row_t> rows{
        {"queued",
         [&](auto& c, auto& got) {
             EXPECT_TRUE(refused([&] { c.check_token(sn_root_holder, huge, recorder_t{&got, "huge"}); }));
             c.check_token(sn_root_holder, "tk", recorder_t{&got, "next"});
         },
         {token_answer},
         {"next no code 'tk' passport 5"}},
        {"in turn, first",
         [&](auto& c, auto& got) {
             EXPECT_TRUE(refused([&] {
                 c.connect_to_cx(sn_root_holder, huge_server, std::nullopt, recorder_t{&got, "huge"});
             }));
             c.connect_to_cx(sn_root_holder, {}, std::nullopt, recorder_t{&got, "next"});
         },
         {reply(message_t::CONNECT_TO_CX_RESPONSE)},
         {"next no code"}},
        {"in turn, behind another",
         [&](auto& c, auto& got) {
             c.connect_to_cx(sn_root_holder, {}, std::nullopt, recorder_t{&got, "first"});
             EXPECT_TRUE(refused([&] {
                 c.connect_to_cx(sn_root_holder, huge_server, std::nullopt, recorder_t{&got, "huge"});
             }));
             c.connect_to_cx(sn_root_holder, {}, std::nullopt, recorder_t{&got, "next"});
         },
         {reply(message_t::CONNECT_TO_CX_RESPONSE), reply(message_t::CONNECT_TO_CX_RESPONSE)},
         {"first no code", "next no code"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig_t rig;
        clear_log_lines();
        std::vector<std::string> got;
        row.calls(*rig.connector, got);
        for (size_t i = 0; i < row.answers.size(); ++i) {
            ASSERT_TRUE(rig.peer.wait_frames(i + 1));
            rig.peer.send(row.answers[i]);
            ASSERT_TRUE(rig.peer.run_until([&] { return got.size() == i + 1; }));
        }
        rig.peer.settle();
        EXPECT_EQ(got, row.got);
        // Only the requests that left reached HubD.
        EXPECT_EQ(rig.peer.frames().size(), row.answers.size());
        for (const auto& frame : rig.peer.frames())
            EXPECT_LT(frame.size(), 1024u);
        EXPECT_TRUE(rig.errors.empty());
    }
}

// Callers that HubD has not answered yet, of one kind, are bounded, whoever
// asked and whether or not they are still there to take the answer; an
// answer makes room again. The link to HubD is never failed for it.
TEST(PublicRelays, CallersWaitingForOneKindAreBounded)
{
    for (const auto& row : relay_rows()) {
        SCOPED_TRACE(row.name);
        rig_t rig;
        std::vector<std::string> got;
        for (size_t i = 0; i < sn_public_connector_t::max_waiting; ++i)
            row.call(*rig.connector, recorder_t{&got, "caller"});
        EXPECT_TRUE(refused([&] { row.call(*rig.connector, recorder_t{&got, "one too many"}); }));
        rig.peer.send(row.answer);
        ASSERT_TRUE(rig.peer.run_until([&] { return !got.empty(); }));
        EXPECT_FALSE(refused([&] { row.call(*rig.connector, recorder_t{&got, "after an answer"}); }));
        EXPECT_TRUE(rig.errors.empty());
        EXPECT_TRUE(rig.connector->is_open());
    }
}

// The callers of a kind are shared per user: a stranger holds a quarter of
// them and strangers together half; root and the login's user find the
// other half, and the session's components have room of their own. No
// refusal fails the link.
TEST(PublicRelays, CallersOfOneKindAreSharedPerUser)
{
    const uid_t login = 1000;
    const auto client = [&](uid_t uid) { return sn_holder_t::client(uid, &login); };
    const uint64_t quarter = sn_public_connector_t::max_waiting / 4;
    for (const auto& row : relay_rows()) {
        SCOPED_TRACE(row.name);
        rig_t rig;
        std::vector<std::string> got;
        const auto fill = [&](const sn_holder_t& holder, uint64_t count) {
            for (uint64_t i = 0; i < count; ++i)
                row.call_as(*rig.connector, holder, recorder_t{&got, "caller"});
        };
        const auto is_refused = [&](const sn_holder_t& holder) {
            return refused([&] { row.call_as(*rig.connector, holder, recorder_t{&got, "refused"}); });
        };
        fill(client(2001), quarter);
        EXPECT_TRUE(is_refused(client(2001)));
        fill(client(2002), quarter);
        EXPECT_TRUE(is_refused(client(2003)));
        fill(client(0), quarter);
        fill(client(login), quarter);
        EXPECT_TRUE(is_refused(client(login)));
        EXPECT_TRUE(is_refused(client(0)));
        fill(sn_holder_t::component(), sn_public_connector_t::max_component_waiting);
        EXPECT_TRUE(is_refused(sn_holder_t::component()));
        EXPECT_TRUE(rig.errors.empty());
        EXPECT_TRUE(rig.connector->is_open());
    }
}

// The bytes of requests the link has not yet written are shared the same
// way: a stranger's large requests, while HubD reads slowly, cannot make the
// link refuse root's, the login's user's or a component's; once written,
// they count no more.
TEST_F(PublicConnector, BytesTheLinkHasNotWrittenAreSharedPerUser)
{
    const uid_t login = 1000;
    const auto client = [&](uid_t uid) { return sn_holder_t::client(uid, &login); };
    const uint64_t quarter = sn_public_connector_t::max_unwritten / 4;
    const auto config = [](uint64_t bytes) { return records::config(nv::APP_SIFTER, true, std::string(bytes, 'c')); };
    std::vector<std::string> got;
    // Nothing reads HubD's end meanwhile.
    connector->set_config(client(2001), config(quarter - 4096), std::nullopt, recorder_t{&got, "stranger"});
    EXPECT_TRUE(refused([&] {
        connector->set_config(client(2001), config(4096), std::nullopt, recorder_t{&got, "refused"});
    }));
    connector->set_config(client(2002), config(quarter - 4096), std::nullopt, recorder_t{&got, "other"});
    EXPECT_TRUE(refused([&] {
        connector->set_config(client(2003), config(8192), std::nullopt, recorder_t{&got, "refused"});
    }));
    // The other half stays for the trusted; components have their own.
    connector->set_config(client(login), config(quarter), std::nullopt, recorder_t{&got, "user"});
    connector->set_config(client(0), config(quarter - 4096), std::nullopt, recorder_t{&got, "root"});
    connector->check_token(sn_holder_t::component(),
                           std::string(sn_public_connector_t::max_component_unwritten / 2, 't'),
                           recorder_t{&got, "prober"});
    EXPECT_TRUE(connector->is_open());

    // Frames of 16 MiB take their time on a loaded machine under the
    // sanitizers: the wait is a bound, not a measure.
    constexpr auto large_wait = std::chrono::seconds(120);
    ASSERT_TRUE(peer.wait_frames(5, large_wait));
    ASSERT_TRUE(peer.run_until([&] { return connector->backlog() == 0; }, large_wait));
    connector->set_config(client(2003), config(quarter - 4096), std::nullopt, recorder_t{&got, "later"});
    ASSERT_TRUE(peer.wait_frames(6, large_wait));
    EXPECT_TRUE(errors.empty());
}

// A relay that the link could take only by holding more than it may is
// refused: a burst of large requests from clients must not fail the link to
// HubD, which would end the session.
TEST_F(PublicConnector, RequestsTheLinkCannotTakeNowAreRefusedAndTheLinkGoesOn)
{
    const auto large = [](char fill) {
        return records::config(nv::APP_SIFTER, true, std::string(cf_max_message_size * 5 / 8, fill));
    };
    std::vector<std::string> got;
    // Nothing reads HubD's end meanwhile: the first stays queued.
    connector->set_config(sn_root_holder, large('a'), std::nullopt, recorder_t{&got, "first"});
    for (const char fill : {'b', 'c', 'd'})
        EXPECT_TRUE(refused([&] {
            connector->set_config(sn_root_holder, large(fill), std::nullopt, recorder_t{&got, "refused"});
        }));
    EXPECT_TRUE(connector->is_open());

    // Frames of 40 MiB take their time on a loaded machine under the
    // sanitizers: the wait is a bound, not a measure.
    constexpr auto large_wait = std::chrono::seconds(120);
    ASSERT_TRUE(peer.wait_frames(1, large_wait));
    connector->set_config(sn_root_holder, large('e'), std::nullopt, recorder_t{&got, "second"});
    ASSERT_TRUE(peer.wait_frames(2, large_wait));
    for (int i = 0; i < 2; ++i)
        peer.send(answer(message_t::SET_CONFIG_RESPONSE, [](auto& m) { m.set_app(nv::APP_SIFTER); }));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"first no code Sifter", "second no code Sifter"}));
    EXPECT_TRUE(errors.empty());
}

// Requests waiting for their turn hold what clients sent: bounded in bytes.
TEST_F(PublicConnector, RequestsWaitingForTheirTurnHoldBoundedBytes)
{
    const auto options = [](size_t bytes) {
        nv::AuthOptions auth;
        auth.set_origin(nv::APP_CONSOLE_TOOL);
        auth.set_pid(12);
        auth.set_user("user");
        auth.set_password(std::string(bytes, 'p'));
        return auth;
    };
    const size_t half = sn_public_connector_t::max_waiting_in_turn / 2;
    std::vector<std::string> got;
    connector->auth(sn_root_holder, options(half), recorder_t{&got, "first"});
    EXPECT_TRUE(refused([&] { connector->auth(sn_root_holder, options(half), recorder_t{&got, "refused"}); }));
    connector->auth(sn_root_holder, options(16), recorder_t{&got, "small"});
    ASSERT_TRUE(peer.expect(request_t::AUTH_REQUEST));
    peer.send(answer(message_t::AUTH_RESPONSE, [](auto& m) { m.set_token("t"); }));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 1; }));
    // The first one answered, its bytes are free again.
    connector->auth(sn_root_holder, options(half), recorder_t{&got, "later"});
    EXPECT_TRUE(errors.empty());
}

TEST(PublicRelays, RepliesMustCarryWhatTheirKindRequires)
{
    struct row_t {
        const char* name;
        const char* kind; // the relay row whose call waits for the reply
        message_t answer;
        std::string got; // empty: the reply fails the link
    };
    const auto error = [](nv::ErrorCode code) { return [code](auto& m) { *m.mutable_error() = error_of(code); }; };
    nv::TokenPassport passport;
    passport.set_app(nv::APP_LINUX_FACE);
    passport.set_pid(77);
    const std::vector<row_t> rows{
        {"agent socket: an error alone", "get_cxagent",
         answer(message_t::GET_CXAGENT_RESPONSE, error(nv::EC_NOT_READY)), "code 9 ''"},
        {"agent socket: neither path nor error", "get_cxagent", reply(message_t::GET_CXAGENT_RESPONSE), ""},
        {"certificate: an error alone", "get_certificate",
         answer(message_t::GET_CERTIFICATE_RESPONSE, error(nv::EC_NOT_READY)), "code 9 ''"},
        {"certificate: neither", "get_certificate", reply(message_t::GET_CERTIFICATE_RESPONSE), ""},
        {"system hash: an error alone does not do", "get_system_hash",
         answer(message_t::GET_SYSTEM_HASH_RESPONSE, error(nv::EC_NOT_READY)), ""},
        {"set configuration: an error without the application", "set_config with a token",
         answer(message_t::SET_CONFIG_RESPONSE, error(nv::EC_PERMISSION_DENIED)), ""},
        {"set option map: an error without a result", "set_lexmap",
         answer(message_t::SET_LEXMAP_RESPONSE, error(nv::EC_PERMISSION_DENIED)), "code 24 items 0"},
        {"set option map: neither", "set_lexmap", reply(message_t::SET_LEXMAP_RESPONSE), ""},
        {"start update: an error alone", "start_update with its origin",
         answer(message_t::START_UPDATE_RESPONSE, error(nv::EC_NOT_READY)), "code 9 0"},
        {"start update: neither", "start_update with its origin", reply(message_t::START_UPDATE_RESPONSE), ""},
        {"token check: token and error, no passport", "check_token",
         answer(message_t::CHECK_TOKEN_RESPONSE,
                [](auto& m) {
                    m.set_token("tk");
                    *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
                }),
         "code 24 'tk' no passport"},
        {"token check: passport and error without the token", "check_token",
         answer(message_t::CHECK_TOKEN_RESPONSE,
                [&](auto& m) {
                    *m.mutable_token_passport() = passport;
                    *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
                }),
         ""},
        {"token check: the token alone", "check_token",
         answer(message_t::CHECK_TOKEN_RESPONSE, [](auto& m) { m.set_token("tk"); }), ""},
        {"authentication: an error alone", "auth", answer(message_t::AUTH_RESPONSE, error(nv::EC_PERMISSION_DENIED)),
         "code 24 ''"},
        {"authentication: neither", "auth", reply(message_t::AUTH_RESPONSE), ""},
    };
    const auto relays = relay_rows();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& relay =
            *std::find_if(relays.begin(), relays.end(), [&](const auto& r) { return r.name == std::string(row.kind); });
        rig_t rig;
        std::vector<std::string> got;
        relay.call(*rig.connector, recorder_t{&got, ""});
        ASSERT_TRUE(rig.peer.wait_frames(1));
        rig.peer.send(row.answer);
        if (row.got.empty()) {
            EXPECT_EQ(rig.failure(), nv::make_error_code(nv::EC_PROTOCOL_VIOLATION));
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_TRUE(rig.peer.run_until([&] { return !got.empty(); }));
            EXPECT_TRUE(rig.errors.empty());
            EXPECT_EQ(got, std::vector<std::string>{row.got});
        }
    }
}

// --- Who goes first ---

// Root, the login's user and the components are served before strangers, and
// strangers one uid at a time in turn, each uid's own requests in order.
TEST(PublicFairQueue, TrustedFirstThenStrangersInTurnByUid)
{
    const uid_t login = 1000;
    // "<who><label>" pushes, "-" takes the next one out. Who: r root, l the
    // login's user, c a component, a digit d the stranger of uid 2000 + d.
    struct row_t {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> out;
    };
    const std::vector<row_t> rows{
        {"trusted in arrival order", {"r1", "l1", "c1", "r2", "-", "-", "-", "-"}, {"r1", "l1", "c1", "r2"}},
        {"strangers behind the trusted who came later",
         {"1a", "1b", "r1", "2a", "l1", "c1", "-", "-", "-", "-", "-", "-"},
         {"r1", "l1", "c1", "1a", "2a", "1b"}},
        {"uids in turn, each uid's own in order",
         {"1a", "1b", "1c", "1d", "2a", "2b", "3a", "-", "-", "-", "-", "-", "-", "-"},
         {"1a", "2a", "3a", "1b", "2b", "1c", "1d"}},
        {"a trusted arrival goes next, then the turns go on",
         {"1a", "1b", "2a", "2b", "-", "r1", "-", "-", "-", "-"},
         {"1a", "r1", "2a", "1b", "2b"}},
        {"a uid that had nothing left waits behind those waiting",
         {"1a", "2a", "2b", "-", "1b", "-", "-", "-"},
         {"1a", "2a", "1b", "2b"}},
        {"a uid's new request keeps its uid's turn",
         {"1a", "2a", "-", "2b", "1b", "-", "-", "-"},
         {"1a", "2a", "1b", "2b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_fair_queue_t<std::string> queue;
        std::vector<std::string> out;
        size_t pushed = 0;
        for (const auto& step : row.steps) {
            if (step == "-") {
                ASSERT_FALSE(queue.empty());
                out.push_back(queue.pop());
                continue;
            }
            ++pushed;
            EXPECT_EQ(queue.size(), pushed - out.size() - 1);
            const char who = step[0];
            const sn_holder_t holder = who == 'r'   ? sn_root_holder
                                       : who == 'l' ? sn_holder_t::client(login, &login)
                                       : who == 'c' ? sn_holder_t::component()
                                                    : sn_holder_t::client(2000 + (who - '0'), &login);
            queue.push(holder, step);
        }
        EXPECT_EQ(out, row.out);
        EXPECT_EQ(out.size(), pushed);
        EXPECT_TRUE(queue.empty());
    }
}

// An in-turn kind, its requests told apart by a label.
struct in_turn_row_t {
    const char* name;
    std::function<void(sn_public_connector_t&, const sn_holder_t&, const std::string& label, const recorder_t&)> call;
    std::function<std::string(const request_t&)> label; // of a request HubD received
    message_t answer;
};

std::vector<in_turn_row_t> in_turn_rows()
{
    return {
        {"connect_to_cx",
         [](auto& c, const sn_holder_t& h, const std::string& label, const recorder_t& r) {
             nv::CXConnection settings;
             settings.set_server(label);
             c.connect_to_cx(h, settings, std::nullopt, r);
         },
         [](const request_t& m) { return m.cx_data().server(); }, reply(message_t::CONNECT_TO_CX_RESPONSE)},
        {"disconnect_from_cx",
         [](auto& c, const sn_holder_t& h, const std::string& label, const recorder_t& r) {
             c.disconnect_from_cx(h, label, r);
         },
         [](const request_t& m) { return m.token(); }, reply(message_t::DISCONNECT_FROM_CX_RESPONSE)},
        {"auth",
         [](auto& c, const sn_holder_t& h, const std::string& label, const recorder_t& r) {
             nv::AuthOptions options;
             options.set_origin(nv::APP_CONSOLE_TOOL);
             options.set_pid(1);
             options.set_user(label);
             options.set_password("pw");
             c.auth(h, options, r);
         },
         [](const request_t& m) { return m.auth().user(); },
         answer(message_t::AUTH_RESPONSE, [](auto& m) { m.set_token("issued"); })},
    };
}

// HubD answers an in-turn kind one request at a time, slowly on purpose for
// a password. However many requests strangers queued first, root's, the
// login's user's and the components' go right after the one at HubD, which
// keeps its place; then the strangers' go one uid at a time.
TEST(PublicRelays, InTurnKindsSendTheTrustedNextAndStrangersInTurnByUid)
{
    const uid_t login = 1000;
    const std::vector<std::pair<std::string, sn_holder_t>> callers{
        {"a1", sn_holder_t::client(2001, &login)},
        {"a2", sn_holder_t::client(2001, &login)},
        {"a3", sn_holder_t::client(2001, &login)},
        {"b1", sn_holder_t::client(2002, &login)},
        {"b2", sn_holder_t::client(2002, &login)},
        {"user", sn_holder_t::client(login, &login)},
        {"root", sn_root_holder},
        {"prober", sn_holder_t::component()},
    };
    const std::vector<std::string> order{"a1", "user", "root", "prober", "a2", "b1", "a3", "b2"};
    for (const auto& row : in_turn_rows()) {
        SCOPED_TRACE(row.name);
        rig_t rig;
        std::vector<std::string> got;
        for (const auto& [label, holder] : callers)
            row.call(*rig.connector, holder, label, recorder_t{&got, label});
        // The first is at HubD; nothing overtakes it.
        rig.peer.settle();
        ASSERT_EQ(rig.peer.frames().size(), 1u);

        std::vector<std::string> sent;
        for (size_t i = 0; i < order.size(); ++i) {
            const auto request = rig.peer.receive();
            ASSERT_TRUE(request);
            sent.push_back(row.label(*request));
            rig.peer.send(row.answer);
            ASSERT_TRUE(rig.peer.run_until([&] { return got.size() == i + 1; }));
        }
        EXPECT_EQ(sent, order);
        // Each caller answered by the reply to its own request.
        ASSERT_EQ(got.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(got[i].rfind(order[i] + " ", 0), 0u) << got[i];
        EXPECT_TRUE(rig.errors.empty());
    }
}

// A queued kind goes to HubD at once and is answered in order: strangers
// have only a few requests at HubD at a time, so that the trusted ones,
// sent at once, wait behind no more than those. Each caller still gets the
// reply to its own request.
TEST(PublicRelays, QueuedKindsSendTheTrustedAtOnceAndAFewStrangersAtATime)
{
    const uid_t login = 1000;
    const auto client = [&](uid_t uid) { return sn_holder_t::client(uid, &login); };
    // 2001 fills the strangers' room, then 2002 and 2001 wait.
    const std::vector<std::pair<std::string, sn_holder_t>> callers{
        {"a1", client(2001)},
        {"a2", client(2001)},
        {"a3", client(2001)},
        {"a4", client(2001)},
        {"b1", client(2002)},
        {"b2", client(2002)},
        {"a5", client(2001)},
        {"a6", client(2001)},
        {"root", sn_root_holder},
        {"user", client(login)},
        {"prober", sn_holder_t::component()},
    };
    const std::vector<std::string> order{"a1", "a2", "a3", "a4", "root", "user", "prober", "b1", "a5", "b2", "a6"};
    const size_t at_once = 7;
    ASSERT_EQ(sn_public_connector_t::max_strangers_at_hubd, 4u);
    for (const char* kind : queued_kinds) {
        SCOPED_TRACE(kind);
        const relay_row_t row = relay_row(kind);
        rig_t rig;
        std::vector<std::string> got;
        for (const auto& [label, holder] : callers)
            row.call_as(*rig.connector, holder, recorder_t{&got, label});
        ASSERT_TRUE(rig.peer.wait_frames(at_once));
        rig.peer.settle();
        EXPECT_EQ(rig.peer.frames().size(), at_once);

        // HubD answers in order; each reply tells itself apart.
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_TRUE(rig.peer.wait_frames(i + 1));
            EXPECT_EQ(rig.peer.frames()[i], row.request.SerializeAsString());
            message_t reply = row.answer;
            *reply.mutable_error() = error_of(nv::EC_NOT_READY);
            reply.mutable_error()->set_what("reply " + std::to_string(i));
            rig.peer.send(reply);
            ASSERT_TRUE(rig.peer.run_until([&] { return got.size() == i + 1; }));
        }
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string expected = order[i] + " code 9 'reply " + std::to_string(i) + "'";
            EXPECT_EQ(got[i].rfind(expected, 0), 0u) << got[i];
        }
        rig.peer.settle();
        EXPECT_EQ(rig.peer.frames().size(), order.size());
        EXPECT_TRUE(rig.errors.empty());
    }
}

// --- Callers that go while their requests wait ---

// Callers that each ask for a lifetime of their own, as a client's connection
// does; those that leave go while their requests wait. Each callback keeps a
// token of its own, which tells whether the connector still holds it.
class leaving_callers_t {
public:
    struct caller_t {
        std::string label;
        sn_holder_t holder;
        bool leaves;
    };

    explicit leaving_callers_t(std::vector<caller_t> all) : callers(std::move(all))
    {
        for (size_t i = 0; i < callers.size(); ++i) {
            lives.push_back(std::make_shared<int>(0));
            kept.push_back(std::make_shared<int>(0));
            watched.push_back(kept.back());
        }
    }

    const std::string& label(size_t i) const { return callers[i].label; }
    sn_holder_t holder(size_t i) const { return callers[i].holder.for_caller(lives[i]); }
    // The callback of caller `i`, recording its answers in `got`.
    recorder_t recorder(size_t i, std::vector<std::string>& got) const { return {&got, label(i), kept[i]}; }

    // Those that leave go; from now on only the callbacks keep their tokens.
    void leave()
    {
        for (size_t i = 0; i < callers.size(); ++i) {
            if (callers[i].leaves)
                lives[i].reset();
        }
        kept.clear();
    }

    // The callers whose callbacks the connector still holds.
    std::vector<std::string> held() const
    {
        std::vector<std::string> labels;
        for (size_t i = 0; i < callers.size(); ++i) {
            if (!watched[i].expired())
                labels.push_back(label(i));
        }
        return labels;
    }

    size_t size() const { return callers.size(); }

private:
    std::vector<caller_t> callers;
    std::vector<std::shared_ptr<int>> lives;
    std::vector<std::shared_ptr<int>> kept;
    std::vector<std::weak_ptr<int>> watched;
};

// The kinds whose answer is all they do at HubD (a look-up, a token or
// password check): a caller that has gone has them dropped. Every other
// kind changes something at HubD that its caller asked for.
bool answer_is_all(const std::string& row_name)
{
    static const std::set<std::string> kinds{"get_cxagent", "get_certificate", "get_system_hash", "check_token",
                                             "auth"};
    return kinds.count(row_name) > 0;
}

// HubD's reply to the `n`-th request it answers, told apart from the others.
message_t nth_reply(const message_t& answer, size_t n)
{
    message_t reply = answer;
    *reply.mutable_error() = error_of(nv::EC_NOT_READY);
    reply.mutable_error()->set_what("reply " + std::to_string(n));
    return reply;
}

// What the callers in `answered` get: each the reply to its own request,
// whose place among those sent tells its number.
std::vector<std::string> answers_to(const std::vector<std::string>& answered, const std::vector<std::string>& sent)
{
    std::vector<std::string> lines;
    for (const auto& label : answered) {
        const auto at = std::find(sent.begin(), sent.end(), label) - sent.begin();
        lines.push_back(label + " code 9 'reply " + std::to_string(at) + "'");
    }
    return lines;
}

// A request whose caller had gone when it was made never leaves when its
// answer is all it does; any other leaves all the same, its callback
// destroyed at once and its answer read and dropped, and the next caller of
// its kind gets the reply to its own request.
TEST(PublicRelays, ARequestOfACallerAlreadyGoneLeavesOnlyForWhatItChangesAtHubd)
{
    for (const auto& row : relay_rows()) {
        SCOPED_TRACE(row.name);
        rig_t rig;
        std::vector<std::string> got;
        auto life = std::make_shared<int>(0);
        const sn_holder_t gone = sn_root_holder.for_caller(life);
        life.reset();
        auto kept = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = kept;
        row.call_as(*rig.connector, gone, recorder_t{&got, "gone", kept});
        kept.reset();
        EXPECT_TRUE(watch.expired());
        row.call(*rig.connector, recorder_t{&got, "there"});

        const size_t sent = answer_is_all(row.name) ? 1 : 2;
        for (size_t i = 0; i < sent; ++i) {
            ASSERT_TRUE(rig.peer.wait_frames(i + 1));
            EXPECT_EQ(rig.peer.frames()[i], row.request.SerializeAsString());
            // The dropped one's reply carries an error of its own.
            rig.peer.send(i + 1 < sent ? nth_reply(row.answer, i) : row.answer);
        }
        ASSERT_TRUE(rig.peer.run_until([&] { return !got.empty(); }));
        rig.peer.settle();
        EXPECT_EQ(rig.peer.frames().size(), sent);
        EXPECT_EQ(got, std::vector<std::string>{"there " + row.got});
        EXPECT_TRUE(rig.errors.empty());
    }
}

// A request that waits in the session for its turn and whose caller has
// gone by then: HubD checks no password for a client that disconnected,
// and the next in the fair order goes in its place; but a change of the
// central server connection goes in its turn, its answer dropped. A request
// at HubD when its caller goes stays there: the reply is its own.
TEST(PublicRelays, InTurnRequestsOfCallersThatHaveGoneLeaveOnlyForWhatTheyChangeAtHubd)
{
    const uid_t login = 1000;
    const auto client = [&](uid_t uid) { return sn_holder_t::client(uid, &login); };
    const std::vector<leaving_callers_t::caller_t> list{
        {"root1", sn_root_holder, true}, // at HubD when it goes
        {"a1", client(2001), true},
        {"a2", client(2001), false},
        {"b1", client(2002), true},
        {"user", client(login), true},
        {"prober", sn_holder_t::component(), true},
        {"root2", sn_root_holder, false},
        {"b2", client(2002), false},
    };
    const std::vector<std::string> answered{"root1", "root2", "a2", "b2"};
    // The fair order: the one at HubD, the trusted, then by uid in turn.
    const std::vector<std::string> everyone{"root1", "user", "prober", "root2", "a1", "b1", "a2", "b2"};
    for (const auto& row : in_turn_rows()) {
        SCOPED_TRACE(row.name);
        const auto& order = answer_is_all(row.name) ? answered : everyone;
        rig_t rig;
        leaving_callers_t callers(list);
        std::vector<std::string> got;
        for (size_t i = 0; i < callers.size(); ++i)
            row.call(*rig.connector, callers.holder(i), callers.label(i), callers.recorder(i, got));
        ASSERT_TRUE(rig.peer.wait_frames(1));
        callers.leave();

        std::vector<std::string> sent;
        for (size_t i = 0; i < order.size(); ++i) {
            const auto request = rig.peer.receive();
            ASSERT_TRUE(request);
            sent.push_back(row.label(*request));
            rig.peer.send(nth_reply(row.answer, i));
        }
        ASSERT_TRUE(rig.peer.run_until([&] { return got.size() == answered.size(); }));
        rig.peer.settle();
        EXPECT_EQ(sent, order);
        EXPECT_EQ(rig.peer.frames().size(), order.size());
        ASSERT_EQ(got.size(), answered.size());
        const auto expected = answers_to(answered, order);
        for (size_t i = 0; i < answered.size(); ++i)
            EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << got[i];
        EXPECT_EQ(callers.held(), std::vector<std::string>{});
        EXPECT_TRUE(rig.errors.empty());
    }
}

// So for a queued kind: a stranger's request waiting for room at HubD whose
// caller has gone never leaves when it is a token check, and the next
// stranger's goes instead; a configuration, an option map, a component or
// an update started or stopped, or a token revoked, goes in its turn, and
// its answer is read and dropped. Requests already at HubD, sent at once or
// earlier, keep their places.
TEST(PublicRelays, QueuedRequestsOfStrangersThatHaveGoneLeaveOnlyForWhatTheyChangeAtHubd)
{
    const uid_t login = 1000;
    const auto client = [&](uid_t uid) { return sn_holder_t::client(uid, &login); };
    const std::vector<leaving_callers_t::caller_t> list{
        {"a1", client(2001), true}, // at HubD when it goes
        {"a2", client(2001), false}, {"a3", client(2001), false},    {"a4", client(2001), false},
        {"b1", client(2002), true},  {"a5", client(2001), true},     {"b2", client(2002), false},
        {"a6", client(2001), false}, {"root", sn_root_holder, true}, // sent at once
    };
    const std::vector<std::string> answered{"a1", "a2", "a3", "a4", "root", "b2", "a6"};
    // The strangers' room at HubD, root at once, then by uid in turn.
    const std::vector<std::string> everyone{"a1", "a2", "a3", "a4", "root", "b1", "a5", "b2", "a6"};
    const size_t at_once = 5;
    for (const char* kind : queued_kinds) {
        SCOPED_TRACE(kind);
        const relay_row_t row = relay_row(kind);
        const auto& order = answer_is_all(row.name) ? answered : everyone;
        rig_t rig;
        leaving_callers_t callers(list);
        std::vector<std::string> got;
        for (size_t i = 0; i < callers.size(); ++i)
            row.call_as(*rig.connector, callers.holder(i), callers.recorder(i, got));
        ASSERT_TRUE(rig.peer.wait_frames(at_once));
        rig.peer.settle();
        EXPECT_EQ(rig.peer.frames().size(), at_once);
        callers.leave();

        // HubD answers in order.
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_TRUE(rig.peer.wait_frames(i + 1));
            EXPECT_EQ(rig.peer.frames()[i], row.request.SerializeAsString());
            rig.peer.send(nth_reply(row.answer, i));
        }
        ASSERT_TRUE(rig.peer.run_until([&] { return got.size() == answered.size(); }));
        rig.peer.settle();
        EXPECT_EQ(rig.peer.frames().size(), order.size());
        ASSERT_EQ(got.size(), answered.size());
        const auto expected = answers_to(answered, order);
        for (size_t i = 0; i < answered.size(); ++i)
            EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << got[i];
        EXPECT_EQ(callers.held(), std::vector<std::string>{});
        EXPECT_TRUE(rig.errors.empty());
    }
}

// What a dropped request held for its caller's user (its place among the
// callers of its kind, its bytes) is given back: a stranger whose client
// left with the stranger's share full has the share again.
TEST_F(PublicConnector, WhatRequestsOfACallerThatHasGoneHeldIsGivenBackWhenTheyAreDropped)
{
    const uid_t login = 1000;
    const auto stranger = sn_holder_t::client(2001, &login);
    nv::AuthOptions large;
    large.set_origin(nv::APP_CONSOLE_TOOL);
    large.set_pid(1);
    large.set_user("stranger");
    large.set_password(std::string(64 << 10, 'p'));
    nv::AuthOptions small = large;
    small.set_user("root");
    small.set_password("pw");
    std::vector<std::string> got;
    // As many token checks and password checks as the stranger may have
    // waiting: the checks by count, the password checks, behind root's at
    // HubD, by their bytes.
    const auto fill = [&](const std::shared_ptr<int>& life, size_t& checks, size_t& auths) {
        const sn_holder_t holder = stranger.for_caller(life);
        while (checks < sn_public_connector_t::max_waiting && !refused([&] {
                   connector->check_token(holder, "tk", recorder_t{&got, "check"});
               }))
            ++checks;
        while (auths < 64 && !refused([&] { connector->auth(holder, large, recorder_t{&got, "auth"}); }))
            ++auths;
    };
    connector->auth(sn_root_holder, small, recorder_t{&got, "root"});
    auto left = std::make_shared<int>(0);
    size_t checks = 0;
    size_t auths = 0;
    fill(left, checks, auths);
    EXPECT_EQ(checks, sn_public_connector_t::max_waiting / 4);
    EXPECT_GT(auths, 1u);
    // Four token checks and root's password check.
    ASSERT_TRUE(peer.wait_frames(5));
    left.reset();

    peer.send(answer(message_t::CHECK_TOKEN_RESPONSE, [](auto& m) {
        m.set_token("tk");
        *m.mutable_error() = error_of(nv::EC_NOT_READY);
    }));
    peer.send(answer(message_t::AUTH_RESPONSE, [](auto& m) { m.set_token("issued"); }));
    ASSERT_TRUE(peer.run_until([&] { return got.size() == 2; }));
    peer.settle();
    EXPECT_EQ(peer.frames().size(), 5u) << "nothing for the client that left";

    // Three of its token checks still wait for HubD's answer.
    auto back = std::make_shared<int>(0);
    size_t checks_again = 0;
    size_t auths_again = 0;
    fill(back, checks_again, auths_again);
    EXPECT_EQ(checks_again, sn_public_connector_t::max_waiting / 4 - 3);
    EXPECT_EQ(auths_again, auths);
    EXPECT_EQ(got, (std::vector<std::string>{"check code 9 'tk' no passport", "root no code 'issued'"}));
    EXPECT_TRUE(errors.empty());
}

// A hundred strangers' token checks from five uids: never more than four at
// HubD, the trusted ones and the Prober's sent at once behind them, the
// strangers' then one uid at a time, and every caller answered with the
// reply to its own token, each uid's in the order it asked.
TEST_F(PublicConnector, AHundredStrangersRequestsLeaveTheTrustedsAtOnce)
{
    const uid_t login = 1000;
    struct asked_t {
        std::string token;
        uid_t uid;
        std::vector<std::string> answers; // the tokens of the replies it got
    };
    std::vector<asked_t> callers;
    for (uid_t uid = 2001; uid <= 2005; ++uid) {
        for (int i = 0; i < 20; ++i)
            callers.push_back({std::to_string(uid) + "-" + std::to_string(i), uid, {}});
    }
    callers.push_back({"root", 0, {}});
    callers.push_back({"user", login, {}});
    callers.push_back({"prober", 1, {}}); // a component; no uid of its own
    std::vector<size_t> answered;         // callers, in the order of their answers
    for (size_t i = 0; i < callers.size(); ++i) {
        const sn_holder_t holder =
            callers[i].token == "prober" ? sn_holder_t::component() : sn_holder_t::client(callers[i].uid, &login);
        connector->check_token(holder, callers[i].token,
                               [&callers, &answered, i](nv::Error, std::string token, nv::TokenPassport) {
                                   callers[i].answers.push_back(std::move(token));
                                   answered.push_back(i);
                               });
    }
    const auto is_stranger = [&](const std::string& token) { return token.find('-') != std::string::npos; };

    ASSERT_TRUE(peer.wait_frames(7));
    peer.settle();
    ASSERT_EQ(peer.frames().size(), 7u);
    std::vector<std::string> sent;
    for (size_t i = 0; i < 7; ++i)
        sent.push_back(peer.receive()->token());
    EXPECT_EQ(sent, (std::vector<std::string>{"2001-0", "2001-1", "2001-2", "2001-3", "root", "user", "prober"}));

    // HubD answers the oldest request at a time, naming its token.
    for (size_t replied = 0; replied < callers.size(); ++replied) {
        if (replied == sent.size()) {
            const auto next = peer.receive();
            ASSERT_TRUE(next);
            sent.push_back(next->token());
        }
        const size_t strangers_at_hubd = static_cast<size_t>(
            std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(replied), sent.end(), is_stranger));
        EXPECT_LE(strangers_at_hubd, sn_public_connector_t::max_strangers_at_hubd);
        peer.send(answer(message_t::CHECK_TOKEN_RESPONSE, [&](auto& m) {
            m.set_token(sent[replied]);
            *m.mutable_error() = error_of(nv::EC_NOT_READY);
        }));
        ASSERT_TRUE(peer.run_until([&] { return answered.size() == replied + 1; }));
        // What the reply let go, if anything.
        peer.settle(1ms);
        while (sent.size() < peer.frames().size())
            sent.push_back(peer.receive()->token());
    }
    EXPECT_EQ(sent.size(), callers.size());

    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.token);
        EXPECT_EQ(caller.answers, std::vector<std::string>{caller.token});
    }
    // Each uid's in the order it asked.
    for (uid_t uid = 2001; uid <= 2005; ++uid) {
        std::vector<size_t> own;
        for (const size_t i : answered) {
            if (callers[i].uid == uid)
                own.push_back(i);
        }
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << uid;
        EXPECT_EQ(own.size(), 20u);
    }
    // The strangers that waited went one uid at a time.
    for (size_t i = 8; i < sent.size(); ++i)
        EXPECT_NE(sent[i].substr(0, 4), sent[i - 1].substr(0, 4)) << i;
    EXPECT_TRUE(errors.empty());
}

// What strangers' requests waiting in the session hold counts in their share
// of the bytes the link has not yet written, though HubD has read all that
// was sent: strangers cannot make the session hold unbounded bytes. The
// trusted still send; bytes sent and written are given back.
TEST_F(PublicConnector, StrangersRequestsWaitingInTheSessionHoldBoundedBytes)
{
    const uid_t login = 1000;
    const auto stranger = sn_holder_t::client(2001, &login);
    const std::string mib(1 << 20, 't');
    std::vector<std::string> got;
    for (size_t i = 0; i < sn_public_connector_t::max_strangers_at_hubd; ++i)
        connector->check_token(stranger, "small", recorder_t{&got, "at HubD"});
    ASSERT_TRUE(peer.wait_frames(sn_public_connector_t::max_strangers_at_hubd));

    // A stranger's share of the link's bytes is a quarter of 64 MiB.
    size_t waiting = 0;
    while (waiting < 64 && !refused([&] { connector->check_token(stranger, mib, recorder_t{&got, "waiting"}); })) {
        ++waiting;
        // The link has nothing left to write: every byte held is the
        // session's.
        ASSERT_TRUE(peer.run_until([&] { return connector->backlog() == 0; }));
    }
    EXPECT_GE(waiting, 14u);
    EXPECT_LE(waiting, 16u);
    EXPECT_EQ(peer.frames().size(), sn_public_connector_t::max_strangers_at_hubd);

    connector->check_token(sn_root_holder, mib, recorder_t{&got, "root"});
    ASSERT_TRUE(peer.wait_frames(sn_public_connector_t::max_strangers_at_hubd + 1));
    EXPECT_EQ(peer.frames().back().size(),
              request(request_t::CHECK_TOKEN_REQUEST, [&](auto& m) { m.set_token(mib); }).ByteSizeLong());

    // One answered: the next waiting one leaves, and once written its bytes
    // make room for another.
    peer.send(answer(message_t::CHECK_TOKEN_RESPONSE, [](auto& m) {
        m.set_token("small");
        *m.mutable_error() = error_of(nv::EC_NOT_READY);
    }));
    ASSERT_TRUE(peer.wait_frames(sn_public_connector_t::max_strangers_at_hubd + 2));
    ASSERT_TRUE(peer.run_until([&] { return connector->backlog() == 0; }));
    EXPECT_FALSE(refused([&] { connector->check_token(stranger, mib, recorder_t{&got, "later"}); }));
    EXPECT_EQ(got, std::vector<std::string>{"at HubD code 9 'small' no passport"});
    EXPECT_TRUE(errors.empty());
}

// Requests that wait in the session when the link fails never leave and are
// never answered: their callbacks go uncalled with the connector.
TEST_F(PublicConnector, RequestsWaitingInTheSessionWhenTheLinkFailsAreDroppedUncalled)
{
    const uid_t login = 1000;
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    bool called = false;
    nv::AuthOptions auth;
    auth.set_origin(nv::APP_CONSOLE_TOOL);
    auth.set_pid(1);
    auth.set_user("user");
    auth.set_password("password");
    for (uid_t uid : {2001, 2002, 2001, 2003, 2002, 2001}) {
        connector->check_token(sn_holder_t::client(uid, &login), "tk",
                               [owner, &called](nv::Error, std::string, nv::TokenPassport) { called = true; });
        connector->auth(sn_holder_t::client(uid, &login), auth,
                        [owner, &called](nv::Error, std::string) { called = true; });
    }
    owner.reset();
    // Four token checks and one password check at HubD; the rest wait.
    ASSERT_TRUE(peer.wait_frames(5));
    peer.settle();
    EXPECT_EQ(peer.frames().size(), 5u);
    peer.close();
    EXPECT_TRUE(peer.run_until([&] { return !errors.empty(); }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], nv::make_error_code(nv::EC_LINK_DISCONNECTED));
    EXPECT_FALSE(watch.expired());
    connector.reset();
    EXPECT_TRUE(peer.run_until([&] { return watch.expired(); }));
    EXPECT_FALSE(called);
}

TEST_F(PublicConnector, CallbacksStillWaitingWhenTheLinkFailsAreDroppedUncalled)
{
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    bool called = false;
    connector->check_token(sn_root_holder, "tk",
                           [owner, &called](nv::Error, std::string, nv::TokenPassport) { called = true; });
    nv::AuthOptions auth;
    auth.set_origin(nv::APP_CONSOLE_TOOL);
    auth.set_pid(1);
    auth.set_user("user");
    auth.set_password("password");
    connector->auth(sn_root_holder, auth, [owner, &called](nv::Error, std::string) { called = true; });
    connector->get_certificate(sn_root_holder,
                               [owner, &called](const sn_public_connector_t::shared_answer_t&) { called = true; });
    owner.reset();
    ASSERT_TRUE(peer.wait_frames(3));
    peer.close();
    EXPECT_TRUE(peer.run_until([&] { return !errors.empty(); }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], nv::make_error_code(nv::EC_LINK_DISCONNECTED));
    EXPECT_FALSE(watch.expired());
    connector.reset();
    EXPECT_TRUE(peer.run_until([&] { return watch.expired(); }));
    EXPECT_FALSE(called);
}

// Tokens and passwords pass through this link: its lines name the tag and
// the application, never what a message carries.
TEST_F(PublicConnector, LogLinesNameTheTagAndNeverTheContents)
{
    nv::CXConnection cx;
    cx.set_password("secret-cx-password");
    nv::AuthOptions auth;
    auth.set_origin(nv::APP_CONSOLE_TOOL);
    auth.set_pid(1);
    auth.set_user("secret-user");
    auth.set_password("secret-password");
    std::vector<std::string> got;
    connector->auth(sn_root_holder, auth, recorder_t{&got, ""});
    connector->check_token(sn_root_holder, "secret-token", recorder_t{&got, ""});
    connector->connect_to_cx(sn_root_holder, cx, "secret-cx-token", recorder_t{&got, ""});
    connector->start_update(sn_root_holder, nv::APP_LINUX_FACE, "secret-from", recorder_t{&got, ""});
    ASSERT_TRUE(peer.wait_frames(4));
    peer.send(answer(message_t::AUTH_RESPONSE, [](auto& m) { m.set_token("secret-issued"); }));
    peer.send(answer(message_t::CHECK_TOKEN_RESPONSE, [](auto& m) {
        m.set_token("secret-token");
        *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
    }));
    EXPECT_TRUE(peer.run_until([&] { return got.size() == 2; }));
    ASSERT_EQ(got.size(), 2u);
    const std::vector<std::string> expected{
        "Public <-- AUTH_REQUEST",          "Public <-- CHECK_TOKEN_REQUEST",
        "Public <-- CONNECT_TO_CX_REQUEST", "Public <-- START_UPDATE_REQUEST LinuxFace",
        "Public --> AUTH_RESPONSE",         "Public --> CHECK_TOKEN_RESPONSE",
    };
    EXPECT_EQ(link_lines(), expected);
    for (const auto& line : log_lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

} // namespace
