#pragma once
// The session's one stream of statistics: its components' own and those
// HubD publishes, with the load of the user's Prober added to HubD's root
// statistics.

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_signal.h"

class sn_stat_hub_t : boost::noncopyable {
public:
    using stat_signal_t = sn_signal_t<void(const nv::AppStat&)>;

    // `hubd_stat_received` is the store's signal for each statistics record
    // HubD publishes.
    sn_stat_hub_t(stat_signal_t& hubd_stat_received, sn_prb_stat_accumulator_t& accumulator);

    // A component's statistics; the Prober's also feed the accumulator.
    void update(const nv::AppStat& stat);

    stat_signal_t stat_changed;

private:
    void hubd_stat(const nv::AppStat& stat);

    sn_prb_stat_accumulator_t& accumulator;
    boost::signals2::scoped_connection hubd_connection;
};
