// One person with many uids against a session process, through the real
// daemon under the stand-in HubD: every client below is a process of its own
// that connects to ".public" as a user's tool would, under the uid it is
// given (a person with a subordinate uid range has thousands), and every
// figure is read from outside, from sockets, HubD's end of the monitor
// channel and /proc. The login carries its login uid, as pam_loginuid sets
// it, so that the session knows its user. Each scenario starts a daemon of
// its own and measures a quiet reference in the same run:
//
// 1. Subscribers that never read: 20 stranger uids open 256 connections
//    each, subscribe to application information and never read; root's front
//    end changes its 60 KiB record a few times, so that their socket buffers
//    fill, and then once more. The session process's memory growth (Rss and
//    private, from smaps_rollup) against the clients' budget plus 64 MiB, and
//    the login user's round trip (connect, GET_CONFIG, answer) after that
//    change against its quiet round trip.
// 2. Idle connections: root's front ends register 8 records of 60 KiB; 2 560
//    clients of root subscribe, read the whole list once and stay idle. The
//    session's memory growth once they are idle, in all and per connection.
// 3. Churn: 200 stranger uids change their records of a few hundred bytes
//    within their rates (a burst of 30, then 7.5 a second) for 20 s, beside 8
//    more holding records of 52 KiB. The bytes of MY_INFO_NOTIFICATION that
//    HubD receives on the monitor channel per second, and the login user's
//    round trip against its quiet figure.
// 4. Queued AUTH: HubD's public socket (played here) checks one AUTH at a
//    time, 25 ms each; 4 stranger uids queue 480 AUTH_REQUESTs (two
//    connections of 60 each). Then the login user's AUTH, and after its
//    answer root's, each while the strangers' still wait: the time to the
//    answer against HubD's answer time.
// 5. Lines in the master's log: 16 logins, each with a session process of
//    its own; 64 stranger uids send each session ".public" frames without
//    their required tag, 3 a second per uid and session, each on a fresh
//    connection, until the master's burst of lines is spent (its first
//    report of lines left out) and then 20 s more. Each frame is worth an
//    Error line to its session. The lines a second that reach the master's
//    log in those 20 s, against the lines a second the sessions write to
//    the master (those relayed and those the master says it left out).
//    Meanwhile root's tool sends the first session a frame that lacks a
//    field of its own once a second: how many of the Error lines they cost
//    reach the master's log.
// 6. The longest lines in the master's log: 16 logins as in 5, the master
//    logging to a file; 64 stranger uids each send one frame a second, to
//    the sessions in turn, each on a fresh connection, for 40 s. The frames
//    take turns: 20 000 empty `incident` entries (60 KB), whose Error line
//    is about a megabyte where it names every field missing, and a few
//    scan reports nested to the parser's depth, whose first eight paths
//    alone make the longest line a session writes for a stranger. How much
//    the master's log grows in those 40 s, root's lines apart, against the
//    strangers' burst and rate of bytes (1 MiB, then 16 KiB a second), and
//    how fast from the master's first report of lines left out; meanwhile
//    root's tool sends the first session its frame of 5 once a second: how
//    many of its lines reach the log.
//
// Every wait has a deadline; what does not come in time is reported as a
// figure. Run as root:
//
//   stranger_bench [--only N] [DAEMON...]
//
// N runs scenario N alone (1 to 6). With daemon executables (builds to
// compare), each scenario runs against each in turn; none: the daemon built
// with the bench.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_clients.h"
#include "bench_session.h"
#include "generic_appinfo.pb.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace bench;
using namespace test_hubd;

// --- What the scenarios use ---

// Strangers' uids, as a subordinate range gives them.
constexpr uid_t stranger_base_uid = 200000;
// The clients' budget the goals of scenario 1 are stated against.
constexpr double client_budget_mib = 128;

// 1: subscribers that never read.
constexpr int subscriber_uids = 20;
constexpr int subscribers_per_uid = 256;
constexpr size_t big_record_bytes = 60 << 10;
constexpr int fill_changes = 3;
// How long a subscriber uid goes on connecting.
constexpr auto connecting_time = seconds(30);
// How long the login user's round trips and the memory are watched after
// the change.
constexpr auto after_change_probes = seconds(3);
constexpr auto after_change_watch = seconds(6);
// Long enough to see how long the session stalls, should it.
constexpr auto after_change_deadline = seconds(30);

// 2: idle connections.
constexpr int list_records = 8;
constexpr int idle_connections = 2560;
// Clients that subscribe and read at once; few enough that what the session
// queues for them stays far below any budget.
constexpr int idle_batch = 64;
constexpr auto idle_wait = seconds(5);
// How long the clients may take to connect and read, in all.
constexpr auto reading_time = seconds(120);

// 3: churn.
constexpr int churn_uids = 200;
constexpr int holder_uids = 8;
constexpr size_t small_record_bytes = 300;
// Under what strangers together may hold of the list (512 KiB), with the
// churners' records beside them.
constexpr size_t holder_record_bytes = 52 << 10;
constexpr int churn_burst = 30;
constexpr double churn_per_second = 7.5;
constexpr auto churn_pause = seconds(1);
constexpr auto churn_time = seconds(20);
constexpr auto churn_probe_interval = milliseconds(100);
constexpr double report_goal_mb_per_s = 8;

// 4: queued AUTH.
constexpr int auth_uids = 4;
constexpr int auth_connections_per_uid = 2;
constexpr int auth_per_connection = 60;
constexpr auto auth_answer_time = milliseconds(25);
constexpr auto auth_deadline = seconds(40);

// 5: untagged frames to many sessions.
constexpr int flood_sessions = 16;
constexpr int flood_uids = 64;
constexpr double flood_frames_per_second = 3; // per uid and session
// The master's burst of lines runs out within it.
constexpr auto flood_warm_up_limit = seconds(120);
constexpr auto flood_time = seconds(20);
constexpr auto flood_quiet_watch = seconds(5);
constexpr double log_goal_lines_per_s = 20;

// 6: the longest lines.
constexpr int long_line_uids = 64;
constexpr double long_line_frames_per_second = 1; // per uid, to the sessions in turn
constexpr int empty_incidents = 20000;
// Scan reports nested in an incident's mail: the depth of the innermost,
// within the parser's 100, and how many of them lack their object there.
constexpr int report_depth = 90;
constexpr int innermost_reports = 16;
constexpr auto long_line_time = seconds(40);
// The master's bound on strangers' lines in bytes.
constexpr double log_goal_burst_bytes = 1 << 20;
constexpr double log_goal_bytes_per_s = 16 << 10;

// The login user's fresh clients that make its quiet figure.
constexpr int quiet_probes = 51;

double mib(uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

// The daemon the scenarios start; empty: the one built with the bench.
std::string daemon_executable;

// A scenario's daemon: the one given, with `sessions` logins.
daemon_options_t daemon_options(int sessions = 1)
{
    daemon_options_t options;
    options.sessions = sessions;
    options.executable = daemon_executable;
    return options;
}

// --- Frames ---

// A request without its required tag: the session refuses it with an Error
// line and closes the connection.
std::string untagged_request()
{
    nv::Public2HubdMessage request;
    request.set_uid(1);
    return frame(request.SerializePartialAsString());
}

// Root's bad frame, told apart from the strangers' by the field it lacks.
std::string pidless_appinfo()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
    request.mutable_appinfo()->set_app(nv::APP_CONSOLE_TOOL);
    return frame(request.SerializePartialAsString());
}
const char pidless_line[] = "Error: Can't parse message of type \"nv.Public2HubdMessage\" because it is missing "
                            "required fields: appinfo.pid";

// Empty incidents: each lacks its origin and its pid.
std::string empty_incidents_frame()
{
    nv::Public2HubdMessage request;
    for (int i = 0; i < empty_incidents; ++i)
        request.add_incident();
    return frame(request.SerializePartialAsString());
}

// A mail incident's scan report holding one report in each down to
// report_depth, where innermost_reports lack their object: every path the
// line names is some 800 bytes long.
std::string deep_reports_frame()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
    auto* incident = request.add_incident();
    incident->set_origin(nv::APP_CONSOLE_TOOL);
    incident->set_origin_pid(1);
    nv::ScanReport* report = incident->mutable_mail_incident()->mutable_viruses()->add_scan_report();
    for (int depth = 0; depth < report_depth; ++depth) {
        report->set_object("/o");
        report = report->add_item();
    }
    report->set_object("/o");
    for (int i = 0; i < innermost_reports; ++i)
        report->add_item();
    return frame(request.SerializePartialAsString());
}

std::string subscribe_to_appinfo()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::SUBSCRIBE_TO_APPINFO);
    return framed(request);
}

// HubD's stand-in tells the askers apart by the user name.
std::string auth_request(const std::string& user)
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::AUTH_REQUEST);
    auto* auth = request.mutable_auth();
    auth->set_origin(nv::APP_LINUX_FACE);
    auth->set_pid(static_cast<int32_t>(::getpid()));
    auth->set_user(user);
    auth->set_password("password");
    return framed(request);
}

// A front end's record of about `bytes`, most of it the executable's path.
// Not master_share_bench's registration, sized to the byte: the scenarios'
// record sizes, and so the list bytes and MB/s they print, stay as measured.
std::string my_appinfo(int32_t pid, uint32_t revision, size_t bytes)
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
    auto* info = request.mutable_appinfo();
    info->set_app(nv::APP_LINUX_FACE);
    info->set_pid(pid);
    info->set_config_revision(revision);
    auto* generic = info->MutableExtension(nv::generic_info);
    generic->set_exe_path(std::string(bytes > 32 ? bytes - 32 : 1, 'p'));
    generic->set_uid(0);
    return framed(request);
}

// --- 1: subscribers that never read ---

// A subscriber uid's connections: open and not closed by the session; of
// those, the ones the session has sent something.
enum { sub_connected, sub_open, sub_fed, sub_census };

void subscribe_and_hold(const std::string& path, member_t& self, const crew_state_t& crew)
{
    const std::string subscribe = subscribe_to_appinfo();
    std::vector<int> fds;
    // A session that leaves connections in its backlog makes each connect
    // wait: the uid gives up after a while.
    const auto give_up = clock_type::now() + connecting_time;
    for (int i = 0; i < subscribers_per_uid && clock_type::now() < give_up; ++i) {
        const int fd = connect_within(path, connect_timeout);
        if (fd < 0)
            continue;
        if (send_until(fd, subscribe, clock_type::now() + connect_timeout))
            fds.push_back(fd);
        else
            ::close(fd);
    }
    self.count[sub_connected] = static_cast<long>(fds.size());
    self.phase = 1;
    for (int seen = 0;;) {
        seen = next_command(crew, seen);
        long open = 0;
        long fed = 0;
        for (const int fd : fds) {
            pollfd entry{fd, POLLRDHUP, 0};
            if (::poll(&entry, 1, 0) < 0 || (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)))
                continue;
            ++open;
            int queued = 0;
            fed += ::ioctl(fd, SIOCINQ, &queued) == 0 && queued > 0;
        }
        self.count[sub_open] = open;
        self.count[sub_fed] = fed;
        self.count[sub_census] = seen;
    }
}

struct census_t {
    long open = 0;
    long fed = 0;
};

census_t census(crew_t& crew, monitor_t& monitor, int& command)
{
    crew.command(++command);
    const bool done = monitor.wait_until(
        [&] {
            for (int i = 0; i < crew.size(); ++i)
                if (crew.member(i).count[sub_census] != command)
                    return false;
            return true;
        },
        setup_deadline);
    if (!done)
        fail("the subscribers did not count their connections");
    return {crew.total(sub_open), crew.total(sub_fed)};
}

void print_memory(const char* when, const memory_t& now, const memory_t& before)
{
    std::printf("  %-44s Rss %8.1f MiB (+%7.1f)  private %8.1f MiB (+%7.1f)\n", when, mib(now.rss_kb),
                mib(now.rss_kb) - mib(before.rss_kb), mib(now.private_kb),
                mib(now.private_kb) - mib(before.private_kb));
}

void print_probes(const char* what, const summary_t& s, double quiet)
{
    std::printf("  %-44s median %8.2f ms  p90 %8.2f  worst %8.2f  (%.1fx quiet median); %d answered", what, s.median,
                s.p90, s.worst, quiet > 0 ? s.median / quiet : 0.0, s.answered);
    if (s.failed)
        std::printf(", %d not (%d could not connect, %d not answered in time, %d closed)", s.failed, s.unconnected,
                    s.late, s.closed);
    std::printf("\n");
}

bool subscribers()
{
    std::printf("\n1. %d subscribers of %d stranger uids that never read, and one change of a 60 KiB record\n",
                subscriber_uids * subscribers_per_uid, subscriber_uids);
    daemon_t daemon(daemon_options());
    monitor_t& monitor = *daemon.monitor;
    probe_t login(login_uid, daemon.public_path, config_request(), nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE);

    // Root's front end: its record is what every subscriber gets.
    const int front_end = connect_within(daemon.public_path, connect_timeout);
    uint32_t revision = 1;
    const auto change = [&] {
        if (!send_until(front_end, my_appinfo(::getpid(), revision++, big_record_bytes),
                        clock_type::now() + answer_deadline))
            fail("root's front end was closed");
    };
    if (front_end < 0)
        fail("root's front end cannot connect");
    change();
    monitor.drain(milliseconds(500));

    const summary_t quiet = summarize(login.run(monitor, quiet_probes, milliseconds(20), answer_deadline));
    const memory_t before = daemon.session_memory();
    const size_t lines_before = daemon.log_lines();

    const std::string path = daemon.public_path;
    crew_t crew(subscriber_uids, stranger_base_uid,
                [&](int, member_t& self, const crew_state_t& state) { subscribe_and_hold(path, self, state); });
    if (!crew.wait_phase(monitor, 1, setup_deadline))
        fail("the subscribers did not connect within a minute");
    monitor.drain(seconds(2));
    int command = 0;
    const long connected = crew.total(sub_connected);
    const census_t subscribed = census(crew, monitor, command);
    const memory_t after_subscribing = daemon.session_memory();

    for (int i = 0; i < fill_changes; ++i) {
        change();
        monitor.drain(milliseconds(300));
    }
    monitor.drain(seconds(2));
    const census_t filled = census(crew, monitor, command);
    const memory_t after_filling = daemon.session_memory();

    // The change, and at once the login user's fresh clients, one every
    // 20 ms, while the memory is watched.
    const auto changed = clock_type::now();
    change();
    login.start(static_cast<int>(after_change_probes / milliseconds(20)), milliseconds(20), after_change_deadline);
    memory_t peak = daemon.session_memory();
    while (clock_type::now() - changed < after_change_watch || !login.finished()) {
        if (clock_type::now() - changed > after_change_probes + after_change_deadline + seconds(10) || !login.running())
            fail("the login user's probe did not finish");
        monitor.drain(milliseconds(50));
        const memory_t now = daemon.session_memory();
        peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
        peak.private_kb = std::max(peak.private_kb, now.private_kb);
    }
    const std::vector<double> probes = login.results();
    const summary_t after = summarize(probes);
    const census_t left = census(crew, monitor, command);
    const memory_t settled = daemon.session_memory();
    const bool alive = daemon.session_alive();

    std::printf("  connections: %ld of %d connected; %ld open and sent the list after subscribing (%ld closed by the "
                "session), %ld open after the filling changes, %ld after the change (%ld dropped by it, %ld in all)\n",
                connected, subscriber_uids * subscribers_per_uid, subscribed.fed, connected - subscribed.open,
                filled.open, left.open, filled.open - left.open, connected - left.open);
    print_memory("session before the subscribers", before, before);
    print_memory("after subscribing", after_subscribing, before);
    print_memory("after the filling changes", after_filling, before);
    print_memory("peak after the change", peak, before);
    print_memory("at the end", settled, before);
    const double limit = client_budget_mib + 64;
    const double rss_growth = mib(peak.rss_kb) - mib(before.rss_kb);
    const double private_growth = mib(peak.private_kb) - mib(before.private_kb);
    std::printf("  goal: growth under the clients' budget + 64 MiB = %.0f MiB: Rss +%.1f MiB, private +%.1f MiB: %s\n",
                limit, rss_growth, private_growth, verdict(alive && rss_growth < limit && private_growth < limit));
    std::printf("  the login user's fresh clients: connect, GET_CONFIG, answer\n");
    print_probes("quiet, one every 20 ms:", quiet, quiet.median);
    if (!probes.empty())
        std::printf("  first after the change: %s\n", describe(probes.front(), after_change_deadline).c_str());
    print_probes("from the change on, one every 20 ms for 3 s:", after, quiet.median);
    const bool fast = after.failed == 0 && after.answered > 0 && after.worst < 100;
    std::printf("  goal: every one under 0.1 s: worst %s: %s\n",
                after.failed ? "(some not answered)" : describe(after.worst, after_change_deadline).c_str(),
                verdict(fast));
    std::printf("  session process %s; the daemon wrote %zu log lines meanwhile\n", alive ? "alive" : "GONE",
                daemon.log_lines() - lines_before);
    ::close(front_end);
    return alive && rss_growth < limit && private_growth < limit && fast;
}

// --- 2: idle connections that once read the list ---

bool idle_readers()
{
    std::printf("\n2. %d idle connections of root that each once read a %d KiB list\n", idle_connections,
                static_cast<int>(list_records * big_record_bytes >> 10));
    daemon_t daemon(daemon_options());
    monitor_t& monitor = *daemon.monitor;

    // Root's front ends, one record each; they stay, or their records go.
    std::vector<int> front_ends;
    for (int i = 0; i < list_records; ++i) {
        const int fd = connect_within(daemon.public_path, connect_timeout);
        if (fd < 0 ||
            !send_until(fd, my_appinfo(1000000 + i, 1, big_record_bytes), clock_type::now() + answer_deadline))
            fail("root's front end cannot register");
        front_ends.push_back(fd);
    }
    monitor.drain(seconds(1));
    const memory_t before = daemon.session_memory();

    const std::string subscribe = subscribe_to_appinfo();
    std::vector<int> idle;
    int refused = 0;
    int unread = 0;
    size_t list_bytes = 0;
    const auto begin = clock_type::now();
    while (static_cast<int>(idle.size()) + refused + unread < idle_connections &&
           clock_type::now() - begin < reading_time) {
        std::vector<int> batch;
        const int left = idle_connections - static_cast<int>(idle.size()) - refused - unread;
        for (int i = 0; i < std::min(idle_batch, left); ++i) {
            const int fd = connect_within(daemon.public_path, connect_timeout);
            if (fd >= 0 && send_until(fd, subscribe, clock_type::now() + answer_deadline)) {
                batch.push_back(fd);
            } else {
                ++refused;
                if (fd >= 0)
                    ::close(fd);
            }
        }
        for (const int fd : batch) {
            std::string body;
            const got_t got = read_frame(fd, body, clock_type::now() + answer_deadline);
            if (got == got_t::frame && is_reply(body, nv::Hubd2PublicMessage::APPINFO_NOTIFICATION)) {
                list_bytes = body.size();
                idle.push_back(fd);
            } else {
                ++unread;
                ::close(fd);
            }
        }
        monitor.drain(milliseconds(1));
    }
    const double reading_s = ms_between(begin, clock_type::now()) / 1000;
    const memory_t read_all = daemon.session_memory();
    std::vector<memory_t> idle_figures;
    for (int i = 0; i < static_cast<int>(idle_wait / seconds(1)); ++i) {
        monitor.drain(seconds(1));
        idle_figures.push_back(daemon.session_memory());
    }
    for (const int fd : idle)
        ::close(fd);
    monitor.drain(seconds(2));
    const memory_t gone = daemon.session_memory();
    for (const int fd : front_ends)
        ::close(fd);

    std::printf("  %zu read the list (%zu bytes) in %.1f s; %d could not connect or subscribe, %d closed or not "
                "answered within %lld s\n",
                idle.size(), list_bytes, reading_s, refused, unread, static_cast<long long>(answer_deadline.count()));
    print_memory("session before", before, before);
    print_memory("right after the last read", read_all, before);
    for (const size_t i : {size_t{0}, idle_figures.size() - 1}) {
        const std::string when = "idle for " + std::to_string(i + 1) + " s";
        print_memory(when.c_str(), idle_figures[i], before);
    }
    print_memory("2 s after they closed", gone, before);
    const memory_t& last = idle_figures.back();
    const double rss_growth = mib(last.rss_kb) - mib(before.rss_kb);
    const double private_growth = mib(last.private_kb) - mib(before.private_kb);
    const double connections = static_cast<double>(std::max<size_t>(idle.size(), 1));
    std::printf("  per idle connection: Rss %.1f KiB, private %.1f KiB\n", rss_growth * 1024 / connections,
                private_growth * 1024 / connections);
    const bool alive = daemon.session_alive();
    const bool met =
        alive && rss_growth < 64 && private_growth < 64 && idle.size() == static_cast<size_t>(idle_connections);
    std::printf("  goal: under 64 MiB in all once idle (%d connections): Rss +%.1f MiB, private +%.1f MiB: %s\n",
                idle_connections, rss_growth, private_growth, verdict(met));
    std::printf("  session process %s\n", alive ? "alive" : "GONE");
    return met;
}

// --- 3: churn ---

enum { churn_changes, churn_refused };

// Registers the member's record, then, once told, changes it in a burst and
// at a steady rate until told to stop; a refused client comes back, as a
// hostile one would.
void churn(const std::string& path, member_t& self, const crew_state_t& crew, size_t bytes, bool changing)
{
    const int32_t pid = static_cast<int32_t>(::getpid());
    uint32_t revision = 1;
    int fd = -1;
    const auto send_change = [&] {
        for (;;) {
            if (fd < 0)
                fd = connect_within(path, connect_timeout);
            if (fd >= 0 && send_until(fd, my_appinfo(pid, revision, bytes), clock_type::now() + answer_deadline)) {
                ++revision;
                self.count[churn_changes].fetch_add(1, std::memory_order_relaxed);
                return;
            }
            self.count[churn_refused].fetch_add(1, std::memory_order_relaxed);
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            sleep_ms(200);
        }
    };
    send_change();
    self.phase = 1;
    int seen = next_command(crew, 0);
    if (!changing) {
        // Holds its record; a close by the session shows as a refusal.
        for (;;) {
            pollfd entry{fd, POLLRDHUP, 0};
            if (::poll(&entry, 1, -1) > 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
                self.count[churn_refused].fetch_add(1, std::memory_order_relaxed);
                ::close(fd);
                fd = -1;
                send_change();
            }
        }
    }
    for (int i = 0; i < churn_burst; ++i)
        send_change();
    // The steady changes begin a while after the burst: the session counts
    // a rate by the time it reads, and reads a busy moment's changes late
    // and together.
    const auto begin = clock_type::now() + churn_pause;
    const auto period = std::chrono::duration<double>(1.0 / churn_per_second);
    for (int i = 1; crew.command.load(std::memory_order_acquire) == seen; ++i) {
        sleep_until(begin + std::chrono::duration_cast<clock_type::duration>(period * i));
        if (crew.command.load(std::memory_order_acquire) == seen)
            send_change();
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

bool churners()
{
    std::printf("\n3. %d stranger uids changing their records within their rates for %lld s, beside %d holding "
                "%zu KiB records\n",
                churn_uids, static_cast<long long>(churn_time.count()), holder_uids, holder_record_bytes >> 10);
    daemon_t daemon(daemon_options());
    monitor_t& monitor = *daemon.monitor;
    probe_t login(login_uid, daemon.public_path, config_request(), nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE);
    const std::string path = daemon.public_path;

    crew_t holders(holder_uids, stranger_base_uid + churn_uids, [&](int, member_t& self, const crew_state_t& state) {
        churn(path, self, state, holder_record_bytes, false);
    });
    // A session that refuses registrations keeps some from getting there:
    // the churn goes on with those that did.
    holders.wait_phase(monitor, 1, setup_deadline);
    crew_t crew(churn_uids, stranger_base_uid, [&](int, member_t& self, const crew_state_t& state) {
        churn(path, self, state, small_record_bytes, true);
    });
    crew.wait_phase(monitor, 1, setup_deadline);
    monitor.drain(seconds(2));
    const int holding = holders.at_phase(1);
    const int churning = crew.at_phase(1);
    const long registered = crew.total(churn_changes);
    const long refused_before = crew.total(churn_refused) + holders.total(churn_refused);

    const summary_t quiet = summarize(login.run(monitor, quiet_probes, milliseconds(20), answer_deadline));
    const memory_t master_before = daemon.master_memory();
    const size_t lines_before = daemon.log_lines();
    const double cpu_before[] = {cpu_seconds(daemon.session), cpu_seconds(daemon.hubd->pid()), cpu_seconds(::getpid())};

    monitor.reset();
    const auto begin = clock_type::now();
    holders.command(1);
    crew.command(1);
    const int probes = static_cast<int>(churn_time / churn_probe_interval);
    login.start(probes, churn_probe_interval, answer_deadline);
    monitor.drain(std::chrono::duration_cast<milliseconds>(churn_time));
    crew.command(2);
    const auto end = clock_type::now();
    const long changes = crew.total(churn_changes) - registered;
    const long refused = crew.total(churn_refused) + holders.total(churn_refused) - refused_before;
    const auto reports = monitor.report_arrivals;
    const memory_t master_end = daemon.master_memory();
    const double cpu_after[] = {cpu_seconds(daemon.session), cpu_seconds(daemon.hubd->pid()), cpu_seconds(::getpid())};
    if (!monitor.wait_until([&] { return login.finished() || !login.running(); }, answer_deadline * 2) ||
        !login.finished())
        fail("the login user's probe did not finish");
    const summary_t churned = summarize(login.results());

    // What the master still had to send once the churn stopped.
    const size_t reports_at_end = reports.size();
    auto last_report = end;
    monitor.wait_until(
        [&] {
            if (monitor.report_arrivals.size() > reports_at_end)
                last_report = monitor.report_arrivals.back().first;
            return clock_type::now() - std::max(last_report, end) > seconds(2);
        },
        seconds(60));
    uint64_t after_bytes = 0;
    for (size_t i = reports_at_end; i < monitor.report_arrivals.size(); ++i)
        after_bytes += monitor.report_arrivals[i].second;

    const double window_s = ms_between(begin, end) / 1000;
    uint64_t bytes = 0;
    std::vector<uint64_t> per_second(static_cast<size_t>(window_s) + 1, 0);
    for (const auto& [when, size] : reports) {
        bytes += size;
        per_second[std::min(per_second.size() - 1, static_cast<size_t>(ms_between(begin, when) / 1000))] += size;
    }
    const double mb_per_s = static_cast<double>(bytes) / 1e6 / window_s;
    const double peak_mb = static_cast<double>(*std::max_element(per_second.begin(), per_second.end())) / 1e6;

    std::printf("  %d of %d holders and %d of %d churners had sent their records; churners sent %ld changes in %.1f s "
                "(%.0f a second); %ld clients found themselves closed and came back\n",
                holding, holder_uids, churning, churn_uids, changes, window_s, static_cast<double>(changes) / window_s,
                refused);
    std::printf("  master -> HubD: %zu reports, %.1f MB (%.1f MB/s, busiest second %.1f MB), largest %.1f KB; "
                "other frames %.2f MB\n",
                reports.size(), static_cast<double>(bytes) / 1e6, mb_per_s, peak_mb,
                static_cast<double>(monitor.largest_report) / 1e3, static_cast<double>(monitor.other_bytes) / 1e6);
    std::printf("  after the churn stopped: %.1f MB more of reports, the last %.1f s after the stop\n",
                static_cast<double>(after_bytes) / 1e6, std::max(0.0, ms_between(end, last_report) / 1000));
    std::printf("  master Rss %.1f MiB before the churn, %.1f MiB at its end\n", mib(master_before.rss_kb),
                mib(master_end.rss_kb));
    std::printf("  CPU during the churn: session process %.0f%%, master %.0f%%, HubD's end (this process) %.0f%%\n",
                100 * (cpu_after[0] - cpu_before[0]) / window_s, 100 * (cpu_after[1] - cpu_before[1]) / window_s,
                100 * (cpu_after[2] - cpu_before[2]) / window_s);
    // A master that sends nothing is not paced.
    const bool alive = daemon.session_alive();
    const bool paced = alive && !reports.empty() && mb_per_s <= report_goal_mb_per_s;
    std::printf("  goal: at most %.0f MB/s: %.1f MB/s: %s\n", report_goal_mb_per_s, mb_per_s, verdict(paced));
    std::printf("  the login user's fresh clients: connect, GET_CONFIG, answer\n");
    print_probes("quiet, one every 20 ms:", quiet, quiet.median);
    print_probes("during the churn, one every 100 ms:", churned, quiet.median);
    const bool fast = churned.failed == 0 && churned.answered > 0 && churned.median <= 2 * quiet.median;
    std::printf("  goal: median at most 2x quiet: %.1fx: %s\n", quiet.median > 0 ? churned.median / quiet.median : 0.0,
                verdict(fast));
    std::printf("  session process %s; the daemon wrote %zu log lines meanwhile\n", alive ? "alive" : "GONE",
                daemon.log_lines() - lines_before);
    return paced && fast;
}

// --- 4: queued AUTH ---

void queue_auth(const std::string& path, member_t& self, const crew_state_t& crew)
{
    std::string burst;
    const std::string one = auth_request("stranger");
    for (int i = 0; i < auth_per_connection; ++i)
        burst += one;
    std::vector<int> fds;
    for (int i = 0; i < auth_connections_per_uid; ++i) {
        const int fd = connect_within(path, connect_timeout);
        if (fd >= 0)
            fds.push_back(fd);
    }
    self.phase = 1;
    next_command(crew, 0);
    for (const int fd : fds)
        if (send_until(fd, burst, clock_type::now() + answer_deadline))
            self.count[0] += auth_per_connection;
    self.phase = 2;
    // Never reads the answers; holds its connections.
    for (;;)
        ::pause();
}

bool queued_auth()
{
    std::printf("\n4. %d stranger AUTH entries waiting, HubD checking one at a time, %lld ms each\n",
                auth_uids * auth_connections_per_uid * auth_per_connection,
                static_cast<long long>(auth_answer_time.count()));
    daemon_options_t options = daemon_options();
    options.auth_time = auth_answer_time;
    daemon_t daemon(options);
    monitor_t& monitor = *daemon.monitor;
    probe_t login(login_uid, daemon.public_path, auth_request("login"), nv::Hubd2PublicMessage::AUTH_RESPONSE);
    probe_t root(0, daemon.public_path, auth_request("root"), nv::Hubd2PublicMessage::AUTH_RESPONSE);

    const std::string path = daemon.public_path;
    crew_t crew(auth_uids, stranger_base_uid,
                [&](int, member_t& self, const crew_state_t& state) { queue_auth(path, self, state); });
    if (!crew.wait_phase(monitor, 1, setup_deadline))
        fail("the strangers did not connect");
    crew.command(1);
    if (!crew.wait_phase(monitor, 2, setup_deadline))
        fail("the strangers did not send their AUTHs");
    const public_hubd_state_t& hubd = daemon.public_hubd->state();
    if (!monitor.wait_until([&] { return hubd.auth_received > 0; }, answer_deadline))
        fail("no AUTH reached HubD");
    // Time for the session to read every stranger's request.
    monitor.drain(milliseconds(300));
    const long sent = crew.total(0);
    std::printf("  strangers sent %ld AUTH_REQUESTs; HubD had answered %ld when the trusted ones began\n", sent,
                hubd.auth_answered.load());

    // One after the other, each while the strangers' entries still wait: a
    // second trusted AUTH sent with the first would wait for it too, as
    // HubD checks one at a time.
    const double answer_ms = static_cast<double>(auth_answer_time.count());
    bool met = true;
    for (auto* probe : {&login, &root}) {
        const char* who = probe == &login ? "login user" : "root";
        const long answered_before = hubd.auth_answered;
        probe->start(1, milliseconds(0), auth_deadline);
        if (!monitor.wait_until([&] { return probe->finished() || !probe->running(); }, auth_deadline + seconds(10)) ||
            !probe->finished())
            fail("a probe process stopped answering");
        const double ms = probe->results().front();
        const long rank = probe == &login ? hubd.login_rank.load() : hubd.root_rank.load();
        const bool fast = ms >= 0 && ms < 100;
        met = met && fast;
        std::printf("  %-10s AUTH: %s", who, describe(ms, auth_deadline).c_str());
        if (ms >= 0)
            std::printf(" = %.1f answers' time", ms / answer_ms);
        if (rank > 0)
            std::printf("; HubD's answer number %ld: %ld other answers came between its sending and its own", rank,
                        rank - answered_before - 1);
        std::printf("\n      goal: within 2 answers' time (%.0f ms): %s; under 0.1 s: %s\n", 2 * answer_ms,
                    verdict(ms >= 0 && ms <= 2 * answer_ms), verdict(fast));
    }
    std::printf("  session process %s\n", daemon.session_alive() ? "alive" : "GONE");
    return met;
}

// --- 5: lines in the master's log ---

enum { flood_sent, flood_unconnected };


enum class sent_t { sent, unsent, unconnected };

// One frame on a fresh connection, kept until the session closes it: a uid
// holds few connections.
sent_t send_until_closed(const std::string& path, const std::string& bytes)
{
    const int fd = connect_within(path, connect_timeout);
    if (fd < 0)
        return sent_t::unconnected;
    const auto deadline = clock_type::now() + answer_deadline;
    const bool sent = send_until(fd, bytes, deadline);
    if (sent) {
        char byte;
        while (wait_for(fd, POLLIN, deadline) && ::recv(fd, &byte, 1, 0) > 0) {
        }
    }
    ::close(fd);
    return sent ? sent_t::sent : sent_t::unsent;
}

void count_sent(member_t& self, sent_t sent, int sent_count, int unconnected_count)
{
    if (sent == sent_t::sent)
        self.count[sent_count].fetch_add(1, std::memory_order_relaxed);
    else if (sent == sent_t::unconnected)
        self.count[unconnected_count].fetch_add(1, std::memory_order_relaxed);
}

// One stranger uid: a frame without its tag to every session in turn, each
// on a fresh connection that the session then closes, at its pace.
void send_untagged(const std::vector<std::string>& paths, member_t& self, const crew_state_t& crew)
{
    const std::string request = untagged_request();
    self.phase = 1;
    const int seen = next_command(crew, 0);
    const auto begin = clock_type::now();
    const auto period = std::chrono::duration<double>(1.0 / flood_frames_per_second);
    for (int round = 1; crew.command.load(std::memory_order_acquire) == seen; ++round) {
        for (const auto& path : paths)
            count_sent(self, send_until_closed(path, request), flood_sent, flood_unconnected);
        sleep_until(begin + std::chrono::duration_cast<clock_type::duration>(period * round));
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

// The master's log: its lines, those relayed from session processes, and
// the lines the master says it left out.
struct log_count_t {
    size_t lines = 0;
    size_t relayed = 0;
    uint64_t left_out = 0;
};

log_count_t count_log(const std::string& log, size_t from)
{
    log_count_t count;
    const std::string marker = " lines suppressed";
    for (const auto& line : nv_test::split_lines(log.substr(from))) {
        ++count.lines;
        if (line.rfind("F-", 0) == 0)
            ++count.relayed;
        else if (line.rfind("Warning: Session-", 0) == 0 && line.size() > marker.size() &&
                 line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
            const size_t number = line.rfind(": ") + 2;
            count.left_out += std::stoull(line.substr(number, line.size() - marker.size() - number));
        }
    }
    return count;
}

bool log_flood()
{
    std::printf("\n5. %d stranger uids sending %d sessions frames without their tag, %.0f a second per uid and "
                "session, until the master's burst is spent and %lld s more\n",
                flood_uids, flood_sessions, flood_frames_per_second, static_cast<long long>(flood_time.count()));
    daemon_t daemon(daemon_options(flood_sessions));
    monitor_t& monitor = *daemon.monitor;
    const std::vector<std::string> paths = daemon.public_paths;
    crew_t crew(flood_uids, stranger_base_uid,
                [&](int, member_t& self, const crew_state_t& state) { send_untagged(paths, self, state); });
    if (!crew.wait_phase(monitor, 1, setup_deadline))
        fail("the strangers did not start");

    // The quiet log, with every session up.
    monitor.drain(seconds(2));
    const size_t quiet_from = daemon.hubd->log(source_t::stderr_pipe).size();
    monitor.drain(flood_quiet_watch);
    const log_count_t quiet = count_log(daemon.hubd->log(source_t::stderr_pipe), quiet_from);

    const size_t flood_from = daemon.hubd->log(source_t::stderr_pipe).size();
    const auto begin = clock_type::now();
    crew.command(1);
    // Until the master first says it left lines out.
    monitor.wait_until(
        [&] {
            const std::string log = daemon.hubd->log(source_t::stderr_pipe);
            return count_log(log, flood_from).left_out > 0;
        },
        flood_warm_up_limit);
    const std::string warm = daemon.hubd->log(source_t::stderr_pipe);
    const auto measured_from = clock_type::now();
    // Lines a second, second by second; root's frame each second.
    std::vector<size_t> per_second;
    size_t at = warm.size();
    const std::string trusted_frame = pidless_appinfo();
    int trusted_sent = 0;
    while (clock_type::now() - measured_from < flood_time) {
        // Held until the session closes it: a frame whose client has gone
        // is not read.
        trusted_sent += send_until_closed(paths.front(), trusted_frame) == sent_t::sent ? 1 : 0;
        monitor.drain(seconds(1));
        const std::string log = daemon.hubd->log(source_t::stderr_pipe);
        per_second.push_back(count_log(log, at).lines);
        at = log.size();
    }
    const auto end = clock_type::now();
    crew.command(2);
    const long sent = crew.total(flood_sent);
    const long unconnected = crew.total(flood_unconnected);
    // The report of the last window comes when it ends.
    monitor.drain(seconds(6));

    const std::string log = daemon.hubd->log(source_t::stderr_pipe);

    const log_count_t warm_up = count_log(warm, flood_from);
    const log_count_t steady = count_log(log.substr(0, at), warm.size());
    const log_count_t all = count_log(log, flood_from);
    const double warm_s = ms_between(begin, measured_from) / 1000;
    const double steady_s = ms_between(measured_from, end) / 1000;
    const double all_s = ms_between(begin, end) / 1000;
    const double steady_rate = static_cast<double>(steady.lines) / steady_s;
    // What the sessions wrote: each relayed line, and each one the master
    // says it left out (its reports come at the end of their windows, so
    // the whole run is counted).
    const double written_rate = static_cast<double>(all.relayed + all.left_out) / all_s;
    bool alive = true;
    for (const pid_t session : daemon.sessions)
        alive = alive && !process_gone(session);
    const std::string trusted_line = "F-" + std::to_string(daemon.sessions.front()) + ": " + pidless_line;
    size_t trusted_relayed = 0;
    for (const auto& line : nv_test::split_lines(log.substr(flood_from)))
        trusted_relayed += line == trusted_line ? 1 : 0;

    std::printf("  strangers sent %ld frames in %.1f s (%.0f a second); %ld connections failed\n", sent, all_s,
                static_cast<double>(sent) / all_s, unconnected);
    std::printf("  quiet: %.1f lines a second in the master's log\n",
                static_cast<double>(quiet.lines) / static_cast<double>(flood_quiet_watch.count()));
    std::printf("  the sessions wrote %.1f lines a second to the master (%zu relayed, %llu left out, over the "
                "whole flood and the last report)\n",
                written_rate, all.relayed, static_cast<unsigned long long>(all.left_out));
    std::printf("  master's log until its burst was spent, %.1f s: %zu lines (%.1f a second)\n", warm_s, warm_up.lines,
                static_cast<double>(warm_up.lines) / warm_s);
    std::printf("  master's log, next %.0f s: %zu lines (%.1f a second, busiest second %zu)\n", steady_s, steady.lines,
                steady_rate, per_second.empty() ? size_t{0} : *std::max_element(per_second.begin(), per_second.end()));
    std::printf("  root's frames to the first session: %d sent, %zu of their lines in the master's log\n", trusted_sent,
                trusted_relayed);
    const bool met = alive && steady_rate <= log_goal_lines_per_s;
    std::printf("  goal: at most %.0f lines a second once the burst is spent: %.1f: %s\n", log_goal_lines_per_s,
                steady_rate, verdict(met));
    std::printf("  session processes %s\n", alive ? "alive" : "NOT ALL ALIVE");
    return met;
}

// --- 6: the longest lines in the master's log ---

enum { long_line_sent, long_line_unconnected };

// One stranger uid: the two frames in turn, one a second, each to the next
// session on a fresh connection, which the session then closes.
void send_long_lines(const std::vector<std::string>& paths, int index, member_t& self, const crew_state_t& crew)
{
    const std::string frames[] = {empty_incidents_frame(), deep_reports_frame()};
    self.phase = 1;
    const int seen = next_command(crew, 0);
    const auto begin = clock_type::now();
    const auto period = std::chrono::duration<double>(1.0 / long_line_frames_per_second);
    for (int round = 1; crew.command.load(std::memory_order_acquire) == seen; ++round) {
        const size_t turn = static_cast<size_t>(index + round);
        const std::string& path = paths[turn % paths.size()];
        const std::string& bytes = frames[(turn / paths.size() + static_cast<size_t>(index)) % 2];
        count_sent(self, send_until_closed(path, bytes), long_line_sent, long_line_unconnected);
        sleep_until(begin + std::chrono::duration_cast<clock_type::duration>(period * round));
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

uint64_t file_size(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The master's own report of the strangers' lines it left out, in its log
// file; the sessions' counts of theirs are relayed lines ("[F-<pid>] ...").
bool is_master_report(const std::string& line)
{
    const std::string tail = " lines suppressed";
    return line.find("] Warning: Session-") != std::string::npos && line.find(" [F-") == std::string::npos &&
           line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// What a file holds from `offset` on.
std::string read_from(const std::string& path, uint64_t offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool longest_lines()
{
    std::printf("\n6. %d stranger uids sending %d sessions the frames of the longest lines, one a second each, "
                "for %lld s\n",
                long_line_uids, flood_sessions, static_cast<long long>(long_line_time.count()));
    scratch_dir_t logs;
    const std::string log_path = logs.file("master.log");
    daemon_options_t options = daemon_options(flood_sessions);
    options.log = test_hubd::file_log(log_path);
    daemon_t daemon(options);
    monitor_t& monitor = *daemon.monitor;
    const std::vector<std::string> paths = daemon.public_paths;
    crew_t crew(long_line_uids, stranger_base_uid, [&](int index, member_t& self, const crew_state_t& state) {
        send_long_lines(paths, index, self, state);
    });
    if (!crew.wait_phase(monitor, 1, setup_deadline))
        fail("the strangers did not start");
    monitor.drain(seconds(2));

    const uint64_t start_size = file_size(log_path);
    const auto begin = clock_type::now();
    crew.command(1);
    const std::string trusted_frame = pidless_appinfo();
    int trusted_sent = 0;
    // From the master's first report of lines left out: its limit has been
    // reached for a window by then.
    std::optional<uint64_t> settled_size;
    auto settled_at = begin;
    uint64_t looked_at = start_size;
    while (clock_type::now() - begin < long_line_time) {
        if (!settled_size) {
            const uint64_t size = file_size(log_path);
            for (const auto& line : nv_test::split_lines(read_from(log_path, looked_at))) {
                if (is_master_report(line)) {
                    settled_size = size;
                    settled_at = clock_type::now();
                }
            }
            looked_at = size;
        }
        trusted_sent += send_until_closed(paths.front(), trusted_frame) == sent_t::sent ? 1 : 0;
        monitor.drain(seconds(1));
    }
    const auto end = clock_type::now();
    const uint64_t end_size = file_size(log_path);
    crew.command(2);
    const long sent = crew.total(long_line_sent);
    const long unconnected = crew.total(long_line_unconnected);
    // Root's last lines and the master's last report of lines left out.
    monitor.drain(seconds(6));

    const double all_s = ms_between(begin, end) / 1000;
    const double settled_s = ms_between(settled_at, end) / 1000;
    // What root's frames cost is not the strangers' to spend: it is counted
    // apart, and so are the master's own lines (its reports of what it left
    // out), which the strangers' bytes leave room for.
    const std::string log = nv_test::read_file(log_path);
    const std::string trusted_line = "[F-" + std::to_string(daemon.sessions.front()) + "] " + pidless_line;
    struct part_t {
        uint64_t strangers = 0;
        uint64_t trusted = 0;
        uint64_t own = 0;
        size_t lines = 0;
        size_t trusted_lines = 0;
    };
    const auto part_of = [&](uint64_t from, uint64_t to) {
        part_t part;
        for (const auto& line : nv_test::split_lines(log.substr(from, to - from))) {
            const uint64_t bytes = line.size() + 1;
            ++part.lines;
            if (line.size() >= trusted_line.size() &&
                line.compare(line.size() - trusted_line.size(), trusted_line.size(), trusted_line) == 0) {
                part.trusted += bytes;
                ++part.trusted_lines;
            } else if (line.find(" [F-") != std::string::npos) {
                part.strangers += bytes;
            } else {
                part.own += bytes;
            }
        }
        return part;
    };
    if (!settled_size)
        fail("the master never reported lines left out");
    const part_t all = part_of(start_size, end_size);
    const part_t settled = part_of(*settled_size, end_size);
    const part_t trailing = part_of(start_size, log.size());
    const double growth = static_cast<double>(all.strangers + all.own);
    const double settled_rate = static_cast<double>(settled.strangers + settled.own) / settled_s;
    bool alive = true;
    for (const pid_t session : daemon.sessions)
        alive = alive && !process_gone(session);

    std::printf("  strangers sent %ld frames in %.1f s (%.0f a second); %ld connections failed\n", sent, all_s,
                static_cast<double>(sent) / all_s, unconnected);
    std::printf("  master's log: +%.0f bytes in %.1f s, %zu lines: %llu of strangers' lines, %llu of its own, %llu of "
                "root's\n",
                static_cast<double>(end_size - start_size), all_s, all.lines,
                static_cast<unsigned long long>(all.strangers), static_cast<unsigned long long>(all.own),
                static_cast<unsigned long long>(all.trusted));
    std::printf("  from its first report of lines left out, at %.1f s: %.0f bytes a second but root's (%.0f of "
                "strangers' lines, %.0f of its own)\n",
                ms_between(begin, settled_at) / 1000, settled_rate, static_cast<double>(settled.strangers) / settled_s,
                static_cast<double>(settled.own) / settled_s);
    std::printf("  root's frames to the first session: %d sent, %zu of their lines in the master's log\n", trusted_sent,
                trailing.trusted_lines);
    const double bound = log_goal_burst_bytes + log_goal_bytes_per_s * all_s;
    const bool within = growth <= bound;
    const bool trusted_all = trusted_sent > 0 && trailing.trusted_lines == static_cast<size_t>(trusted_sent);
    std::printf("  goal: the log but root's lines grows by at most %.0f bytes (1 MiB + 16 KiB a second): +%.0f: %s\n",
                bound, growth, verdict(within));
    std::printf("  goal: every line of root's frames: %zu of %d: %s\n", trailing.trusted_lines, trusted_sent,
                verdict(trusted_all));
    std::printf("  session processes %s\n", alive ? "alive" : "NOT ALL ALIVE");
    return alive && within && trusted_all;
}

struct arguments_t {
    int only = 0;
    std::vector<std::string> daemons;
};

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc)
            arguments.only = std::stoi(argv[++i]);
        else if (!arg.empty() && arg[0] != '-')
            arguments.daemons.push_back(arg);
        else
            fail("usage: stranger_bench [--only N] [DAEMON...]");
    }
    if (arguments.only < 0 || arguments.only > 6)
        fail("--only: 1 to 6");
    check_daemons(arguments.daemons);
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    arguments_t arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stranger_bench: %s\n", e.what());
        return 2;
    }
    // Children's clients write to sessions that may close on them.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::function<bool()> scenarios[] = {subscribers, idle_readers, churners,
                                               queued_auth, log_flood,    longest_lines};
    int failed_to_run = 0;
    int goals_missed = 0;
    for (int i = 1; i <= 6; ++i) {
        if (arguments.only != 0 && arguments.only != i)
            continue;
        for (const std::string& daemon : arguments.daemons) {
            daemon_executable = daemon;
            if (arguments.daemons.size() > 1)
                std::printf("\n[%s]", daemon.c_str());
            try {
                goals_missed += !scenarios[i - 1]();
            } catch (const std::exception& e) {
                std::printf("  scenario %d could not be measured: %s\n", i, e.what());
                ++failed_to_run;
            }
        }
    }
    std::printf("\n%d scenario(s) missed a goal, %d could not be measured\n", goals_missed, failed_to_run);
    return failed_to_run ? 1 : 0;
}
