#pragma once
// Children of a test with their output captured: a function run in a forked
// child, or a program run with exactly the arguments and environment given;
// and what the test's own process holds: its descriptors, their limit, its
// heap.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace nv_test {

struct child_result_t {
    pid_t pid = 0;   // the child, reaped
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it
    std::string out; // what it wrote on descriptor 1
    std::string err; // what it wrote on descriptor 2
};

enum class child_exit_t {
    immediate, // _exit: no exit handlers, no static destructors
    normal,    // exit: exit handlers run, the log's final flush among them
};

// Runs `body` in a forked child whose descriptors 1 and 2 are captured. The
// child ends with the status `body` returns, as `how` says; `body` may also
// end the process itself. An exception leaving `body` gives status 250.
child_result_t run_child(const std::function<int()>& body, child_exit_t how = child_exit_t::immediate);

// Runs an executable with exactly `argv` and `env`, capturing 1 and 2. A
// child that cannot enter `cwd` ends with status 251, one that cannot exec
// with 252.
child_result_t run_program(const std::string& exe, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd = {});

// The descriptors this process has open.
size_t open_descriptors();
// Whether an epoll set of this process (an event loop's) watches `fd`.
bool watched_by_an_event_loop(int fd);

// Restores the process's limit of descriptors when it goes.
class fd_limit_scope_t {
public:
    fd_limit_scope_t() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~fd_limit_scope_t() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    fd_limit_scope_t(const fd_limit_scope_t&) = delete;
    fd_limit_scope_t& operator=(const fd_limit_scope_t&) = delete;

    // The soft limit set to `soft`, or as near as the hard limit allows: the
    // limit set, 0 when it could not be.
    rlim_t set_soft(rlim_t soft);

private:
    rlimit saved{};
};

// The bytes the program has allocated and not yet freed, as the sanitizers'
// allocator or the C library's counts them.
int64_t heap_in_use();

} // namespace nv_test
