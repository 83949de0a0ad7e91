// What a stranger's frame becomes in a session process: its memory and the
// time of the event loop, through the real daemon under the stand-in HubD,
// for each build of the daemon given, side by side. Every client is a
// process of its own under the uid it is given; the login carries its login
// uid, as pam_loginuid sets it, so that the session knows its user. Every
// figure is read from outside: from sockets and from /proc (the session
// process's VmRSS, read every 5 ms by a thread). Each measurement starts a
// daemon of its own; the builds take turns, so that all see the same load
// on the machine.
//
// Four shapes of frame, cheap on the wire and costly once parsed, each from
// a stranger uid to the session's ".public":
//   empty incidents  a MY_INCIDENTS_NOTIFICATION of empty incident entries,
//                    3 bytes each, which fail to parse for their missing
//                    required fields;
//   empty options    a SET_LEXMAP_REQUEST whose option map holds options of
//                    an empty key alone, 4 bytes each;
//   empty items      a SET_LEXMAP_REQUEST of one option whose value holds
//                    empty items, 2 bytes each;
//   unknown fields   a GET_CONFIG_REQUEST carrying unknown varint fields, 2
//                    bytes each.
//
// A. One frame of each shape and size. The session's VmRSS before it, its
//    peak, and 10 s after the stranger had its outcome (an answer, or its
//    connection ended: EC_LIMIT_REACHED or closed); meanwhile the login
//    user's fresh clients ask GET_CONFIG every 20 ms: the worst round trip
//    is how long the frame held the event loop. Goals: a rise of at most
//    64 MiB, and within 32 MiB of the start 10 s later.
// B. One stranger uid, and then 16 at once, send 4 MiB frames of the four
//    shapes in turn, back to back, connecting again whenever the session
//    ends a connection, for 30 s, while the login user asks GET_CONFIG
//    every 0.2 s, each within 3 s. Goals: none unanswered, the user's p99
//    within 50 ms.
//
// Run as root:
//
//   frame_cost_bench [--only A|B] [--sizes MiB,...] [--after S] [--seconds S] [--strangers N,...] [DAEMON...]
//
// --sizes: A's frames (4,16); --after: how long after its outcome A reads
// the memory again (10 s); --seconds: how long B's strangers send (30 s);
// --strangers: B's numbers of stranger uids (1,16). DAEMON: the builds to
// compare; none: the one built with the benchmark.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bench_clients.h"
#include "bench_session.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"

namespace {

using namespace bench;
using namespace bench::wire;

// Strangers' uids, as a subordinate range gives them.
constexpr uid_t stranger_base_uid = 200000;

constexpr size_t mib_bytes = size_t{1} << 20;

// Before the memory is read at the start: the session has settled.
constexpr auto settle_time = seconds(1);
constexpr auto rss_period_ms = 5;

// A: the login user's probes, in rounds until the stranger has its outcome;
// each waits out however long the session holds its loop.
constexpr auto hold_probe_interval = milliseconds(20);
constexpr int hold_probes_per_round = 50;
constexpr auto hold_probe_deadline = seconds(180);
// A frame is written whole within the first, and has its outcome within
// the second.
constexpr auto write_deadline = seconds(60);
constexpr auto outcome_deadline = seconds(180);

// B.
constexpr size_t flood_frame_bytes = 4 * mib_bytes;
constexpr auto user_interval = milliseconds(200);
constexpr auto user_deadline = seconds(3);

// The goals.
constexpr double rise_goal_mib = 64;
constexpr double kept_goal_mib = 32;
constexpr double p99_goal_ms = 50;

double mib(uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

// --- The shapes, written by hand ---

// The frames are written byte by byte (wire_t) rather than built as
// messages, so that a 16 MiB frame costs this program its bytes alone;
// check_shapes compares small ones with the library's own.

enum class shape_t { incidents, options, items, unknown };
constexpr shape_t shapes[] = {shape_t::incidents, shape_t::options, shape_t::items, shape_t::unknown};

const char* name_of(shape_t shape)
{
    switch (shape) {
    case shape_t::incidents: return "empty incidents";
    case shape_t::options: return "empty options";
    case shape_t::items: return "empty items";
    case shape_t::unknown: return "unknown fields";
    }
    return "?";
}

// Fields of Public2HubdMessage the shapes here alone use.
constexpr int app_field = 20;
// Not a field of Public2HubdMessage, and the cheapest to repeat.
constexpr int unknown_field = 3;

// The body of a request of `shape` with `count` repeated units.
std::string body_of(shape_t shape, size_t count)
{
    const std::string empty_key = delimited(key_field, "");
    switch (shape) {
    case shape_t::incidents:
        return tagged(nv::Public2HubdMessage::MY_INCIDENTS_NOTIFICATION) + times(delimited(incident_field, ""), count);
    case shape_t::options:
        return tagged(nv::Public2HubdMessage::SET_LEXMAP_REQUEST) +
               delimited(lexmap_field, times(delimited(option_field, empty_key), count));
    case shape_t::items:
        return tagged(nv::Public2HubdMessage::SET_LEXMAP_REQUEST) +
               delimited(lexmap_field,
                         delimited(option_field,
                                   empty_key + delimited(value_field, times(delimited(item_field, ""), count))));
    case shape_t::unknown:
        return tagged(nv::Public2HubdMessage::GET_CONFIG_REQUEST) + key(app_field, varint_type) +
               varint(nv::APP_LINUX_FACE) + times(key(unknown_field, varint_type) + varint(0), count);
    }
    return {};
}

// A frame of `shape` whose body is at most `bytes`, and within a few bytes
// of it: as many units as fit beside the fields around them.
std::string frame_of(shape_t shape, size_t bytes)
{
    const size_t around = body_of(shape, 0).size() + 8; // the lengths' varints grow
    const size_t unit = body_of(shape, 1).size() - body_of(shape, 0).size();
    return test_hubd::frame(body_of(shape, (bytes - around) / unit));
}

// The hand-written bytes against the library's, with three units each.
void check_shapes()
{
    using request_t = nv::Public2HubdMessage;
    request_t incidents;
    incidents.set_tag(request_t::MY_INCIDENTS_NOTIFICATION);
    request_t options;
    options.set_tag(request_t::SET_LEXMAP_REQUEST);
    request_t items;
    items.set_tag(request_t::SET_LEXMAP_REQUEST);
    auto* option = items.mutable_lexmap()->add_option();
    option->set_key("");
    for (int i = 0; i < 3; ++i) {
        incidents.add_incident();
        options.mutable_lexmap()->add_option()->set_key("");
        option->mutable_value()->add_item("");
    }
    request_t unknown;
    const std::string unknown_bytes = body_of(shape_t::unknown, 3);
    const bool fine = !incidents.IsInitialized() &&
                      incidents.SerializePartialAsString() == body_of(shape_t::incidents, 3) &&
                      options.SerializeAsString() == body_of(shape_t::options, 3) &&
                      items.SerializeAsString() == body_of(shape_t::items, 3) &&
                      unknown.ParseFromString(unknown_bytes) && unknown.tag() == request_t::GET_CONFIG_REQUEST &&
                      unknown.app() == nv::APP_LINUX_FACE && unknown.SerializeAsString() == unknown_bytes;
    if (!fine)
        fail("the hand-written frames differ from the library's");
}

// --- The session's memory ---

// VmRSS of /proc/PID/status, KiB; 0 when the process is gone. Cheap enough
// to read every few milliseconds, unlike smaps_rollup, which walks every
// mapping under the lock the session needs to map more.
uint64_t rss_kb(pid_t pid)
{
    const std::string status = nv_test::read_file_or_empty("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 10);
}

// The peak of a process's VmRSS, read by a thread of its own so that a
// peak is seen whatever the main thread waits for. Start it after the last
// fork of a measurement.
class rss_peak_t {
public:
    explicit rss_peak_t(pid_t pid) : thread([this, pid] { watch(pid); }) {}
    ~rss_peak_t() { stop(); }
    rss_peak_t(const rss_peak_t&) = delete;
    rss_peak_t& operator=(const rss_peak_t&) = delete;

    // The peak so far, KiB; the thread ends.
    uint64_t stop()
    {
        if (thread.joinable()) {
            done = true;
            thread.join();
        }
        return peak;
    }

private:
    void watch(pid_t pid)
    {
        while (!done) {
            peak = std::max(peak.load(), rss_kb(pid));
            sleep_ms(rss_period_ms);
        }
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{0};
    // Last: it starts once the words it reads are built.
    std::thread thread;
};

// --- A: one frame ---

// What the stranger got after its frame.
enum outcome_t : long { answered, refused, error_reply, closed_on_it, no_reply, unwritten, unconnected };

const char* name_of(outcome_t outcome)
{
    switch (outcome) {
    case answered: return "answered";
    case refused: return "refused";
    case error_reply: return "error";
    case closed_on_it: return "closed";
    case no_reply: return "no answer";
    case unwritten: return "not written";
    case unconnected: return "no connection";
    }
    return "?";
}

// The stranger's words: its outcome, the error code of an error reply, the
// microseconds from its command to the outcome.
enum { one_outcome, one_error, one_us };

outcome_t outcome_of(int fd, const std::string& frame, clock_type::time_point begin, long& error)
{
    if (!send_until(fd, frame, begin + write_deadline))
        return clock_type::now() >= begin + write_deadline ? unwritten : closed_on_it;
    std::string body;
    switch (read_frame(fd, body, begin + outcome_deadline)) {
    case got_t::closed: return closed_on_it;
    case got_t::late: return no_reply;
    case got_t::frame: break;
    }
    nv::Hubd2PublicMessage reply;
    if (!reply.ParseFromString(body) || !reply.has_error())
        return answered;
    error = reply.error().code();
    return reply.error().code() == nv::EC_LIMIT_REACHED ? refused : error_reply;
}

// Connects, and on the command sends `frame` and waits for its outcome.
void send_one(const std::string& path, const std::string& frame, member_t& self, const crew_state_t& crew)
{
    const int fd = connect_within(path, connect_timeout);
    self.phase = 1;
    next_command(crew, 0);
    const auto begin = clock_type::now();
    long error = 0;
    const outcome_t outcome = fd < 0 ? unconnected : outcome_of(fd, frame, begin, error);
    self.count[one_outcome] = outcome;
    self.count[one_error] = error;
    self.count[one_us] =
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - begin).count());
    if (fd >= 0)
        ::close(fd);
    self.phase = 2;
}

struct one_frame_t {
    uint64_t start_kb = 0;
    uint64_t peak_kb = 0;
    uint64_t after_kb = 0;
    summary_t user;
    outcome_t outcome = no_reply;
    long error = 0;
    double outcome_s = 0;
    bool alive = false;
};

one_frame_t one_frame(const std::string& executable, const std::string& frame, seconds after)
{
    daemon_options_t options;
    options.executable = executable;
    daemon_t daemon(options);
    monitor_t& monitor = *daemon.monitor;
    probe_t login(login_uid, daemon.public_path, config_request(), nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE);
    const std::string path = daemon.public_path;
    crew_t stranger(1, stranger_base_uid,
                    [&](int, member_t& self, const crew_state_t& crew) { send_one(path, frame, self, crew); });
    if (!stranger.wait_phase(monitor, 1, setup_deadline))
        fail("the stranger did not start");
    monitor.drain(settle_time);

    one_frame_t result;
    result.start_kb = rss_kb(daemon.session);
    rss_peak_t peak(daemon.session);
    const auto begin = clock_type::now();
    stranger.command(1);
    std::vector<double> probes;
    const auto has_outcome = [&] { return stranger.at_phase(2) + stranger.ended() >= 1; };
    do {
        const auto round = login.run(monitor, hold_probes_per_round, hold_probe_interval, hold_probe_deadline);
        probes.insert(probes.end(), round.begin(), round.end());
    } while (!has_outcome() && clock_type::now() - begin < outcome_deadline + seconds(30));
    if (!has_outcome())
        fail("the stranger had no outcome");

    const member_t& words = stranger.member(0);
    result.outcome = static_cast<outcome_t>(words.count[one_outcome].load());
    result.error = words.count[one_error];
    const auto outcome_at = begin + std::chrono::microseconds(words.count[one_us].load());
    result.outcome_s = ms_between(begin, outcome_at) / 1000;
    const auto due = outcome_at + after;
    if (clock_type::now() < due)
        monitor.drain(std::chrono::duration_cast<milliseconds>(due - clock_type::now()));
    result.after_kb = rss_kb(daemon.session);
    result.peak_kb = std::max(peak.stop(), result.after_kb);
    result.user = summarize(probes);
    result.alive = daemon.session_alive();
    return result;
}

std::string outcome_text(const one_frame_t& result)
{
    char text[64];
    if (result.outcome == error_reply)
        std::snprintf(text, sizeof text, "error %ld %.1f s", result.error, result.outcome_s);
    else
        std::snprintf(text, sizeof text, "%s %.1f s", name_of(result.outcome), result.outcome_s);
    return text;
}

// The worst round trip, and how many had none within the deadline.
std::string worst_text(const summary_t& user)
{
    char text[64];
    if (user.failed)
        std::snprintf(text, sizeof text, "%.0f, %d unanswered", user.worst, user.failed);
    else
        std::snprintf(text, sizeof text, "%.1f", user.worst);
    return text;
}

bool part_a(const std::vector<std::string>& daemons, const std::vector<size_t>& sizes, seconds after)
{
    std::printf("\nA. One frame from a stranger uid. The session's VmRSS (MiB) before it, its peak, %lld s after the "
                "stranger's outcome;\n   the login user's worst GET_CONFIG round trip meanwhile (ms, one every "
                "%lld ms); the stranger's outcome and when (s)\n",
                static_cast<long long>(after.count()), static_cast<long long>(hold_probe_interval.count()));
    std::printf("   goals: a rise of at most %.0f MiB, and within %.0f MiB of the start %lld s later\n", rise_goal_mib,
                kept_goal_mib, static_cast<long long>(after.count()));
    std::printf("%-16s %6s %6s %7s %7s %8s %7s %8s %16s  %-18s %s\n", "shape", "size", "daemon", "start", "peak",
                "rise", "after", "kept", "user worst ms", "stranger", "goal");
    bool met = true;
    for (const size_t size : sizes) {
        for (const shape_t shape : shapes) {
            const std::string frame = frame_of(shape, size * mib_bytes);
            for (size_t d = 0; d < daemons.size(); ++d) {
                char what[32];
                std::snprintf(what, sizeof what, "%zu MiB", size);
                std::printf("%-16s %6s %6zu ", d == 0 ? name_of(shape) : "", d == 0 ? what : "", d + 1);
                try {
                    const one_frame_t r = one_frame(daemons[d], frame, after);
                    const double rise = mib(r.peak_kb) - mib(r.start_kb);
                    const double kept = mib(r.after_kb) - mib(r.start_kb);
                    const bool fine = r.alive && rise <= rise_goal_mib && kept <= kept_goal_mib;
                    met = met && fine;
                    std::printf("%7.1f %7.1f %+8.1f %7.1f %+8.1f %16s  %-18s %s%s\n", mib(r.start_kb), mib(r.peak_kb),
                                rise, mib(r.after_kb), kept, worst_text(r.user).c_str(), outcome_text(r).c_str(),
                                verdict(fine), r.alive ? "" : ", session GONE");
                } catch (const std::exception& e) {
                    met = false;
                    std::printf("could not be measured: %s\n", e.what());
                }
            }
        }
    }
    return met;
}

// --- B: strangers sending back to back ---

enum { flood_frames, flood_ended, flood_unconnected };

// True when the session has ended the connection; what it sent is read
// and dropped, as a client that reads its answers does.
bool ended(int fd)
{
    char sink[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EINTR);
    }
}

// One stranger uid: the shapes in turn, from its own, back to back on one
// connection, and on a new one whenever the session ends it.
void flood(const std::string& path, const std::vector<std::string>& frames, int index, member_t& self,
           const crew_state_t& crew)
{
    self.phase = 1;
    const int seen = next_command(crew, 0);
    int fd = -1;
    for (size_t next = static_cast<size_t>(index); crew.command.load(std::memory_order_acquire) == seen;) {
        if (fd < 0 && (fd = connect_within(path, connect_timeout)) < 0) {
            self.count[flood_unconnected].fetch_add(1, std::memory_order_relaxed);
            sleep_ms(100);
            continue;
        }
        if (send_until(fd, frames[next % frames.size()], clock_type::now() + write_deadline) && !ended(fd)) {
            self.count[flood_frames].fetch_add(1, std::memory_order_relaxed);
            ++next;
            continue;
        }
        self.count[flood_ended].fetch_add(1, std::memory_order_relaxed);
        ::close(fd);
        fd = -1;
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

struct flood_result_t {
    long frames = 0;
    long ended = 0;
    long unconnected = 0;
    summary_t user;
    int asked = 0;
    uint64_t start_kb = 0;
    uint64_t peak_kb = 0;
    bool alive = false;
};

flood_result_t flooded(const std::string& executable, const std::vector<std::string>& frames, int strangers,
                       seconds duration)
{
    daemon_options_t options;
    options.executable = executable;
    daemon_t daemon(options);
    monitor_t& monitor = *daemon.monitor;
    probe_t login(login_uid, daemon.public_path, config_request(), nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE);
    const std::string path = daemon.public_path;
    crew_t crew(strangers, stranger_base_uid,
                [&](int index, member_t& self, const crew_state_t& state) { flood(path, frames, index, self, state); });
    if (!crew.wait_phase(monitor, 1, setup_deadline))
        fail("the strangers did not start");
    monitor.drain(settle_time);

    flood_result_t result;
    result.start_kb = rss_kb(daemon.session);
    rss_peak_t peak(daemon.session);
    crew.command(1);
    const int asked = static_cast<int>(duration / user_interval);
    login.start(asked, user_interval, user_deadline);
    monitor.drain(duration);
    crew.command(2);
    result.frames = crew.total(flood_frames);
    result.ended = crew.total(flood_ended);
    result.unconnected = crew.total(flood_unconnected);
    if (!monitor.wait_until([&] { return login.finished() || !login.running(); }, user_deadline + seconds(10)) ||
        !login.finished())
        fail("the login user's probe did not finish");
    const std::vector<double> probes = login.results();
    result.asked = static_cast<int>(probes.size());
    result.user = summarize(probes);
    result.peak_kb = peak.stop();
    result.alive = daemon.session_alive();
    return result;
}

bool part_b(const std::vector<std::string>& daemons, const std::vector<int>& strangers, seconds duration)
{
    std::printf("\nB. Stranger uids sending %zu MiB frames of the four shapes back to back for %lld s; the login "
                "user asks GET_CONFIG every %lld ms, each within %lld s\n",
                flood_frame_bytes / mib_bytes, static_cast<long long>(duration.count()),
                static_cast<long long>(user_interval.count()), static_cast<long long>(user_deadline.count()));
    std::printf("   frames written whole, connections the session ended; the user's requests made, unanswered, "
                "round trip (ms); the session's VmRSS rise (MiB)\n");
    std::printf("   goals: none unanswered, the user's p99 within %.0f ms\n", p99_goal_ms);
    std::printf("%-9s %6s %7s %6s %6s %11s %8s %8s %8s %8s %s\n", "strangers", "daemon", "frames", "ended", "asked",
                "unanswered", "p50", "p99", "max", "rise", "goal");
    std::vector<std::string> shaped;
    for (const shape_t shape : shapes)
        shaped.push_back(frame_of(shape, flood_frame_bytes));
    bool met = true;
    for (const int count : strangers) {
        for (size_t d = 0; d < daemons.size(); ++d) {
            std::printf("%-9s %6zu ", d == 0 ? std::to_string(count).c_str() : "", d + 1);
            try {
                const flood_result_t r = flooded(daemons[d], shaped, count, duration);
                const summary_t& u = r.user;
                const bool fine = r.alive && u.failed == 0 && u.answered > 0 && u.p99 <= p99_goal_ms;
                met = met && fine;
                std::printf("%7ld %6ld %6d %11d %8.1f %8.1f %8.1f %+8.1f %s%s", r.frames, r.ended, r.asked, u.failed,
                            u.median, u.p99, u.worst, mib(r.peak_kb) - mib(r.start_kb), verdict(fine),
                            r.alive ? "" : ", session GONE");
                if (r.unconnected)
                    std::printf(" (%ld connects failed)", r.unconnected);
                std::printf("\n");
            } catch (const std::exception& e) {
                met = false;
                std::printf("could not be measured: %s\n", e.what());
            }
        }
    }
    return met;
}

// --- The command line ---

struct arguments_t {
    bool part_a = true;
    bool part_b = true;
    std::vector<size_t> sizes{4, 16};
    seconds after{10};
    seconds duration{30};
    std::vector<int> strangers{1, 16};
    std::vector<std::string> daemons;
};

template <class Number> std::vector<Number> numbers(const std::string& list)
{
    std::vector<Number> values;
    std::istringstream in(list);
    for (std::string value; std::getline(in, value, ',');)
        values.push_back(static_cast<Number>(std::stoul(value)));
    return values;
}

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--only" && has_value) {
            const std::string part = argv[++i];
            if (part != "A" && part != "B")
                fail("--only: A or B");
            arguments.part_a = part == "A";
            arguments.part_b = part == "B";
        } else if (arg == "--sizes" && has_value) {
            arguments.sizes = numbers<size_t>(argv[++i]);
        } else if (arg == "--after" && has_value) {
            arguments.after = seconds(std::stoul(argv[++i]));
        } else if (arg == "--seconds" && has_value) {
            arguments.duration = seconds(std::stoul(argv[++i]));
        } else if (arg == "--strangers" && has_value) {
            arguments.strangers = numbers<int>(argv[++i]);
        } else if (arg.rfind("--", 0) == 0) {
            fail("usage: frame_cost_bench [--only A|B] [--sizes MiB,...] [--after S] [--seconds S] "
                 "[--strangers N,...] [DAEMON...]");
        } else {
            arguments.daemons.push_back(arg);
        }
    }
    check_daemons(arguments.daemons);
    for (const size_t size : arguments.sizes) {
        if (size == 0 || size > 60)
            fail("--sizes: 1 to 60 MiB, under the link's maximum");
    }
    if (arguments.duration / user_interval > max_probes || arguments.duration < user_interval)
        fail("--seconds: 1 to " + std::to_string(max_probes * user_interval / seconds(1)));
    for (const int count : arguments.strangers) {
        if (count < 1 || count > max_members)
            fail("--strangers: 1 to " + std::to_string(max_members));
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const arguments_t arguments = parse(argc, argv);
        check_shapes();
        start_clients_bench();
        std::printf("A stranger's frames to a session's \".public\"; shapes: empty incidents (3 bytes each, which "
                    "fail to parse), empty options (4 bytes),\nempty items of one option (2 bytes), unknown fields "
                    "of a GET_CONFIG_REQUEST (2 bytes)\n");
        for (size_t d = 0; d < arguments.daemons.size(); ++d)
            std::printf("daemon %zu: %s\n", d + 1,
                        arguments.daemons[d].empty() ? "nivra-session (this build)" : arguments.daemons[d].c_str());
        bool met = true;
        if (arguments.part_a)
            met = part_a(arguments.daemons, arguments.sizes, arguments.after) && met;
        if (arguments.part_b)
            met = part_b(arguments.daemons, arguments.strangers, arguments.duration) && met;
        std::printf("\n%s\n", met ? "every goal met" : "some goal NOT met");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frame_cost_bench: %s\n", e.what());
        return 1;
    }
}
