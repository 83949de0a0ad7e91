/*
 * Sums the signed changes the session manager signals into a count in and a count out; each tick
 * sends both with the base they apply to, then folds them into the next base.
 */
#include "sn_stat_collector.h"

sn_stat_collector_t::sn_stat_collector_t(boost::asio::io_context& io, sn_hubd_connector_t& connector,
                                         sn_session_manager_t& manager)
    : hubd(connector), ticker(io, period, [this] { send_stat(); })
{
    count_connection = manager.count_changed.connect([this](int n) {
        if (n > 0)
            in += static_cast<uint64_t>(n);
        else
            out += -static_cast<uint64_t>(static_cast<int64_t>(n));
    });
}

void sn_stat_collector_t::send_stat()
{
    nv::SessionAppStat stat;
    auto* sessions = stat.mutable_sessions();
    sessions->set_base(base);
    sessions->set_in(in);
    sessions->set_out(out);
    // With base 5, in 3 and out 1, the next report starts from 7.
    base = base + in - out;
    in = 0;
    out = 0;
    hubd.send_stat(std::move(stat));
}

void sn_stat_collector_t::stop() { ticker.stop(); }
