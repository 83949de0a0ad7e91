#pragma once
// The log of each process, set up from its configuration, and the
// additional log pipe through which every line also reaches the parent.

#include <string>
#include <vector>

#include "log.pb.h"

// Installs the log for `level` and `log`. Throws nv::ErrorCode
// EC_BAD_CONFIG when the target cannot be made or installed.
void setup_log(nv::LogLevel level, const nv::Log& log);

// The descriptor in NIVRA_ADD_LOG_PIPE, read once; negative for none.
int get_add_log_pipe();

struct sn_byte_range_t {
    const char* data;
    size_t size;
};
// Writes the ranges to the pipe in one write, so that lines of different
// callers, or of writers outside this process's mutex, never interleave (a
// write of up to PIPE_BUF bytes reaches a pipe whole).
void write_add_log_pipe(const std::vector<sn_byte_range_t>& ranges);

// The log of a session process: the master's syslog with " F" after its
// ident, else plain stderr.
nv::Log make_fork_log(const nv::Log& own);
// The log of a component process: the master's syslog with the component's
// ident, else plain stderr.
nv::Log make_component_log(const nv::Log& own, const std::string& ident);
