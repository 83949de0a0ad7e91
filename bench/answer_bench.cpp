// The answers of a session's state on ".public": GET_LEXMAP for the three
// option maps, through the real daemon under the stand-in HubD, whose
// public socket publishes three maps of --options options each to every
// session (lexmap_notification: options of about 56 bytes, so that 10 000
// a map make an answer of the three of about 1.7 MB). For each build of
// the daemon given, side by side, each with a daemon of its own:
//
// A. One client of the login user asks for the three maps --round-trips
//    times, reading each answer whole: the round trip (median, p90) and the
//    session process's CPU per answer (its scheduler time over the answers).
// B. --strangers stranger uids, a process each, ask for the three maps in a
//    loop for --seconds, reading every answer, while the login user's fresh
//    clients ask GET_CONFIG every 50 ms: the answers a second, the session's
//    CPU share and its CPU per answer, and the login user's round trips.
//
// Run as root:
//
//   answer_bench [--options N] [--round-trips N] [--strangers N] [--seconds S] [DAEMON...]
//
// Defaults: 10 000 options a map, 200 round trips, 4 strangers, 10 s.
// DAEMON: the builds to compare; none: the one built with the benchmark.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bench_clients.h"
#include "bench_session.h"

namespace {

using namespace bench;

constexpr uid_t stranger_base_uid = 210000;
constexpr auto user_interval = milliseconds(50);
constexpr auto user_deadline = seconds(5);
constexpr auto settle_time = seconds(1);

struct arguments_t {
    size_t options = 10000;
    int round_trips = 200;
    int strangers = 4;
    seconds duration{10};
    std::vector<std::string> daemons;
};

// --- Answers ---

// The answer's tag, field 1, comes first on the wire: checked without
// parsing megabytes.
bool is_lexmap_answer(const std::string& body)
{
    return body.size() >= 2 && body[0] == 0x08 && body[1] == nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE;
}

// CPU time a process has run, ms (the scheduler's account, to the
// microsecond); 0 when it is gone.
double cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/sched");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("se.sum_exec_runtime", 0) == 0)
            return std::stod(line.substr(line.find(':') + 1));
    }
    return 0;
}

// One connection's answer to `request`; empty when none came whole.
std::string ask(int fd, const std::string& request)
{
    std::string body;
    const auto deadline = clock_type::now() + answer_deadline;
    if (!send_until(fd, request, deadline) || read_frame(fd, body, deadline) != got_t::frame)
        return {};
    return body;
}

// The size of the session's answer, which must hold the published maps
// whole. (The daemon is ready once the session answers GET_LEXMAP.)
uint64_t answer_bytes(daemon_t& daemon, size_t options)
{
    const int fd = connect_within(daemon.public_path, connect_timeout);
    const std::string answer = fd >= 0 ? ask(fd, lexmap_request()) : std::string();
    if (fd >= 0)
        ::close(fd);
    nv::Hubd2PublicMessage reply;
    if (!reply.ParseFromString(answer) || reply.tag() != nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE ||
        reply.active_map().option_size() != static_cast<int>(options) ||
        reply.hardcoded_map().option_size() != static_cast<int>(options) ||
        reply.master_map().option_size() != static_cast<int>(options))
        fail("the session does not answer GET_LEXMAP with the published maps");
    return sizeof(uint32_t) + answer.size();
}

daemon_options_t options_for(const std::string& executable, const arguments_t& arguments)
{
    daemon_options_t options;
    options.executable = executable;
    options.lexmap_options = static_cast<int>(arguments.options);
    return options;
}

// --- A: one client's round trips ---

struct round_trips_t {
    std::vector<double> ms;
    double cpu_ms_per_answer = 0;
    uint64_t answer_bytes = 0;
};

round_trips_t round_trips(const std::string& executable, const arguments_t& arguments)
{
    daemon_t daemon(options_for(executable, arguments));
    round_trips_t result;
    result.answer_bytes = answer_bytes(daemon, arguments.options);
    daemon.monitor->drain(settle_time);

    // The login user's tool, in a process of its own; the daemon's monitor
    // channel is drained meanwhile.
    struct state_t {
        std::atomic<int> go{0};
        std::atomic<int> done{0};
        int made = 0;
        double ms[4096] = {};
    };
    if (arguments.round_trips > 4096)
        fail("--round-trips: at most 4096");
    shared_t<state_t> shared;
    const std::string path = daemon.public_path;
    const std::string request = lexmap_request();
    const int count = arguments.round_trips;
    child_t tool(login_uid, [&] {
        while (shared->go.load() == 0)
            wait_while(shared->go, 0);
        const int fd = connect_within(path, connect_timeout);
        for (int i = 0; fd >= 0 && i < count; ++i) {
            const auto begin = clock_type::now();
            if (!is_lexmap_answer(ask(fd, request)))
                break;
            shared->ms[shared->made++] = ms_between(begin, clock_type::now());
        }
        set_and_wake(shared->done, 1);
        for (;;)
            ::pause();
    });
    const double cpu_before = cpu_ms(daemon.session);
    set_and_wake(shared->go, 1);
    if (!daemon.monitor->wait_until([&] { return shared->done.load() != 0 || !tool.running(); }, seconds(600)))
        fail("the tool did not finish");
    const double cpu = cpu_ms(daemon.session) - cpu_before;
    if (shared->made != count)
        fail("the tool had " + std::to_string(shared->made) + " answers of " + std::to_string(count));
    result.ms.assign(shared->ms, shared->ms + shared->made);
    result.cpu_ms_per_answer = cpu / count;
    return result;
}

// --- B: strangers looping ---

enum { loop_answers, loop_ended };

void loop(const std::string& path, const std::string& request, member_t& self, const crew_state_t& crew)
{
    self.phase = 1;
    const int seen = next_command(crew, 0);
    int fd = -1;
    while (crew.command.load(std::memory_order_acquire) == seen) {
        if (fd < 0 && (fd = connect_within(path, connect_timeout)) < 0) {
            sleep_ms(100);
            continue;
        }
        if (is_lexmap_answer(ask(fd, request))) {
            self.count[loop_answers].fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        self.count[loop_ended].fetch_add(1, std::memory_order_relaxed);
        ::close(fd);
        fd = -1;
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

struct looped_t {
    long answers = 0;
    long ended = 0;
    double seconds = 0;
    double cpu_ms = 0;
    summary_t user;
    int asked = 0;
};

looped_t looped(const std::string& executable, const arguments_t& arguments)
{
    daemon_t daemon(options_for(executable, arguments));
    answer_bytes(daemon, arguments.options);
    monitor_t& monitor = *daemon.monitor;
    probe_t login(login_uid, daemon.public_path, config_request(), nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE);
    const std::string path = daemon.public_path;
    const std::string request = lexmap_request();
    crew_t crew(arguments.strangers, stranger_base_uid,
                [&](int, member_t& self, const crew_state_t& state) { loop(path, request, self, state); });
    if (!crew.wait_phase(monitor, 1, setup_deadline))
        fail("the strangers did not start");
    monitor.drain(settle_time);

    looped_t result;
    const double cpu_before = cpu_ms(daemon.session);
    const auto begin = clock_type::now();
    crew.command(1);
    result.asked = static_cast<int>(arguments.duration / user_interval);
    login.start(result.asked, user_interval, user_deadline);
    monitor.drain(arguments.duration);
    crew.command(2);
    result.seconds = ms_between(begin, clock_type::now()) / 1000;
    result.cpu_ms = cpu_ms(daemon.session) - cpu_before;
    result.answers = crew.total(loop_answers);
    result.ended = crew.total(loop_ended);
    if (!monitor.wait_until([&] { return login.finished() || !login.running(); }, user_deadline + seconds(10)) ||
        !login.finished())
        fail("the login user's probe did not finish");
    result.user = summarize(login.results());
    return result;
}

// --- The command line ---

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--options" && has_value)
            arguments.options = std::stoul(argv[++i]);
        else if (arg == "--round-trips" && has_value)
            arguments.round_trips = std::stoi(argv[++i]);
        else if (arg == "--strangers" && has_value)
            arguments.strangers = std::stoi(argv[++i]);
        else if (arg == "--seconds" && has_value)
            arguments.duration = seconds(std::stoul(argv[++i]));
        else if (arg.rfind("--", 0) == 0)
            fail("usage: answer_bench [--options N] [--round-trips N] [--strangers N] [--seconds S] [DAEMON...]");
        else
            arguments.daemons.push_back(arg);
    }
    check_daemons(arguments.daemons);
    // HubD's notification of the three maps stays well within a frame.
    if (arguments.options < 1 || arguments.options > 200000)
        fail("--options: 1 to 200000");
    if (arguments.round_trips < 1 || arguments.round_trips > 4096)
        fail("--round-trips: 1 to 4096");
    if (arguments.strangers < 1 || arguments.strangers > max_members)
        fail("--strangers: 1 to " + std::to_string(max_members));
    if (arguments.duration / user_interval > max_probes || arguments.duration < user_interval)
        fail("--seconds: 1 to " + std::to_string(max_probes * user_interval / seconds(1)));
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const arguments_t arguments = parse(argc, argv);
        start_clients_bench();
        std::printf("GET_LEXMAP of three option maps of %zu options each on a session's \".public\"\n",
                    arguments.options);
        for (size_t d = 0; d < arguments.daemons.size(); ++d)
            std::printf("daemon %zu: %s\n", d + 1,
                        arguments.daemons[d].empty() ? "nivra-session (this build)" : arguments.daemons[d].c_str());

        std::printf("\nA. The login user's tool, %d round trips on one connection, each answer read whole\n",
                    arguments.round_trips);
        std::printf("%-6s %12s %10s %10s %16s\n", "daemon", "answer (B)", "p50 (ms)", "p90 (ms)",
                    "session CPU/answer (ms)");
        for (size_t d = 0; d < arguments.daemons.size(); ++d) {
            std::printf("%-6zu ", d + 1);
            try {
                round_trips_t r = round_trips(arguments.daemons[d], arguments);
                std::sort(r.ms.begin(), r.ms.end());
                std::printf("%12llu %10.2f %10.2f %16.2f\n", static_cast<unsigned long long>(r.answer_bytes),
                            r.ms[r.ms.size() / 2], r.ms[r.ms.size() * 9 / 10], r.cpu_ms_per_answer);
            } catch (const std::exception& e) {
                std::printf("could not be measured: %s\n", e.what());
            }
        }

        std::printf("\nB. %d stranger uids asking in a loop for %lld s, reading every answer; the login user asks "
                    "GET_CONFIG every %lld ms\n",
                    arguments.strangers, static_cast<long long>(arguments.duration.count()),
                    static_cast<long long>(user_interval.count()));
        std::printf("%-6s %10s %8s %12s %16s %22s %11s\n", "daemon", "answers/s", "ended", "session CPU",
                    "CPU/answer (ms)", "GET_CONFIG p50/p99/max", "unanswered");
        for (size_t d = 0; d < arguments.daemons.size(); ++d) {
            std::printf("%-6zu ", d + 1);
            try {
                const looped_t r = looped(arguments.daemons[d], arguments);
                std::printf("%10.1f %8ld %11.0f%% %16.2f %8.1f/%6.1f/%6.1f %11d\n", r.answers / r.seconds, r.ended,
                            100 * r.cpu_ms / (1000 * r.seconds), r.answers ? r.cpu_ms / r.answers : 0.0, r.user.median,
                            r.user.p99, r.user.worst, r.user.failed);
            } catch (const std::exception& e) {
                std::printf("could not be measured: %s\n", e.what());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "answer_bench: %s\n", e.what());
        return 1;
    }
}
