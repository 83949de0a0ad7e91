/*
 * Gives callers the path of the Sifter's socket, but only once the running process has reported
 * its information and its configuration is current. Until then get_socket() queues the callbacks;
 * info_notification_received() answers them with the path, fail_requests() with an error.
 * Statistics reports are wrapped in a common record and passed to the statistics hub.
 */
#include "sn_sf_task.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf_error.h"
#include "sf_appstat.pb.h"
#include "sn_stat_hub.h"
#include "sn_work_dir.h"

sn_sf_task_t::sn_sf_task_t(boost::asio::io_context& io_context, const nv::SessionConfig& session,
                           const sn_work_dir_t& work, sn_store_t& session_store, sn_app_hub_t& hub,
                           sn_stat_hub_t& stats, exit_callback_t on_exit)
    : sn_component_task_t(io_context, session, session_store, hub, std::move(on_exit)), work_dir(work), stat_hub(stats)
{}

void sn_sf_task_t::get_socket(sn_socket_callback_t callback)
{
    if (!is_running()) {
        // Posted rather than called, so that the callback does not run inside get_socket().
        boost::asio::post(io, [callback = std::move(callback)] { callback(sn_make_error(nv::EC_NOT_READY), {}); });
        return;
    }
    // Both are needed: info_received alone would let a request through while the configuration is
    // not current.
    if (!info_received || !is_config_current()) {
        pending_requests.push_back(std::move(callback));
        return;
    }
    boost::asio::post(io, [callback = std::move(callback), path = socket_path()] { callback(nv::Error(), path); });
}

void sn_sf_task_t::info_notification_received(uint32_t revision, nv::SFAppInfo info)
{
    sn_component_task_t::info_notification_received(revision, std::move(info));
    info_received = true;
    if (!is_config_current())
        return;
    const std::string path = socket_path();
    // The queue is emptied before the first call, so a callback that calls get_socket() cannot
    // alter the list being walked.
    for (auto& callback : std::exchange(pending_requests, {}))
        callback(nv::Error(), path);
}

void sn_sf_task_t::stat_notification_received(nv::SFAppStat stat)
{
    nv::AppStat record = stat_record();
    *record.MutableExtension(nv::sf_stat) = std::move(stat);
    publish("MY_STAT_NOTIFICATION", record.ByteSizeLong(), [&] { stat_hub.update(record); });
}

void sn_sf_task_t::complete_config(nv::SFConfig& config)
{
    config.clear_fixed_socket_path();
    config.set_temp_dir((work_dir.path() / "tmp").string());
    // The same path get_socket() hands out, so the configuration and the callers name one socket.
    config.set_actual_socket(socket_path());
    config.set_start(false);
}

void sn_sf_task_t::fail_requests(nv::ErrorCode code)
{
    // Taken out first: a report the Sifter sent before it ended may still
    // be read, and must not answer them a second time.
    for (auto& callback : std::exchange(pending_requests, {}))
        callback(sn_make_error(code), {});
}

std::string sn_sf_task_t::socket_path() const { return (work_dir.run_dir() / ".sf").string(); }
