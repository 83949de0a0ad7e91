#pragma once
// The load of the user's Prober: its scan counters turned into 1-, 5- and
// 15-minute averages of events per second, per origin application.

#include <chrono>
#include <cstdint>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <google/protobuf/repeated_field.h>

#include "cf_load_average.h"
#include "prb_appstat.pb.h"
#include "root_appstat.pb.h"
#include "sn_ticker.h"

class sn_prb_stat_accumulator_t : boost::noncopyable {
public:
    using load_averages_t = google::protobuf::RepeatedPtrField<nv::ScanLoadAverage>;

    static constexpr auto tick_period = std::chrono::seconds(1);
    // An origin without statistics for this many ticks is forgotten.
    static constexpr uint32_t idle_ticks_limit = 900;

    // The first tick comes one period from now.
    explicit sn_prb_stat_accumulator_t(boost::asio::io_context& io);

    void add(const nv::PrbAppStat& stat);
    // One entry per origin, in ascending order, as of the last tick.
    const load_averages_t& load_averages() const { return published; }
    // No further ticks; the list stays as it is.
    void stop();

    // One period's step, run by the timer.
    void tick();

private:
    struct record_t {
        cf_load_average_t files_scanned;
        cf_load_average_t bytes_scanned;
        cf_load_average_t cache_hit_files;
        cf_load_average_t errors;
        uint32_t idle = 0;
    };

    std::map<int, record_t> records;
    load_averages_t published;
    // Last: destroyed first, it stops the ticks before what they change goes.
    sn_ticker_t ticker;
};
