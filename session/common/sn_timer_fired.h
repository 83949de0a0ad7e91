#pragma once
// The first step of every timer's completion handler.

#include <boost/system/error_code.hpp>

// Whether the wait ended because the time came. A wait that was called off
// gives false: its owner stopped or is gone. Any other failure throws
// boost::system::system_error "Timer", since a timer that fails no longer
// keeps the time its owner relies on.
bool sn_timer_fired(const boost::system::error_code& ec);
