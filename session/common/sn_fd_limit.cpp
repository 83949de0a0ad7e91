/*
 * Raises the soft descriptor limit, keeping the limits first read for later callers, and closes a
 * child's descriptors as the gaps between those to keep, by range or one by one.
 */
#include "sn_fd_limit.h"

#include <optional>

#include <unistd.h>

namespace {

std::optional<rlimit>& initial_limit()
{
    static std::optional<rlimit> limit;
    return limit;
}

void close_span(unsigned first, unsigned last, unsigned ceiling)
{
    if (first > last || ::close_range(first, last, 0) == 0)
        return;
    // Reached when close_range fails. With last at ~0U only the ceiling ends this loop.
    for (unsigned fd = first; fd <= last && fd < ceiling; ++fd)
        ::close(static_cast<int>(fd));
}

} // namespace

void sn_raise_fd_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // A second call would read the limit already raised, so only the first reading is stored.
    if (!initial_limit())
        initial_limit() = limit;
    if (limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlimit sn_initial_fd_limit()
{
    if (initial_limit())
        return *initial_limit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

unsigned sn_fd_close_ceiling(const rlimit& limit)
{
    constexpr rlim_t kernel_ceiling = 1 << 20;
    return static_cast<unsigned>(limit.rlim_cur < kernel_ceiling ? limit.rlim_cur : kernel_ceiling);
}

void sn_close_fds_from(unsigned first, const int* keep, size_t count, unsigned ceiling) noexcept
{
    // With first 3 and keep {5, 6}, this closes 3 to 4, finds no gap before 6, then closes from 7
    // up.
    for (size_t i = 0; i < count; ++i) {
        if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < first)
            continue;
        const auto kept = static_cast<unsigned>(keep[i]);
        if (kept > first)
            close_span(first, kept - 1, ceiling);
        first = kept + 1;
    }
    close_span(first, ~0U, ceiling);
}
