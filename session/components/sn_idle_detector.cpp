/*
 * Turns statistics notifications into idle verdicts. Each notification carrying Sifter or Prober
 * statistics passes through stat_changed, which judges whether clients are active and lets
 * idle_for advance or reset that component's counter. When the configured limit is reached, the
 * monitor is told. The monitor's launch and request signals zero the same counters.
 */
#include "sn_idle_detector.h"

#include <algorithm>

#include "cf_log.h"
#include "prb_appstat.pb.h"
#include "sf_appstat.pb.h"
#include "sn_monitor.h"
#include "sn_stat_hub.h"
#include "sn_store.h"
#include "sn_timings.h"

sn_idle_detector_t::sn_idle_detector_t(sn_store_t& session_store, sn_stat_hub_t& stat_hub, sn_monitor_t& components)
    : store(session_store), monitor(components)
{
    stat_connection = stat_hub.stat_changed.connect([this](const nv::AppStat& stat) { stat_changed(stat); });
    // Quiet notifications counted against an earlier run must not shorten the time given to a new
    // one.
    sf_launched_connection = monitor.sf_launched.connect([this] { sf_count = 0; });
    sf_requested_connection = monitor.sf_requested.connect([this] { sf_count = 0; });
    prb_launched_connection = monitor.prb_launched.connect([this] { prb_count = 0; });
    prb_requested_connection = monitor.prb_requested.connect([this] { prb_count = 0; });
}

void sn_idle_detector_t::stat_changed(const nv::AppStat& stat)
{
    if (stat.HasExtension(nv::sf_stat)) {
        const nv::SFClientStat& clients = stat.GetExtension(nv::sf_stat).nclients();
        const bool busy = clients.base() != 0 || clients.in() != 0 || clients.out() != 0;
        const nv::SFConfig* config = store.sf_config();
        // Without a stored configuration the limit is 0, which idle_for never reports as reached.
        if (idle_for(sf_count, busy, config ? config->idle_time_limit() : 0)) {
            CF_LOG(cf_debug, "Sifter idle state detected");
            monitor.sf_idle();
        }
    } else if (stat.HasExtension(nv::prb_stat)) {
        const nv::PrbClientStat& clients = stat.GetExtension(nv::prb_stat).clients();
        // The Prober counts the session's own connection among its clients.
        const bool busy = clients.base() > 1 || clients.in() != 0 || clients.out() != 0;
        const nv::PrbConfig* config = store.prb_config();
        if (idle_for(prb_count, busy, config ? config->idle_time_limit() : 0)) {
            CF_LOG(cf_debug, "Prober idle state detected");
            monitor.prb_idle();
        }
    }
}

bool sn_idle_detector_t::idle_for(uint32_t& count, bool busy, uint32_t limit_ms)
{
    if (busy) {
        count = 0;
        return false;
    }
    ++count;
    const auto tick = static_cast<uint64_t>(std::max<int64_t>(sn_timings().idle_tick.count(), 1));
    // The division rounds down: with a tick of 1000 ms and a limit of 2500 ms, the second quiet
    // notification in a row gives true. The first test also keeps a limit below one tick from
    // dividing to 0, which any count would reach.
    if (limit_ms < tick || count < limit_ms / tick)
        return false;
    // Counted afresh whether or not the monitor stops it.
    count = 0;
    return true;
}
