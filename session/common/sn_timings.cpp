/*
 * Holds the process's one set of timings, built on first use.
 */
#include "sn_timings.h"

sn_timings_t& sn_timings()
{
    static sn_timings_t timings;
    return timings;
}
