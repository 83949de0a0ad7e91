#include "sn_fd_limit.h"

#include <optional>

namespace {

std::optional<rlimit>& initial_limit()
{
    static std::optional<rlimit> limit;
    return limit;
}

} // namespace

void sn_raise_fd_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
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
