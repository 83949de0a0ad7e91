#pragma once
// The daemon's soft limit of open descriptors. The master holds a few
// descriptors per login it serves, so it runs at the hard limit; the soft
// limit it started with is kept for the components it launches, since
// programs that use select() break above the usual 1024.

#include <cstddef>

#include <sys/resource.h>

// Raises the soft limit to the hard limit and remembers the soft limit as it
// was. A failure leaves the limit as it was: the daemon then serves fewer
// logins, and says so in the error of the OPEN that runs out.
void sn_raise_fd_limit();

// The limit the process started with; the current limit when it was never
// raised.
rlimit sn_initial_fd_limit();

// Where close_range is missing, descriptors are closed one by one below
// this: the soft limit, or the kernel's default ceiling when it is unbounded.
unsigned sn_fd_close_ceiling(const rlimit& limit);

// Closes every descriptor from `first` on except those in `keep` (ascending;
// any below `first` are passed over), for a child that must hold nothing of
// its parent's. Only async-signal-safe calls.
void sn_close_fds_from(unsigned first, const int* keep, size_t count, unsigned ceiling) noexcept;
