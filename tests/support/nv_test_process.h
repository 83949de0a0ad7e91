#pragma once
// Children of a test with their output captured: a function run in a forked
// child, or a program run with exactly the arguments and environment given.

#include <functional>
#include <string>
#include <vector>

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

} // namespace nv_test
