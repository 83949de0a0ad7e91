#include "sn_line_bucket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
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

struct shared_t {
    // In nanoseconds, and in bytes' worth of time (1 / bytes_per_second s).
    shared_word_t lines_full_at{0};
    shared_word_t bytes_full_at{0};
};

constexpr int64_t ns_per_second = 1000000000;
constexpr int64_t interval_ns = ns_per_second / sn_line_bucket_t::lines_per_second;
constexpr int64_t tolerance_ns = sn_line_bucket_t::burst * interval_ns;

// The shared words, or null where the bucket is not shared; inherited by
// every fork.
shared_t* bucket = nullptr;

// The monotonic clock is the machine's: the same in every session process.
timespec now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int64_t in_ns(const timespec& at) { return static_cast<int64_t>(at.tv_sec) * ns_per_second + at.tv_nsec; }

int64_t in_bytes(const timespec& at)
{
    constexpr int64_t rate = sn_line_bucket_t::bytes_per_second;
    return static_cast<int64_t>(at.tv_sec) * rate + at.tv_nsec * rate / ns_per_second;
}

// Moves `word` on by `cost` unless that takes it beyond `tolerance` ahead of
// `now`.
bool draw_from(shared_word_t& word, int64_t now, int64_t cost, int64_t tolerance)
{
    int64_t full_at = word.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t from = std::max(full_at, now);
        if (from + cost - now > tolerance)
            return false;
        if (word.compare_exchange_weak(full_at, from + cost, std::memory_order_relaxed))
            return true;
    }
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
        if (counted.lines == 0 || in_ns(now()) - counted.first_ns < window_ns)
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
    void* page = ::mmap(nullptr, sizeof(shared_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        cf_throw_errno("mmap", errno);
    bucket = new (page) shared_t;
    cf_set_syslog_gate(&sn_line_bucket_t::syslog_gate);
}

bool sn_line_bucket_t::draw(size_t text_bytes)
{
    if (!bucket)
        return true;
    const timespec at = now();
    if (!draw_from(bucket->lines_full_at, in_ns(at), interval_ns, tolerance_ns))
        return false;
    if (draw_from(bucket->bytes_full_at, in_bytes(at), cost(text_bytes), bytes_burst))
        return true;
    // The line goes back: a draw refused takes nothing.
    bucket->lines_full_at.fetch_sub(interval_ns, std::memory_order_relaxed);
    return false;
}

bool sn_line_bucket_t::syslog_gate(bool marked, size_t text_bytes)
{
    report_if_due();
    if (!marked || draw(text_bytes))
        return true;
    auto& counted = left_out();
    std::lock_guard<std::mutex> lock(counted.mutex);
    if (counted.lines++ == 0)
        counted.first_ns = in_ns(now());
    counted.pending = true;
    return false;
}
