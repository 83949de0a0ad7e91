#pragma once
// Fan-out signals of one thread: slots run in order of connection, inside
// the call that emits, without locking.

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

template <class Signature>
using sn_signal_t =
    typename boost::signals2::signal_type<Signature,
                                          boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
