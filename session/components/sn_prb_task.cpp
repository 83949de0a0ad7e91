/*
 * Carries traffic both ways between the session and one running Prober. Callers' socket requests
 * are parked by uid until the Prober's answer or fail_requests takes them out. The Prober's own
 * requests for the Sifter and for token checks share one bound of slots, go on to the monitor or
 * HubD, and return through wrapped callbacks that look at the tie again before sending. Sifter
 * information starts to flow once the configuration has been answered.
 */
#include "sn_prb_task.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf_error.h"
#include "prb_appstat.pb.h"
#include "sn_app_hub.h"
#include "sn_public_connector.h"
#include "sn_stat_hub.h"
#include "sn_work_dir.h"

sn_prb_task_t::sn_prb_task_t(boost::asio::io_context& io_context, const nv::SessionConfig& session,
                             const sn_work_dir_t& work, sn_store_t& session_store, sn_public_connector_t& connector,
                             sn_app_hub_t& hub, sn_stat_hub_t& stats, sn_component_sockets_t& supervisor,
                             exit_callback_t on_exit)
    : sn_component_task_t(io_context, session, session_store, hub, std::move(on_exit)), work_dir(work),
      public_connector(connector), stat_hub(stats), monitor(supervisor)
{}

// The tie closes before the subscription goes, so that the hub's signal
// finds neither.
sn_prb_task_t::~sn_prb_task_t() { tie->detach(); }

void sn_prb_task_t::get_client_socket(uint32_t uid, sn_socket_callback_t callback)
{
    if (!is_running()) {
        boost::asio::post(io, [callback = std::move(callback)] { callback(sn_make_error(nv::EC_NOT_READY), {}); });
        return;
    }
    // Queued before the request goes out, so that an answer finds it. Two calls for uid 1000 send
    // two requests: the first answer runs both callbacks, and the second finds no entry and is
    // dropped.
    socket_requests[uid].push_back(std::move(callback));
    tie->send_create_socket_request(uid);
}

void sn_prb_task_t::stat_notification_received(nv::PrbAppStat stat)
{
    nv::AppStat record = stat_record();
    *record.MutableExtension(nv::prb_stat) = std::move(stat);
    // The lambda refers to the local record, so it must not be kept past this call.
    publish("MY_STAT_NOTIFICATION", record.ByteSizeLong(), [&] { stat_hub.update(record); });
}

void sn_prb_task_t::create_socket_response_received(uint32_t uid, std::string path, nv::Error error)
{
    const auto found = socket_requests.find(uid);
    if (found == socket_requests.end())
        return;
    // Moved out and erased before any callback runs: one that asks again for the same uid then
    // starts a new entry instead of growing the vector being walked.
    const std::vector<sn_socket_callback_t> waiting = std::move(found->second);
    socket_requests.erase(found);
    for (const auto& callback : waiting)
        callback(error, path);
}

void sn_prb_task_t::sf_request_received(std::optional<nv::Application> app)
{
    auto slot = requests.take();
    if (!slot) {
        // The empty path and the application are only fillers, since the tie leaves both out when
        // the error has a code.
        tie->send_get_sf_response({}, nv::APP_SIFTER, sn_make_error(nv::EC_LIMIT_REACHED));
        return;
    }
    // The callback carries the slot, so the request counts against the bound while its answer is
    // pending.
    monitor.get_sf_socket(app, wrap([this, slot](nv::Error error, std::string path, nv::Application answered) {
                              if (tie->is_open())
                                  tie->send_get_sf_response(path, answered, error);
                          }));
}

void sn_prb_task_t::check_token_request_received(std::string token)
{
    const auto refuse = [&](nv::ErrorCode code) {
        tie->send_check_token_response(token, nv::TokenPassport(), sn_make_error(code));
    };
    // Only HubD can check a token, and nothing would ever answer: say so
    // rather than leave the Prober waiting.
    if (!public_connector.is_open())
        return refuse(nv::EC_NOT_READY);
    // Taken only after the link check, so a refusal for a closed link uses up no slot.
    auto slot = requests.take();
    if (!slot)
        return refuse(nv::EC_LIMIT_REACHED);
    auto answer = wrap([this, slot](nv::Error error, std::string checked, nv::TokenPassport passport) {
        if (tie->is_open())
            tie->send_check_token_response(checked, passport, error);
    });
    try {
        // The token is passed without being moved, because refuse still reads it if this call
        // throws.
        public_connector.check_token(sn_holder_t::component().for_caller(lifetime), token, std::move(answer));
    } catch (const boost::system::error_code& ec) {
        // HubD's link has no room for the relay: the Prober hears it as it
        // would hear HubD refuse, and goes on.
        refuse(cf_ec_error_code(ec));
    }
}

void sn_prb_task_t::complete_config(nv::PrbConfig& config)
{
    config.set_run_dir(work_dir.run_dir().string());
    config.set_var_lib_dir((work_dir.path() / "lib").string());
    config.set_use_cloud(false);
}

void sn_prb_task_t::config_answered()
{
    // A repeated call while subscribed does nothing, so the current entry is not sent again.
    if (!appinfo_connection.connected())
        subscribe_to_appinfo();
}

void sn_prb_task_t::fail_requests(nv::ErrorCode code)
{
    // Taken out first: an answer the Prober sent before it ended may still
    // be read, and must not answer them a second time.
    for (const auto& [uid, waiting] : std::exchange(socket_requests, {})) {
        for (const auto& callback : waiting)
            callback(sn_make_error(code), {});
    }
}

void sn_prb_task_t::subscribe_to_appinfo()
{
    appinfo_connection = app_hub.appinfo_changed.connect(wrap([this](const nv::AppInfo& info) {
        if (info.app() == nv::APP_SIFTER && tie->is_open())
            send_sifter_info(info);
    }));
    // The signal tells only of changes, so the entry that already exists is sent here; without
    // one, the Prober hears nothing until the Sifter's entry changes.
    for (const auto& entry : app_hub.appinfo_list()) {
        if (entry.app() == nv::APP_SIFTER) {
            send_sifter_info(entry);
            break;
        }
    }
}

void sn_prb_task_t::send_sifter_info(const nv::AppInfo& info)
{
    sn_prb_tie_t::appinfo_list_t list;
    *list.Add() = info;
    tie->send_appinfo_notification(list);
}
