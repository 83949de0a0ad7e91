#pragma once
// Stops the user's Sifter or Prober once it has served no client for long
// enough: counts the consecutive statistics notifications of each in which
// it reports no client activity, and asks the monitor to stop it when the
// count reaches its configured idle time limit. Every launch of, and every
// request for, a component starts its count again. LinuxGlint is never
// stopped for idleness.

#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"

class sn_monitor_t;
class sn_stat_hub_t;
class sn_store_t;

class sn_idle_detector_t : boost::noncopyable {
public:
    sn_idle_detector_t(sn_store_t& store, sn_stat_hub_t& stat_hub, sn_monitor_t& monitor);

private:
    void stat_changed(const nv::AppStat& stat);
    // One more notification: true when the component has now been idle for
    // `limit_ms`, counted in idle ticks; a limit below one tick never is.
    static bool idle_for(uint32_t& count, bool busy, uint32_t limit_ms);

    sn_store_t& store;
    sn_monitor_t& monitor;
    boost::signals2::scoped_connection stat_connection;
    boost::signals2::scoped_connection sf_launched_connection;
    boost::signals2::scoped_connection sf_requested_connection;
    boost::signals2::scoped_connection prb_launched_connection;
    boost::signals2::scoped_connection prb_requested_connection;
    uint32_t sf_count = 0;
    uint32_t prb_count = 0;
};
