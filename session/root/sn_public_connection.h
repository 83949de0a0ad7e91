#pragma once
// The request logic for one client of the session's ".public" socket. Each
// request is answered from the session's own state (the store of HubD's
// state, the hubs, the component monitor), relayed to HubD through the
// session's one public connector, or refused: with an error in the reply,
// or by closing the connection. An answer of the session's state (a
// configuration, the option maps) is one frame for every client that asks
// while that state is unchanged, as a notification is. The connection also
// keeps the client's
// subscriptions to the session's changes, and the application information
// a front end or tool registers about itself, withdrawn when it goes unless
// another client of its user has registered the same since. A notification
// goes to every subscriber as one shared frame, and where it is the latest
// state of something, a newer one takes its place while it waits on a
// client's link: a client that does not read holds one of each.
//
// The socket is open to every local user, and several users' logins may
// share one session: the peer's credentials, read once at the accept, keep
// a client that is not root to Prober sockets for its own uid and to
// application information about its own process; a stranger's record
// gives way to root's or the login's user's of the same key, and the
// stranger's client is closed (EC_PERMISSION_DENIED). What a client may make
// the session hold for it is bounded: requests answered later, and the
// bytes its link holds (the tie).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include "sn_callback_wrapper.h"
#include "sn_component_sockets.h"
#include "sn_public_tie.h"
#include "sn_user_quota.h"

class sn_app_hub_t;
class sn_loop_share_t;
class sn_user_budget_t;
class sn_public_connector_t;
class sn_public_notices_t;
class sn_store_t;

class sn_public_connection_t : public sn_public_tie_t::delegate_t, private sn_callback_wrapper_t {
public:
    // Requests of one client that wait for the monitor or for HubD. A tool
    // has a handful out at once; a client that asks more is closed
    // (EC_LIMIT_REACHED) rather than answered out of turn.
    static constexpr unsigned max_waiting = 128;

    // Starts reading at once. The store, the connector, the hub, the
    // notices (the subscriptions' shared frames) and the monitor outlive the
    // connection, as do the session's budget, the client's place in its
    // user's share and the strangers' share of the loop, where they are
    // given. `on_error` is called once, when
    // the link fails or a request is refused by closing; the owner may
    // destroy the connection inside that call.
    sn_public_connection_t(std::shared_ptr<cf_local_socket_t> socket, sn_store_t& store,
                           sn_public_connector_t& connector, sn_app_hub_t& app_hub, sn_public_notices_t& notices,
                           sn_component_sockets_t& monitor, sn_error_callback_t on_error,
                           sn_user_budget_t* budget = nullptr, sn_user_quota_t::place_t* place = nullptr,
                           sn_loop_share_t* loop_share = nullptr);
    // Closes the socket; registered information is not withdrawn here
    // (close or a failure does that).
    ~sn_public_connection_t() override;

    // The session stops: closes the socket, then withdraws the client's
    // registered information. Nothing is reported afterwards. A failing
    // close throws the link's "close" system error, and then nothing is
    // withdrawn.
    void close();

    // "Public " and the tie's address: the prefix of this client's lines.
    const std::string& name() const { return tie->name(); }

    void error_occurred(const boost::system::error_code& ec) override;
    void sf_request_received(std::optional<nv::Application> app) override;
    void prb_request_received(uint32_t uid) override;
    void nprb_request_received() override;
    void postd_request_received() override;
    void seekd_request_received() override;
    void cxagent_request_received() override;
    void tallyd_request_received() override;
    void config_request_received(nv::Application app) override;
    void subscribe_to_config(nv::Application app) override;
    void set_config_request_received(nv::AppConfig config, token_t token) override;
    void start_glint_request_received() override;
    void stop_glint_request_received(token_t token) override;
    void start_sluice_request_received() override;
    void stop_sluice_request_received(token_t token) override;
    void certificate_request_received() override;
    void lexmap_request_received(bool active, bool hardcoded, bool master) override;
    void subscribe_to_lexmap(bool active, bool hardcoded, bool master) override;
    void set_lexmap_request_received(nv::LexMap lexmap, token_t token) override;
    void subscribe_to_appinfo() override;
    void my_appinfo_notification_received(nv::AppInfo appinfo, token_t token, uint64_t wire_bytes) override;
    void connect_to_cx_request_received(nv::CXConnection settings, token_t token) override;
    void disconnect_from_cx_request_received(token_t token) override;
    void subscribe_to_incidents() override;
    void subscribe_to_stat() override;
    void subscribe_to_update() override;
    void start_update_request_received(nv::Application app, std::optional<std::string> from) override;
    void stop_update_request_received() override;
    void system_hash_request_received() override;
    void auth_request_received(nv::AuthOptions options) override;
    void check_token_request_received(std::string token) override;
    void revoke_token_request_received(std::string token) override;
    uint64_t work_beyond_parse(nv::Public2HubdMessage::MessageTag tag, uint64_t frame_bytes,
                               uint64_t record_bytes) override;
    // The same for a record that reaches `subscribers`: what a stranger's
    // request costs beyond its parse, as the session reckons it.
    static uint64_t work_beyond_parse(nv::Public2HubdMessage::MessageTag tag, uint64_t frame_bytes,
                                      uint64_t record_bytes, size_t subscribers);

private:
    // A callback for a result that comes later: it does nothing once the
    // connection is gone or its link closed. The request counts as waiting
    // for as long as the callback exists. Throws EC_LIMIT_REACHED when
    // max_waiting requests wait already.
    template <class F> auto reply(F send);
    // Withdraws every entry this client registered and still holds, once.
    void release_appinfo();
    // Runs `change` of the application list; a stranger's reaches the
    // subscribers in batches its share paces.
    template <class Change> void fan_out(Change change);
    // The peer is root, or its credentials name `uid` / `pid`. Without
    // credentials the peer is nobody.
    bool peer_is_root() const { return peer && peer->uid == 0; }
    bool peer_is_user(uint32_t uid) const { return peer_is_root() || (peer && peer->uid == uid); }
    // A tool in a pid namespace of its own knows itself by its pid there.
    bool peer_is_process(int32_t pid);
    // The current state as a notification, when there is one: the
    // configuration of `app`, the maps of the flags set, the update
    // information.
    void send_config(nv::Application app);
    void send_lexmaps();
    void send_update();

    sn_store_t& store;
    sn_public_connector_t& connector;
    sn_app_hub_t& app_hub;
    sn_public_notices_t& notices;
    sn_component_sockets_t& monitor;
    sn_error_callback_t error_callback;
    // Read before the tie takes the socket.
    const std::optional<ucred> peer;
    // Ends with the connection: a request of the client's that still waits
    // in the connector for its turn is then sent only for what it changes
    // at HubD, and nothing waits for its answer.
    const std::shared_ptr<const void> lifetime = std::make_shared<char>();
    // The client as the session's shared pools count it, and as the caller
    // of its relays.
    const sn_holder_t holder;
    // The peer's pid in its innermost pid namespace, read when first needed.
    std::optional<pid_t> peer_inner_pid;
    const std::shared_ptr<unsigned> waiting = std::make_shared<unsigned>(0);
    std::shared_ptr<sn_public_tie_t> tie;
    // A stranger's client only.
    sn_loop_share_t* const strangers_loop;

    boost::signals2::scoped_connection config_subscription;
    boost::signals2::scoped_connection lexmap_subscription;
    boost::signals2::scoped_connection appinfo_subscription;
    boost::signals2::scoped_connection incidents_subscription;
    boost::signals2::scoped_connection stat_subscription;
    boost::signals2::scoped_connection update_subscription;

    std::set<nv::Application> config_apps;
    sn_user_quota_t::place_t* const place;
    // Every entry the client registered; the place tells which it holds.
    std::set<sn_user_quota_t::record_key_t> registered_appinfo;
    bool lexmap_active = false;
    bool lexmap_hardcoded = false;
    bool lexmap_master = false;
};
