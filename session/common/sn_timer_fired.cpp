/*
 * Sorts the result of a wait into called off, failed or time reached.
 */
#include "sn_timer_fired.h"

#include <boost/asio/error.hpp>

#include "cf_error.h"

bool sn_timer_fired(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return false;
    if (ec)
        cf_throw_system_error(ec, "Timer");
    return true;
}
