#pragma once
// The root of a session process. It connects the process to HubD's public
// socket and subscribes to HubD's state, builds every part of the session in
// a fixed order (later parts hold references to earlier ones, so members are
// declared in that order and go in reverse), serves ".public" and ".admin"
// with a list of clients on each, and forwards the session's own application
// information to the master. It decides nothing itself: it creates, wires,
// routes and stops.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "cf_basic_ipc_link.h"
#include "session_config.pb.h"
#include "sn_callback_wrapper.h"
#include "sn_exit_keeper.h"
#include "sn_libparsec.h"
#include "sn_pacer.h"
#include "sn_store.h"
#include "sn_accept_share.h"
#include "cf_scoped_fd.h"
#include "sn_loop_share.h"
#include "sn_user_budget.h"
#include "sn_user_quota.h"

class sn_admin_connection_t;
class sn_app_hub_t;
class sn_idle_detector_t;
class sn_master_connector_t;
class sn_monitor_t;
class sn_prb_op_handler_t;
class sn_prb_provider_t;
class sn_prb_stat_accumulator_t;
class sn_public_connection_t;
class sn_public_connector_t;
class sn_public_notices_t;
class sn_server_t;
class sn_stat_hub_t;
class sn_threat_interchange_t;
class sn_work_dir_t;

// The clocks of a session's strangers' shares of the loop: the time that
// refills them, and the times their frames' and their connections' work is
// measured by; a test's own in place of the steady clock.
struct sn_share_clocks_t {
    sn_time_bucket_t::now_fn_t refill = std::chrono::steady_clock::now;
    sn_time_bucket_t::now_fn_t frames = std::chrono::steady_clock::now;
    sn_time_bucket_t::now_fn_t accepts = sn_accept_share_t::thread_time;
};

class sn_session_t : private sn_callback_wrapper_t {
public:
    using done_callback_t = std::function<void()>;
    using share_clocks_t = sn_share_clocks_t;

    // Builds the whole session; both sockets listen when it returns. The
    // entry overwrites `config` in place on each new configuration and then
    // calls update. `parsec` may be null; the label is null without it.
    // `login_uid` is the user whose login the session serves, when known:
    // its clients, like root's, keep their room in every pool that other
    // users' clients share.
    // Throws when HubD's public socket cannot be reached or a part cannot be
    // built; whatever was built is gone again by then, the work directory
    // included.
    sn_session_t(boost::asio::io_context& io, const nv::SessionConfig& config, sn_master_connector_t& master,
                 const sn_libparsec_t* parsec, sn_label_ptr_t label, std::optional<uid_t> login_uid = std::nullopt,
                 const share_clocks_t& clocks = {});
    ~sn_session_t();

    // After a new session configuration: the components are re-evaluated and
    // a waiting connection to the Prober is tried again.
    void update();

    // Removes both sockets, closes every client and the link to HubD, and
    // terminates the components; once the last one has ended, the
    // connection to the Prober is closed and `done` runs. The members
    // themselves are destroyed only with the root.
    void stop(done_callback_t done);

private:
    using socket_ptr_t = std::shared_ptr<cf_local_socket_t>;
    // A client with its place in its user's share.
    template <class Connection> struct client_t {
        sn_user_quota_t::place_t place;
        std::unique_ptr<Connection> connection;
    };
    template <class Connection> using client_list_t = std::list<client_t<Connection>>;

    // Adds a client of the connection `fd`, which `server` accepted, to
    // `clients`, made by `make` with the client's place in its user's share
    // and its error callback, unless its user holds its share of
    // connections already: then the connection is closed at once. A
    // stranger's connection is taken within the strangers' share of
    // accepts, and its place is taken at once; while their share of the
    // loop is spent, or others wait for it, the connection waits parked,
    // unread and unwatched, for its turn. Past the share of accepts the
    // server holds until it has room again.
    template <class Connection, class Make>
    void add_client(sn_server_t& server, client_list_t<Connection>& clients, cf_scoped_fd fd, Make make);
    // A stranger's connection to be made a link at once: its descriptor and
    // its place.
    struct placed_t {
        cf_scoped_fd fd;
        sn_user_quota_t::place_t place;
    };
    // A stranger's connection taken: closed, parked, or given back to be
    // made a link now.
    template <class Connection, class Make>
    std::optional<placed_t> take_stranger(client_list_t<Connection>& clients, cf_scoped_fd fd, uid_t uid, Make make);
    // `uid`'s place in `place`, when the quota gives it one.
    bool take_place(std::optional<sn_user_quota_t::place_t>& place, uid_t uid, sn_user_quota_t::refused_t refused);
    // A client with its place, made now.
    template <class Connection, class Make>
    void add_placed(client_list_t<Connection>& clients, cf_scoped_fd fd, sn_user_quota_t::place_t place, Make make);

    void connect_to_hubd();
    void start();
    void close_hubd_link() noexcept;
    void public_connection_accepted(cf_scoped_fd fd);
    void admin_connection_accepted(cf_scoped_fd fd);
    // Sends the app hub's list as it is, with the exits announced since the
    // last; gives the bytes sent.
    uint64_t send_appinfo();
    // Keeps an exit the app hub announced, as its withdrawing client's or
    // the component's: a stranger's within the strangers' share.
    void keep_exit(const nv::AppInfo& exit);

    boost::asio::io_context& io;
    const nv::SessionConfig& config;
    sn_master_connector_t& master;
    const sn_libparsec_t* const parsec;
    const sn_label_ptr_t label;

    sn_store_t store;
    std::shared_ptr<sn_public_connector_t> public_connector;
    std::unique_ptr<sn_work_dir_t> work_dir;
    std::unique_ptr<sn_app_hub_t> app_hub;
    std::unique_ptr<sn_prb_stat_accumulator_t> accumulator;
    std::unique_ptr<sn_stat_hub_t> stat_hub;
    std::unique_ptr<sn_monitor_t> monitor;
    std::unique_ptr<sn_idle_detector_t> idle_detector;
    std::unique_ptr<sn_prb_provider_t> prb_provider;
    std::shared_ptr<sn_threat_interchange_t> threat_interchange;
    // Only with PARSEC.
    std::shared_ptr<sn_prb_op_handler_t> prb_op_handler;
    // The notifications of ".public", each one frame for every subscriber.
    std::unique_ptr<sn_public_notices_t> notices;
    // What the clients of both sockets may hold of the session, each uid
    // and strangers together.
    sn_user_quota_t user_quota;
    sn_user_budget_t user_budget;
    // Strangers' connections parked, and those of them that wait for a
    // place among the strangers' connections, which the first of them
    // takes when one is given back. Before the share that holds them,
    // which counts them down as it goes.
    size_t parked = 0;
    size_t placeless = 0;
    // The part of the loop strangers' frames may take, all of them together,
    // and the part that taking their connections may take.
    sn_loop_share_t strangers_loop;
    sn_accept_share_t strangers_accepts;
    // Until stop(): a connection that waited is then closed, not added.
    bool serving = true;
    std::unique_ptr<sn_server_t> public_server;
    std::unique_ptr<sn_server_t> admin_server;
    // In order of acceptance; a client leaves when it fails.
    client_list_t<sn_public_connection_t> public_clients;
    client_list_t<sn_admin_connection_t> admin_clients;
    // The session's list goes to the master paced: peers may change their
    // records as fast as their shares let them. A change that strangers
    // alone made waits longer, and no list goes while the last still waits
    // for the link.
    sn_pacer_t appinfo_pacer;
    // The exits announced since the last list went.
    sn_exit_keeper_t exits;
    // Strangers' exits left out past their share since the last list went,
    // in bytes as reported.
    uint64_t stranger_exits_left_out = 0;
    boost::signals2::scoped_connection appinfo_connection;
    boost::signals2::scoped_connection master_write_connection;
    boost::signals2::scoped_connection master_request_connection;
};
