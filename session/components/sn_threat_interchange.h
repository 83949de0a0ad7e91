#pragma once
// The threats of the user's Prober, on their way to the master: on every new
// Prober connection the interchange subscribes to the threat reports, opens
// the database the Prober names with a reader on the worker thread, has each
// announced history record read there and forwards the threat on the master
// link; records that wait to be read are read in history order, each once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "sn_async_threat_reader.h"
#include "sn_prb_connector.h"

class sn_master_connector_t;
class sn_prb_provider_t;

class sn_threat_interchange_t : public std::enable_shared_from_this<sn_threat_interchange_t>,
                                public sn_prb_connector_t::threats_delegate_t {
public:
    // A Prober that keeps alarming is asked again at once the first time,
    // then after a delay that doubles up to the ceiling; a subscription that
    // takes starts over.
    static constexpr auto first_renew_delay = std::chrono::seconds(1);
    static constexpr auto max_renew_delay = std::chrono::seconds(60);

    // Subscribes on each connection the provider makes; sends nothing before.
    static std::shared_ptr<sn_threat_interchange_t> create(boost::asio::io_context& io, sn_prb_provider_t& provider,
                                                           sn_master_connector_t& master);
    // Stops and joins the worker.
    ~sn_threat_interchange_t() override;

    void threats_subscribed(std::string db_path, int64_t history_id) override;
    void threats_alarm_received(nv::Error error) override;
    void threats_notification_received(int64_t history_id) override;

private:
    sn_threat_interchange_t(boost::asio::io_context& io, sn_prb_provider_t& provider, sn_master_connector_t& master);

    void connection_changed(const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& fresh);
    void subscribe();
    void renew_timer_expired(const boost::system::error_code& ec);
    void cancel_renewal();

    boost::asio::io_context& io;
    sn_prb_provider_t& provider;
    sn_master_connector_t& master;
    boost::signals2::scoped_connection provider_connection;
    std::shared_ptr<sn_prb_connector_t> connector;
    std::unique_ptr<sn_async_threat_reader_t> reader;
    boost::asio::steady_timer renew_timer;
    // The wait before the next renewal after an alarm; zero: at once.
    std::chrono::seconds renew_delay{0};
    bool renewal_pending = false;
};
