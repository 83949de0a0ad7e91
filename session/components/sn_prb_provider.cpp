#include "sn_prb_provider.h"

#include <utility>

#include <boost/asio/error.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_connect_local_socket.h"
#include "sn_timer_fired.h"

sn_prb_provider_t::sn_prb_provider_t(boost::asio::io_context& loop, monitor_t hooks)
    : io(loop), monitor(std::move(hooks)), retry_timer(loop)
{
    launched_connection = monitor.prb_launched.connect([this] { prb_launched(); });
}

sn_prb_provider_t::~sn_prb_provider_t() { close_connector(); }

void sn_prb_provider_t::close_connector() noexcept
{
    if (connector) {
        try {
            connector->close();
        } catch (...) {
        }
    }
}

void sn_prb_provider_t::get_prb()
{
    // A late answer, timer or link failure of an earlier attempt must not
    // act on this one.
    invalidate();
    retry_timer.cancel();
    // Set before asking, so that an answer given at once finds it.
    state_ = state_t::asking;
    monitor.get_own_prb_socket(wrap([this](nv::Error error, std::string path) { socket_answered(error, path); }));
}

void sn_prb_provider_t::retry()
{
    if (state_ == state_t::retry_wait)
        get_prb();
}

void sn_prb_provider_t::unlock(const std::shared_ptr<sn_prb_connector_t>& subscriber_connector)
{
    if (state_ != state_t::locked || subscriber_connector != connector || unlock_count <= 0)
        return;
    if (--unlock_count > 0)
        return;
    CF_LOG(cf_debug, "sn_prb_provider_t: unlock Prober");
    state_ = state_t::unlocked;
    monitor.prb_unlocked();
}

void sn_prb_provider_t::stop()
{
    invalidate();
    launched_connection.disconnect();
    retry_timer.cancel();
    close_connector();
    state_ = state_t::idle;
}

void sn_prb_provider_t::socket_answered(const nv::Error& error, const std::string& path)
{
    if (error.has_code()) {
        // No timer: a Prober that cannot give a socket now is asked again
        // after the next reload or launch.
        CF_LOG(cf_error, "Cannot get Prober: " << cf_error_text(error));
        state_ = state_t::retry_wait;
        return;
    }
    CF_LOG(cf_debug, "sn_prb_provider_t: connect to Prober socket " << cf_quote_path(path));
    std::shared_ptr<sn_prb_connector_t> connected;
    try {
        connected = sn_prb_connector_t::create(sn_connect_local_socket(io, path),
                                               wrap([this](const boost::system::error_code& ec) { link_failed(ec); }));
    } catch (const boost::system::system_error& e) {
        connect_failed(e);
        return;
    }
    connector = std::move(connected);
    // Everyone subscribed now must be done before the monitor is told.
    unlock_count = static_cast<int64_t>(signal.num_slots());
    state_ = state_t::locked;
    signal(boost::system::error_code(), connector);
}

void sn_prb_provider_t::connect_failed(const boost::system::system_error& e)
{
    CF_LOG(cf_error, cf_exception_text(e));
    close_connector();
    retry_timer.expires_after(retry_delay);
    retry_timer.async_wait(wrap([this](const boost::system::error_code& ec) { retry_timer_expired(ec); }));
    state_ = state_t::retry_wait;
}

void sn_prb_provider_t::retry_timer_expired(const boost::system::error_code& ec)
{
    if (!sn_timer_fired(ec))
        return;
    if (state_ == state_t::retry_wait)
        get_prb();
}

void sn_prb_provider_t::prb_launched()
{
    // A connected provider waits for the old link to end: the new Prober is
    // reached once the old one has gone.
    if (state_ == state_t::locked || state_ == state_t::unlocked)
        state_ = state_t::reconnect_pending;
    else
        get_prb();
}

void sn_prb_provider_t::link_failed(const boost::system::error_code& ec)
{
    CF_LOG(cf_debug, "Prober: " << ec.message());
    signal(ec, nullptr);
    if (state_ == state_t::reconnect_pending)
        get_prb();
    else
        state_ = state_t::idle;
}
