#include "sn_stat_collector.h"

#include "cf_error.h"

sn_stat_collector_t::sn_stat_collector_t(boost::asio::io_context& io, sn_hubd_connector_t& connector,
                                         sn_session_manager_t& manager)
    : hubd(connector), timer(io)
{
    count_connection = manager.count_changed.connect([this](int n) {
        if (n > 0)
            in += static_cast<uint64_t>(n);
        else
            out += -static_cast<uint64_t>(static_cast<int64_t>(n));
    });
    schedule();
}

void sn_stat_collector_t::schedule()
{
    timer.expires_after(period);
    timer.async_wait(wrap([this](const boost::system::error_code& ec) { timer_expired(ec); }));
}

void sn_stat_collector_t::timer_expired(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        cf_throw_system_error(ec, "Timer");
    send_stat();
    schedule();
}

void sn_stat_collector_t::send_stat()
{
    nv::SessionAppStat stat;
    auto* sessions = stat.mutable_sessions();
    sessions->set_base(base);
    sessions->set_in(in);
    sessions->set_out(out);
    base = base + in - out;
    in = 0;
    out = 0;
    hubd.send_stat(std::move(stat));
}

void sn_stat_collector_t::stop()
{
    invalidate();
    boost::system::error_code ec;
    timer.cancel(ec);
    if (ec)
        cf_throw_system_error(ec, "cancel");
}
