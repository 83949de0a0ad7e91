#pragma once
// Reports to HubD, once a second, how many session processes there are and
// how many started and ended during the last second.

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "sn_callback_wrapper.h"
#include "sn_hubd_connector.h"
#include "sn_session_manager.h"

class sn_stat_collector_t : public sn_callback_wrapper_t {
public:
    static constexpr auto period = std::chrono::seconds(1);

    sn_stat_collector_t(boost::asio::io_context& io, sn_hubd_connector_t& hubd, sn_session_manager_t& manager);
    void stop();

private:
    void schedule();
    void timer_expired(const boost::system::error_code& ec);
    void send_stat();

    sn_hubd_connector_t& hubd;
    boost::asio::steady_timer timer;
    boost::signals2::scoped_connection count_connection;
    uint64_t base = 0;
    uint64_t in = 0;
    uint64_t out = 0;
};
