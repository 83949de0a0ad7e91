/*
 * Follows the provider's connections: a fresh link is subscribed on, the answer starts a reader on
 * the named database, and the history ids announced later go to that reader, whose threats are
 * sent while the master link is open. An alarm drops the reader and subscribes again, at once or
 * after a delay. A connection error drops it too, and the next connection starts over.
 */
#include "sn_threat_interchange.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "sn_master_connector.h"
#include "sn_prb_provider.h"
#include "sn_timer_fired.h"

std::shared_ptr<sn_threat_interchange_t>
sn_threat_interchange_t::create(boost::asio::io_context& io, sn_prb_provider_t& provider, sn_master_connector_t& master)
{
    std::shared_ptr<sn_threat_interchange_t> interchange(new sn_threat_interchange_t(io, provider, master));
    // Connected only once the shared pointer exists, because subscribing needs weak_from_this().
    // The raw pointer is enough: the scoped connection is a member and disconnects on destruction.
    interchange->provider_connection =
        provider.signal.connect([raw = interchange.get()](const boost::system::error_code& ec,
                                                          const std::shared_ptr<sn_prb_connector_t>& fresh) {
            raw->connection_changed(ec, fresh);
        });
    return interchange;
}

sn_threat_interchange_t::sn_threat_interchange_t(boost::asio::io_context& loop, sn_prb_provider_t& prb_provider,
                                                 sn_master_connector_t& master_connector)
    : io(loop), provider(prb_provider), master(master_connector), renew_timer(loop)
{}

sn_threat_interchange_t::~sn_threat_interchange_t() { reader.reset(); }

void sn_threat_interchange_t::connection_changed(const boost::system::error_code& ec,
                                                 const std::shared_ptr<sn_prb_connector_t>& fresh)
{
    // Whatever was due on the old link is not due on the next one.
    cancel_renewal();
    if (ec) {
        reader.reset();
        return;
    }
    connector = fresh;
    subscribe();
}

void sn_threat_interchange_t::subscribe()
{
    if (connector)
        connector->subscribe_to_threats(weak_from_this());
}

void sn_threat_interchange_t::threats_subscribed(std::string db_path, int64_t)
{
    auto fresh = std::make_unique<sn_async_threat_reader_t>(
        io, db_path,
        [weak = weak_from_this()](nv::FileThreat threat) {
            // A threat that arrives after the interchange is gone, or while the master link is
            // closed, is dropped.
            const auto self = weak.lock();
            if (self && self->master.is_open())
                self->master.send_threat(std::move(threat));
        },
        [](std::exception_ptr e) { CF_LOG(cf_error, "Threats database: " << cf_exception_ptr_text(e)); });
    // The new worker is started before the old one is stopped.
    reader.swap(fresh);
    // After the swap this is the old reader.
    fresh.reset();
    cancel_renewal();
    // Only an accepted subscription brings the delay back to zero; a new connection alone keeps
    // what earlier alarms built up.
    renew_delay = std::chrono::seconds(0);
    provider.unlock(connector);
}

void sn_threat_interchange_t::threats_alarm_received(nv::Error error)
{
    if (error.has_code())
        CF_LOG(cf_error, "Prober threats subscription: " << cf_error_text(error));
    reader.reset();
    // A Prober that alarms again and again would otherwise keep the session
    // renewing in a busy loop.
    if (renew_delay == std::chrono::seconds(0)) {
        renew_delay = first_renew_delay;
        subscribe();
        return;
    }
    renewal_pending = true;
    // Setting the expiry cancels a wait still outstanding, so another alarm replaces the renewal
    // instead of adding one.
    renew_timer.expires_after(renew_delay);
    renew_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (const auto self = weak.lock())
            self->renew_timer_expired(ec);
    });
    // With no subscription accepted in between, successive alarms renew at once, then after 1, 2,
    // 4, 8, 16, 32 and 60 seconds, and 60 from there on.
    renew_delay = std::min<std::chrono::seconds>(renew_delay * 2, max_renew_delay);
}

void sn_threat_interchange_t::renew_timer_expired(const boost::system::error_code& ec)
{
    // A completion already queued when the renewal was called off counts
    // as called off.
    if (!renewal_pending || !sn_timer_fired(ec))
        return;
    renewal_pending = false;
    subscribe();
}

void sn_threat_interchange_t::cancel_renewal()
{
    renewal_pending = false;
    renew_timer.cancel();
}

void sn_threat_interchange_t::threats_notification_received(int64_t history_id)
{
    // Between an alarm and the next accepted subscription there is no reader, and announced ids
    // are ignored.
    if (reader)
        reader->get_threat(history_id);
}
