#include "sn_public_connection.h"

#include <fstream>
#include <sstream>

#include "cf_error.h"
#include "cf_proto_utils.h"
#include "cf_write_batch.h"
#include "sn_app_hub.h"
#include "sn_loop_share.h"
#include "sn_peer_credentials.h"
#include "sn_public_connector.h"
#include "sn_public_notices.h"
#include "sn_store.h"

namespace {

// The last pid of the "NSpid:" line of /proc/<pid>/status: the process's
// pid in the innermost pid namespace it belongs to.
std::optional<pid_t> innermost_pid(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("NSpid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(6));
        pid_t inner = 0;
        for (pid_t next; fields >> next;)
            inner = next;
        return inner > 0 ? std::optional<pid_t>(inner) : std::nullopt;
    }
    return std::nullopt;
}

[[noreturn]] void refuse(nv::ErrorCode code) { throw nv::make_error_code(code); }

// Front ends and console tools may register themselves; everything else in
// the list is the session's or HubD's to report.
bool may_register(nv::Application app) { return app == nv::APP_LINUX_FACE || app == nv::APP_CONSOLE_TOOL; }

bool may_start_update(nv::Application app)
{
    return app == nv::APP_GENERIC || app == nv::APP_LINUX_FACE || app == nv::APP_CONSOLE_TOOL;
}

// The requests relayed to HubD, whose answers come back through here.
bool relayed(nv::Public2HubdMessage::MessageTag tag)
{
    using request_t = nv::Public2HubdMessage;
    switch (tag) {
    case request_t::GET_CXAGENT_REQUEST:
    case request_t::SET_CONFIG_REQUEST:
    case request_t::START_GLINT_REQUEST:
    case request_t::STOP_GLINT_REQUEST:
    case request_t::START_SLUICE_REQUEST:
    case request_t::STOP_SLUICE_REQUEST:
    case request_t::GET_CERTIFICATE_REQUEST:
    case request_t::SET_LEXMAP_REQUEST:
    case request_t::CONNECT_TO_CX_REQUEST:
    case request_t::DISCONNECT_FROM_CX_REQUEST:
    case request_t::START_UPDATE_REQUEST:
    case request_t::STOP_UPDATE_REQUEST:
    case request_t::GET_SYSTEM_HASH_REQUEST:
    case request_t::AUTH_REQUEST:
    case request_t::CHECK_TOKEN_REQUEST:
    case request_t::REVOKE_TOKEN_REQUEST: return true;
    default: return false;
    }
}

// Without credentials the peer counts as nobody's, under a uid no user has.
sn_holder_t client_holder(const sn_user_quota_t::place_t* place, const std::optional<ucred>& peer)
{
    if (place)
        return place->holder();
    return sn_holder_t::client(peer ? peer->uid : static_cast<uid_t>(-1), nullptr);
}

} // namespace

sn_public_connection_t::sn_public_connection_t(std::shared_ptr<cf_local_socket_t> socket, sn_store_t& store_,
                                               sn_public_connector_t& connector_, sn_app_hub_t& app_hub_,
                                               sn_public_notices_t& notices_, sn_component_sockets_t& monitor_,
                                               sn_error_callback_t on_error, sn_user_budget_t* budget,
                                               sn_user_quota_t::place_t* user_place, sn_loop_share_t* loop_share)
    : store(store_), connector(connector_), app_hub(app_hub_), notices(notices_), monitor(monitor_),
      error_callback(std::move(on_error)), peer(sn_peer_credentials(socket->native_handle())),
      holder(client_holder(user_place, peer).for_caller(lifetime)),
      tie(sn_public_tie_t::create(std::move(socket), this, budget, holder, loop_share)),
      strangers_loop(holder.kind == sn_holder_t::kind_t::stranger ? loop_share : nullptr), place(user_place)
{
    // A stranger's record that root or the login's user takes over was
    // never the stranger's program: its client is closed as one that named
    // another's is.
    if (place && holder.kind == sn_holder_t::kind_t::stranger)
        place->on_evicted(wrap([this] { tie->fail_later(nv::make_error_code(nv::EC_PERMISSION_DENIED)); }));
}

sn_public_connection_t::~sn_public_connection_t() { tie->detach(); }

void sn_public_connection_t::close()
{
    tie->close();
    tie->detach();
    release_appinfo();
}

template <class Change> void sn_public_connection_t::fan_out(Change change)
{
    if (!strangers_loop) {
        change();
        return;
    }
    cf_write_batch_t batch;
    change();
    strangers_loop->write_later(batch.take());
}

void sn_public_connection_t::release_appinfo()
{
    // Emptied first: withdrawing tells other clients, and a second pass
    // (close after a failure) finds nothing. A record that another client
    // of the user has registered since stays: it is that client's now.
    const auto registered = std::exchange(registered_appinfo, {});
    for (const auto& key : registered) {
        if (!place || place->withdrawn(key)) {
            const sn_user_quota_t::change_t change(place, key);
            fan_out([&] { app_hub.remove(key.first, key.second); });
        }
    }
}

bool sn_public_connection_t::peer_is_process(int32_t pid)
{
    if (peer_is_root())
        return true;
    // Pid 0: the kernel could not name the peer in our pid namespace.
    if (!peer || peer->pid <= 0)
        return false;
    if (peer->pid == pid)
        return true;
    if (!peer_inner_pid)
        peer_inner_pid = innermost_pid(peer->pid).value_or(peer->pid);
    return *peer_inner_pid == pid;
}

template <class F> auto sn_public_connection_t::reply(F send)
{
    // An answer at once would overtake the answers of the same kind that
    // wait: the client is closed instead.
    if (*waiting >= max_waiting)
        refuse(nv::EC_LIMIT_REACHED);
    // Shared by the callback's copies; the count goes down when the last
    // copy goes, answered or dropped, even after the connection is gone.
    ++*waiting;
    auto ticket = std::shared_ptr<void>(nullptr, [count = waiting](void*) { --*count; });
    return wrap([this, send = std::move(send), ticket = std::move(ticket)](auto&&... results) mutable {
        // Answering a stranger's request is the stranger's work, whenever
        // the answer comes.
        const cf_loop_charge_t charge(tie->loop_account());
        ticket.reset();
        if (tie->is_open())
            send(std::forward<decltype(results)>(results)...);
    });
}

// --- The link ---

uint64_t sn_public_connection_t::work_beyond_parse(nv::Public2HubdMessage::MessageTag tag, uint64_t frame_bytes,
                                                   uint64_t record_bytes)
{
    return work_beyond_parse(tag, frame_bytes, record_bytes, notices.appinfo_changed.num_slots());
}

uint64_t sn_public_connection_t::work_beyond_parse(nv::Public2HubdMessage::MessageTag tag, uint64_t frame_bytes,
                                                   uint64_t record_bytes, size_t subscribers)
{
    if (tag == nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION)
        return sn_public_notices_t::appinfo_fan_out_work(record_bytes, subscribers);
    return relayed(tag) ? sn_public_connector_t::relay_work(frame_bytes) : 0;
}

void sn_public_connection_t::error_occurred(const boost::system::error_code& ec)
{
    release_appinfo();
    // The owner may destroy this connection, and with it the callback,
    // while the callback runs.
    const auto callback = error_callback;
    callback(ec);
}

// --- Sockets of the user's components, and of programs it does not serve ---

void sn_public_connection_t::sf_request_received(std::optional<nv::Application> app)
{
    monitor.get_sf_socket(app, reply([this](nv::Error error, std::string path, nv::Application served) {
                              tie->send_get_sf_response(std::move(path), served, std::move(error));
                          }));
}

void sn_public_connection_t::prb_request_received(uint32_t uid)
{
    // The Prober makes the socket for the uid asked for: another user's
    // socket would let the client act under that user's name.
    if (!peer_is_user(uid)) {
        tie->send_get_prb_response(uid, {}, sn_make_error(nv::EC_PERMISSION_DENIED));
        return;
    }
    monitor.get_prb_socket(uid, reply([this, uid](nv::Error error, std::string path) {
                               tie->send_get_prb_response(uid, std::move(path), std::move(error));
                           }));
}

void sn_public_connection_t::nprb_request_received()
{
    tie->send_get_nprb_response({}, sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_public_connection_t::postd_request_received()
{
    tie->send_get_postd_response({}, sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_public_connection_t::seekd_request_received()
{
    tie->send_get_seekd_response({}, sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_public_connection_t::tallyd_request_received()
{
    tie->send_get_tallyd_response({}, sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_public_connection_t::cxagent_request_received()
{
    connector.get_cxagent(holder, reply([this](const sn_public_connector_t::shared_answer_t& answer) {
                              tie->send_get_cxagent_response(answer.reply);
                          }));
}

// --- Configurations ---

void sn_public_connection_t::config_request_received(nv::Application app)
{
    if (!sn_app_has_config(app)) {
        tie->send_get_config_response(sn_make_error(nv::EC_INVALID_ARGUMENT));
        return;
    }
    if (!store.config(app))
        refuse(nv::EC_NOT_READY);
    tie->send_get_config_response(notices.config_answer(app));
}

// Each notification below is the same frame for every subscriber (the
// notices build it once). The one a SUBSCRIBE_* request sends at once is
// its answer: in order, and one for each request. A change that tells the
// latest state of something replaces, on a link, the one of the same state
// not yet sent; a record of work done is an event, sent whole.

void sn_public_connection_t::send_config(nv::Application app)
{
    tie->send_notification_state(sn_public_tie_t::reply_t::CONFIG_NOTIFICATION, notices.config(app),
                                 sn_public_notices_t::config_key(app));
}

void sn_public_connection_t::subscribe_to_config(nv::Application app)
{
    if (!sn_app_has_config(app))
        refuse(nv::EC_INVALID_ARGUMENT);
    if (!config_subscription.connected()) {
        config_subscription = notices.config_changed.connect([this](nv::Application changed) {
            if (tie->is_open() && config_apps.count(changed) != 0)
                send_config(changed);
        });
    }
    config_apps.insert(app);
    // Nothing while the store has none.
    tie->send_subscribed(sn_public_tie_t::reply_t::CONFIG_NOTIFICATION, notices.config(app));
}

void sn_public_connection_t::set_config_request_received(nv::AppConfig config, token_t token)
{
    connector.set_config(
        holder, std::move(config), std::move(token),
        reply([this](nv::Error error, nv::Application app) { tie->send_set_config_response(app, std::move(error)); }));
}

// --- Components HubD runs ---

void sn_public_connection_t::start_glint_request_received()
{
    connector.start_glint(holder, reply([this](nv::Error error) { tie->send_start_glint_response(std::move(error)); }));
}

void sn_public_connection_t::stop_glint_request_received(token_t token)
{
    connector.stop_glint(holder, std::move(token),
                         reply([this](nv::Error error) { tie->send_stop_glint_response(std::move(error)); }));
}

void sn_public_connection_t::start_sluice_request_received()
{
    connector.start_sluice(holder,
                           reply([this](nv::Error error) { tie->send_start_sluice_response(std::move(error)); }));
}

void sn_public_connection_t::stop_sluice_request_received(token_t token)
{
    connector.stop_sluice(holder, std::move(token),
                          reply([this](nv::Error error) { tie->send_stop_sluice_response(std::move(error)); }));
}

void sn_public_connection_t::certificate_request_received()
{
    connector.get_certificate(holder, reply([this](const sn_public_connector_t::shared_answer_t& answer) {
                                  tie->send_get_certificate_response(answer.reply);
                              }));
}

// --- Option maps ---

void sn_public_connection_t::send_lexmaps()
{
    tie->send_notification_state(sn_public_tie_t::reply_t::LEXMAP_NOTIFICATION,
                                 notices.lexmaps(lexmap_active, lexmap_hardcoded, lexmap_master),
                                 sn_public_notices_t::lexmaps_key());
}

void sn_public_connection_t::lexmap_request_received(bool active, bool hardcoded, bool master)
{
    if (!store.has_lexmaps())
        refuse(nv::EC_NOT_READY);
    tie->send_get_lexmap_response(notices.lexmap_answer(active, hardcoded, master));
}

void sn_public_connection_t::subscribe_to_lexmap(bool active, bool hardcoded, bool master)
{
    lexmap_active = active;
    lexmap_hardcoded = hardcoded;
    lexmap_master = master;
    if (!lexmap_subscription.connected()) {
        lexmap_subscription = notices.lexmaps_changed.connect([this] {
            if (tie->is_open())
                send_lexmaps();
        });
    }
    // Nothing until the store has all three.
    tie->send_subscribed(sn_public_tie_t::reply_t::LEXMAP_NOTIFICATION,
                         notices.lexmaps(lexmap_active, lexmap_hardcoded, lexmap_master));
}

void sn_public_connection_t::set_lexmap_request_received(nv::LexMap lexmap, token_t token)
{
    connector.set_lexmap(holder, std::move(lexmap), std::move(token),
                         reply([this](nv::Error error, nv::SetOptionResult result) {
                             tie->send_set_lexmap_response(std::move(result), std::move(error));
                         }));
}

// --- Application information ---

void sn_public_connection_t::subscribe_to_appinfo()
{
    if (appinfo_subscription.connected())
        return;
    appinfo_subscription = notices.appinfo_changed.connect([this](const sn_public_notices_t::change_t& change) {
        if (!tie->is_open())
            return;
        if (change.is_state())
            tie->send_notification_state(sn_public_tie_t::reply_t::APPINFO_NOTIFICATION, change.frame(), change.key());
        else
            tie->send_notification(sn_public_tie_t::reply_t::APPINFO_NOTIFICATION, change.frame(), change.key());
    });
    // Nothing when the list is empty.
    tie->send_subscribed(sn_public_tie_t::reply_t::APPINFO_NOTIFICATION, notices.appinfo_list());
}

void sn_public_connection_t::my_appinfo_notification_received(nv::AppInfo appinfo, token_t, uint64_t wire_bytes)
{
    // A client that is not root speaks for its own process alone: another
    // pid would let it report, and withdraw, a program it is not.
    if (!may_register(appinfo.app()) || !peer_is_process(appinfo.pid()))
        refuse(nv::EC_PERMISSION_DENIED);
    // Within the user's share of the list and of its rate of changes, so
    // that no user fills the list or floods its subscribers; and never over
    // a record another user's client registered, whose program this client
    // is not, whatever its pid looks like from where it stands. Weighed by
    // its bytes on the wire before anything walks or measures it, and then
    // by its size as it goes on, which the share counts.
    const auto key = std::make_pair(appinfo.app(), appinfo.pid());
    const auto within_share = [&](uint64_t bytes) {
        const nv::ErrorCode verdict = place ? place->may_register(key, bytes) : nv::EC_OK;
        if (verdict != nv::EC_OK)
            refuse(verdict);
    };
    within_share(wire_bytes);
    tie->check_record(wire_bytes);
    const uint64_t bytes = appinfo.ByteSizeLong();
    if (bytes > wire_bytes)
        within_share(bytes);
    // Recorded once the hub has taken it: a refused record was never
    // registered, and its withdrawal would announce the end of a program
    // that nobody was told of.
    {
        const sn_user_quota_t::change_t change(place, key);
        fan_out([&] { app_hub.update(std::move(appinfo)); });
    }
    registered_appinfo.insert(key);
    if (place)
        place->registered(key, bytes);
}

// --- The central server ---

void sn_public_connection_t::connect_to_cx_request_received(nv::CXConnection settings, token_t token)
{
    connector.connect_to_cx(holder, std::move(settings), std::move(token),
                            reply([this](nv::Error error) { tie->send_connect_to_cx_response(std::move(error)); }));
}

void sn_public_connection_t::disconnect_from_cx_request_received(token_t token)
{
    connector.disconnect_from_cx(holder, std::move(token), reply([this](nv::Error error) {
                                     tie->send_disconnect_from_cx_response(std::move(error));
                                 }));
}

// --- Incidents, statistics, updates ---

void sn_public_connection_t::subscribe_to_incidents()
{
    // Incidents are not cached: nothing to send at once.
    if (incidents_subscription.connected())
        return;
    // Each batch goes: incidents are events, not a state.
    incidents_subscription = notices.incidents_received.connect([this](const sn_public_notices_t::change_t& change) {
        if (tie->is_open())
            tie->send_notification(sn_public_tie_t::reply_t::INCIDENTS_NOTIFICATION, change.frame());
    });
}

void sn_public_connection_t::subscribe_to_stat()
{
    if (stat_subscription.connected())
        return;
    stat_subscription = notices.stat_changed.connect([this](const sn_public_notices_t::change_t& change) {
        if (tie->is_open())
            tie->send_notification(sn_public_tie_t::reply_t::STAT_NOTIFICATION, change.frame());
    });
}

void sn_public_connection_t::subscribe_to_update()
{
    if (update_subscription.connected())
        return;
    update_subscription = notices.update_info_changed.connect([this] {
        if (tie->is_open())
            send_update();
    });
    // Nothing while the store has none.
    tie->send_subscribed(sn_public_tie_t::reply_t::UPDATE_NOTIFICATION, notices.update_info());
}

void sn_public_connection_t::send_update()
{
    tie->send_notification_state(sn_public_tie_t::reply_t::UPDATE_NOTIFICATION, notices.update_info(),
                                 sn_public_notices_t::update_key());
}

void sn_public_connection_t::start_update_request_received(nv::Application app, std::optional<std::string> from)
{
    if (!may_start_update(app))
        refuse(nv::EC_PERMISSION_DENIED);
    connector.start_update(holder, app, std::move(from), reply([this](nv::Error error, uint32_t attempt_id) {
                               tie->send_start_update_response(attempt_id, std::move(error));
                           }));
}

void sn_public_connection_t::stop_update_request_received()
{
    connector.stop_update(holder, reply([this](nv::Error error) { tie->send_stop_update_response(std::move(error)); }));
}

void sn_public_connection_t::system_hash_request_received()
{
    connector.get_system_hash(holder, reply([this](const sn_public_connector_t::shared_answer_t& answer) {
                                  tie->send_get_system_hash_response(answer.reply);
                              }));
}

// --- Tokens ---

void sn_public_connection_t::auth_request_received(nv::AuthOptions options)
{
    connector.auth(holder, std::move(options), reply([this](nv::Error error, std::string token) {
                       tie->send_auth_response(std::move(token), std::move(error));
                   }));
}

void sn_public_connection_t::check_token_request_received(std::string token)
{
    connector.check_token(holder, std::move(token),
                          reply([this](nv::Error error, std::string checked, nv::TokenPassport passport) {
                              tie->send_check_token_response(std::move(checked), std::move(passport), std::move(error));
                          }));
}

void sn_public_connection_t::revoke_token_request_received(std::string token)
{
    connector.revoke_token(holder, std::move(token),
                           reply([this](nv::Error error) { tie->send_revoke_token_response(std::move(error)); }));
}
