// The connections of the ".admin" socket in-process: clients on real socket
// pairs, the real store fed by the public connector from the fake public
// HubD. Every request tag answered from the cache, refused with an error or
// refused by closing, and nothing ever relayed.

#include <gtest/gtest.h>

#include "user_sockets_rig.h"

namespace {

using namespace user_sockets;
using request_t = nv::Admin2HubdMessage;
using reply_t = nv::Hubd2AdminMessage;

// Rows below start from a bare tag and add fields through with, so a row shows just what sets it
// apart.
request_t request(request_t::MessageTag tag) { return tagged<request_t>(tag); }
reply_t reply(reply_t::MessageTag tag) { return tagged<reply_t>(tag); }

// Each flag has three states: std::nullopt leaves the field out of the message, while false writes
// it with that value. The rows use both forms, (nullopt, nullopt, nullopt) and (false, false,
// true), because an absent flag and a false one must both bring no map.
request_t lexmap_request(std::optional<bool> active, std::optional<bool> hardcoded, std::optional<bool> master)
{
    return with(request(request_t::GET_LEXMAP_REQUEST), [&](request_t& m) {
        if (active)
            m.set_active(*active);
        if (hardcoded)
            m.set_hardcoded(*hardcoded);
        if (master)
            m.set_master(*master);
    });
}

struct AdminConnection : ::testing::Test, rig_t {};

TEST_F(AdminConnection, RequestsAnsweredOrRefusedInTheReply)
{
    // The maps have to be cached before the first client asks. The same request without them ends
    // in EC_NOT_READY and a closed connection, as the next test shows.
    feed_lexmaps();
    // A refusal carries the response tag of its request and an error, nothing else. The whole
    // reply is compared as text, so a stray field would fail the row.
    auto denied = [](reply_t::MessageTag tag) {
        return with(reply(tag), [](reply_t& m) { *m.mutable_error() = error_of(nv::EC_PERMISSION_DENIED); });
    };
    nv::CXConnection cx;
    cx.set_server("cx.example");

    const struct {
        const char* name;
        request_t request;
        reply_t reply;
    } rows[] = {
        {"the active map alone", lexmap_request(true, std::nullopt, std::nullopt),
         with(reply(reply_t::GET_LEXMAP_RESPONSE), [](reply_t& m) { *m.mutable_active_map() = records::lexmap("a"); })},
        {"all three maps", lexmap_request(true, true, true),
         with(reply(reply_t::GET_LEXMAP_RESPONSE),
              [](reply_t& m) {
                  *m.mutable_active_map() = records::lexmap("a");
                  *m.mutable_hardcoded_map() = records::lexmap("h");
                  *m.mutable_master_map() = records::lexmap("m");
              })},
        {"the master map with the others false", lexmap_request(false, false, true),
         with(reply(reply_t::GET_LEXMAP_RESPONSE), [](reply_t& m) { *m.mutable_master_map() = records::lexmap("m"); })},
        {"no map asked for", lexmap_request(std::nullopt, std::nullopt, std::nullopt),
         reply(reply_t::GET_LEXMAP_RESPONSE)},
        {"a map to set",
         with(request(request_t::SET_LEXMAP_REQUEST), [](request_t& m) { *m.mutable_lexmap() = records::lexmap("x"); }),
         denied(reply_t::SET_LEXMAP_RESPONSE)},
        {"an empty map to set", with(request(request_t::SET_LEXMAP_REQUEST), [](request_t& m) { m.mutable_lexmap(); }),
         denied(reply_t::SET_LEXMAP_RESPONSE)},
        {"connect to the central server",
         with(request(request_t::CONNECT_TO_CX_REQUEST), [&](request_t& m) { *m.mutable_cx_data() = cx; }),
         denied(reply_t::CONNECT_TO_CX_RESPONSE)},
        {"disconnect from the central server", request(request_t::DISCONNECT_FROM_CX_REQUEST),
         denied(reply_t::DISCONNECT_FROM_CX_RESPONSE)},
        {"disconnect, with settings anyway",
         with(request(request_t::DISCONNECT_FROM_CX_REQUEST), [&](request_t& m) { *m.mutable_cx_data() = cx; }),
         denied(reply_t::DISCONNECT_FROM_CX_RESPONSE)},
        {"roll the update back", request(request_t::ROLLBACK_UPDATE_REQUEST),
         denied(reply_t::ROLLBACK_UPDATE_RESPONSE)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A client of its own for each row keeps the failures and the log lines of one row apart
        // from those of the others.
        auto& client = admin_client();
        const std::string name = client.connection->name();
        // Just the fixed start, eight characters, is compared; what follows "0x" differs from one
        // connection to the next.
        EXPECT_EQ(name.substr(0, 8), "Admin 0x");
        // Asked twice: a refusal is an ordinary reply.
        for (int round = 0; round < 2; ++round) {
            client.peer.send(row.request);
            EXPECT_EQ(text(client.peer.receive()), text(row.reply));
        }
        client.peer.settle();
        EXPECT_TRUE(client.failures.empty());
        const std::string in = " --> " + request_t::MessageTag_Name(row.request.tag());
        const std::string out = " <-- " + reply_t::MessageTag_Name(row.reply.tag());
        // The list is compared whole, so both rounds have to log the request and then the
        // response, and a refusal logs the same pair as an answer.
        EXPECT_EQ(client_lines(name), (std::vector<std::string>{in, out, in, out}));
    }
    hubd_peer.settle();
    // subscription_frames is what HubD has received without a client's help, so an equal count
    // means that no row caused a frame.
    EXPECT_EQ(hubd_peer.frames().size(), subscription_frames) << "nothing relayed";
}

TEST_F(AdminConnection, RequestsRefusedByClosing)
{
    // HubD has not sent the maps yet.
    std::vector<closing_row_t> rows;
    // These tags expect the refusal line alone, without a " --> " line before it: they are turned
    // away before the request is logged as received.
    for (const auto tag :
         {request_t::GET_CONFIG_REQUEST, request_t::SET_CONFIG_REQUEST, request_t::SUBSCRIBE_TO_LEXMAP,
          request_t::GET_INI_SECTION_REQUEST, request_t::SET_INI_SECTION_REQUEST, request_t::SUBSCRIBE_TO_APPINFO,
          request_t::GET_TOKEN_REQUEST, request_t::SUBSCRIBE_TO_LOG, request_t::OPEN_SESSION_REQUEST,
          request_t::CLOSE_SESSION_REQUEST, request_t::CLEANUP_SESSIONS_REQUEST, request_t::RELOAD_REQUEST}) {
        const std::string tag_name = request_t::MessageTag_Name(tag);
        rows.push_back({tag_name,
                        frame(request(tag).SerializeAsString()),
                        nv::EC_UNEXPECTED_MESSAGE,
                        {": " + tag_name + ": " + code_text(nv::EC_UNEXPECTED_MESSAGE)}});
    }
    // Here the request is logged first and its missing field found afterwards. Presence is what
    // counts: the empty map of the previous test passes this check and is denied in a reply.
    for (const auto tag : {request_t::SET_LEXMAP_REQUEST, request_t::CONNECT_TO_CX_REQUEST}) {
        const std::string tag_name = request_t::MessageTag_Name(tag);
        rows.push_back({tag_name + " without its field",
                        frame(request(tag).SerializeAsString()),
                        nv::EC_PROTOCOL_VIOLATION,
                        {" --> " + tag_name, ": " + tag_name + ": " + code_text(nv::EC_PROTOCOL_VIOLATION)}});
    }
    // Not ready is a closing error here, not an error in a GET_LEXMAP_RESPONSE.
    rows.push_back({"the maps before HubD sent them",
                    frame(lexmap_request(true, false, false).SerializeAsString()),
                    nv::EC_NOT_READY,
                    {" --> GET_LEXMAP_REQUEST", ": GET_LEXMAP_REQUEST: " + code_text(nv::EC_NOT_READY)}});
    // The PAM module's open request as it writes it, on the wrong socket.
    rows.push_back({"the PAM module's bytes",
                    std::string("\x07\x00\x00\x00\x08\x96\x01\x98\x08\xd2\x09", 11),
                    nv::EC_UNEXPECTED_MESSAGE,
                    {": OPEN_SESSION_REQUEST: " + code_text(nv::EC_UNEXPECTED_MESSAGE)}});
    // A frame that yields no message has no tag to name, so this row and the next two list no
    // lines.
    rows.push_back({"a body that does not parse", frame("\xff\xff\xff"), nv::EC_BAD_MESSAGE_FORMAT, {}});
    rows.push_back(
        {"a tag the protocol does not define", frame(std::string("\x08\x01", 2)), nv::EC_BAD_MESSAGE_FORMAT, {}});
    rows.push_back({"an empty frame", std::string(4, '\0'), nv::EC_BAD_MESSAGE_SIZE, {}});
    // The return type is written out because a lambda without it would return the client by value.
    check_closing(rows, [this]() -> admin_client_t& { return admin_client(); });
}

TEST_F(AdminConnection, ClientsComeAndGoOnTheirOwn)
{
    feed_lexmaps();
    auto& leaving = admin_client();
    auto& staying = admin_client();
    auto& stopped = admin_client();

    leaving.peer.close();
    // The connection pointer becomes empty once the disconnect has been reported, so failures can
    // be read right after the wait.
    ASSERT_TRUE(hubd_peer.run_until([&] { return !leaving.connection; }));
    EXPECT_EQ(leaving.failures, codes_t{nv::EC_LINK_DISCONNECTED});

    // Closed as the session closes it when it stops: nothing reported.
    stopped.connection->close();
    EXPECT_TRUE(stopped.peer.wait_closed());
    EXPECT_TRUE(stopped.failures.empty());
    stopped.connection.reset();

    // Asked after one client has disconnected and another was closed and destroyed, so an answer
    // shows that the store and this connection outlived both. With the flags false, true, false
    // the reply holds the map "h" alone.
    staying.peer.send(lexmap_request(false, true, false));
    EXPECT_EQ(text(staying.peer.receive()), text(with(reply(reply_t::GET_LEXMAP_RESPONSE), [](reply_t& m) {
                  *m.mutable_hardcoded_map() = records::lexmap("h");
              })));
    EXPECT_TRUE(staying.failures.empty());
}

} // namespace
