// One master shared by many sessions that strangers fill, through the real
// daemon under the stand-in HubD. The benchmark plays HubD on the monitor
// channel and every client of the sessions' ".public": each client is a
// process of its own under the uid it is given (a person with a subordinate
// uid range has thousands). Every login is a process with its login uid in a
// mount namespace of its own, so that each has a session process of its own
// that knows its user. Every figure is read from outside: from HubD's end of
// the channel, from the clients and from /proc. References are measured in
// the same run, since the machine is shared:
//
// 1. A trusted record reaching HubD: root's tool, and then the login user's,
//    registers a record in a session; the time from its registration until a
//    MY_INFO_NOTIFICATION that holds it arrives, in sessions 0, N/2 and N-1.
//    Reference: before any stranger; then with every session's strangers'
//    share full (4 stranger uids, 2 processes each, each of which registers a
//    65 000-byte record of its own pid in every session and stays connected),
//    once quiet and once under the churn of 2. Goal: the worst under 2 s, and
//    every trusted record HubD had stays in every later report.
// 2. The master's busy share (utime + stime over wall time) while one more
//    stranger uid changes its small record in every filled session, one
//    change a second in each, spread over the second. Reference: the same
//    sessions without the churn. Goal: under 10 %.
// 3. OPEN_SESSION_REQUEST to its response, with the sessions filled and the
//    churn of 2 going on, against the same with the sessions and no
//    strangers; each OPEN's session is closed again, so that every OPEN finds
//    the same sessions. Medians. Goal: at most 2x. Beside it, not a goal: the
//    OPEN with the sessions filled and no churn, what the master spent from
//    each request to its answer (CPU, minor page faults), and what a page
//    written after a fork costs a plain process on this machine.
// 4. HubD stalls: it reads nothing on the monitor channel for 2 minutes
//    while it sends an OPEN a second, strangers in every session register
//    and leave within their rates (8 uids, a record each a second in each
//    session), and in sessions 0, N/2 and N-1 the login user's tool
//    registers and stays while root's tool comes and goes every 10 s.
//    Goals: the master alive, its Rss growth under 32 MiB and levelling off
//    (the second minute adds at most a quarter of the first); once HubD
//    reads again, every OPEN answered, and every trusted record and every
//    trusted exit of those 2 minutes in its reports, within 2 s.
//
// Every wait has a deadline; what does not come in time is reported as a
// figure. Run as root:
//
//   master_share_bench [--sessions N] [--only N] [--stall S] [--daemon PATH]
//
// --sessions: the sessions strangers fill (100); --only N: the measurements
// of goal N alone, with the set-up they need; --stall: how long HubD reads
// nothing in goal 4 (120 s); --daemon: another build of the daemon, or a
// wrapper that runs it (under callgrind, for one).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_clients.h"
#include "generic_appinfo.pb.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "public_sink.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace bench;
using test_hubd::hubd_t;
using tag_t = nv::Session2HubdMessage::MessageTag;

// --- What the measurements use ---

// The logins' user; any uid but root's would do.
constexpr uid_t login_uid = 4242;
// Strangers' uids, as a subordinate range gives them: the holders' and,
// after them, the churner's.
constexpr uid_t stranger_base_uid = 300000;
constexpr int stranger_uids = 4;
constexpr int holders_per_uid = 2;
constexpr int holder_count = stranger_uids * holders_per_uid;
constexpr uid_t churner_uid = stranger_base_uid + stranger_uids;
// Two of them stay under what one uid may hold in a session (128 KiB); all
// eight and the churner's under what strangers together may (512 KiB).
constexpr size_t holder_record_bytes = 65000;
constexpr size_t small_record_bytes = 300;
constexpr size_t tool_record_bytes = 200;

// 2: one change a second in each session, within its strangers' rate.
constexpr auto churn_period = seconds(1);
constexpr auto churn_warmup = seconds(3);
constexpr auto busy_window = seconds(25);

// 3.
constexpr int open_probes = 9;

// 4: an OPEN a second; the strangers who come and go, each a uid of its
// own with a record a second in each of its sessions; a trusted tool that
// comes and goes.
constexpr auto stall_open_period = seconds(1);
constexpr int comer_uids = 8;
constexpr uid_t comer_base_uid = churner_uid + 1;
constexpr auto comer_period = seconds(1);
constexpr auto trusted_period = seconds(10);
constexpr auto trusted_stay = seconds(3);
constexpr double stall_growth_goal_mib = 32;
constexpr double stall_levelling_goal = 0.25;
// Below this a half's growth is the allocator's and the kernel's noise.
constexpr double stall_noise_mib = 1;
constexpr double catch_up_goal_ms = 2000;

// The goals.
constexpr double reach_goal_ms = 2000;
constexpr double busy_goal = 0.10;
constexpr double open_goal_ratio = 2;

// Deadlines: generous, the machine is shared.
constexpr auto connect_timeout = seconds(5);
constexpr auto step_deadline = seconds(60);
constexpr auto reach_deadline = seconds(30);
constexpr auto setup_deadline = seconds(300);

// Set by SIGINT and SIGTERM: every wait ends with an exception, so that the
// children, the logins and the daemon go on the normal way out.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void check_stop()
{
    if (stop_requested)
        fail("interrupted");
}

// --- Frames ---

// A MY_APPINFO_NOTIFICATION whose record takes `bytes` as the session
// counts it, most of it the executable's path.
std::string registration(nv::Application app, int32_t pid, uint32_t revision, uid_t uid, size_t bytes)
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
    auto* info = request.mutable_appinfo();
    info->set_app(app);
    info->set_pid(pid);
    info->set_config_revision(revision);
    auto* generic = info->MutableExtension(nv::generic_info);
    generic->set_uid(uid);
    long path = bytes > 64 ? static_cast<long>(bytes) - 40 : 1;
    for (int i = 0; i < 4; ++i) {
        generic->set_exe_path(std::string(static_cast<size_t>(std::max(1L, path)), 'p'));
        const long size = static_cast<long>(info->ByteSizeLong());
        if (size == static_cast<long>(bytes))
            break;
        path += static_cast<long>(bytes) - size;
    }
    return test_hubd::frame(request.SerializeAsString());
}

// The tag of a frame from the master without parsing it: field 1, a varint,
// comes first; -1 when it does not.
int tag_of(const std::string& body)
{
    if (body.size() < 2 || body[0] != 0x08)
        return -1;
    int value = 0;
    for (size_t i = 1; i < body.size() && i < 5; ++i) {
        const auto byte = static_cast<uint8_t>(body[i]);
        value |= (byte & 0x7f) << (7 * (i - 1));
        if (!(byte & 0x80))
            return value;
    }
    return -1;
}

// --- HubD's end of the monitor channel ---

struct frame_t {
    clock_type::time_point at; // when its last byte was read
    std::string body;
};

// A record in a session's list as the report names it.
struct record_key_t {
    uint32_t session = 0;
    int app = 0;
    int32_t pid = 0;
    bool operator<(const record_key_t& other) const
    {
        return std::tie(session, app, pid) < std::tie(other.session, other.app, other.pid);
    }
};

// What the reports carried between two marks.
struct traffic_t {
    long reports = 0;
    uint64_t bytes = 0;
    uint64_t largest = 0;
};

// What the last report held.
struct report_view_t {
    size_t sessions = 0;
    long stranger_records = 0;
    size_t sessions_with_strangers = 0;
    uint64_t stranger_bytes = 0;
    uint64_t bytes = 0;
};

// Reads what the master sends frame by frame and parses every report: it
// notes when each awaited trusted record first arrives, and counts each
// later report that goes without a trusted record HubD already had.
class hubd_end_t {
public:
    explicit hubd_end_t(hubd_t& daemon) : hubd(daemon) {}

    // The next whole frame, or nullopt at the deadline.
    std::optional<frame_t> read(clock_type::time_point deadline)
    {
        check_stop();
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::string head;
        try {
            head = hubd.recv_raw(sizeof(uint32_t), left);
        } catch (const std::runtime_error&) {
            if (!hubd.running())
                fail("the daemon ended");
            return std::nullopt;
        }
        uint32_t length = 0;
        std::memcpy(&length, head.data(), sizeof length);
        // A frame that has begun comes whole, unless the master is stuck.
        std::string body = hubd.recv_raw(length, seconds(120));
        return frame_t{clock_type::now(), std::move(body)};
    }

    void process(const frame_t& frame)
    {
        const int tag = tag_of(frame.body);
        if (tag == nv::Session2HubdMessage::MY_INFO_NOTIFICATION)
            report(frame);
        else if (tag != nv::Session2HubdMessage::MY_STAT_NOTIFICATION)
            ++other_frames;
        if (tag == nv::Session2HubdMessage::OPEN_SESSION_RESPONSE)
            ++open_answers;
    }

    // HubD reads nothing on the monitor channel for `duration`, only the
    // daemon's lines.
    void stall(milliseconds duration) { hubd.pump_logs(duration); }

    void drain(milliseconds duration)
    {
        const auto deadline = clock_type::now() + duration;
        while (clock_type::now() < deadline) {
            if (auto frame = read(deadline))
                process(*frame);
        }
    }

    // Drains until `done` holds; false when it does not within `timeout`.
    bool wait_until(const std::function<bool()>& done, milliseconds timeout)
    {
        return drain_until(*this, done, timeout);
    }

    // Sends `request` and reads until the answer; the frames before it are
    // processed once it is there, so that the time is the answer's own.
    std::pair<double, nv::Session2HubdMessage> ask(const nv::Hubd2SessionMessage& request, tag_t answer_tag)
    {
        const auto begin = clock_type::now();
        if (!hubd.send(request))
            fail("the monitor channel is closed");
        const auto deadline = begin + step_deadline;
        std::vector<frame_t> before;
        std::optional<frame_t> answer;
        while (!answer) {
            auto frame = read(deadline);
            if (!frame)
                fail("no " + test_hubd::tag_name(answer_tag) + " within " + std::to_string(step_deadline.count()) +
                     " s");
            if (tag_of(frame->body) == answer_tag)
                answer = std::move(frame);
            else
                before.push_back(std::move(*frame));
        }
        for (const auto& frame : before)
            process(frame);
        nv::Session2HubdMessage message;
        if (!message.ParseFromString(answer->body))
            fail("an answer that does not parse");
        return {ms_between(begin, answer->at), std::move(message)};
    }

    // From now on, notes when `key` first arrives and then checks that every
    // later report holds it.
    void await(const record_key_t& key) { trusted.emplace(key, std::nullopt); }
    std::optional<clock_type::time_point> reached(const record_key_t& key) const
    {
        const auto found = trusted.find(key);
        return found == trusted.end() ? std::nullopt : found->second;
    }
    void set_strangers(std::set<int32_t> pids) { stranger_pids = std::move(pids); }
    // From now on, notes whether an exit of `key` arrives.
    void await_exit(const record_key_t& key) { exits.emplace(key, false); }
    // Awaited records and exits that have not arrived.
    size_t records_missing() const
    {
        return static_cast<size_t>(
            std::count_if(trusted.begin(), trusted.end(), [](const auto& entry) { return !entry.second; }));
    }
    size_t exits_missing() const
    {
        return static_cast<size_t>(std::count_if(exits.begin(), exits.end(), [](const auto& entry) { return !entry.second; }));
    }
    long opens_answered() const { return open_answers; }

    // The session processes of the last report, in start order.
    const std::vector<uint32_t>& forks() const { return last_forks; }
    const report_view_t& last_report() const { return view; }

    // Reports since the last mark.
    void mark() { since_mark = {}; }
    const traffic_t& traffic() const { return since_mark; }

    long missing() const { return missing_count; }
    const std::vector<std::string>& missing_examples() const { return examples; }

private:
    void report(const frame_t& frame)
    {
        const uint64_t bytes = sizeof(uint32_t) + frame.body.size();
        ++since_mark.reports;
        since_mark.bytes += bytes;
        since_mark.largest = std::max(since_mark.largest, bytes);

        nv::Session2HubdMessage message;
        if (!message.ParseFromString(frame.body))
            fail("a report that does not parse");
        view = {};
        view.bytes = bytes;
        last_forks.clear();
        std::set<record_key_t> present;
        for (const auto& fork : message.info().fork()) {
            last_forks.push_back(fork.pid());
            ++view.sessions;
            long strangers = 0;
            for (const auto& info : fork.appinfo()) {
                if (info.has_exit_time()) {
                    const auto exit = exits.find({fork.pid(), info.app(), info.pid()});
                    if (exit != exits.end())
                        exit->second = true;
                    continue;
                }
                if (stranger_pids.count(info.pid())) {
                    ++strangers;
                    view.stranger_bytes += info.ByteSizeLong();
                } else {
                    present.insert({fork.pid(), info.app(), info.pid()});
                }
            }
            view.stranger_records += strangers;
            view.sessions_with_strangers += strangers > 0;
        }
        for (auto& [key, seen] : trusted) {
            const bool held = present.count(key) > 0;
            if (held && !seen) {
                seen = frame.at;
            } else if (!held && seen) {
                ++missing_count;
                if (examples.size() < 5)
                    examples.push_back("session " + std::to_string(key.session) + ", pid " + std::to_string(key.pid) +
                                       ", a report of " + std::to_string(bytes) + " bytes");
            }
        }
    }

    hubd_t& hubd;
    std::map<record_key_t, std::optional<clock_type::time_point>> trusted;
    std::map<record_key_t, bool> exits;
    std::set<int32_t> stranger_pids;
    std::vector<uint32_t> last_forks;
    report_view_t view;
    traffic_t since_mark;
    long other_frames = 0;
    long open_answers = 0;
    long missing_count = 0;
    std::vector<std::string> examples;
};

// --- A trusted tool ---

struct tool_state_t {
    // 0 while it registers; then registered or failed.
    std::atomic<int> state{0};
    std::atomic<int64_t> sent_ns{0};
};
enum { tool_registering, tool_registered, tool_failed };

// A tool of `uid` that registers its own process in a session and stays
// connected, so that its record stays.
class tool_t {
public:
    tool_t(uid_t uid, const std::string& path)
    {
        process = std::make_unique<child_t>(uid, [&] { run(uid, path); });
    }
    pid_t pid() const { return process->id(); }
    int state() const { return shared->state.load(std::memory_order_acquire); }
    bool running() { return process->running(); }
    clock_type::time_point sent_at() const
    {
        return clock_type::time_point(clock_type::duration(shared->sent_ns.load()));
    }

private:
    void run(uid_t uid, const std::string& path)
    {
        const auto deadline = clock_type::now() + connect_timeout * 2;
        int fd = -1;
        while ((fd = connect_within(path, connect_timeout)) < 0 && clock_type::now() < deadline)
            sleep_ms(20);
        const std::string frame =
            registration(nv::APP_CONSOLE_TOOL, static_cast<int32_t>(::getpid()), 1, uid, tool_record_bytes);
        const bool sent = fd >= 0 && send_until(fd, frame, clock_type::now() + step_deadline);
        shared->sent_ns = clock_type::now().time_since_epoch().count();
        shared->state.store(sent ? tool_registered : tool_failed, std::memory_order_release);
        for (;;)
            ::pause();
    }

    shared_t<tool_state_t> shared;
    std::unique_ptr<child_t> process;
};

// A holder registers its big record in every session and holds every
// connection; one the session closes is counted and not made again.
enum { held_registered, held_refused, held_closed };

void hold(const std::vector<std::string>& paths, member_t& self)
{
    const int32_t pid = static_cast<int32_t>(::getpid());
    const std::string frame = registration(nv::APP_LINUX_FACE, pid, 1, ::getuid(), holder_record_bytes);
    std::vector<pollfd> fds;
    for (const auto& path : paths) {
        const int fd = connect_within(path, connect_timeout);
        if (fd >= 0 && send_until(fd, frame, clock_type::now() + step_deadline)) {
            fds.push_back({fd, POLLIN | POLLRDHUP, 0});
            self.count[held_registered].fetch_add(1);
        } else {
            self.count[held_refused].fetch_add(1);
            if (fd >= 0)
                ::close(fd);
        }
    }
    self.phase = 1;
    char sink[4096];
    while (!fds.empty()) {
        if (::poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        for (auto& entry : fds) {
            if (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
                self.count[held_closed].fetch_add(1);
                ::close(entry.fd);
                entry.fd = -1;
            } else if (entry.revents & POLLIN) {
                while (::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        }
        fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& entry) { return entry.fd < 0; }), fds.end());
    }
    for (;;)
        ::pause();
}

// The churner registers its small record in every session; on command 1 it
// changes it in each, one session after the other spread over the period,
// until command 2. A connection the session closed is made again at the
// next change.
enum { churn_registered, churn_refused, churn_changes, churn_failed };

void churn(const std::vector<std::string>& paths, member_t& self, const crew_state_t& crew)
{
    const int32_t pid = static_cast<int32_t>(::getpid());
    const uid_t uid = ::getuid();
    std::vector<int> fds(paths.size(), -1);
    std::vector<uint32_t> revision(paths.size(), 1);
    const auto change = [&](size_t i) {
        if (fds[i] < 0)
            fds[i] = connect_within(paths[i], connect_timeout);
        if (fds[i] >= 0 &&
            send_until(fds[i], registration(nv::APP_LINUX_FACE, pid, revision[i], uid, small_record_bytes),
                       clock_type::now() + step_deadline)) {
            ++revision[i];
            return true;
        }
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
        return false;
    };
    for (size_t i = 0; i < paths.size(); ++i)
        self.count[change(i) ? churn_registered : churn_refused].fetch_add(1);
    self.phase = 1;
    const int seen = next_command(crew, 0);
    const auto begin = clock_type::now();
    const auto count = static_cast<long>(paths.size());
    for (long round = 1; crew.command.load(std::memory_order_acquire) == seen; ++round) {
        for (long i = 0; i < count && crew.command.load(std::memory_order_acquire) == seen; ++i) {
            sleep_until(begin + churn_period * round + churn_period * i / count);
            self.count[change(static_cast<size_t>(i)) ? churn_changes : churn_failed].fetch_add(1);
        }
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

// A stranger who comes and goes: in each of its sessions, once a period, a
// connection that registers the member's record, closed a period later as
// the next one registers it again, until command 2.
enum { came, came_refused };

void come_and_go(const std::vector<std::string>& paths, member_t& self, const crew_state_t& crew)
{
    const int32_t pid = static_cast<int32_t>(::getpid());
    const uid_t uid = ::getuid();
    std::vector<int> fds(paths.size(), -1);
    self.phase = 1;
    const int seen = next_command(crew, 0);
    const auto begin = clock_type::now();
    const auto count = static_cast<long>(paths.size());
    for (long round = 0; crew.command.load(std::memory_order_acquire) == seen; ++round) {
        for (long i = 0; i < count && crew.command.load(std::memory_order_acquire) == seen; ++i) {
            sleep_until(begin + comer_period * round + comer_period * i / count);
            int& fd = fds[static_cast<size_t>(i)];
            if (fd >= 0)
                ::close(fd);
            fd = connect_within(paths[static_cast<size_t>(i)], connect_timeout);
            const std::string frame =
                registration(nv::APP_LINUX_FACE, pid, static_cast<uint32_t>(round + 1), uid, small_record_bytes);
            const bool sent = fd >= 0 && send_until(fd, frame, clock_type::now() + step_deadline);
            self.count[sent ? came : came_refused].fetch_add(1);
        }
    }
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

// --- The rig: a daemon, its logins, their sessions and their clients ---

struct session_t {
    pid_t login = 0;
    uint32_t pid = 0;
    std::string public_path;
};

struct arguments_t {
    size_t sessions = 100;
    int only = 0;
    seconds stall = seconds(120);
    std::string daemon;
};

// The time a trusted record took to reach HubD; -1: not within the deadline.
struct reach_t {
    size_t session = 0;
    const char* who = "";
    double ms = -1;
};

// HubD stalled: the master's Rss as it began, halfway and at its end (MiB),
// and what came once HubD read again.
struct stall_t {
    double seconds = 0;
    long opens = 0;
    double rss_mib[3] = {};
    bool alive = false;
    // From HubD reading again until every OPEN was answered and every
    // trusted record and exit arrived; -1 when not within the deadline.
    double catch_up_ms = -1;
    long answered = 0;
    size_t records = 0;
    size_t records_missing = 0;
    size_t exits = 0;
    size_t exits_missing = 0;
    long comings = 0;
};

struct busy_t {
    double wall_s = 0;
    double master = 0;        // share of one CPU
    double sessions = 0;      // all session processes together, in CPUs
    double master_faults = 0; // minor page faults a second
    traffic_t traffic;
};

// OPENs: each one's time to its answer, and what the master spent from the
// request to the answer, CPU (ms, to the clock tick) and minor page faults.
struct opens_t {
    std::vector<double> ms;
    std::vector<double> master_cpu_ms;
    std::vector<double> master_faults;
};

class rig_t {
public:
    explicit rig_t(const arguments_t& arguments) : sink(dir.file("hubd-public"))
    {
        // Strangers must reach every ".public" through the directories above.
        if (::chmod(dir.path().c_str(), 0711) != 0)
            fail("chmod " + dir.path());
        temp = dir.file("tmp");
        if (::mkdir(temp.c_str(), 0755) != 0)
            fail("mkdir " + temp);
        test_hubd::options_t options;
        options.env["TMPDIR"] = temp;
        options.executable = arguments.daemon;
        hubd = std::make_unique<hubd_t>(options);
        nv::SessionConfig config =
            test_hubd::make_config(dir.file("state"), nv::LOG_LEVEL_NOTICE, test_hubd::stderr_log());
        config.set_public_socket_path(sink.path());
        hubd->configure(1, config, step_deadline);
        end = std::make_unique<hubd_end_t>(*hubd);
        end->drain(milliseconds(200));
    }
    ~rig_t()
    {
        // Clients first, then the logins; the daemon and its session
        // processes end with hubd_t, killed as a process group.
        comers.reset();
        churner.reset();
        holders.reset();
        tools.clear();
        logins.clear();
        end.reset();
        hubd.reset();
    }

    pid_t master() const { return hubd->pid(); }

    void open_sessions(size_t count)
    {
        const auto begin = clock_type::now();
        std::set<uint32_t> known;
        for (size_t i = 0; i < count; ++i) {
            logins.push_back(std::make_unique<login_process_t>(login_uid));
            const pid_t login = logins.back()->pid();
            const auto answer =
                end->ask(test_hubd::open_request(login), nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
            if ((answer.second.has_error() && answer.second.error().code() != nv::EC_OK) || !answer.second.put_env())
                fail("OPEN " + std::to_string(i) + " was refused");
            // The report of the new session goes before the answer, the new
            // one last.
            if (end->forks().empty() || !known.insert(end->forks().back()).second)
                fail("no report of session " + std::to_string(i) + " before its OPEN's answer");
            sessions.push_back({login, end->forks().back(), test_hubd::work_dir_of(temp, login) + "/run/.public"});
        }
        // Until every ".public" accepts.
        size_t ready = 0;
        const bool all = end->wait_until(
            [&] {
                while (ready < sessions.size()) {
                    const int fd = connect_within(sessions[ready].public_path, connect_timeout);
                    if (fd < 0)
                        return false;
                    ::close(fd);
                    ++ready;
                }
                return true;
            },
            setup_deadline);
        if (!all)
            fail("session " + std::to_string(ready) + "'s .public does not accept");
        end->drain(milliseconds(500));
        std::printf("  %zu sessions open and accepting in %.1f s\n", sessions.size(),
                    ms_between(begin, clock_type::now()) / 1000);
    }

    std::vector<size_t> probed_sessions() const
    {
        std::set<size_t> chosen{0, sessions.size() / 2, sessions.size() - 1};
        return {chosen.begin(), chosen.end()};
    }

    // Root's tool and then the login user's register in each probed
    // session, one at a time.
    std::vector<reach_t> reach_all()
    {
        std::vector<reach_t> results;
        for (const size_t index : probed_sessions()) {
            for (const uid_t uid : {uid_t{0}, login_uid}) {
                results.push_back({index, uid == 0 ? "root" : "login user", reach(index, uid)});
                end->drain(milliseconds(300));
            }
        }
        return results;
    }

    void fill()
    {
        const auto begin = clock_type::now();
        std::vector<std::string> paths;
        for (const auto& session : sessions)
            paths.push_back(session.public_path);
        std::vector<uid_t> uids;
        for (int i = 0; i < holder_count; ++i)
            uids.push_back(stranger_base_uid + static_cast<uid_t>(i / holders_per_uid));
        holders = std::make_unique<crew_t>(uids, [&](int, member_t& self, const crew_state_t&) { hold(paths, self); });
        churner = std::make_unique<crew_t>(
            std::vector<uid_t>{churner_uid},
            [&](int, member_t& self, const crew_state_t& state) { churn(paths, self, state); });
        std::set<int32_t> strangers = holders->pids();
        for (const int32_t pid : churner->pids())
            strangers.insert(pid);
        end->set_strangers(strangers);
        if (!holders->wait_phase(*end, 1, setup_deadline) || !churner->wait_phase(*end, 1, setup_deadline))
            fail("the strangers did not register within " + std::to_string(setup_deadline.count()) + " s");
        if (holders->ended() || churner->ended())
            fail("a stranger process ended (could it become its uid?)");
        // Strangers' changes reach the master once a second at most.
        end->drain(seconds(4));
        const long expected = static_cast<long>(sessions.size()) * holders->size();
        std::printf("  filled in %.1f s: %ld of %ld big records registered, %ld refused, %ld of their connections "
                    "closed by the sessions; the churner's small records: %ld registered, %ld refused\n",
                    ms_between(begin, clock_type::now()) / 1000, holders->total(held_registered), expected,
                    holders->total(held_refused), holders->total(held_closed), churner->total(churn_registered),
                    churner->total(churn_refused));
        print_report_view("  the last report");
    }

    void print_report_view(const char* what) const
    {
        const report_view_t& view = end->last_report();
        std::printf("%s: %.2f MB, %zu sessions, strangers' records %ld (%.2f MB) in %zu sessions\n", what,
                    static_cast<double>(view.bytes) / 1e6, view.sessions, view.stranger_records,
                    static_cast<double>(view.stranger_bytes) / 1e6, view.sessions_with_strangers);
    }

    busy_t busy(milliseconds window)
    {
        std::vector<pid_t> pids;
        for (const auto& session : sessions)
            pids.push_back(static_cast<pid_t>(session.pid));
        const auto sessions_cpu = [&] {
            double sum = 0;
            for (const pid_t pid : pids)
                sum += cpu_seconds(pid);
            return sum;
        };
        const double master_before = cpu_seconds(master());
        const uint64_t faults_before = minor_faults(master());
        const double sessions_before = sessions_cpu();
        const auto begin = clock_type::now();
        end->mark();
        end->drain(window);
        busy_t result;
        result.wall_s = ms_between(begin, clock_type::now()) / 1000;
        result.master = (cpu_seconds(master()) - master_before) / result.wall_s;
        result.sessions = (sessions_cpu() - sessions_before) / result.wall_s;
        result.master_faults = static_cast<double>(minor_faults(master()) - faults_before) / result.wall_s;
        result.traffic = end->traffic();
        return result;
    }

    void start_churn()
    {
        churner->command(1);
        end->drain(churn_warmup);
    }
    void stop_churn()
    {
        churner->command(2);
        churner->wait_phase(*end, 2, step_deadline);
    }
    long churn_changes_sent() const { return churner ? churner->total(churn_changes) : 0; }
    long churn_failures() const { return churner ? churner->total(churn_failed) : 0; }
    long holder_closed() const { return holders ? holders->total(held_closed) : 0; }

    // OPENs of new logins, each closed again after its answer.
    opens_t opens(int count)
    {
        opens_t result;
        for (int i = 0; i < count; ++i) {
            auto login = std::make_unique<login_process_t>(login_uid);
            const double cpu_before = cpu_seconds(master());
            const uint64_t faults_before = minor_faults(master());
            const auto opened =
                end->ask(test_hubd::open_request(login->pid()), nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
            result.master_cpu_ms.push_back(1000 * (cpu_seconds(master()) - cpu_before));
            result.master_faults.push_back(static_cast<double>(minor_faults(master()) - faults_before));
            if (opened.second.has_error() && opened.second.error().code() != nv::EC_OK)
                fail("a probe's OPEN was refused");
            result.ms.push_back(opened.first);
            const auto closed =
                end->ask(test_hubd::close_request(login->pid()), nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE);
            if (closed.second.has_error() && closed.second.error().code() != nv::EC_OK)
                fail("a probe's CLOSE was refused");
            login.reset();
            // Each OPEN at another point of the report's pace.
            end->drain(milliseconds(400 + 173 * (i % 6)));
        }
        return result;
    }

    stall_t stall(seconds duration)
    {
        std::vector<std::vector<std::string>> shares(comer_uids);
        for (size_t i = 0; i < sessions.size(); ++i)
            shares[i % comer_uids].push_back(sessions[i].public_path);
        comers = std::make_unique<crew_t>(comer_uids, comer_base_uid, [&](int index, member_t& self, const crew_state_t& crew) {
            come_and_go(shares[static_cast<size_t>(index)], self, crew);
        });
        if (!comers->wait_phase(*end, 1, setup_deadline))
            fail("the strangers who come and go did not start");
        comers->command(1);
        end->drain(seconds(3));
        const long answered_before = end->opens_answered();
        const long comings_before = comers->total(came);

        stall_t result;
        result.seconds = static_cast<double>(duration.count());
        const auto rss = [&] { return static_cast<double>(test_hubd::memory_of(master()).rss_kb) / 1024; };
        const auto probed = probed_sessions();
        // The login user's tools come and stay; root's come and go.
        for (const size_t index : probed) {
            tools.push_back(std::make_unique<tool_t>(login_uid, sessions[index].public_path));
            end->await({sessions[index].pid, nv::APP_CONSOLE_TOOL, tools.back()->pid()});
            ++result.records;
        }
        struct visit_t {
            size_t session;
            std::unique_ptr<tool_t> tool;
            clock_type::time_point leaves;
        };
        std::vector<visit_t> visits;
        const auto leave = [&](visit_t& visit) {
            if (visit.tool->state() == tool_registered) {
                end->await_exit({sessions[visit.session].pid, nv::APP_CONSOLE_TOOL, visit.tool->pid()});
                ++result.exits;
            }
            visit.tool.reset();
        };
        const auto begin = clock_type::now();
        result.rss_mib[0] = rss();
        auto next_open = begin;
        auto next_visit = begin;
        bool halfway = false;
        while (clock_type::now() < begin + duration) {
            const auto now = clock_type::now();
            if (now >= next_open) {
                logins.push_back(std::make_unique<login_process_t>(login_uid));
                if (!hubd->send(test_hubd::open_request(logins.back()->pid())))
                    fail("the monitor channel is closed");
                ++result.opens;
                next_open += stall_open_period;
            }
            if (now >= next_visit) {
                for (const size_t index : probed)
                    visits.push_back({index, std::make_unique<tool_t>(0, sessions[index].public_path), now + trusted_stay});
                next_visit += trusted_period;
            }
            for (auto& visit : visits) {
                if (visit.tool && now >= visit.leaves)
                    leave(visit);
            }
            if (!halfway && now >= begin + duration / 2) {
                result.rss_mib[1] = rss();
                halfway = true;
            }
            end->stall(milliseconds(20));
        }
        for (auto& visit : visits) {
            if (visit.tool)
                leave(visit);
        }
        end->stall(milliseconds(500));
        result.rss_mib[2] = rss();
        result.alive = !test_hubd::process_gone(master());

        // HubD reads again.
        const auto resumed = clock_type::now();
        const bool caught_up = result.alive && end->wait_until(
                                                   [&] {
                                                       return end->opens_answered() - answered_before >= result.opens &&
                                                              end->records_missing() == 0 && end->exits_missing() == 0;
                                                   },
                                                   step_deadline);
        if (caught_up)
            result.catch_up_ms = ms_between(resumed, clock_type::now());
        result.answered = end->opens_answered() - answered_before;
        result.records_missing = end->records_missing();
        result.exits_missing = end->exits_missing();
        result.comings = comers->total(came) - comings_before;
        comers->command(2);
        return result;
    }

    long missing() const { return end->missing(); }
    const std::vector<std::string>& missing_examples() const { return end->missing_examples(); }
    size_t log_lines() { return nv_test::split_lines(hubd->log(test_hubd::source_t::stderr_pipe)).size(); }
    bool all_alive() const
    {
        if (test_hubd::process_gone(hubd->pid()))
            return false;
        for (const auto& session : sessions) {
            if (test_hubd::process_gone(static_cast<pid_t>(session.pid)))
                return false;
        }
        return true;
    }

private:
    double reach(size_t index, uid_t uid)
    {
        const session_t& session = sessions[index];
        tools.push_back(std::make_unique<tool_t>(uid, session.public_path));
        tool_t& tool = *tools.back();
        // Awaited before any frame is read, so that none is missed.
        const record_key_t key{session.pid, nv::APP_CONSOLE_TOOL, tool.pid()};
        end->await(key);
        if (!end->wait_until([&] { return tool.state() != tool_registering || !tool.running(); }, step_deadline))
            fail("a tool did not register within " + std::to_string(step_deadline.count()) + " s");
        if (tool.state() != tool_registered)
            fail("a tool of uid " + std::to_string(uid) + " could not register in session " + std::to_string(index));
        end->wait_until([&] { return end->reached(key).has_value(); }, reach_deadline);
        const auto at = end->reached(key);
        return at ? ms_between(tool.sent_at(), *at) : -1;
    }

    nv_test::scratch_dir_t dir;
    std::string temp;
    test_hubd::public_sink_t sink;
    std::unique_ptr<hubd_t> hubd;
    std::unique_ptr<hubd_end_t> end;
    std::vector<std::unique_ptr<login_process_t>> logins;
    std::vector<session_t> sessions;
    std::vector<std::unique_ptr<tool_t>> tools;
    std::unique_ptr<crew_t> holders;
    std::unique_ptr<crew_t> churner;
    std::unique_ptr<crew_t> comers;
};

// --- The machine ---

struct cow_state_t {
    std::atomic<int> done{0};
    double us_per_page = -1;
};

// What a page written after a fork costs a plain process on this machine:
// a process with `bytes` of heap forks a child that only waits, and then
// writes one byte of each page. The master pays this for every page it
// writes after each fork of a session process (which keeps its pages).
double page_after_fork_us(size_t bytes)
{
    shared_t<cow_state_t> shared;
    child_t process(0, [&] {
        std::vector<char> heap(bytes, 1);
        child_t sharer(0, [] {
            for (;;)
                ::pause();
        });
        const auto begin = clock_type::now();
        for (size_t i = 0; i < bytes; i += 4096)
            heap[i] = 2;
        const double ms = ms_between(begin, clock_type::now());
        shared->us_per_page = 1000 * ms / static_cast<double>(bytes / 4096);
        set_and_wake(shared->done, 1);
        for (;;)
            ::pause();
    });
    const auto deadline = clock_type::now() + step_deadline;
    while (shared->done.load() == 0 && process.running() && clock_type::now() < deadline)
        wait_while(shared->done, 0);
    return shared->us_per_page;
}

// --- Figures ---

std::string ms_text(double ms)
{
    char text[48];
    if (ms < 0)
        std::snprintf(text, sizeof text, "not in %lld s", static_cast<long long>(reach_deadline.count()));
    else
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

// The worst of the times; -1 when one did not come.
double worst(const std::vector<reach_t>& results)
{
    double most = 0;
    for (const auto& result : results) {
        if (result.ms < 0)
            return -1;
        most = std::max(most, result.ms);
    }
    return most;
}

void print_reaches(const char* phase, const std::vector<reach_t>& results)
{
    std::printf("  %-28s", phase);
    for (const auto& result : results)
        std::printf(" s%zu %s %s;", result.session, result.who, ms_text(result.ms).c_str());
    std::printf("\n");
}

void print_busy(const char* phase, const busy_t& busy)
{
    std::printf("  %-28s master %.1f %% (%.0f minor faults a second), session processes %.2f CPUs; %ld reports in "
                "%.1f s (%.1f MB/s, largest %.2f MB)\n",
                phase, 100 * busy.master, busy.master_faults, busy.sessions, busy.traffic.reports, busy.wall_s,
                static_cast<double>(busy.traffic.bytes) / 1e6 / busy.wall_s,
                static_cast<double>(busy.traffic.largest) / 1e6);
}

void print_opens(const char* phase, const opens_t& opens)
{
    std::printf("  %-28s", phase);
    for (const double value : opens.ms)
        std::printf(" %.1f", value);
    std::printf(" ms; median %.1f; the master until the answer, medians: CPU %.0f ms, %.0f minor faults\n",
                median(opens.ms), median(opens.master_cpu_ms), median(opens.master_faults));
}

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--sessions" && has_value)
            arguments.sessions = std::stoul(argv[++i]);
        else if (arg == "--only" && has_value)
            arguments.only = std::stoi(argv[++i]);
        else if (arg == "--stall" && has_value)
            arguments.stall = seconds(std::stol(argv[++i]));
        else if (arg == "--daemon" && has_value)
            arguments.daemon = argv[++i];
        else
            fail("usage: master_share_bench [--sessions N] [--only N] [--stall S] [--daemon PATH]");
    }
    if (arguments.sessions < 1 || arguments.sessions > 1000)
        fail("--sessions: 1 to 1000");
    if (arguments.only < 0 || arguments.only > 4)
        fail("--only: 1 to 4");
    if (arguments.stall.count() < 2)
        fail("--stall: at least 2 s");
    if (!arguments.daemon.empty() && ::access(arguments.daemon.c_str(), X_OK) != 0)
        fail("cannot execute " + arguments.daemon);
    return arguments;
}

// Runs what `arguments` asks for and prints the table; false when a goal
// was missed.
bool run(const arguments_t& arguments)
{
    const bool goal1 = arguments.only == 0 || arguments.only == 1;
    const bool goal2 = arguments.only == 0 || arguments.only == 2;
    const bool goal3 = arguments.only == 0 || arguments.only == 3;
    const bool goal4 = arguments.only == 0 || arguments.only == 4;
    std::printf("A master with %zu sessions, which %d stranger uids fill (%d processes, a %zu-byte record each in "
                "every session) and one more churns\n",
                arguments.sessions, stranger_uids, holder_count, holder_record_bytes);
    rig_t rig(arguments);
    rig.open_sessions(arguments.sessions);

    std::vector<reach_t> reach_quiet, reach_filled, reach_churn;
    opens_t open_quiet, open_filled, open_churn;
    busy_t busy_filled, busy_churn;
    if (goal1) {
        reach_quiet = rig.reach_all();
        print_reaches("no strangers:", reach_quiet);
    }
    if (goal3) {
        open_quiet = rig.opens(open_probes);
        print_opens("OPEN, no strangers:", open_quiet);
    }
    if (goal1 || goal2 || goal3)
        rig.fill();
    if (goal1) {
        reach_filled = rig.reach_all();
        print_reaches("filled, no churn:", reach_filled);
    }
    if (goal2) {
        busy_filled = rig.busy(busy_window);
        print_busy("filled, no churn:", busy_filled);
    }
    if (goal3) {
        // Not a goal: tells the cost of the filled lists from that of the
        // churn.
        open_filled = rig.opens(open_probes);
        print_opens("OPEN, filled, no churn:", open_filled);
    }
    if (goal1 || goal2 || goal3)
        rig.start_churn();
    const long changes_before = rig.churn_changes_sent();
    const auto churn_begin = clock_type::now();
    if (goal2) {
        busy_churn = rig.busy(busy_window);
        print_busy("filled, churning:", busy_churn);
    }
    if (goal1) {
        reach_churn = rig.reach_all();
        print_reaches("filled, churning:", reach_churn);
    }
    if (goal3) {
        open_churn = rig.opens(open_probes);
        print_opens("OPEN, filled, churning:", open_churn);
    }
    const double churn_s = ms_between(churn_begin, clock_type::now()) / 1000;
    const long changes = rig.churn_changes_sent() - changes_before;
    if (goal1 || goal2 || goal3) {
        rig.print_report_view("  the last report while churning");
        rig.stop_churn();
        std::printf("  the churner: %.1f changes a second (%ld failed); holders' connections closed by the sessions: "
                    "%ld; the daemon wrote %zu log lines; master and sessions %s\n",
                    static_cast<double>(changes) / churn_s, rig.churn_failures(), rig.holder_closed(), rig.log_lines(),
                    rig.all_alive() ? "alive" : "NOT ALL ALIVE");
    }
    stall_t stall;
    if (goal4) {
        std::printf("  HubD reads nothing for %lld s\n", static_cast<long long>(arguments.stall.count()));
        stall = rig.stall(arguments.stall);
        std::printf("  stalled: %ld OPENs sent, strangers came %ld times; the master %s, Rss %.1f, %.1f, %.1f MiB "
                    "(start, halfway, end); then %ld OPENs answered, trusted records %zu of %zu and exits %zu of %zu "
                    "arrived, in %s\n",
                    stall.opens, stall.comings, stall.alive ? "alive" : "GONE", stall.rss_mib[0], stall.rss_mib[1],
                    stall.rss_mib[2], stall.answered, stall.records - stall.records_missing, stall.records,
                    stall.exits - stall.exits_missing, stall.exits, ms_text(stall.catch_up_ms).c_str());
    }
    if (goal3) {
        constexpr size_t heap = 64 << 20;
        std::printf("  this machine: a page written after a fork costs %.1f us (a plain process, %zu MiB of heap)\n",
                    page_after_fork_us(heap), heap >> 20);
    }

    bool met_all = true;
    std::printf("\n%-44s %14s %14s %9s %14s  %s\n", "", "reference", "measured", "ratio", "goal", "");
    if (goal1) {
        std::vector<reach_t> loaded = reach_filled;
        loaded.insert(loaded.end(), reach_churn.begin(), reach_churn.end());
        const double reference = worst(reach_quiet);
        const double measured = worst(loaded);
        const bool met = measured >= 0 && measured < reach_goal_ms;
        std::printf("%-44s %14s %14s %8.1fx %14s  %s\n", "1. trusted record to HubD, worst", ms_text(reference).c_str(),
                    ms_text(measured).c_str(), reference > 0 && measured >= 0 ? measured / reference : 0.0, "< 2000 ms",
                    verdict(met));
        const bool kept = rig.missing() == 0;
        std::printf("%-44s %14s %14ld %9s %14s  %s\n", "   trusted records missing from later reports", "",
                    rig.missing(), "", "0", verdict(kept));
        for (const auto& example : rig.missing_examples())
            std::printf("      e.g. %s\n", example.c_str());
        met_all = met_all && met && kept;
    }
    if (goal2) {
        const bool met = busy_churn.master < busy_goal;
        char reference[32], measured[32];
        std::snprintf(reference, sizeof reference, "%.1f %%", 100 * busy_filled.master);
        std::snprintf(measured, sizeof measured, "%.1f %%", 100 * busy_churn.master);
        std::printf("%-44s %14s %14s %8.1fx %14s  %s\n", "2. master busy, one stranger churning", reference, measured,
                    busy_filled.master > 0 ? busy_churn.master / busy_filled.master : 0.0, "< 10 %", verdict(met));
        met_all = met_all && met;
    }
    if (goal3) {
        const double reference = median(open_quiet.ms);
        const double measured = median(open_churn.ms);
        const bool met = measured <= open_goal_ratio * reference;
        std::printf("%-44s %14s %14s %8.1fx %14s  %s\n", "3. OPEN to its answer, median", ms_text(reference).c_str(),
                    ms_text(measured).c_str(), reference > 0 ? measured / reference : 0.0, "<= 2x", verdict(met));
        met_all = met_all && met;
    }
    if (goal4) {
        const double first = stall.rss_mib[1] - stall.rss_mib[0];
        const double second = stall.rss_mib[2] - stall.rss_mib[1];
        const double grown = stall.rss_mib[2] - stall.rss_mib[0];
        const bool bounded = stall.alive && grown < stall_growth_goal_mib;
        const bool levelling = second <= stall_levelling_goal * first || second < stall_noise_mib;
        const bool caught_up = stall.catch_up_ms >= 0 && stall.catch_up_ms < catch_up_goal_ms;
        char reference[32], measured[32];
        std::snprintf(reference, sizeof reference, "%.1f MiB", stall.rss_mib[0]);
        std::snprintf(measured, sizeof measured, "+%.1f MiB", grown);
        std::printf("%-44s %14s %14s %9s %14s  %s\n", "4. master Rss while HubD stalls", reference, measured, "",
                    "< 32 MiB", verdict(bounded));
        std::snprintf(reference, sizeof reference, "+%.2f MiB", first);
        std::snprintf(measured, sizeof measured, "+%.2f MiB", second);
        std::printf("%-44s %14s %14s %9s %14s  %s\n", "   first half, then second half", reference, measured, "",
                    "<= 1/4", verdict(levelling));
        std::printf("%-44s %14s %14s %9s %14s  %s\n", "   every OPEN, trusted record and exit after", "",
                    ms_text(stall.catch_up_ms).c_str(), "", "< 2000 ms", verdict(caught_up));
        met_all = met_all && bounded && levelling && caught_up;
    }
    return met_all;
}

} // namespace

int main(int argc, char** argv)
{
    arguments_t arguments;
    try {
        arguments = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "master_share_bench: %s\n", e.what());
        return 2;
    }
    start_clients_bench();
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        const bool met = run(arguments);
        std::printf("\n%s\n", met ? "every goal met" : "a goal was missed");
        return 0;
    } catch (const std::exception& e) {
        std::printf("\ncould not be measured: %s\n", e.what());
        return 1;
    }
}
