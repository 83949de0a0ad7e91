#pragma once
// Reports to HubD, once a second, how many session processes there are and
// how many started and ended during the last second.

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include "sn_hubd_connector.h"
#include "sn_session_manager.h"
#include "sn_ticker.h"

class sn_stat_collector_t : boost::noncopyable {
public:
    static constexpr auto period = std::chrono::seconds(1);

    sn_stat_collector_t(boost::asio::io_context& io, sn_hubd_connector_t& hubd, sn_session_manager_t& manager);
    void stop();

private:
    void send_stat();

    sn_hubd_connector_t& hubd;
    boost::signals2::scoped_connection count_connection;
    uint64_t base = 0;
    uint64_t in = 0;
    uint64_t out = 0;
    // Last: destroyed first, it stops the ticks before what they read goes.
    sn_ticker_t ticker;
};
