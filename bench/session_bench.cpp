// Session start at scale, through the real daemon under the stand-in HubD.
// At 0, 100 and 1 000 open sessions (each a login in a mount namespace of its
// own, with its session process), new logins are opened one at a time and
// timed: from OPEN_SESSION_REQUEST to its response (with the master's CPU
// and page faults meanwhile); until the new session process's ".public"
// accepts; until its first message on the master link (the application
// information it sends once a tool has registered on ".public") reaches
// HubD. Beside them: the CPU that the new session process
// spent until then, the private memory of that process and of the master,
// the master's resident memory, and the time of each batch of 100 OPENs on
// the way up. The reference is a bare fork of a small process whose child
// enters the login's mount namespace and answers on a socket pair: its time
// to the answer and its private memory. Below the table, the new session
// process's private memory and the OPEN time at the highest level against
// the lowest: flat when the master writes, after a fork, nothing that every
// session shares. Run as root.
//
//   session_bench [--rounds N] [--probes N] [--levels A,B,...] [DAEMON...]
//
// With several daemon executables (builds to compare), every round runs each
// of them in turn, so that all see the same load on the machine; the figures
// are medians over the rounds and probes.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_clients.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "public_sink.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace bench;
using namespace test_hubd;

constexpr size_t batch = 100;
constexpr auto settle_timeout = std::chrono::minutes(20);
constexpr auto probe_timeout = std::chrono::seconds(60);

double ms_since(clock_type::time_point begin)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
}

double private_kb(pid_t pid) { return static_cast<double>(memory_of(pid).private_kb); }

// CPU time a process has run, ms (the scheduler's account, to the
// microsecond).
double cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/sched");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("se.sum_exec_runtime", 0) == 0)
            return std::stod(line.substr(line.find(':') + 1));
    }
    fail("no /proc/" + std::to_string(pid) + "/sched");
}

// The reference: this program forks; the child enters the login's mount
// namespace and answers a byte on a socket pair. Gives the time from before
// the fork to the answer, and the child's private memory once it has
// answered.
std::pair<double, double> bare_fork_and_answer(pid_t login)
{
    const std::string ns_path = "/proc/" + std::to_string(login) + "/ns/mnt";
    const int ns_fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0)
        fail("open " + ns_path);
    const auto begin = clock_type::now();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail("socketpair");
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        ::close(pair[0]);
        char byte = 1;
        if (::setns(ns_fd, CLONE_NEWNS) != 0 || ::write(pair[1], &byte, 1) != 1)
            _exit(1);
        // Stays until the parent closes its end.
        while (::read(pair[1], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    char answer = 0;
    const bool answered = ::read(pair[0], &answer, 1) == 1;
    const double ms = ms_since(begin);
    const double kb = private_kb(child);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(ns_fd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the bare child did not answer");
    return {ms, kb};
}

// The reference runs in a small process of its own, forked before this
// program grows (it keeps every message of a run), so that each bare fork
// copies what a small program holds.
class bare_forker_t {
public:
    bare_forker_t()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
            fail("socketpair");
        helper = ::fork();
        if (helper < 0)
            fail("fork");
        if (helper == 0) {
            ::close(channel[0]);
            serve(channel[1]);
        }
        ::close(channel[1]);
    }
    ~bare_forker_t()
    {
        ::close(channel[0]);
        int status = 0;
        while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bare_forker_t(const bare_forker_t&) = delete;
    bare_forker_t& operator=(const bare_forker_t&) = delete;

    // Time to the answer (ms) and the bare child's private memory (KiB).
    std::pair<double, double> measure(pid_t login)
    {
        std::pair<double, double> result;
        if (::write(channel[0], &login, sizeof login) != sizeof login ||
            ::read(channel[0], &result, sizeof result) != sizeof result)
            fail("the bare reference did not answer");
        return result;
    }

private:
    [[noreturn]] static void serve(int fd)
    {
        pid_t login = 0;
        while (::read(fd, &login, sizeof login) == sizeof login) {
            std::pair<double, double> result{-1, -1};
            try {
                result = bare_fork_and_answer(login);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "session_bench: %s\n", e.what());
            }
            if (::write(fd, &result, sizeof result) != sizeof result)
                break;
        }
        _exit(0);
    }

    int channel[2] = {-1, -1};
    pid_t helper = -1;
};

// What one probe measured.
struct probe_t {
    double bare_ms = 0;
    double bare_kb = 0;
    double open_ms = 0;
    double public_ms = 0;
    double link_ms = 0;
    double session_cpu_ms = 0;
    double master_cpu_ms = 0;
    double master_faults = 0;
    double session_kb = 0;
    double master_kb = 0;
    double master_rss_kb = 0;
};

// One daemon at every level of one round.
struct run_t {
    // Per level: the probes.
    std::map<size_t, std::vector<probe_t>> probes;
    // Per batch of OPENs on the way up (its first session count): ms per
    // OPEN.
    std::map<size_t, double> batches;
    // Per level: private memory of all session processes, KiB each.
    std::map<size_t, double> sessions_kb;
};

class bench_t {
public:
    bench_t(const std::string& daemon, size_t probes, bare_forker_t& reference)
        : probes_per_level(probes), bare(reference)
    {
        if (::mkdir(temp.c_str(), 0755) != 0)
            fail("mkdir " + temp);
        options_t options;
        options.env["TMPDIR"] = temp;
        options.executable = daemon;
        hubd.emplace(options);
        nv::SessionConfig config = make_config(dir.file("state"), nv::LOG_LEVEL_ERROR, stderr_log());
        config.set_public_socket_path(public_socket.path());
        hubd->configure(1, config);
        hubd->expect(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
    }
    ~bench_t()
    {
        hubd->signal(SIGTERM);
        if (!hubd->wait_exit(std::chrono::seconds(120)))
            std::fprintf(stderr, "session_bench: the daemon did not end\n");
    }

    void level(size_t sessions, run_t& run)
    {
        while (logins.size() < sessions)
            open_batch(std::min(batch, sessions - logins.size()), run);
        settle();
        std::vector<double> kb;
        for (const pid_t pid : children_of(hubd->pid()))
            kb.push_back(private_kb(pid));
        run.sessions_kb[sessions] = median(kb);
        for (size_t i = 0; i < probes_per_level; ++i)
            run.probes[sessions].push_back(probe());
    }

private:
    // OPENs sent together, answers awaited together.
    void open_batch(size_t count, run_t& run)
    {
        const size_t first = logins.size();
        for (size_t i = 0; i < count; ++i)
            logins.push_back(login_t::new_namespace());
        const auto begin = clock_type::now();
        for (size_t i = first; i < logins.size(); ++i)
            hubd->send(open_request(logins[i].pid()));
        for (size_t i = first; i < logins.size(); ++i) {
            const auto answer = hubd->expect(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE, std::chrono::minutes(5));
            if (answer.has_error())
                fail("OPEN answered " + answer.error().what());
        }
        run.batches[first] = ms_since(begin) / static_cast<double>(count);
    }

    // Until every session process serves ".public": nothing is starting
    // when the probes begin.
    void settle()
    {
        const auto deadline = clock_type::now() + settle_timeout;
        for (size_t i = 0; i < logins.size(); ++i) {
            const std::string path = work_dir_of(temp, logins[i].pid()) + "/run/.public";
            struct stat st {};
            while (::stat(path.c_str(), &st) != 0) {
                if (clock_type::now() > deadline)
                    fail("no .public at " + path);
                hubd->pump(milliseconds(20));
            }
        }
        hubd->pump(milliseconds(300));
    }

    probe_t probe()
    {
        probe_t probe;
        logins.push_back(login_t::new_namespace());
        const pid_t login = logins.back().pid();
        std::tie(probe.bare_ms, probe.bare_kb) = bare.measure(login);
        const std::string public_path = work_dir_of(temp, login) + "/run/.public";
        // Whatever the daemon had to say before is not this probe's.
        hubd->pump(milliseconds(50));

        const double master_cpu = cpu_ms(hubd->pid());
        const uint64_t master_faults = minor_faults(hubd->pid());
        const auto begin = clock_type::now();
        hubd->send(open_request(login));
        const auto answer = hubd->expect(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE, probe_timeout);
        probe.open_ms = ms_since(begin);
        probe.master_cpu_ms = cpu_ms(hubd->pid()) - master_cpu;
        probe.master_faults = static_cast<double>(minor_faults(hubd->pid()) - master_faults);
        if (answer.has_error() || !answer.put_env())
            fail("OPEN answered " + answer.error().what());

        int tool = -1;
        while ((tool = nv_test::connect_to(public_path)) < 0) {
            if (clock_type::now() - begin > probe_timeout)
                fail("no .public at " + public_path);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        probe.public_ms = ms_since(begin);

        // A tool registers itself; the session process passes its list of
        // applications on to the master, which reports it to HubD.
        nv::Public2HubdMessage registration;
        registration.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
        registration.mutable_appinfo()->set_app(nv::APP_CONSOLE_TOOL);
        registration.mutable_appinfo()->set_pid(::getpid());
        registration.mutable_appinfo()->set_config_revision(1);
        if (!nv_test::send_all(tool, frame(registration.SerializeAsString())))
            fail("send to .public");
        pid_t session = 0;
        while (session == 0) {
            const auto left = probe_timeout - (clock_type::now() - begin);
            const auto report = hubd->recv(std::chrono::duration_cast<milliseconds>(left));
            if (!report)
                fail("no report of the new session process");
            if (report->tag() != nv::Session2HubdMessage::MY_INFO_NOTIFICATION)
                continue;
            for (const auto& fork : report->info().fork()) {
                for (const auto& info : fork.appinfo()) {
                    if (info.app() == nv::APP_CONSOLE_TOOL && info.pid() == ::getpid() &&
                        reported.insert(fork.pid()).second)
                        session = static_cast<pid_t>(fork.pid());
                }
            }
        }
        probe.link_ms = ms_since(begin);
        probe.session_cpu_ms = cpu_ms(session);
        probe.session_kb = private_kb(session);
        probe.master_kb = private_kb(hubd->pid());
        probe.master_rss_kb = static_cast<double>(memory_of(hubd->pid()).rss_kb);
        ::close(tool);
        return probe;
    }

    size_t probes_per_level;
    bare_forker_t& bare;
    scratch_dir_t dir;
    std::string temp = dir.file("tmp");
    public_sink_t public_socket{dir.file("hubd-public")};
    std::optional<hubd_t> hubd;
    std::vector<login_t> logins;
    // Session processes already seen with the tool's registration.
    std::set<uint32_t> reported;
};

struct arguments_t {
    size_t rounds = 3;
    size_t probes = 10;
    std::vector<size_t> levels{0, 100, 1000};
    std::vector<std::string> daemons;
};

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--rounds" && has_value) {
            arguments.rounds = std::stoul(argv[++i]);
        } else if (arg == "--probes" && has_value) {
            arguments.probes = std::stoul(argv[++i]);
        } else if (arg == "--levels" && has_value) {
            arguments.levels.clear();
            std::istringstream list(argv[++i]);
            for (std::string level; std::getline(list, level, ',');)
                arguments.levels.push_back(std::stoul(level));
            std::sort(arguments.levels.begin(), arguments.levels.end());
        } else if (arg.rfind("--", 0) == 0) {
            fail("usage: session_bench [--rounds N] [--probes N] [--levels A,B,...] [DAEMON...]");
        } else {
            arguments.daemons.push_back(arg);
        }
    }
    check_daemons(arguments.daemons);
    if (arguments.rounds == 0 || arguments.probes == 0)
        fail("at least one round and one probe");
    return arguments;
}

template <class Field> std::vector<double> collect(const std::vector<run_t>& runs, size_t level, Field field)
{
    std::vector<double> values;
    for (const auto& run : runs) {
        const auto found = run.probes.find(level);
        if (found == run.probes.end())
            continue;
        for (const auto& probe : found->second)
            values.push_back(probe.*field);
    }
    return values;
}

void report(const std::string& daemon, const std::vector<run_t>& runs, const std::vector<size_t>& levels)
{
    std::printf("\n%s\n", daemon.empty() ? "nivra-session (this build)" : daemon.c_str());
    std::printf("%8s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "sessions", "bare ms", "open ms",
                "open/bare", "master cpu", "faults", "public ms", "link ms", "child cpu", "bare KiB", "child KiB", "child/bare", "all KiB", "master KiB",
                "master Rss");
    for (const size_t level : levels) {
        const double bare = median(collect(runs, level, &probe_t::bare_ms));
        const double open = median(collect(runs, level, &probe_t::open_ms));
        const double bare_kb = median(collect(runs, level, &probe_t::bare_kb));
        const double child_kb = median(collect(runs, level, &probe_t::session_kb));
        std::vector<double> all_kb;
        for (const auto& run : runs) {
            const auto found = run.sessions_kb.find(level);
            if (found != run.sessions_kb.end())
                all_kb.push_back(found->second);
        }
        std::printf("%8zu %9.2f %9.2f %9.2f %9.2f %9.0f %9.2f %9.2f %9.2f %9.0f %9.0f %9.2f %9.0f %9.0f %9.0f\n", level,
                    bare, open, open / bare, median(collect(runs, level, &probe_t::master_cpu_ms)),
                    median(collect(runs, level, &probe_t::master_faults)),
                    median(collect(runs, level, &probe_t::public_ms)),
                    median(collect(runs, level, &probe_t::link_ms)),
                    median(collect(runs, level, &probe_t::session_cpu_ms)), bare_kb, child_kb, child_kb / bare_kb,
                    median(all_kb), median(collect(runs, level, &probe_t::master_kb)),
                    median(collect(runs, level, &probe_t::master_rss_kb)));
    }
    // A new session process shares its pages with the master: what the
    // master writes after each fork, in memory every session shares, grows
    // the newest one with every session open.
    const size_t few = levels.front();
    const size_t many = levels.back();
    if (many > few) {
        const double few_kb = median(collect(runs, few, &probe_t::session_kb));
        const double many_kb = median(collect(runs, many, &probe_t::session_kb));
        const double few_open = median(collect(runs, few, &probe_t::open_ms));
        const double many_open = median(collect(runs, many, &probe_t::open_ms));
        const double few_bare = median(collect(runs, few, &probe_t::bare_ms));
        const double many_bare = median(collect(runs, many, &probe_t::bare_ms));
        std::printf("newest session's private memory at %zu against %zu sessions: %.0f / %.0f KiB = %.2f (goal: at "
                    "most 1.5)\n",
                    many, few, many_kb, few_kb, many_kb / few_kb);
        std::printf("OPEN at %zu against %zu sessions: %.2f / %.2f ms = %.2f (bare fork: %.2f / %.2f ms = %.2f)\n",
                    many, few, many_open, few_open, many_open / few_open, many_bare, few_bare, many_bare / few_bare);
    }
    std::printf("batches of %zu OPENs sent together, ms per OPEN:", batch);
    std::map<size_t, std::vector<double>> batches;
    for (const auto& run : runs) {
        for (const auto& [first, ms] : run.batches)
            batches[first].push_back(ms);
    }
    for (const auto& [first, ms] : batches)
        std::printf(" %zu+ %.1f", first, median(ms));
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const arguments_t arguments = parse(argc, argv);
        raise_fd_limit();
        bare_forker_t bare;
        std::printf("OPEN_SESSION_REQUEST to its response (ms), the master's CPU (ms) and minor page faults\n"
                    "meanwhile; to .public accepting and to the session process's first message on its master\n"
                    "link (ms); the new session process's CPU until then (ms); private memory (KiB) of the bare\n"
                    "child, the new session process, every session process and the master; the master's\n"
                    "resident memory (KiB); %zu round(s) of %zu probe(s) per level, medians\n",
                    arguments.rounds, arguments.probes);
        std::vector<std::vector<run_t>> runs(arguments.daemons.size());
        for (size_t round = 0; round < arguments.rounds; ++round) {
            for (size_t d = 0; d < arguments.daemons.size(); ++d) {
                run_t run;
                bench_t bench(arguments.daemons[d], arguments.probes, bare);
                for (const size_t level : arguments.levels)
                    bench.level(level, run);
                runs[d].push_back(std::move(run));
                std::fprintf(stderr, "round %zu, daemon %zu done\n", round + 1, d + 1);
            }
        }
        for (size_t d = 0; d < arguments.daemons.size(); ++d)
            report(arguments.daemons[d], runs[d], arguments.levels);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_bench: %s\n", e.what());
        return 1;
    }
}
