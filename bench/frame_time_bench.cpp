// The walk's estimate of a frame's work (cf_parse_cost_t::cost_t::work,
// about a nanosecond a unit) against the time the frame really takes, for
// the shapes of frame that cost the most time per wire byte. Each shape is
// sized to the largest frame whose estimate is within a stranger's single
// frame (sn_loop_share_t::frame_bound), except the two sized by what they
// hold parsed, one on each side of the size from which a session gives its
// heap back to the system after a frame.
//
// In process: this thread's CPU time for the walk alone, and for the walk,
// the parse (as a link parses a frame: the whole body in one block) and the
// message's end, the median of several runs: with the heap given back after
// each as the daemon gives it back, and warm, on the pages of the run
// before.
//
// In the daemon: the CPU time of the session process's event-loop thread
// (/proc/PID/task/PID/schedstat, first field) around one frame from a
// stranger uid, through the real daemon under the stand-in HubD: reading,
// walk, parse, handling and the message's end, less what the idle session
// takes in as long (the heap trim that follows a large frame a second
// later is shown apart); and that time had each of the session's page faults
// meanwhile taken what one takes on a quiet machine (--fault-us, 2.5 us):
// a new page is the costliest part of a large frame, and a busy host makes
// it ten times dearer or more. The stranger connects first, then sends the
// frame and a GET_CONFIG_REQUEST behind it and waits for that answer (or
// for the session to end the connection), so that the frame is known
// handled. The median of several frames, each on a
// fresh connection to a fresh daemon per shape.
//
// Run as root:
//
//   frame_time_bench [--only process|daemon] [--runs N] [--bytes N] [--fault-us US] [--shapes NAME,...]
//
// --bytes: every shape about N bytes large instead, to compare walks over
// the same bytes.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "bench_clients.h"
#include "bench_session.h"
#include "cf_parse_cost.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "nv_test_wire.h"
#include "sn_loop_share.h"

namespace {

using namespace bench;
using nv_test::wire_t;
using request_t = nv::Public2HubdMessage;

constexpr uid_t stranger_uid = 200000;

// --- The shapes ---

// Field numbers of the records below Public2HubdMessage.
constexpr uint32_t option_field = 1;   // LexMap
constexpr uint32_t key_field = 1;      // LexOption
constexpr uint32_t value_field = 2;    // LexOption, in its oneof
constexpr uint32_t map_field = 3;      // LexOption, in its oneof
constexpr uint32_t item_field = 1;     // LexValue
constexpr uint32_t app_field = 1000;   // AppInfo
constexpr uint32_t pid_field = 1001;   // AppInfo
constexpr uint32_t session_info = 206; // AppInfo's extension SessionAppInfo
constexpr uint32_t fork_field = 1;     // SessionAppInfo
constexpr uint32_t fork_pid = 1;       // SessionFork
constexpr uint32_t fork_appinfo = 2;   // SessionFork
constexpr uint32_t origin_field = 1;   // NetIncident
constexpr uint32_t origin_pid = 2;     // NetIncident
// NetIncident's oneof members: ConnectionBlock, HttpBlock, MailIncident.
constexpr uint32_t incident_members[] = {10, 11, 12};

wire_t tagged(request_t::MessageTag tag) { return wire_t{}.field(1, tag); }

wire_t lexmap_request(const wire_t& lexmap)
{
    return tagged(request_t::SET_LEXMAP_REQUEST).field(request_t::kLexmapFieldNumber, lexmap);
}

const wire_t empty_option = wire_t{}.field(option_field, wire_t{}.field(key_field, std::string()));

// A record of the session's own number, holding `sessions` in its extension.
wire_t session_record(const wire_t& sessions)
{
    return wire_t{}.field(app_field, nv::APP_LINUX_SESSION).field(pid_field, 1).field(session_info, sessions);
}

wire_t appinfo_notification(const wire_t& sessions)
{
    return tagged(request_t::MY_APPINFO_NOTIFICATION).field(request_t::kAppinfoFieldNumber, session_record(sessions));
}

// A chain of records `depth` deep, each the only record of the only fork of
// the one above.
wire_t nested_records(int depth)
{
    wire_t record;
    for (int level = 0; level < depth; ++level)
        record = session_record(wire_t{}.field(fork_field, wire_t{}.field(fork_pid, 1).field(fork_appinfo, record)));
    return record;
}

enum class sized_t { by_work, held_below_trim, held_from_trim, by_count };

// What a frame holds parsed from which a link has the heap trimmed after it.
constexpr uint64_t trim_from = 1 << 20;

struct shape_t {
    const char* name;
    // The body of a frame of `count` units.
    std::function<std::string(size_t)> body;
    sized_t sized = sized_t::by_work;
    // by_count: the units it has.
    size_t count = 0;
};

// A GET_CONFIG_REQUEST whose `from` holds `length` bytes: a string alone.
std::string long_from(size_t length)
{
    return tagged(request_t::GET_CONFIG_REQUEST)
        .field(request_t::kAppFieldNumber, nv::APP_LINUX_FACE)
        .field(request_t::kFromFieldNumber, std::string(length, '.'))
        .bytes;
}

std::vector<shape_t> all_shapes()
{
    const auto options = [](size_t count) { return lexmap_request(wire_t{}.repeat(count, empty_option)).bytes; };
    return {
        {"empty-options", options},
        {"options-holding-maps",
         [](size_t count) {
             const wire_t option =
                 wire_t{}.field(option_field, wire_t{}.field(key_field, std::string()).field(map_field, wire_t{}));
             return lexmap_request(wire_t{}.repeat(count, option)).bytes;
         }},
        {"one-byte-items",
         [](size_t count) {
             const wire_t items = wire_t{}.repeat(count, wire_t{}.field(item_field, "x"));
             return lexmap_request(wire_t{}.field(option_field,
                                                  wire_t{}.field(key_field, std::string()).field(value_field, items)))
                 .bytes;
         }},
        {"appinfo-empty-forks",
         [](size_t count) {
             return appinfo_notification(wire_t{}.repeat(count, wire_t{}.field(fork_field, wire_t{}))).bytes;
         }},
        {"appinfo-forks-of-records",
         [](size_t count) {
             const wire_t records = wire_t{}.repeat(count, wire_t{}.field(fork_appinfo, wire_t{}));
             return appinfo_notification(wire_t{}.field(fork_field, wire_t{}.field(fork_pid, 1).raw(records.bytes)))
                 .bytes;
         }},
        {"appinfo-nested-records",
         [](size_t count) {
             // 30 records deep: 90 levels below the top's record.
             const wire_t chain = wire_t{}.field(fork_appinfo, nested_records(30));
             return appinfo_notification(wire_t{}.field(fork_field, wire_t{}.field(fork_pid, 1).repeat(count, chain)))
                 .bytes;
         }},
        {"oneof-value-map",
         [](size_t count) {
             const wire_t turns =
                 wire_t{}.repeat(count, wire_t{}.field(value_field, wire_t{}).field(map_field, wire_t{}));
             return lexmap_request(
                        wire_t{}.field(option_field, wire_t{}.field(key_field, std::string()).raw(turns.bytes)))
                 .bytes;
         }},
        {"oneof-incident",
         [](size_t count) {
             wire_t turn;
             for (const uint32_t member : incident_members)
                 turn.field(member, wire_t{});
             const wire_t incident =
                 wire_t{}.field(origin_field, nv::APP_LINUX_FACE).field(origin_pid, 1).repeat(count, turn);
             return tagged(request_t::MY_INCIDENTS_NOTIFICATION).field(request_t::kIncidentFieldNumber, incident).bytes;
         }},
        {"lexmap-again",
         [](size_t count) {
             return tagged(request_t::SET_LEXMAP_REQUEST)
                 .repeat(count, wire_t{}.field(request_t::kLexmapFieldNumber, wire_t{}))
                 .bytes;
         }},
        {"string-64KiB", long_from, sized_t::by_count, size_t{64} << 10},
        {"string-1MiB", long_from, sized_t::by_count, size_t{1} << 20},
        {"string-16MiB", long_from, sized_t::by_count, (size_t{16} << 20) - 64},
        {"held-below-1MiB", options, sized_t::held_below_trim},
        {"held-from-1MiB", options, sized_t::held_from_trim},
    };
}

const cf_parse_cost_t& table() { return cf_parse_cost_t::of<request_t>(); }

cf_parse_cost_t::cost_t walk(const std::string& body) { return table().walk(body.data(), body.size()); }

// The units the shape repeats: the most whose frame fits `fits`, and
// `bytes` when given.
size_t largest_count(const shape_t& shape, const std::function<bool(const cf_parse_cost_t::cost_t&)>& fits,
                     size_t bytes = 0)
{
    const auto within = [&](size_t count) {
        const std::string body = shape.body(count);
        return bytes != 0 ? body.size() <= bytes : fits(walk(body));
    };
    size_t low = 0;
    size_t high = 1;
    while (within(high)) {
        low = high;
        high *= 2;
        if (high > (size_t{1} << 26))
            fail(std::string(shape.name) + ": no size reaches the bound");
    }
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        (within(middle) ? low : high) = middle;
    }
    return low;
}

// `bytes`: every shape about that large instead, to time the walk alone
// over the same bytes whatever it estimates.
std::string sized_body(const shape_t& shape, size_t bytes)
{
    if (bytes != 0)
        return shape.body(largest_count(
            shape, [&](const auto&) { return false; }, bytes));
    switch (shape.sized) {
    case sized_t::by_work:
        return shape.body(largest_count(
            shape, [](const auto& cost) { return !cost.malformed && cost.work() <= sn_loop_share_t::frame_bound; }));
    case sized_t::held_below_trim:
        return shape.body(largest_count(shape, [](const auto& cost) { return cost.heap < trim_from; }));
    case sized_t::held_from_trim:
        return shape.body(largest_count(shape, [](const auto& cost) { return cost.heap < trim_from; }) + 1);
    case sized_t::by_count: return shape.body(shape.count);
    }
    return {};
}

// --- In process ---

uint64_t thread_cpu_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// What a page fault takes on this machine now, us: a new page is the
// costliest part of a large frame, and a loaded host makes it several
// times dearer than a quiet one.
double page_fault_us(size_t pages = 1024)
{
    constexpr size_t page = 4096;
    void* mapped = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        fail("mmap");
    auto* bytes = static_cast<volatile char*>(mapped);
    const uint64_t begin = thread_cpu_ns();
    for (size_t i = 0; i < pages; ++i)
        bytes[i * page] = 1;
    const uint64_t end = thread_cpu_ns();
    ::munmap(mapped, pages * page);
    return static_cast<double>(end - begin) / pages / 1000;
}

// What a page fault takes while a frame is handled: a few pages every few
// milliseconds, from a thread of its own, averaged.
class fault_sampler_t {
public:
    fault_sampler_t() : thread([this] { sample(); }) {}
    ~fault_sampler_t() { stop(); }
    fault_sampler_t(const fault_sampler_t&) = delete;
    fault_sampler_t& operator=(const fault_sampler_t&) = delete;

    // The mean, us; the thread ends.
    double stop()
    {
        if (thread.joinable()) {
            done = true;
            thread.join();
        }
        return samples != 0 ? total_us / samples : page_fault_us();
    }

private:
    void sample()
    {
        while (!done) {
            total_us += page_fault_us(sample_pages);
            ++samples;
            sleep_ms(sample_period_ms);
        }
    }

    static constexpr size_t sample_pages = 128;
    static constexpr long sample_period_ms = 2;
    std::atomic<bool> done{false};
    double total_us = 0;
    int samples = 0;
    // Last: it starts once the words it writes are built.
    std::thread thread;
};

// The median CPU time of `runs` runs of `work`, ns; `between` runs after
// each, untimed.
double timed(
    int runs, const std::function<void()>& work, const std::function<void()>& between = [] {})
{
    std::vector<double> ns;
    for (int i = 0; i < runs; ++i) {
        const uint64_t begin = thread_cpu_ns();
        work();
        ns.push_back(static_cast<double>(thread_cpu_ns() - begin));
        between();
    }
    return median(ns);
}

struct in_process_t {
    double walk_ns = 0;
    double parse_ns = 0; // walk, parse and end
    double warm_ns = 0;  // the same on pages kept from the run before
};

in_process_t in_process(const std::string& body, int runs)
{
    in_process_t result;
    uint64_t sink = 0;
    result.walk_ns = timed(runs, [&] { sink += walk(body).objects; });
    const auto parse = [&] {
        sink += walk(body).objects;
        request_t message;
        google::protobuf::io::ArrayInputStream stream(body.data(), static_cast<int>(body.size()),
                                                      static_cast<int>(body.size()));
        sink += message.ParsePartialFromZeroCopyStream(&stream);
    };
    // As the daemon does, the heap is given back after a frame that held a
    // MiB or more, and the next takes its pages again.
    const bool trimmed = walk(body).heap >= trim_from;
    result.parse_ns = timed(runs, parse, [&] {
        if (trimmed)
            ::malloc_trim(0);
    });
    // And with the heap kept, the allocator told to keep what it frees: the
    // processor's part alone, without page faults.
    constexpr int kept = 1 << 30;
    ::mallopt(M_TRIM_THRESHOLD, kept);
    ::mallopt(M_MMAP_THRESHOLD, kept);
    parse();
    result.warm_ns = timed(runs, parse);
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
    ::malloc_trim(0);
    if (sink == 0)
        std::printf(" ");
    return result;
}

// --- In the daemon ---

// CPU time a thread has spent on a processor, ns; 0 when it is gone.
uint64_t thread_run_ns(pid_t pid, pid_t tid)
{
    const std::string stat =
        nv_test::read_file_or_empty("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    return std::strtoull(stat.c_str(), nullptr, 10);
}

// How the stranger's frame ended: answered; parsed and its connection
// ended (a stranger's record or incidents, a frame lacking required
// fields), handled as well; or refused unparsed for what it would cost
// (EC_LIMIT_REACHED), or worse, where the time measured is not the frame's.
enum outcome_t : long { handled, closed_on_it, refused, no_answer, unconnected };

const char* name_of(outcome_t outcome)
{
    switch (outcome) {
    case handled: return "handled";
    case closed_on_it: return "handled, closed";
    case refused: return "REFUSED";
    case no_answer: return "no answer";
    case unconnected: return "no connection";
    }
    return "?";
}

// The stranger's words.
enum { word_outcome };

constexpr auto settle = milliseconds(300);
constexpr auto idle_span = milliseconds(300);
// After the frame's outcome: its relay's answer and the message's end; and
// then, apart, the heap trim that follows a large frame a quiet second
// after its message is gone.
constexpr auto after_frame = milliseconds(40);
constexpr auto trim_span = milliseconds(1300);
constexpr auto frame_deadline = seconds(60);

outcome_t send_and_wait(int fd, const std::string& frame)
{
    const auto deadline = clock_type::now() + frame_deadline;
    if (!send_until(fd, frame + config_request(), deadline))
        return no_answer;
    long error = nv::EC_OK;
    for (;;) {
        std::string body;
        switch (read_frame(fd, body, deadline)) {
        case got_t::closed: return error == nv::EC_LIMIT_REACHED ? refused : closed_on_it;
        case got_t::late: return no_answer;
        case got_t::frame: break;
        }
        nv::Hubd2PublicMessage reply;
        if (reply.ParseFromString(body) && reply.has_error() && reply.error().code() != nv::EC_OK)
            error = reply.error().code();
        if (is_reply(body, nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE))
            return handled;
    }
}

// For each command 2k+1: a fresh connection, then phase 2k+1; for 2k+2: the
// frame, its outcome, then phase 2k+2.
void stranger(const std::string& path, const std::string& frame, member_t& self, const crew_state_t& crew)
{
    int fd = -1;
    for (int seen = 0;;) {
        seen = next_command(crew, seen);
        if (seen % 2 == 1) {
            if (fd >= 0)
                ::close(fd);
            fd = connect_within(path, connect_timeout);
        } else {
            self.count[word_outcome] = fd < 0 ? unconnected : send_and_wait(fd, frame);
        }
        self.phase = seen;
    }
}

struct in_daemon_t {
    double loop_ns = 0; // the median
    double low_ns = 0;
    double high_ns = 0;
    uint64_t faults = 0;         // the session's page faults meanwhile, the median
    double fault_us = 0;         // what a page fault took then, the median
    double quiet_ns = 0;         // the loop's time at a quiet machine's faults, the median
    double trim_ns = 0;          // the loop's time after it, the heap trim's, the median
    outcome_t outcome = handled; // the worst seen
};

in_daemon_t in_daemon(const std::string& frame, int runs, double quiet_fault_us)
{
    daemon_t daemon;
    monitor_t& monitor = *daemon.monitor;
    const std::string path = daemon.public_path;
    crew_t crew(1, stranger_uid,
                [&](int, member_t& self, const crew_state_t& state) { stranger(path, frame, self, state); });
    const pid_t session = daemon.session;
    in_daemon_t result;
    std::vector<double> loop;
    std::vector<double> faults;
    std::vector<double> fault_us;
    std::vector<double> quiet;
    std::vector<double> trim;
    for (int run = 0; run < runs; ++run) {
        crew.command(2 * run + 1);
        if (!crew.wait_phase(monitor, 2 * run + 1, setup_deadline))
            fail("the stranger did not connect");
        monitor.drain(settle);
        const auto idle_from = clock_type::now();
        const uint64_t idle_ns = thread_run_ns(session, session);
        monitor.drain(idle_span);
        const auto frame_from = clock_type::now();
        const uint64_t frame_ns = thread_run_ns(session, session);
        const uint64_t faults_before = minor_faults(session);
        fault_sampler_t sampler;
        crew.command(2 * run + 2);
        if (!crew.wait_phase(monitor, 2 * run + 2, frame_deadline + seconds(10)))
            fail("the stranger had no outcome");
        monitor.drain(after_frame);
        fault_us.push_back(sampler.stop());
        const auto frame_to = clock_type::now();
        const uint64_t done_ns = thread_run_ns(session, session);
        faults.push_back(static_cast<double>(minor_faults(session) - faults_before));
        if (done_ns == 0)
            fail("the session is gone");
        const double idle_rate = static_cast<double>(frame_ns - idle_ns) / ms_between(idle_from, frame_from);
        loop.push_back(static_cast<double>(done_ns - frame_ns) - idle_rate * ms_between(frame_from, frame_to));
        quiet.push_back(loop.back() - faults.back() * std::max(0.0, fault_us.back() - quiet_fault_us) * 1000);
        monitor.drain(trim_span);
        trim.push_back(static_cast<double>(thread_run_ns(session, session) - done_ns) -
                       idle_rate * ms_between(frame_to, clock_type::now()));
        result.outcome = std::max(result.outcome, static_cast<outcome_t>(crew.member(0).count[word_outcome].load()));
    }
    result.loop_ns = median(loop);
    result.faults = static_cast<uint64_t>(median(faults));
    result.fault_us = median(fault_us);
    result.quiet_ns = median(quiet);
    result.trim_ns = median(trim);
    result.low_ns = *std::min_element(loop.begin(), loop.end());
    result.high_ns = *std::max_element(loop.begin(), loop.end());
    return result;
}

// --- The command line ---

struct arguments_t {
    bool process = true;
    bool daemon = true;
    int runs = 5;
    size_t bytes = 0;
    double quiet_fault_us = 2.5;
    std::vector<std::string> shapes;
};

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--only" && has_value) {
            const std::string part = argv[++i];
            if (part != "process" && part != "daemon")
                fail("--only: process or daemon");
            arguments.process = part == "process";
            arguments.daemon = part == "daemon";
        } else if (arg == "--runs" && has_value) {
            arguments.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--fault-us" && has_value) {
            arguments.quiet_fault_us = std::strtod(argv[++i], nullptr);
        } else if (arg == "--bytes" && has_value) {
            arguments.bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--shapes" && has_value) {
            std::istringstream in(argv[++i]);
            for (std::string name; std::getline(in, name, ',');)
                arguments.shapes.push_back(name);
        } else {
            fail("usage: frame_time_bench [--only process|daemon] [--runs N] [--bytes N] [--fault-us US] "
                 "[--shapes NAME,...]");
        }
    }
    return arguments;
}

bool chosen(const arguments_t& arguments, const shape_t& shape)
{
    return arguments.shapes.empty() ||
           std::find(arguments.shapes.begin(), arguments.shapes.end(), shape.name) != arguments.shapes.end();
}

double us(double ns) { return ns / 1000; }

} // namespace

int main(int argc, char** argv)
{
    try {
        const arguments_t arguments = parse(argc, argv);
        std::signal(SIGPIPE, SIG_IGN);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        raise_fd_limit();
        std::printf("A stranger's frame: the walk's estimate (work, ~ns) against its time; a frame of each shape as "
                    "large as %llu units allow,\nor sized by what it holds parsed. Times in us; ratio = time / "
                    "estimate. In the daemon, the loop's time as measured,\nthe session's page faults meanwhile and "
                    "what one took, and the loop's time had each taken %.1f us, as on a quiet machine\n(goal: the "
                    "measured ratio at most 1, and 0.5 or more where the frame's blocks took new pages).\n",
                    static_cast<unsigned long long>(sn_loop_share_t::frame_bound), arguments.quiet_fault_us);
        std::printf("A page fault takes %.1f us now (load %s)\n", page_fault_us(),
                    nv_test::read_file_or_empty("/proc/loadavg").substr(0, 14).c_str());
        std::printf("%-26s %8s %9s %7s %7s %7s %7s %8s %7s %7s %7s %6s", "shape", "bytes", "heap", "blocks", "held",
                    "levels", "fields", "estimate", "walk", "parse", "warm", "ratio");
        if (arguments.daemon)
            std::printf(" %8s %15s %6s %6s %6s %8s %6s %6s %s", "loop", "low-high", "ratio", "faults", "us", "quiet",
                        "ratio", "trim", "outcome");
        std::printf("\n");
        bool met = true;
        for (const shape_t& shape : all_shapes()) {
            if (!chosen(arguments, shape))
                continue;
            const std::string body = sized_body(shape, arguments.bytes);
            const auto cost = walk(body);
            const double estimate = static_cast<double>(cost.work());
            std::printf("%-26s %8zu %9llu %7llu %7llu %7llu %7llu %8.0f", shape.name, body.size(),
                        static_cast<unsigned long long>(cost.heap), static_cast<unsigned long long>(cost.objects),
                        static_cast<unsigned long long>(cost.objects_held),
                        static_cast<unsigned long long>(cost.levels), static_cast<unsigned long long>(cost.fields),
                        us(estimate));
            if (arguments.process) {
                const in_process_t timing = in_process(body, arguments.runs * 2 + 1);
                std::printf(" %7.0f %7.0f %7.0f %6.2f", us(timing.walk_ns), us(timing.parse_ns), us(timing.warm_ns),
                            timing.parse_ns / estimate);
            } else {
                std::printf(" %7s %7s %7s %6s", "", "", "", "");
            }
            if (arguments.daemon) {
                const in_daemon_t timing = in_daemon(test_hubd::frame(body), arguments.runs, arguments.quiet_fault_us);
                const double quiet_ratio = timing.quiet_ns / estimate;
                const double ratio = timing.loop_ns / estimate;
                const bool fine = timing.outcome <= closed_on_it && ratio <= 1 && (timing.faults == 0 || ratio >= 0.5);
                met = met && fine;
                char range[32];
                std::snprintf(range, sizeof range, "%.0f-%.0f", us(timing.low_ns), us(timing.high_ns));
                std::printf(" %8.0f %15s %6.2f %6llu %6.1f %8.0f %6.2f %6.0f %s%s", us(timing.loop_ns), range, ratio,
                            static_cast<unsigned long long>(timing.faults), timing.fault_us, us(timing.quiet_ns),
                            quiet_ratio, us(timing.trim_ns), name_of(timing.outcome),
                            fine ? "" : ", NOT within the goal");
            }
            std::printf("\n");
        }
        if (arguments.daemon)
            std::printf("\n%s\n", met ? "every shape within the goal" : "some shape NOT within the goal");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frame_time_bench: %s\n", e.what());
        return 1;
    }
}
