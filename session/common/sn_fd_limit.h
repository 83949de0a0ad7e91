#pragma once
// The daemon's soft limit of open descriptors. The master holds a few
// descriptors per login it serves, so it runs at the hard limit; the soft
// limit it started with is kept for the components it launches, since
// programs that use select() break above the usual 1024.

#include <sys/resource.h>

// Raises the soft limit to the hard limit and remembers the soft limit as it
// was. A failure leaves the limit as it was: the daemon then serves fewer
// logins, and says so in the error of the OPEN that runs out.
void sn_raise_fd_limit();

// The limit the process started with; the current limit when it was never
// raised.
rlimit sn_initial_fd_limit();
