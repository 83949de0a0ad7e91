/*
 * Merges two inputs into one signal: update takes the components' records, hubd_stat those
 * arriving on HubD's signal, and both end in stat_changed. The accumulator links them, filled by
 * the first and read by the second.
 */
#include "sn_stat_hub.h"

#include "cf_error.h"
#include "prb_appstat.pb.h"
#include "root_appstat.pb.h"

sn_stat_hub_t::sn_stat_hub_t(stat_signal_t& hubd_stat_received, sn_prb_stat_accumulator_t& prb_accumulator)
    : accumulator(prb_accumulator)
{
    hubd_connection = hubd_stat_received.connect([this](const nv::AppStat& stat) { hubd_stat(stat); });
}

void sn_stat_hub_t::update(const nv::AppStat& stat)
{
    // Checked before the accumulator sees the record, so a refused one leaves no trace there
    // either.
    if (stat.ByteSizeLong() > record_limit)
        throw nv::make_error_code(nv::EC_LIMIT_REACHED);
    if (stat.HasExtension(nv::prb_stat))
        accumulator.add(stat.GetExtension(nv::prb_stat));
    stat_changed(stat);
}

void sn_stat_hub_t::hubd_stat(const nv::AppStat& stat)
{
    if (!stat.HasExtension(nv::root_stat)) {
        stat_changed(stat);
        return;
    }
    // The user's Prober load goes after HubD's own entries.
    nv::AppStat with_session = stat;
    auto& loads = *with_session.MutableExtension(nv::root_stat)->mutable_scan_load_average();
    for (const auto& entry : accumulator.load_averages())
        *loads.Add() = entry;
    stat_changed(with_session);
}
