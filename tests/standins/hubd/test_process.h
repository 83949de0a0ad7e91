#pragma once
// What tests of the daemon's processes need around the stand-in HubD: login
// processes in mount namespaces of their own, a scratch directory and files
// (those all tests share), and readings from /proc.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "nv_test_files.h"

namespace test_hubd {

using nv_test::read_file;
using nv_test::scratch_dir_t;
using nv_test::write_file;

// A login: a sleeping process, started as given, killed and reaped at the
// end of the scope (or by kill()).
class login_t {
public:
    // A login in a new mount namespace: unshare -m --propagation private.
    static login_t new_namespace();
    // A second login in the mount namespace of `pid`: nsenter -t PID -m.
    static login_t join(pid_t pid);
    // A login in a new mount namespace made from that of `pid`, so that it
    // sees the mounts of that process (its private /dev/log, for one).
    static login_t new_namespace_from(pid_t pid);

    login_t(login_t&& other) noexcept;
    login_t& operator=(login_t&&) = delete;
    login_t(const login_t&) = delete;
    ~login_t();

    pid_t pid() const { return pid_; }
    // SIGKILL and reap now.
    void kill();

private:
    explicit login_t(const std::vector<std::string>& argv);
    pid_t pid_ = -1;
};

// A child of this process that has ended and been reaped: its pid names no
// process (until reused).
pid_t dead_pid();

bool file_exists(const std::string& path);
// The permission bits of a file.
unsigned file_mode(const std::string& path);

// "mnt:[N]" of a process, "" when it is gone.
std::string mount_ns(pid_t pid);
// The daemon's work directory for the login `pid` under the temporary
// directory `temp`: temp/nvr-<inode of the login's mount namespace>; throws
// when the login is gone.
std::string work_dir_of(const std::string& temp, pid_t login);

// Figures of /proc/PID/smaps_rollup, KiB; private_kb adds the clean and dirty
// ones. All 0 when the process is gone.
struct memory_t {
    uint64_t rss_kb = 0;
    uint64_t pss_kb = 0;
    uint64_t private_kb = 0;
};
memory_t memory_of(pid_t pid);
// Field 22 of /proc/PID/stat.
uint64_t start_time(pid_t pid);
// CPU seconds a process has used, user and system (fields 14 and 15 of
// /proc/PID/stat); 0 when it is gone.
double cpu_seconds(pid_t pid);
// The minor page faults a process has taken (field 10); 0 when it is gone.
uint64_t minor_faults(pid_t pid);
// Live (not zombie) processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);
// Entries of /proc/PID/task.
size_t thread_count(pid_t pid);
// No process, not even a zombie, has this pid.
bool process_gone(pid_t pid);
// Waits until process_gone or the timeout.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);
// Waits until the process `pid` has ended, or the timeout; with `signal`,
// sends it that first. For a process that is not the caller's child, which
// whoever adopted it may reap late or never: a zombie has ended, it runs
// nothing any more.
bool wait_ended(pid_t pid, std::chrono::milliseconds timeout, int signal = 0);

} // namespace test_hubd
