/*
 * Runs forked children with their output caught in memory files, and looks into the test process
 * itself through /proc, the resource limits and the allocator. Both ways of running a child share
 * one helper class: it makes the files, forks, and in the parent waits for the end before it reads
 * what was written. The child's branch always ends in an exit or an exec, so that the child never
 * returns into the test runner.
 */
#include "nv_test_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by these macros, Clang through `__has_feature`. That query has an
// #if of its own, because a preprocessor that lacks it could not parse the line. With neither,
// SANITIZED stays undefined and counts as 0.
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif
#if SANITIZED
// The sanitizers' allocator statistics (sanitizer/allocator_interface.h,
// which not every compiler ships).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <stdexcept>

#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nv_test {

namespace {

[[noreturn]] void fail_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string read_all(int fd)
{
    // The child wrote through duplicates of this descriptor, which share its file offset, so the
    // offset stands at the end of the output and must go back to the start.
    std::string data;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            data.append(chunk, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return data;
    }
}

// Memory files rather than pipes: a child that writes much never blocks on
// a parent that only reads after it ended.
int capture_file(const char* name)
{
    // Close-on-exec keeps these descriptors out of an executed program. The copies that dup2 makes
    // at 1 and 2 do not inherit the flag and so survive the exec.
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        fail_errno("memfd_create");
    return fd;
}

// A forked child whose descriptors 1 and 2 go to memory files; its output
// and status are read once it has ended.
class captured_child_t {
public:
    captured_child_t() : out_(capture_file("child-stdout")), err_(capture_file("child-stderr")) {}
    ~captured_child_t()
    {
        ::close(out_);
        ::close(err_);
    }
    captured_child_t(const captured_child_t&) = delete;
    captured_child_t& operator=(const captured_child_t&) = delete;

    // Forks: the child's pid here, 0 in the child, whose 1 and 2 are captured.
    pid_t fork()
    {
        // Nothing buffered before the fork is written twice.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            fail_errno("fork");
        if (pid_ == 0) {
            ::dup2(out_, STDOUT_FILENO);
            ::dup2(err_, STDERR_FILENO);
        }
        return pid_;
    }

    child_result_t wait()
    {
        child_result_t result;
        result.pid = pid_;
        int status = 0;
        // A signal handled in the parent can interrupt the wait; the child is still to be reaped
        // then.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A child that exits with 3 gives status 3 and signal 0; one killed by SIGKILL gives
        // status -1 and signal 9.
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        result.out = read_all(out_);
        result.err = read_all(err_);
        return result;
    }

private:
    const int out_;
    const int err_;
    pid_t pid_ = -1;
};

} // namespace

child_result_t run_child(const std::function<int()>& body, child_exit_t how)
{
    captured_child_t child;
    if (child.fork() == 0) {
        // Stands unless `body` returns, so both handlers below can leave it alone. Only the low
        // eight bits of a status reach the parent: a body that returns 256 shows as 0.
        int status = 250;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception in child: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "exception in child\n");
        }
        // `_exit` flushes nothing, so text still buffered would be missing from the captured
        // output.
        std::cout.flush();
        std::fflush(nullptr);
        if (how == child_exit_t::normal)
            std::exit(status);
        ::_exit(status);
    }
    return child.wait();
}

child_result_t run_program(const std::string& exe, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd)
{
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    // execve wants pointers to non-const characters but does not write through them. The pointers
    // lead into `argv` and `env`, which must stay unchanged until the exec.
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : env)
        vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);

    captured_child_t child;
    if (child.fork() == 0) {
        // Nothing here allocates memory: after a fork, a lock that another thread held at that
        // moment would never be released in the child.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(251);
        ::execve(exe.c_str(), args.data(), vars.data());
        ::_exit(252);
    }
    return child.wait();
}

size_t open_descriptors()
{
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    // Skips "." and "..". With 0, 1 and 2 open and the directory itself on 3, four entries are
    // counted and 3 is returned.
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1; // the directory's own
}

bool watched_by_an_event_loop(int fd)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool watched = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        char target[64];
        const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        // readlink writes no terminating zero, so the text is built from its length. The entries
        // "." and ".." are no links, fail and are passed over here.
        if (length <= 0 || std::string(target, static_cast<size_t>(length)) != "anon_inode:[eventpoll]")
            continue;
        // One line per descriptor the set watches: "tfd: N events: ...".
        FILE* info = std::fopen(("/proc/self/fdinfo/" + name).c_str(), "r");
        if (!info)
            continue;
        char line[256];
        int watched_fd;
        // Other lines of the file do not match the pattern, and `watched_fd` is read only when a
        // number was stored in it.
        while (!watched && std::fgets(line, sizeof line, info))
            watched = std::sscanf(line, "tfd: %d", &watched_fd) == 1 && watched_fd == fd;
        std::fclose(info);
    }
    ::closedir(dir);
    return watched;
}

rlim_t fd_limit_scope_t::set_soft(rlim_t soft)
{
    // Starting from the saved limits leaves the hard limit as it was and makes repeated calls
    // independent of each other. With a hard limit of 4096, asking for 8192 sets 4096 and asking
    // for 100 sets 100.
    rlimit limit = saved;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || soft <= limit.rlim_max ? soft : limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

int64_t heap_in_use()
{
#if SANITIZED
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // glibc counts large blocks that it maps one by one apart from those in its arenas, so both
    // numbers are needed for the total.
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

} // namespace nv_test
