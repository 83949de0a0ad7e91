#include "cf_load_average.h"

#include <cmath>

namespace {

// exp(-1/P) and 1 - exp(-1/P) for periods of 60, 300 and 900 ticks.
constexpr double decay_1min = 0.9834714538216175, weight_1min = 0.01652854617838251;
constexpr double decay_5min = 0.9966722160545233, weight_5min = 0.0033277839454767255;
constexpr double decay_15min = 0.9988895059442793, weight_15min = 0.0011104940557207232;

// The product with the new count is rounded first and the decayed average
// added in one fused multiply-add, so results match on every platform.
double fold(double average, double decay, double weight, double n) { return std::fma(average, decay, n * weight); }

} // namespace

void cf_load_average_t::tick()
{
    const auto n = static_cast<double>(pending);
    av_1min_ = fold(av_1min_, decay_1min, weight_1min, n);
    av_5min_ = fold(av_5min_, decay_5min, weight_5min, n);
    av_15min_ = fold(av_15min_, decay_15min, weight_15min, n);
    if (pending != 0) {
        idle_ticks = 0;
    } else {
        ++idle_ticks;
        if (idle_ticks >= 60)
            av_1min_ = 0;
        if (idle_ticks >= 300)
            av_5min_ = 0;
        if (idle_ticks >= 900)
            av_15min_ = 0;
    }
    pending = 0;
}
