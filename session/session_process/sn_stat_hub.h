#pragma once
// The session's one stream of statistics: its components' own and those
// HubD publishes, with the load of the user's Prober added to HubD's root
// statistics.

#include <cstddef>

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

    // A component's statistics record: its counters take a few hundred
    // bytes, a Sifter's errors with their paths the most.
    static constexpr size_t record_limit = 1 << 20; // bytes serialized

    // A component's statistics; the Prober's also feed the accumulator.
    // Each goes to every subscribed client in a frame of its own: a record
    // above the limit is refused with EC_LIMIT_REACHED (nv::ErrorCode as
    // boost::system::error_code) and reaches no one.
    void update(const nv::AppStat& stat);

    stat_signal_t stat_changed;

private:
    void hubd_stat(const nv::AppStat& stat);

    sn_prb_stat_accumulator_t& accumulator;
    boost::signals2::scoped_connection hubd_connection;
};
