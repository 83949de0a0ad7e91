#pragma once
// A timer's wait that does not count as work of its event loop.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

// Waits on `timer` without counting as work of the loop: run() returns once
// nothing else is left, as if the wait were not there. The loop counts the
// wait when it starts and uncounts it after its handler; the wait is taken
// out of the count from within the loop, where the count cannot reach zero
// half-way, and put back as the handler begins.
template <class Handler>
void sn_async_wait_uncounted(boost::asio::io_context& io, boost::asio::steady_timer& timer, Handler handler)
{
    const auto loop = io.get_executor();
    timer.async_wait([loop, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
        loop.on_work_started();
        handler(ec);
    });
    boost::asio::post(io, [loop] { loop.on_work_finished(); });
}
