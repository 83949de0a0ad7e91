#pragma once
// One-, five- and fifteen-minute moving averages of a count of events per
// tick, as a system load average keeps them.

#include <cstdint>

class cf_load_average_t {
public:
    void add(uint64_t n) { pending += n; }
    void tick();

    double av_1min() const { return av_1min_; }
    double av_5min() const { return av_5min_; }
    double av_15min() const { return av_15min_; }
    bool has_pending() const { return pending != 0; }
    bool below(double limit) const { return av_1min_ < limit && av_5min_ < limit && av_15min_ < limit; }

private:
    double av_1min_ = 0;
    double av_5min_ = 0;
    double av_15min_ = 0;
    uint64_t pending = 0;
    uint32_t idle_ticks = 0;
};
