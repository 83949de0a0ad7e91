#pragma once
// What the tests of the ".public" and ".admin" connections share: the
// session's parts a connection works with, real and in-process (the store
// fed by the public connector from the fake public HubD over a real socket,
// the hubs), a monitor that records the socket requests it is handed, and
// clients on real socket pairs whose failures are handled as the session
// root handles them: the connection is destroyed inside its error callback.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "cf_error.h"
#include "fake_public_hubd.h"
#include "nv_test_component_sockets.h"
#include "nv_test_files.h"
#include "nv_test_log.h"
#include "nv_test_peer.h"
#include "nv_test_store.h"
#include "sn_admin_connection.h"
#include "sn_app_hub.h"
#include "sn_connect_local_socket.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_public_connection.h"
#include "sn_public_connector.h"
#include "sn_public_notices.h"
#include "sn_stat_hub.h"
#include "sn_store.h"
#include "sn_user_budget.h"

namespace user_sockets {

using namespace std::chrono_literals;

// The result codes of a client's failures, in order.
using codes_t = std::vector<int>;

// A connection accepted elsewhere: the test's end and the session's.
struct accepted_t {
    int fd;
    std::shared_ptr<cf_local_socket_t> socket;
};

// A client with its connection, which goes when it fails.
template <class Connection, class Received, class Sent> struct client_t {
    // On a fresh socket pair.
    template <class... Args> client_t(boost::asio::io_context& io, Args&... args) : peer(io)
    {
        connection = std::make_unique<Connection>(peer.local(), args..., failure_handler());
    }
    template <class... Args>
    client_t(boost::asio::io_context& io, accepted_t&& accepted, Args&... args) : peer(io, accepted.fd)
    {
        connection = std::make_unique<Connection>(std::move(accepted.socket), args..., failure_handler());
    }
    // Made by `make` (socket, error callback), for a connection that takes
    // more than the rig's parts.
    struct made_t {};
    template <class Make>
    client_t(boost::asio::io_context& io, accepted_t&& accepted, Make make, made_t) : peer(io, accepted.fd)
    {
        connection = make(std::move(accepted.socket), failure_handler());
    }
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    nv_test::peer_t<Received, Sent> peer;
    std::unique_ptr<Connection> connection;
    codes_t failures;

private:
    sn_error_callback_t failure_handler()
    {
        return [this](const boost::system::error_code& ec) {
            failures.push_back(cf_ec_error_code(ec));
            connection.reset();
        };
    }
};

using public_client_t = client_t<sn_public_connection_t, nv::Hubd2PublicMessage, nv::Public2HubdMessage>;
using admin_client_t = client_t<sn_admin_connection_t, nv::Hubd2AdminMessage, nv::Admin2HubdMessage>;

// The subscriptions the connector sends HubD at once: 33 configurations,
// the maps, application information, incidents, statistics, update.
constexpr size_t subscription_frames = 38;

// The debug lines of one client ("<name> ..."), without the name.
inline std::vector<std::string> client_lines(const std::string& name)
{
    std::vector<std::string> lines;
    for (const auto& line : nv_test::take_log_lines()) {
        const std::string prefix = "Debug: " + name;
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// Bytes a client sends that make its connection close: the code of its one
// failure and the client's debug lines.
struct closing_row_t {
    std::string name;
    std::string bytes;
    nv::ErrorCode code;
    std::vector<std::string> lines;
};

struct rig_t {
    rig_t()
    {
        sn_subscribe_store(*connector, store);
        for (size_t i = 0; i < subscription_frames; ++i)
            EXPECT_TRUE(hubd_peer.receive()) << "subscription " << i;
        auto count = [this] { ++store_events; };
        store.config_changed.connect([count](uint32_t, const nv::AppConfig&) { count(); });
        store.lexmaps_changed.connect([count](const nv::LexMap&, const nv::LexMap&, const nv::LexMap&) { count(); });
        store.appinfo_changed.connect([count](const nv::AppInfo&) { count(); });
        store.incidents_received.connect([count](const sn_store_t::incident_list_t&) { count(); });
        store.stat_received.connect([count](const nv::AppStat&) { count(); });
        store.update_info_changed.connect([count](const nv::UpdateInfo&) { count(); });
        nv_test::take_log_lines();
    }

    // HubD pushes `message`; returns once the store has taken it in.
    void feed(const nv::Hubd2PublicMessage& message)
    {
        const int before = store_events;
        hubd_peer.send(message);
        EXPECT_TRUE(hubd_peer.run_until([&] { return store_events > before; })) << message.ShortDebugString();
    }
    // The three option maps, with the keys "a", "h" and "m".
    void feed_lexmaps()
    {
        feed(test_hubd::lexmap_notification(records::lexmap("a"), records::lexmap("h"), records::lexmap("m")));
    }

    public_client_t& public_client()
    {
        return public_clients.emplace_back(io, store, *connector, app_hub, notices, monitor);
    }
    admin_client_t& admin_client() { return admin_clients.emplace_back(io, store, notices); }
    // A client whose link counts what it holds in `client_budget`, as
    // root's.
    public_client_t& budgeted_public_client()
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto socket = std::make_shared<cf_local_socket_t>(io);
        socket->assign(boost::asio::local::stream_protocol(), ends[1]);
        return public_clients.emplace_back(
            io, accepted_t{ends[0], std::move(socket)},
            [&](std::shared_ptr<cf_local_socket_t> accepted, sn_error_callback_t on_error) {
                return std::make_unique<sn_public_connection_t>(std::move(accepted), store, *connector, app_hub,
                                                                notices, monitor, std::move(on_error), &client_budget);
            },
            public_client_t::made_t{});
    }

    // Each row on a fresh client from `make_client`; nothing reaches HubD.
    template <class MakeClient> void check_closing(const std::vector<closing_row_t>& rows, MakeClient make_client)
    {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            auto& client = make_client();
            const std::string name = client.connection->name();
            client.peer.send_raw(row.bytes);
            EXPECT_TRUE(client.peer.wait_closed());
            EXPECT_EQ(client.failures, codes_t{row.code});
            EXPECT_FALSE(client.connection);
            EXPECT_EQ(client_lines(name), row.lines);
        }
        hubd_peer.settle();
        EXPECT_EQ(hubd_peer.frames().size(), subscription_frames) << "nothing relayed";
    }

    nv_test::scratch_dir_t dir;
    boost::asio::io_context io;
    test_hubd::fake_public_hubd_t hubd{dir.file("hubd-public"), io};
    codes_t connector_failures;
    std::shared_ptr<sn_public_connector_t> connector = sn_public_connector_t::create(
        sn_connect_local_socket(io, hubd.path()),
        [this](const boost::system::error_code& ec) { connector_failures.push_back(cf_ec_error_code(ec)); });
    test_hubd::public_client_t& hubd_peer = hubd.accept();
    sn_store_t store;
    int store_events = 0;
    sn_app_hub_t app_hub{store.appinfo(), store.appinfo_changed};
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t stat_hub{store.stat_received, accumulator};
    sn_public_notices_t notices{store, app_hub, stat_hub};
    fake_component_sockets_t monitor;
    sn_user_budget_t client_budget;
    std::list<public_client_t> public_clients;
    std::list<admin_client_t> admin_clients;
};

// --- Messages ---

template <class Message> Message tagged(typename Message::MessageTag tag)
{
    Message message;
    message.set_tag(tag);
    return message;
}

// `message` changed by `change`.
template <class Message, class Change> Message with(Message message, Change change)
{
    change(message);
    return message;
}

// `body` behind its length, as the links frame it.
inline std::string frame(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

inline nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

// What a message carries, for comparing and for readable failures.
template <class Message> std::string text(const std::optional<Message>& message)
{
    return message ? message->ShortDebugString() : std::string("(nothing)");
}
template <class Message> std::string text(const Message& message) { return message.ShortDebugString(); }

// The display text of a result code, as the debug lines show it.
inline std::string code_text(nv::ErrorCode code) { return nv::make_error_code(code).message(); }

// Whether the session has handled every request `client` sent so far: a
// connection handles its requests in order, and one that is answered at
// once comes back after them.
inline bool handled(public_client_t& client)
{
    client.peer.send(with(tagged<nv::Public2HubdMessage>(nv::Public2HubdMessage::GET_CONFIG_REQUEST),
                          [](nv::Public2HubdMessage& m) { m.set_app(nv::APP_CONSOLE_TOOL); }));
    return client.peer.expect(nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE).has_value();
}

} // namespace user_sockets
