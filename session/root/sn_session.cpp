#include "sn_session.h"

#include <string>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf_basic_ipc_link.h"
#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_admin_connection.h"
#include "sn_app_hub.h"
#include "sn_connect_local_socket.h"
#include "sn_idle_detector.h"
#include "sn_master_connector.h"
#include "sn_monitor.h"
#include "sn_peer_credentials.h"
#include "sn_prb_op_handler.h"
#include "sn_prb_provider.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_public_connection.h"
#include "sn_public_connector.h"
#include "sn_public_notices.h"
#include "sn_report_share.h"
#include "sn_server.h"
#include "sn_stat_hub.h"
#include "sn_threat_interchange.h"
#include "sn_timings.h"
#include "sn_work_dir.h"

namespace {

// Every local user may connect to ".public"; ".admin" keeps the server's
// owner-only mode.
constexpr mode_t public_socket_mode = 0666;

} // namespace

sn_session_t::sn_session_t(boost::asio::io_context& io_context, const nv::SessionConfig& session_config,
                           sn_master_connector_t& master_connector, const sn_libparsec_t* libparsec,
                           sn_label_ptr_t session_label, std::optional<uid_t> login_uid, const share_clocks_t& clocks)
    : io(io_context), config(session_config), master(master_connector), parsec(libparsec),
      label(std::move(session_label)), user_quota(io_context, login_uid),
      strangers_loop(io_context, clocks.refill, clocks.frames),
      strangers_accepts(io_context, clocks.refill, clocks.accepts, &strangers_loop),
      appinfo_pacer(
          io_context, [this] { return send_appinfo(); }, sn_report_pace(), std::chrono::steady_clock::now,
          [this] { return !master.appinfo_waiting(); })
{
    // HubD first: without its public socket there is no session, and no work
    // directory is made.
    try {
        connect_to_hubd();
        start();
    } catch (...) {
        close_hubd_link();
        throw;
    }
}

sn_session_t::~sn_session_t() { close_hubd_link(); }

// A read still pending on the HubD link holds the connector beyond the root,
// and would hand a later notification to the store that goes with the root;
// a closed link reads nothing more.
void sn_session_t::close_hubd_link() noexcept
{
    if (!public_connector || !public_connector->is_open())
        return;
    try {
        public_connector->close();
    } catch (const std::exception& e) {
        CF_LOG(cf_debug, "sn_session_t: " << cf_exception_text(e));
    }
}

void sn_session_t::connect_to_hubd()
{
    const std::string& path = config.public_socket_path();
    CF_LOG(cf_debug, "sn_session_t: connect to HubD public socket " << cf_quote_path(path));
    // Any failure of this link, HubD's close included, ends the session
    // process: the exception leaves the event loop.
    public_connector =
        sn_public_connector_t::create(sn_connect_local_socket(io, path), [](const boost::system::error_code& ec) {
            throw boost::system::system_error(ec, "HubD");
        });
    sn_subscribe_store(*public_connector, store);
}

void sn_session_t::start()
{
    work_dir = std::make_unique<sn_work_dir_t>();
    app_hub = std::make_unique<sn_app_hub_t>(store.appinfo(), store.appinfo_changed);
    accumulator = std::make_unique<sn_prb_stat_accumulator_t>(io);
    stat_hub = std::make_unique<sn_stat_hub_t>(store.stat_received, *accumulator);
    monitor = std::make_unique<sn_monitor_t>(io, config, *work_dir, store, *public_connector, *app_hub, *stat_hub);
    idle_detector = std::make_unique<sn_idle_detector_t>(store, *stat_hub, *monitor);
    prb_provider = std::make_unique<sn_prb_provider_t>(
        io, sn_prb_provider_t::monitor_t{monitor->prb_launched,
                                         [this](sn_prb_provider_t::socket_callback_t callback) {
                                             monitor->get_own_prb_socket(std::move(callback));
                                         },
                                         [this] { monitor->prb_unlocked(); }});
    threat_interchange = sn_threat_interchange_t::create(io, *prb_provider, master);
    if (parsec)
        prb_op_handler = sn_prb_op_handler_t::create(*prb_provider, *parsec, label.get());
    notices = std::make_unique<sn_public_notices_t>(store, *app_hub, *stat_hub);
    public_connector->charge_strangers_to(&strangers_loop, [this](sn_public_connector_t::writes_t writes) {
        strangers_loop.write_later(std::move(writes));
    });
    notices->pace_strangers_writes(
        [this](sn_public_notices_t::writes_t writes) { strangers_loop.write_unheld(std::move(writes)); });

    // The whole list while the link is open, paced: after a quiet spell at
    // once, under churn the list as it is when the window ends, with every
    // exit announced meanwhile (send_appinfo). The exit of a withdrawn
    // record is announced while its client's change is marked: it is that
    // client's, whoever registers the key next.
    appinfo_connection = app_hub->appinfo_list_changed.connect([this](const sn_app_hub_t::appinfo_list_t& list) {
        exits.announced(
            list, [](size_t) { return false; }, [this](const nv::AppInfo& exit, size_t) { keep_exit(exit); });
        appinfo_pacer.changed(user_quota.strangers_changing());
    });
    master_write_connection = master.write_begun.connect([this] { appinfo_pacer.resume(); });
    master_request_connection = master.appinfo_requested.connect([this] { appinfo_pacer.changed(); });

    public_server = std::make_unique<sn_server_t>(io, work_dir->run_fd(), work_dir->run_dir() / ".public",
                                                  sn_server_t::descriptor_callback_t(wrap([this](cf_scoped_fd fd) {
                                                      public_connection_accepted(std::move(fd));
                                                  })));
    public_server->chmod(public_socket_mode);
    admin_server = std::make_unique<sn_server_t>(io, work_dir->run_fd(), work_dir->run_dir() / ".admin",
                                                 sn_server_t::descriptor_callback_t(wrap([this](cf_scoped_fd fd) {
                                                     admin_connection_accepted(std::move(fd));
                                                 })));
    // A stranger's place given back is the first parked one's, when one
    // waits for it.
    user_quota.on_stranger_room([this](uid_t uid) {
        if (placeless != 0)
            strangers_loop.parked_may_go(uid);
    });
    // Each accept is timed, to be charged to strangers when its peer is one.
    for (auto* server : {public_server.get(), admin_server.get()})
        server->time_accepts([this] { return strangers_accepts.charge_now(); });
}

void sn_session_t::keep_exit(const nv::AppInfo& exit)
{
    const bool stranger = sn_app_is_frontend(exit.app()) && user_quota.strangers_record({exit.app(), exit.pid()});
    if (stranger) {
        exit.ByteSizeLong();
        const uint64_t size = sn_reported_size(exit);
        if (exits.stranger_bytes() + size > sn_report_stranger_limit ||
            exits.stranger_count() >= sn_exit_keeper_t::session_stranger_exits) {
            stranger_exits_left_out += size;
            return;
        }
    }
    exits.keep(exit, stranger);
}

uint64_t sn_session_t::send_appinfo()
{
    if (!master.is_open())
        return 0;
    // A list that only strangers' changes asked for is theirs to pay for.
    const cf_loop_charge_t charge(appinfo_pacer.strangers_only() ? &strangers_loop : nullptr);
    const sn_app_hub_t::appinfo_list_t& own = app_hub->own_list();
    std::vector<sn_master_connector_t::entry_t> list;
    list.reserve(static_cast<size_t>(own.size()) + exits.exits().size());
    uint64_t bytes = 0;
    bool added = false;
    bool strangers_added_only = true;
    for (const auto& entry : exits.with_exits(own)) {
        const nv::AppInfo& info = *entry.record;
        bool stranger;
        if (entry.exit) {
            stranger = entry.exit->stranger;
            added = true;
            strangers_added_only &= stranger;
        } else {
            stranger = sn_app_is_frontend(info.app()) && user_quota.strangers_record({info.app(), info.pid()});
        }
        list.push_back({&info, stranger, entry.exit != nullptr});
        bytes += info.ByteSizeLong();
    }
    if (const uint64_t dropped = exits.take_dropped())
        CF_LOG(cf_warning, "sn_session_t: " << dropped << " exits left out of the list to the master");
    master.send_appinfo(list, std::exchange(stranger_exits_left_out, 0), !exits.empty());
    exits.clear();
    // The exits added go once: the list without them follows at the pace,
    // so that a departure costs no list beside the paced ones.
    if (added)
        appinfo_pacer.changed(strangers_added_only);
    return bytes;
}

void sn_session_t::update()
{
    monitor->update_components();
    prb_provider->retry();
}

void sn_session_t::stop(done_callback_t done)
{
    serving = false;
    public_server.reset();
    admin_server.reset();
    // Nothing waits for the strangers' shares any more: their timers would
    // keep the last run of the loop going, and a connection waiting there
    // is closed.
    strangers_loop.stop();
    strangers_accepts.stop();
    // The connections stay listed until the root goes; closed, they report
    // nothing more.
    for (const auto& client : public_clients)
        client.connection->close();
    for (const auto& client : admin_clients)
        client.connection->close();
    accumulator->stop();
    if (public_connector->is_open())
        public_connector->close();
    monitor->shutdown([this, done = std::move(done)] {
        // No Prober is left: its connection goes too, whoever else holds it.
        prb_provider->stop();
        // The master hears the last of the list, the components' exits
        // included, whatever the pace held.
        if (appinfo_pacer.waiting())
            appinfo_pacer.send_now();
        done();
    });
}

// The error callback erases the client's own entry, which destroys the
// connection; the connection allows that from inside the callback.
template <class Connection, class Make>
void sn_session_t::add_client(sn_server_t& server, client_list_t<Connection>& clients, cf_scoped_fd fd, Make make)
{
    // Without credentials the peer counts as nobody's, under a uid no user
    // has.
    const auto credentials = sn_peer_credentials(fd.get());
    const uid_t uid = credentials ? credentials->uid : static_cast<uid_t>(-1);
    const auto& login = user_quota.login();
    if (sn_holder_t::client(uid, login ? &*login : nullptr).kind != sn_holder_t::kind_t::stranger) {
        auto place = user_quota.admit(uid);
        if (place)
            add_placed(clients, std::move(fd), std::move(*place), std::move(make));
        return;
    }
    auto at_once = [&] {
        // A stranger's connection is the stranger's doing, its accept and
        // refusal included, and so is the time it takes.
        const cf_log_mark_t mark(true);
        const cf_loop_charge_t charge(&strangers_accepts, server.accept_began());
        return take_stranger(clients, std::move(fd), uid, make);
    }();
    if (at_once) {
        // Its link is work of its frames' kind, as a parked one's is made
        // at its turn: the accepts' share takes connections, no more.
        const cf_log_mark_t mark(true);
        const cf_loop_charge_t making(&strangers_loop);
        add_placed(clients, std::move(at_once->fd), std::move(at_once->place), std::move(make));
    }
    if (strangers_accepts.exhausted()) {
        server.hold();
        strangers_accepts.when_room(server.resumer());
    }
}

bool sn_session_t::take_place(std::optional<sn_user_quota_t::place_t>& place, uid_t uid,
                              sn_user_quota_t::refused_t refused)
{
    auto admitted = user_quota.admit(uid, refused);
    if (admitted)
        place.emplace(std::move(*admitted));
    return place.has_value();
}

template <class Connection, class Make>
std::optional<sn_session_t::placed_t> sn_session_t::take_stranger(client_list_t<Connection>& clients, cf_scoped_fd fd,
                                                                  uid_t uid, Make make)
{
    // Nobody reads what would be built for a peer that has gone: a
    // connection made and closed in a loop costs its accept and its close.
    if (cf_peer_hung_up(fd.get()))
        return std::nullopt;
    // Those that wait for a place are served in the order they came: a
    // place given back is the first one's, but for those that wait apart
    // for their own uid's, who hold only that uid's next connections.
    // One that has no place waits for it parked, within the descriptors
    // strangers may hold, rather than being closed to come back at once,
    // which would cost an accept and a close each time.
    const bool may_wait = user_quota.stranger_connections() + parked < sn_user_quota_t::stranger_descriptor_bound();
    std::optional<sn_user_quota_t::place_t> place;
    if (placeless == strangers_loop.parked_apart_waiting())
        take_place(place, uid, may_wait ? sn_user_quota_t::refused_t::waits : sn_user_quota_t::refused_t::closed);
    if (place && !strangers_loop.exhausted())
        return placed_t{std::move(fd), std::move(*place)};
    if (!place && !may_wait)
        return std::nullopt;
    // Parked: a descriptor, and its place once it has one, watched by no
    // loop until its turn at a wake-up of the share, in order, ahead of
    // every link; given back when its peer goes meanwhile or the session
    // stops.
    struct parked_t {
        parked_t(sn_session_t& owner, cf_scoped_fd descriptor, std::optional<sn_user_quota_t::place_t> taken)
            : session(owner), fd(std::move(descriptor)), without(!taken)
        {
            if (taken)
                place.emplace(std::move(*taken));
            ++session.parked;
            session.placeless += without ? 1 : 0;
        }
        ~parked_t()
        {
            --session.parked;
            if (without && !place)
                --session.placeless;
        }
        parked_t(const parked_t&) = delete;
        parked_t& operator=(const parked_t&) = delete;

        sn_session_t& session;
        cf_scoped_fd fd;
        std::optional<sn_user_quota_t::place_t> place;
        // It came without a place, and counts among those waiting for one
        // until it has it.
        const bool without;
    };
    const int descriptor = fd.get();
    const bool without = !place;
    auto waiting = std::make_shared<parked_t>(*this, std::move(fd), std::move(place));
    sn_loop_share_t::waiter_t waiter{[this, &clients, waiting, uid, make]() mutable {
                                         // Stopped meanwhile, or its peer gone
                                         // since the last look: no link.
                                         if (!serving || cf_peer_hung_up(waiting->fd.get()))
                                             return;
                                         const cf_log_mark_t mark(true);
                                         const cf_loop_charge_t admitting(&strangers_loop);
                                         if (!waiting->place) {
                                             if (!take_place(waiting->place, uid, sn_user_quota_t::refused_t::waits))
                                                 return;
                                             --placeless;
                                         }
                                         add_placed(clients, std::move(waiting->fd), std::move(*waiting->place),
                                                    std::move(make));
                                     },
                                     descriptor,
                                     {},
                                     nullptr,
                                     {}};
    // One whose uid holds its every place waits for that uid's, apart; one
    // that finds every strangers' place held waits for anyone's, in turn.
    using room_t = sn_loop_share_t::room_t;
    if (without) {
        waiter.group = uid;
        waiter.room = [this, uid] {
            if (user_quota.stranger_has_room(uid))
                return room_t::go;
            return user_quota.connections(uid) >= sn_user_quota_t::max_connections ? room_t::own : room_t::anyones;
        };
    }
    strangers_loop.wait_first(std::move(waiter));
    return std::nullopt;
}

template <class Connection, class Make>
void sn_session_t::add_placed(client_list_t<Connection>& clients, cf_scoped_fd fd, sn_user_quota_t::place_t place,
                              Make make)
{
    auto socket = std::make_shared<cf_local_socket_t>(io);
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), fd.get(), ec);
    if (ec) {
        CF_LOG(cf_debug, "sn_session_t: " << ec.message());
        return;
    }
    fd.release();
    const auto entry = clients.insert(clients.end(), client_t<Connection>{std::move(place), nullptr});
    try {
        entry->connection = make(socket, entry->place, [&clients, entry](const boost::system::error_code& error) {
            CF_LOG(cf_debug, entry->connection->name() << ": " << error.message());
            clients.erase(entry);
        });
    } catch (...) {
        clients.erase(entry);
        throw;
    }
}

void sn_session_t::public_connection_accepted(cf_scoped_fd fd)
{
    add_client(*public_server, public_clients, std::move(fd),
               [this](const socket_ptr_t& socket, sn_user_quota_t::place_t& place, sn_error_callback_t on_error) {
                   return std::make_unique<sn_public_connection_t>(socket, store, *public_connector, *app_hub, *notices,
                                                                   *monitor, std::move(on_error), &user_budget, &place,
                                                                   &strangers_loop);
               });
}

void sn_session_t::admin_connection_accepted(cf_scoped_fd fd)
{
    add_client(*admin_server, admin_clients, std::move(fd),
               [this](const socket_ptr_t& socket, sn_user_quota_t::place_t& place, sn_error_callback_t on_error) {
                   return std::make_unique<sn_admin_connection_t>(socket, store, *notices, std::move(on_error),
                                                                  &user_budget, place.holder(), &strangers_loop);
               });
}
