#pragma once
// What benchmarks that play a session's clients need: processes under any
// uid that end with the benchmark, alone or in crews steered by words in
// shared memory, UNIX-socket clients whose every wait has a deadline, logins
// with their login uid in mount namespaces of their own, and the few figures
// and verdicts they print. Everything here is plain processes and sockets,
// so that a child may do whatever its parent could.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nv_test_files.h"
#include "test_process.h"

namespace bench {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error(what); }

inline double ms_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

inline void sleep_ms(long ms)
{
    timespec span{ms / 1000, ms % 1000 * 1000000};
    while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

// Sleeps until `when`; a millisecond at least each time, so that the last
// fraction of one is not spent spinning.
inline void sleep_until(clock_type::time_point when)
{
    while (clock_type::now() < when)
        sleep_ms(std::max(1L, static_cast<long>(ms_between(clock_type::now(), when))));
}

using test_hubd::cpu_seconds;
using test_hubd::minor_faults;

// --- Figures ---

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A goal's verdict, the same words in every benchmark's output.
inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The daemon builds a bench is to compare, each one executable; none given:
// the one built with the bench (an empty name).
inline void check_daemons(std::vector<std::string>& daemons)
{
    for (const std::string& daemon : daemons) {
        if (::access(daemon.c_str(), X_OK) != 0)
            fail("cannot execute " + daemon);
    }
    if (daemons.empty())
        daemons.emplace_back();
}

// --- HubD's end of the monitor channel ---

// Reads `end` (HubD's end, whatever it counts) until `done` holds; false when
// it does not within `timeout`. Reading is also the wait, so that the master
// is never held up by a HubD that does not read.
template <class End> bool drain_until(End& end, const std::function<bool()>& done, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    while (!done()) {
        if (clock_type::now() >= deadline)
            return false;
        end.drain(milliseconds(5));
    }
    return true;
}

// --- Sockets with deadlines ---

inline int remaining_ms(clock_type::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits for `events` on `fd`; false at the deadline or when poll fails.
inline bool wait_for(int fd, short events, clock_type::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        if (clock_type::now() >= deadline)
            return false;
    }
}

// A stream socket connected to `path`, or -1. The connect waits for a place
// in the listen backlog for `timeout` at most (the send timeout bounds it).
inline int connect_within(const std::string& path, milliseconds timeout)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False when the peer is gone or the deadline passes first.
inline bool send_until(int fd, const std::string& bytes, clock_type::time_point deadline)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_for(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// --- Memory shared with the child processes ---

// One T in memory that the children forked after it share.
template <class T> class shared_t {
public:
    shared_t()
    {
        void* memory = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            fail("mmap");
        value = new (memory) T;
    }
    ~shared_t()
    {
        value->~T();
        ::munmap(value, sizeof(T));
    }
    shared_t(const shared_t&) = delete;
    shared_t& operator=(const shared_t&) = delete;
    T* operator->() const { return value; }
    T& operator*() const { return *value; }

private:
    T* value;
};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Waits while `word` holds `value`, 100 ms at most, without spinning: idle
// children cost the machine nothing while the daemon is measured.
inline void wait_while(const std::atomic<int>& word, int value)
{
    timespec limit{0, 100000000};
    ::syscall(SYS_futex, reinterpret_cast<const int*>(&word), FUTEX_WAIT, value, &limit, nullptr, 0);
}

inline void set_and_wake(std::atomic<int>& word, int value)
{
    word.store(value, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// --- Child processes ---

// Every login and session process holds descriptors of this program and of
// the master.
inline void raise_fd_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What a bench of client processes sets up first: its clients write to
// sessions that may close on them, its lines go out whole as they are
// printed, and it holds many descriptors.
inline void start_clients_bench()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    raise_fd_limit();
}

// Closes every descriptor from 3 on but `keep`, so that a child holds no end
// of the monitor channel or of another client.
inline void close_inherited(int keep = -1)
{
    if (keep < 0) {
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        return;
    }
    if (keep > 3)
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
}

// Root stays root; any other uid becomes that uid, with the group of the
// same number and no supplementary groups.
inline bool become(uid_t uid)
{
    if (uid == 0)
        return true;
    const gid_t gid = static_cast<gid_t>(uid);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
           ::geteuid() == uid;
}

// A process that runs `body` under `uid`, ends with this one (SIGKILL when
// its parent goes) and is killed and reaped with this object.
class child_t {
public:
    child_t(uid_t uid, const std::function<void()>& body, int keep = -1)
    {
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            // The parent's handlers are not the child's business.
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            close_inherited(keep);
            if (!become(uid))
                ::_exit(2);
            try {
                body();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
    }
    ~child_t()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    child_t(const child_t&) = delete;
    child_t& operator=(const child_t&) = delete;

    // True while it runs; reaps it once it has ended.
    bool running()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }
    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
};

// --- Crews of client processes ---

// Members of a crew at most: every crew maps its words whole.
constexpr int max_members = 256;

// A member's own words: the phase it has reached and counters whose meaning
// its body chooses; a cache line each, so that members counting at once do
// not slow each other down.
struct alignas(64) member_t {
    std::atomic<int> phase{0};
    std::atomic<long> count[5] = {};
};

struct crew_state_t {
    // Raised by the parent: each member reacts to each new value.
    std::atomic<int> command{0};
    member_t members[max_members];
};

// Waits for the next command past `seen`.
inline int next_command(const crew_state_t& crew, int seen)
{
    int value;
    while ((value = crew.command.load(std::memory_order_acquire)) == seen)
        wait_while(crew.command, seen);
    return value;
}

// One process per uid given, each running `body(index, own words, the crew's
// words)`.
class crew_t {
public:
    using body_t = std::function<void(int, member_t&, const crew_state_t&)>;

    crew_t(const std::vector<uid_t>& uids, const body_t& body)
    {
        if (uids.size() > static_cast<size_t>(max_members))
            fail("too many members");
        for (size_t i = 0; i < uids.size(); ++i) {
            const int index = static_cast<int>(i);
            members.push_back(
                std::make_unique<child_t>(uids[i], [&, index] { body(index, shared->members[index], *shared); }));
        }
    }
    // `count` processes of consecutive uids from `first_uid`.
    crew_t(int count, uid_t first_uid, const body_t& body) : crew_t(consecutive(count, first_uid), body) {}

    int size() const { return static_cast<int>(members.size()); }
    member_t& member(int i) const { return shared->members[i]; }
    void command(int value) { set_and_wake(shared->command, value); }
    std::set<pid_t> pids() const
    {
        std::set<pid_t> all;
        for (const auto& member : members)
            all.insert(member->id());
        return all;
    }

    // Members that have reached `phase`.
    int at_phase(int phase) const
    {
        int reached = 0;
        for (int i = 0; i < size(); ++i)
            reached += shared->members[i].phase.load() >= phase;
        return reached;
    }
    // Members that ended (one that could not become its uid, for one).
    int ended()
    {
        int count = 0;
        for (auto& member : members)
            count += !member->running();
        return count;
    }
    // Reads `end` until every running member has reached `phase`; false at
    // the timeout.
    template <class End> bool wait_phase(End& end, int phase, milliseconds timeout)
    {
        const auto reached = [&] { return at_phase(phase) + ended() >= size(); };
        return drain_until(end, reached, timeout);
    }
    long total(int counter) const
    {
        long sum = 0;
        for (int i = 0; i < size(); ++i)
            sum += shared->members[i].count[counter].load();
        return sum;
    }

private:
    static std::vector<uid_t> consecutive(int count, uid_t first_uid)
    {
        std::vector<uid_t> uids;
        for (int i = 0; i < count; ++i)
            uids.push_back(first_uid + static_cast<uid_t>(i));
        return uids;
    }

    shared_t<crew_state_t> shared;
    std::vector<std::unique_ptr<child_t>> members;
};

// --- The login ---

// A sleeping process with its login uid set and a mount namespace of its
// own: what a login through pam_loginuid and a namespace-making PAM module
// leaves behind. It sleeps until killed, however long the benchmark runs.
class login_process_t {
public:
    explicit login_process_t(uid_t uid)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            fail("pipe2");
        process = std::make_unique<child_t>(
            0,
            [&] {
                char step = 'u';
                const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
                const std::string text = std::to_string(uid);
                if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                    step = 'n';
                    if (::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                        step = '0';
                }
                if (::write(ready[1], &step, 1) != 1 || step != '0')
                    ::_exit(4);
                ::close(ready[1]);
                for (;;)
                    ::pause();
            },
            ready[1]);
        ::close(ready[1]);
        char step = 0;
        const bool told =
            wait_for(ready[0], POLLIN, clock_type::now() + seconds(10)) && ::read(ready[0], &step, 1) == 1;
        ::close(ready[0]);
        if (!told || step != '0')
            fail(step == 'u' ? "cannot set the login uid (/proc/self/loginuid)"
                             : "the login could not make its mount namespace");
    }
    pid_t pid() const { return process->id(); }

private:
    std::unique_ptr<child_t> process;
};

} // namespace bench
