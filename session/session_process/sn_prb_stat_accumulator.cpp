/*
 * Feeds scan counters into one record per origin as reports arrive, and once a tick moves the
 * averages on and rebuilds the published list from them. Readers therefore see the last tick's
 * figures, not what was added since.
 */
#include "sn_prb_stat_accumulator.h"

namespace {

void publish(const cf_load_average_t& from, nv::LoadAverage& to)
{
    to.set_av_1min(from.av_1min());
    to.set_av_5min(from.av_5min());
    to.set_av_15min(from.av_15min());
}

} // namespace

sn_prb_stat_accumulator_t::sn_prb_stat_accumulator_t(boost::asio::io_context& io)
    : ticker(io, tick_period, [this] { tick(); })
{}

void sn_prb_stat_accumulator_t::add(const nv::PrbAppStat& stat)
{
    // Several Prober clients of one origin add into one record.
    for (const auto& scan : stat.scan()) {
        record_t& record = records[scan.origin()];
        record.files_scanned.add(scan.scanned_files());
        record.bytes_scanned.add(scan.scanned_bytes());
        record.cache_hit_files.add(scan.cache_hit_files());
        // The counts of all error entries go into one average, so their kinds are not told apart.
        for (const auto& error : scan.error())
            record.errors.add(error.count());
        record.idle = 0;
    }
}

void sn_prb_stat_accumulator_t::tick()
{
    for (auto it = records.begin(); it != records.end();) {
        record_t& record = it->second;
        // A report sets the count back to 0, so the 900th tick in a row without one drops the
        // origin, 15 minutes at one tick a second; a report after the 899th keeps it.
        if (++record.idle >= idle_ticks_limit) {
            // Erasing yields the next element, so this path must not advance the iterator again.
            it = records.erase(it);
            continue;
        }
        record.files_scanned.tick();
        record.bytes_scanned.tick();
        record.cache_hit_files.tick();
        record.errors.tick();
        ++it;
    }

    // Cleared, not freed: the entries are reused at the next tick.
    published.Clear();
    for (const auto& [origin, record] : records) {
        nv::ScanLoadAverage& entry = *published.Add();
        entry.set_origin(static_cast<nv::Application>(origin));
        publish(record.files_scanned, *entry.mutable_files_scanned());
        publish(record.bytes_scanned, *entry.mutable_bytes_scanned());
        publish(record.cache_hit_files, *entry.mutable_cache_hit_files());
        publish(record.errors, *entry.mutable_errors());
    }
}

void sn_prb_stat_accumulator_t::stop() { ticker.stop(); }
