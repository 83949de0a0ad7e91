/*
 * Starts throwaway processes in chosen mount namespaces and reads facts about processes and files
 * from /proc and the file system. A login forks and execs unshare or nsenter, and its constructor
 * returns only once the process has become sleep, so the namespace can be used at once. The stat
 * and memory readings go through helpers that return empty text for a process that has gone, and
 * their callers turn that into zeros, a skipped entry or an exception. The waits watch /proc or a
 * process descriptor until a deadline.
 */
#include "test_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_hubd {

namespace {

// Long enough for any test, short enough that a test killed hard leaves no
// sleeper for long.
constexpr const char* login_seconds = "300";
constexpr std::chrono::milliseconds login_start_timeout{10000};

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A file of /proc/PID; empty when the process is gone, also when it goes
// between the open and the read (which then fails with ESRCH).
std::string proc_file(pid_t pid, const char* name)
{
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return got < 0 ? std::string() : text;
}

// The fields of /proc/PID/stat after the command name, from field 3 on;
// empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid)
{
    const std::string text = proc_file(pid, "stat");
    // The command name may itself hold spaces and brackets, so the last bracket ends it: "42 (a)
    // b) S 1" gives "S", "1". Field N of the line is then at index N - 3, on which the callers
    // rely.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

std::string comm(pid_t pid)
{
    const std::string text = proc_file(pid, "comm");
    return text.substr(0, text.find('\n'));
}

} // namespace

login_t login_t::new_namespace()
{
    return login_t({"unshare", "-m", "--propagation", "private", "sleep", login_seconds});
}

login_t login_t::join(pid_t pid)
{
    return login_t({"nsenter", "-t", std::to_string(pid), "-m", "sleep", login_seconds});
}

login_t login_t::new_namespace_from(pid_t pid)
{
    return login_t({"nsenter", "-t", std::to_string(pid), "-m", "unshare", "-m", "--propagation", "private", "sleep",
                    login_seconds});
}

login_t::login_t(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        fail_errno("fork");
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, STDIN_FILENO);
        ::execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test. The 127 reaches
        // the message below as the raw wait status 127 * 256 = 32512.
        _exit(127);
    }
    // unshare and nsenter change the namespace and then exec sleep in the
    // same process: once it is "sleep", the login is in place.
    const auto deadline = std::chrono::steady_clock::now() + login_start_timeout;
    while (comm(pid_) != "sleep") {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may soon name another process and must
            // not be kept.
            pid_ = -1;
            throw std::runtime_error("login ended at once: " + argv[0] + ", status " + std::to_string(status));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A constructor that throws gets no destructor call, so the child is killed and reaped
            // here.
            kill();
            throw std::runtime_error("login did not start: " + argv[0]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The source is left without a process; otherwise both destructors would kill, the second perhaps
// a reused pid.
login_t::login_t(login_t&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

login_t::~login_t() { kill(); }

void login_t::kill()
{
    // Makes a second call harmless, and keeps -1 from ::kill, where it would mean every process
    // the caller may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

pid_t dead_pid()
{
    const pid_t pid = ::fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0)
        _exit(0);
    int status = 0;
    // Reaping matters: an unreaped child stays a zombie and its pid still names it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link exists; any error counts as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned file_mode(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail_errno("stat " + path);
    // Drops the file type and keeps the set-id and sticky bits: 041777 gives 01777.
    return st.st_mode & 07777;
}

std::string mount_ns(pid_t pid)
{
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

std::string work_dir_of(const std::string& temp, pid_t login)
{
    struct stat ns {};
    if (::stat(("/proc/" + std::to_string(login) + "/ns/mnt").c_str(), &ns) != 0)
        throw std::runtime_error("no namespace of " + std::to_string(login));
    // stat follows the link to the namespace itself, so this is the number N in mount_ns:
    // "mnt:[4026531840]" gives temp/nvr-4026531840.
    return temp + "/nvr-" + std::to_string(ns.st_ino);
}

memory_t memory_of(pid_t pid)
{
    std::istringstream in(proc_file(pid, "smaps_rollup"));
    memory_t memory;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        uint64_t kb = 0;
        fields >> key >> kb;
        if (key == "Rss:")
            memory.rss_kb = kb;
        else if (key == "Pss:")
            memory.pss_kb = kb;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            memory.private_kb += kb;
    }
    return memory;
}

uint64_t start_time(pid_t pid)
{
    const auto fields = stat_fields(pid);
    if (fields.size() < 20)
        throw std::runtime_error("no stat of " + std::to_string(pid));
    return std::stoull(fields[22 - 3]);
}

double cpu_seconds(pid_t pid)
{
    const auto fields = stat_fields(pid);
    if (fields.size() < 13)
        return 0;
    // Both fields count clock ticks: 250 user and 50 system at 100 ticks a second make 3.0.
    return static_cast<double>(std::stoull(fields[14 - 3]) + std::stoull(fields[15 - 3])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint64_t minor_faults(pid_t pid)
{
    const auto fields = stat_fields(pid);
    return fields.size() < 8 ? 0 : std::stoull(fields[10 - 3]);
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        fail_errno("opendir /proc");
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long candidate = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || candidate <= 0)
            continue;
        const auto fields = stat_fields(static_cast<pid_t>(candidate));
        // A process may end between readdir and this read, leaving no fields. Index 0 is the
        // state, index 1 the parent.
        if (fields.size() > 1 && fields[0] != "Z" && std::stol(fields[1]) == pid)
            children.push_back(static_cast<pid_t>(candidate));
    }
    ::closedir(dir);
    return children;
}

size_t thread_count(pid_t pid)
{
    size_t count = 0;
    std::error_code ec;
    // The error code overloads report failure through ec instead of throwing: a process that is
    // gone counts 0, one that goes midway keeps the count so far.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

bool process_gone(pid_t pid)
{
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_ended(pid_t pid, std::chrono::milliseconds timeout, int signal)
{
    // Through a descriptor of the process itself: readable once it has
    // ended, and its pid cannot name another process meanwhile.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means that it was gone already, which counts as ended; another failure gives false.
    if (pidfd < 0)
        return errno == ESRCH;
    // ESRCH here is a process that ended first. If the signal cannot be sent for another reason,
    // the wait is skipped and the answer is false.
    bool ended = signal == 0 || ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
    if (ended) {
        pollfd entry{pidfd, POLLIN, 0};
        ended = ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
    }
    ::close(pidfd);
    return ended;
}

} // namespace test_hubd
