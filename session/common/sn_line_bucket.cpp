#include "sn_line_bucket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include <sys/mman.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "cf_error.h"
#include "cf_log_targets.h"

namespace {

// Processes share it: only an atomic that is lock-free works across them.
using shared_word_t = std::atomic<int64_t>;
static_assert(shared_word_t::is_always_lock_free, "the bucket is shared between processes");

constexpr int64_t ns_per_second = 1000000000;
constexpr int64_t interval_ns = ns_per_second / sn_line_bucket_t::lines_per_second;
constexpr int64_t tolerance_ns = sn_line_bucket_t::burst * interval_ns;

// The shared word, or null where the bucket is not shared; inherited by
// every fork.
shared_word_t* bucket = nullptr;

// The monotonic clock is the machine's: the same in every session process.
int64_t now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

// This process's count of lines left out; any thread may log. `pending`
// spares the records that find nothing to report the mutex.
struct left_out_t {
    std::mutex mutex;
    uint64_t lines = 0;
    int64_t first_ns = 0;
    std::atomic<bool> pending{false};
};

left_out_t& left_out()
{
    static left_out_t counted;
    return counted;
}

void report_if_due()
{
    auto& counted = left_out();
    if (!counted.pending.load(std::memory_order_relaxed))
        return;
    uint64_t lines = 0;
    {
        std::lock_guard<std::mutex> lock(counted.mutex);
        const int64_t window_ns = std::chrono::nanoseconds(sn_line_bucket_t::report_window).count();
        if (counted.lines == 0 || now_ns() - counted.first_ns < window_ns || !sn_line_bucket_t::draw())
            return;
        lines = std::exchange(counted.lines, 0);
        counted.pending = false;
    }
    // Straight to syslog: the log is in the middle of writing a record. In
    // the form of the master's count of the lines it left out.
    syslog(LOG_WARNING, "Session-%d: %llu line%s suppressed", static_cast<int>(::getpid()),
           static_cast<unsigned long long>(lines), lines == 1 ? "" : "s");
}

} // namespace

void sn_line_bucket_t::share()
{
    if (bucket)
        return;
    void* page = ::mmap(nullptr, sizeof(shared_word_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        cf_throw_errno("mmap", errno);
    bucket = new (page) shared_word_t(0);
    cf_set_syslog_gate(&sn_line_bucket_t::syslog_gate);
}

bool sn_line_bucket_t::draw()
{
    if (!bucket)
        return true;
    const int64_t now = now_ns();
    int64_t full_at = bucket->load(std::memory_order_relaxed);
    for (;;) {
        const int64_t from = std::max(full_at, now);
        if (from + interval_ns - now > tolerance_ns)
            return false;
        if (bucket->compare_exchange_weak(full_at, from + interval_ns, std::memory_order_relaxed))
            return true;
    }
}

bool sn_line_bucket_t::syslog_gate(bool marked)
{
    if (!marked || draw()) {
        report_if_due();
        return true;
    }
    auto& counted = left_out();
    std::lock_guard<std::mutex> lock(counted.mutex);
    if (counted.lines++ == 0)
        counted.first_ns = now_ns();
    counted.pending = true;
    return false;
}
