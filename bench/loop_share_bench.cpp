// What strangers' frames cost a session process, and the trusted users
// beside them, through the real daemon under the stand-in HubD, for each
// build of the daemon given, side by side. Every client is a process of its
// own under the uid it is given; the login carries its login uid, as
// pam_loginuid sets it, so that the session knows its user. Every figure is
// read from outside: from sockets and from /proc.
//
// Strangers (uids neither root nor the login's user) get a share of the
// session's event loop, a burst and then a rate, charged by what their
// frames cost. Each shape below is a frame that costs the session far more
// than its bytes, the largest a stranger may send of it: sized with the cost
// walk of the tree this program is built from (cf_parse_cost_t), as many
// units as fit the single-frame bound of the loop's time
// (sn_loop_share_t::frame_bound) and a stranger's quarter of the clients'
// budget. All go to ".public":
//   1   a SET_LEXMAP_REQUEST whose option map holds empty options;
//   2   the same, each option holding an empty map;
//   3   one option whose value holds one-byte items;
//   4a  a MY_APPINFO_NOTIFICATION of the sender's own pid as APP_LINUX_FACE,
//       whose extension 206 holds empty forks (which fail to parse for
//       their missing pid);
//   4b  the same, one fork holding empty AppInfo records;
//   5a  one LexOption whose `data` switches between `value` and `map`, pair
//       after pair;
//   5b  a MY_INCIDENTS_NOTIFICATION of one NetIncident whose `incident`
//       switches among its three members, round after round;
//   6   a SET_LEXMAP_REQUEST that gives its singular `lexmap` again and
//       again, empty;
//   7   a MY_APPINFO_NOTIFICATION of complete AppInfo records nested under
//       extension 206, more bytes than the uid's share of the list, which
//       refuses it once it is parsed and checked;
//   8   GET_LEXMAP_REQUEST (15 bytes), while HubD holds three option maps of
//       10 000 options each: every reply (1.68 MB) is read;
//   9a  an option map of empty options that holds just under 1 MiB once
//       parsed, the size from which a frame has the heap trimmed after it;
//   9b  the same just over 1 MiB.
// And one scenario of cheap requests rather than costly frames, which tells
// what timing a stranger's work costs the session:
//   p   GET_CONFIG_REQUEST for the front end, whose configuration is its
//       application alone, padded to 100 bytes with `from` (which only
//       START_UPDATE_REQUEST reads): the session answers it at once from
//       its store, in a few bytes. Each sender keeps 128 requests written
//       ahead of their answers on one connection, and reads every answer.
//       After the quiet phase, each number of stranger uids is followed by
//       as many senders of the login user, whose work no clock times and no
//       share holds back. Each phase tells the requests answered per second
//       and the session's CPU per answered request beyond the quiet phase's
//       CPU; each build, a stranger's CPU per request less the login user's.
//       Its goals are none: it measures a cost.
//
// For each shape, each build starts a daemon of its own (the builds take
// turns, so that all see the same load on the machine) and measures three
// phases of the same length (30 s): quiet, and then 2 and 16 stranger uids
// sending the shape back to back (each stranger writes its next frame while
// the session handles the one before, and reads every answer; one whose
// connection the session ends connects again). Meanwhile the login user and
// root each ask GET_CONFIG every 50 ms on a connection of their own that
// they keep, each answer timed from its send to its receipt; one that has
// no answer within 3 s is unanswered. Each phase tells the session
// process's CPU (utime + stime of /proc/PID/stat, every thread and all its
// work, the kernel's included) as % of one core, the login user's and
// root's p50, p99 and max, their unanswered requests, and the strangers'
// frames answered and refused per second. Goals, against the quiet phase
// of the same daemon: the session's CPU at most 30 % of a core; the login
// user's and root's p99 at most 50 ms above quiet and their max at most
// 100 ms; none unanswered.
//
// Run as root:
//
//   loop_share_bench [--shapes ID,...] [--strangers N,...] [--seconds S] [DAEMON...]
//
// --shapes: the shapes by id (1, 4a, ..., p; 4 is 4a and 4b), all by default;
// --strangers: the numbers of stranger uids after the quiet phase (2,16;
// for p 1,16, and as many of the login user's senders);
// --seconds: each phase's length (30). DAEMON: the builds to compare; none:
// the one built with the benchmark.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_clients.h"
#include "bench_session.h"
#include "cf_ipc_frame.h"
#include "cf_parse_cost.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "session_appinfo.pb.h"
#include "sn_loop_share.h"
#include "sn_user_budget.h"

namespace {

using namespace bench;
using namespace bench::wire;
using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;

// Strangers' uids, as a subordinate range gives them.
constexpr uid_t stranger_base_uid = 200000;

// The trusted users' GET_CONFIG.
constexpr auto ask_interval = milliseconds(50);
constexpr auto ask_deadline = seconds(3);

// A stranger writes its next frame while the session handles the one
// before, so that the loop never waits for one, and owes no more answers
// than that: every answer is read as it comes, and none queues up in the
// session. Answers owed longer than the second deadline are given up with
// the connection.
constexpr int most_owed = 2;
constexpr auto write_deadline = seconds(60);
constexpr auto owed_deadline = seconds(10);
// Replies up to this size are parsed, for the error they may carry; a
// larger one is an answer (an error reply is a few bytes).
constexpr uint32_t parsed_reply_bytes = 4096;

// Before each phase: the strangers' connections of the one before are gone.
constexpr auto settle_time = seconds(1);

// HubD's three option maps, for shape 8.
constexpr int hubd_options = 10000;

// A session gives the heap back after a frame that held this much parsed.
constexpr uint64_t trim_from = uint64_t{1} << 20;

// Scenario p: its id among the shapes', its senders by default (of each
// kind), each sender's requests written ahead of their answers, and each
// request's bytes with its head.
constexpr const char* pipelined_id = "p";
const std::vector<int> pipelined_counts{1, 16};
constexpr int pipeline_window = 128;
constexpr size_t pipelined_frame_bytes = 100;
constexpr int pipelined_label_width = 11;

// The goals.
constexpr double cpu_goal_percent = 30;
constexpr double p99_over_quiet_goal_ms = 50;
constexpr double max_goal_ms = 100;

// --- The shapes, written by hand ---

// Fields beyond bench::wire's: of Public2HubdMessage, AppInfo and its
// session extension, SessionAppInfo, SessionFork and NetIncident.
constexpr int active_field = 40;
constexpr int hardcoded_field = 41;
constexpr int master_field = 42;
constexpr int appinfo_field = 73;
constexpr int session_info_field = 206;
constexpr int record_app_field = 1000;
constexpr int record_pid_field = 1001;
constexpr int record_revision_field = 1002;
constexpr int fork_field = 1;
constexpr int fork_pid_field = 1;
constexpr int fork_appinfo_field = 2;
constexpr int origin_field = 1;
constexpr int origin_pid_field = 2;
constexpr int connection_block_field = 10;
constexpr int http_block_field = 11;
constexpr int mail_incident_field = 12;

// The pid of each nested record of shape 7: the longest varint of an int32
// beyond the sign, so that a record holds parsed well within what the
// session keeps of a record's bytes (sn_link_t::kept_multiple).
constexpr int32_t nested_pid = 0x7fffffff;

std::string empty_key() { return delimited(key_field, ""); }

std::string set_lexmap(const std::string& map)
{
    return tagged(request_t::SET_LEXMAP_REQUEST) + delimited(lexmap_field, map);
}

// A front end's record of itself: `session_info` under extension 206, which
// comes first on the wire, and then the record's own fields.
std::string my_appinfo(const std::string& session_info, int32_t pid)
{
    return tagged(request_t::MY_APPINFO_NOTIFICATION) +
           delimited(appinfo_field,
                     delimited(session_info_field, session_info) + number(record_app_field, nv::APP_LINUX_FACE) +
                         number(record_pid_field, static_cast<uint32_t>(pid)) + number(record_revision_field, 1));
}

// Each body has `n` units; `pid` is the sender's.
std::string empty_options(size_t n, int32_t) { return set_lexmap(times(delimited(option_field, empty_key()), n)); }

std::string option_maps(size_t n, int32_t)
{
    return set_lexmap(times(delimited(option_field, empty_key() + delimited(map_field, "")), n));
}

std::string one_byte_items(size_t n, int32_t)
{
    return set_lexmap(
        delimited(option_field, empty_key() + delimited(value_field, times(delimited(item_field, "x"), n))));
}

std::string empty_forks(size_t n, int32_t pid) { return my_appinfo(times(delimited(fork_field, ""), n), pid); }

std::string empty_records(size_t n, int32_t pid)
{
    return my_appinfo(delimited(fork_field, times(delimited(fork_appinfo_field, ""), n)), pid);
}

std::string value_map_switches(size_t n, int32_t)
{
    return set_lexmap(
        delimited(option_field, empty_key() + times(delimited(value_field, "") + delimited(map_field, ""), n)));
}

// Ends on `mail_incident`, which has no required field: the message parses.
std::string incident_switches(size_t n, int32_t)
{
    return tagged(request_t::MY_INCIDENTS_NOTIFICATION) +
           delimited(incident_field, number(origin_field, nv::APP_LINUX_FACE) + number(origin_pid_field, 1) +
                                         times(delimited(connection_block_field, "") + delimited(http_block_field, "") +
                                                   delimited(mail_incident_field, ""),
                                               n));
}

std::string lexmap_again(size_t n, int32_t)
{
    return tagged(request_t::SET_LEXMAP_REQUEST) + times(delimited(lexmap_field, ""), n);
}

std::string nested_records(size_t n, int32_t pid)
{
    const std::string record =
        number(record_app_field, nv::APP_LINUX_FACE) + number(record_pid_field, static_cast<uint32_t>(nested_pid));
    return my_appinfo(
        delimited(fork_field, number(fork_pid_field, 1) + times(delimited(fork_appinfo_field, record), n)), pid);
}

std::string lexmap_asked(size_t, int32_t)
{
    return tagged(request_t::GET_LEXMAP_REQUEST) + number(active_field, 1) + number(hardcoded_field, 1) +
           number(master_field, 1);
}

// How many units a shape's frame holds.
enum class sizing_t {
    bound,      // as many as fit the loop's single-frame bound and a stranger's room
    under_trim, // as many as hold less than trim_from parsed
    over_trim,  // one more than that
    fixed,      // none: the frame is what it is
};

struct shape_t {
    const char* id;
    const char* name;
    const char* units;
    std::string (*body)(size_t units, int32_t pid);
    sizing_t sizing;
    // The body names its sender's pid: each stranger writes its own.
    bool own_pid = false;
};

const shape_t shapes[] = {
    {"1", "empty options", "options", empty_options, sizing_t::bound},
    {"2", "options of a map", "options", option_maps, sizing_t::bound},
    {"3", "one-byte items", "items", one_byte_items, sizing_t::bound},
    {"4a", "appinfo, empty forks", "forks", empty_forks, sizing_t::bound, true},
    {"4b", "appinfo, empty records", "records", empty_records, sizing_t::bound, true},
    {"5a", "value/map switches", "pairs", value_map_switches, sizing_t::bound},
    {"5b", "incident switches", "rounds of 3", incident_switches, sizing_t::bound},
    {"6", "lexmap again", "lexmaps", lexmap_again, sizing_t::bound},
    {"7", "appinfo past its share", "records", nested_records, sizing_t::bound, true},
    {"8", "GET_LEXMAP, 3 maps", "", lexmap_asked, sizing_t::fixed},
    {"9a", "options under 1 MiB", "options", empty_options, sizing_t::under_trim},
    {"9b", "options over 1 MiB", "options", empty_options, sizing_t::over_trim},
};

// The hand-written bytes against the library's, three units each. Where
// the library never writes such bytes (a oneof switched, a singular field
// given again), the message they parse to.
void check_shapes()
{
    const auto lexmap_of = [](const std::function<void(nv::LexMap&)>& fill) {
        request_t request;
        request.set_tag(request_t::SET_LEXMAP_REQUEST);
        fill(*request.mutable_lexmap());
        return request.SerializeAsString();
    };
    const auto appinfo_of = [](const std::function<void(nv::SessionAppInfo&)>& fill, int32_t pid) {
        request_t request;
        request.set_tag(request_t::MY_APPINFO_NOTIFICATION);
        nv::AppInfo& info = *request.mutable_appinfo();
        info.set_app(nv::APP_LINUX_FACE);
        info.set_pid(pid);
        info.set_config_revision(1);
        fill(*info.MutableExtension(nv::session_info));
        return request;
    };
    const int32_t pid = 4321;
    bool fine = empty_options(3, pid) == lexmap_of([](nv::LexMap& map) {
                    for (int i = 0; i < 3; ++i)
                        map.add_option()->set_key("");
                }) &&
                option_maps(3, pid) == lexmap_of([](nv::LexMap& map) {
                    for (int i = 0; i < 3; ++i) {
                        nv::LexOption* option = map.add_option();
                        option->set_key("");
                        option->mutable_map();
                    }
                }) &&
                one_byte_items(3, pid) == lexmap_of([](nv::LexMap& map) {
                    nv::LexOption* option = map.add_option();
                    option->set_key("");
                    for (int i = 0; i < 3; ++i)
                        option->mutable_value()->add_item("x");
                });

    const request_t forks = appinfo_of(
        [](nv::SessionAppInfo& info) {
            for (int i = 0; i < 3; ++i)
                info.add_fork();
        },
        pid);
    const request_t records = appinfo_of(
        [](nv::SessionAppInfo& info) {
            nv::SessionFork* fork = info.add_fork();
            for (int i = 0; i < 3; ++i)
                fork->add_appinfo();
        },
        pid);
    const request_t nested = appinfo_of(
        [](nv::SessionAppInfo& info) {
            nv::SessionFork* fork = info.add_fork();
            fork->set_pid(1);
            for (int i = 0; i < 3; ++i) {
                nv::AppInfo* record = fork->add_appinfo();
                record->set_app(nv::APP_LINUX_FACE);
                record->set_pid(nested_pid);
            }
        },
        pid);
    fine = fine && !forks.IsInitialized() && forks.SerializePartialAsString() == empty_forks(3, pid) &&
           !records.IsInitialized() && records.SerializePartialAsString() == empty_records(3, pid) &&
           nested.IsInitialized() && nested.SerializeAsString() == nested_records(3, pid);

    request_t switched;
    fine = fine && switched.ParseFromString(value_map_switches(3, pid)) && switched.lexmap().option_size() == 1 &&
           switched.lexmap().option(0).has_map() && switched.SerializeAsString() == lexmap_of([](nv::LexMap& map) {
                                                        nv::LexOption* option = map.add_option();
                                                        option->set_key("");
                                                        option->mutable_map();
                                                    });
    request_t incidents;
    fine = fine && incidents.ParseFromString(incident_switches(3, pid)) && incidents.incident_size() == 1 &&
           incidents.incident(0).has_mail_incident() && incidents.incident(0).origin() == nv::APP_LINUX_FACE;
    request_t again;
    fine = fine && again.ParseFromString(lexmap_again(3, pid)) && again.has_lexmap() &&
           again.SerializeAsString() == lexmap_of([](nv::LexMap&) {});
    fine = fine && test_hubd::frame(lexmap_asked(0, pid)) == lexmap_request() && lexmap_request().size() == 15;
    if (!fine)
        fail("the hand-written frames differ from the library's");
}

// --- Sizes ---

struct sized_t {
    size_t units = 0;
    std::string frame;
    cf_parse_cost_t::cost_t cost;
};

// What the session's walk says of a stranger's frame of `body`, stopping
// where the session would.
cf_parse_cost_t::cost_t walked(const std::string& body)
{
    const uint64_t room = sn_user_budget_t().stranger_limit();
    const uint64_t heap_room = room > body.size() ? room - body.size() : 0;
    return cf_parse_cost_t::of<request_t>().walk(body.data(), body.size(), {heap_room, sn_loop_share_t::frame_bound});
}

// A stranger may send it: the session admits it whole.
bool admitted(const std::string& body, const cf_parse_cost_t::cost_t& cost)
{
    return !cost.malformed && !cost.over && cost.work() <= sn_loop_share_t::frame_bound &&
           body.size() + cost.heap <= sn_user_budget_t().stranger_limit() && body.size() <= cf_max_message_size;
}

// The most units for which `fits` holds (0: not even for one), `fits`
// holding for every count below one it holds for.
size_t most_units(const std::function<bool(size_t)>& fits)
{
    size_t low = 0;
    size_t high = 1;
    while (fits(high)) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

// The largest pid the kernel gives: the longest varint a sender's pid takes.
int32_t largest_pid()
{
    const std::string text = nv_test::read_file_or_empty("/proc/sys/kernel/pid_max");
    const long most = text.empty() ? 4194304 : std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::max(2L, most) - 1);
}

sized_t size_of(const shape_t& shape)
{
    const int32_t pid = largest_pid();
    const auto fits = [&](size_t units) {
        const std::string body = shape.body(units, pid);
        const cf_parse_cost_t::cost_t cost = walked(body);
        switch (shape.sizing) {
        case sizing_t::bound: return admitted(body, cost);
        case sizing_t::under_trim:
        case sizing_t::over_trim: return admitted(body, cost) && cost.heap < trim_from;
        case sizing_t::fixed: return false;
        }
        return false;
    };
    sized_t sized;
    sized.units = most_units(fits) + (shape.sizing == sizing_t::over_trim);
    const std::string body = shape.body(sized.units, pid);
    sized.cost = walked(body);
    sized.frame = test_hubd::frame(body);
    const bool sized_right =
        shape.sizing == sizing_t::fixed || (sized.units > 0 && admitted(body, sized.cost) &&
                                            (shape.sizing != sizing_t::over_trim || sized.cost.heap >= trim_from));
    if (!sized_right)
        fail(std::string("no frame of shape ") + shape.id + " fits what a stranger may send");
    return sized;
}

// --- Senders ---

// A sender's words.
enum { frames_answered, frames_refused, frames_unanswered, connects_failed };

// A sender's connection: the frames it owes an outcome, and the replies
// that arrive, each counted and dropped once whole (a reply of option maps
// is megabytes).
class sender_link_t {
public:
    explicit sender_link_t(member_t& words) : self(words) {}
    ~sender_link_t() { end(); }
    sender_link_t(const sender_link_t&) = delete;
    sender_link_t& operator=(const sender_link_t&) = delete;

    // Connected, or counted as a failed connect and paused a moment.
    bool connected(const std::string& path)
    {
        if (fd < 0)
            fd = connect_within(path, connect_timeout);
        if (fd >= 0)
            return true;
        self.count[connects_failed].fetch_add(1, std::memory_order_relaxed);
        sleep_ms(100);
        return false;
    }

    int owed_now() const { return owed; }

    // Writes `bytes`, `frames` whole frames, reading what arrives
    // meanwhile. False when the connection ended.
    bool write(std::string_view bytes, int frames = 1)
    {
        owed += frames;
        const auto deadline = clock_type::now() + write_deadline;
        for (size_t sent = 0; sent < bytes.size();) {
            const short events = wait(POLLIN | POLLOUT, deadline);
            if (events == 0)
                return give_up();
            if ((events & (POLLIN | POLLHUP | POLLERR)) && !read_available())
                return ended();
            if (!(events & POLLOUT))
                continue;
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ended();
        }
        return true;
    }

    // Reads until fewer than `most` outcomes are owed. False when the
    // connection ended.
    bool owe_below(int most)
    {
        const auto deadline = clock_type::now() + owed_deadline;
        while (owed >= most) {
            const short events = wait(POLLIN, deadline);
            if (events == 0)
                return give_up();
            if (!read_available())
                return ended();
        }
        return true;
    }

private:
    // The events of `fd` among `wanted`; 0 at the deadline.
    short wait(short wanted, clock_type::time_point deadline)
    {
        for (;;) {
            pollfd entry{fd, wanted, 0};
            const int ready = ::poll(&entry, 1, remaining_ms(deadline));
            if (ready > 0)
                return entry.revents;
            if ((ready < 0 && errno != EINTR) || clock_type::now() >= deadline)
                return 0;
        }
    }

    // Takes what has arrived; false when the session has ended the
    // connection.
    bool read_available()
    {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                take(buffer, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return n < 0 && errno == EAGAIN;
        }
    }

    void take(const char* data, size_t size)
    {
        while (size > 0) {
            if (head_got < sizeof head) {
                const size_t n = std::min(size, sizeof head - head_got);
                std::memcpy(head + head_got, data, n);
                head_got += n;
                data += n;
                size -= n;
                if (head_got < sizeof head)
                    return;
                uint32_t length = 0;
                std::memcpy(&length, head, sizeof length);
                body_left = length;
                keep = length <= parsed_reply_bytes;
                body.clear();
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, body_left));
            if (keep)
                body.append(data, n);
            body_left -= n;
            data += n;
            size -= n;
            if (body_left == 0) {
                replied();
                head_got = 0;
            }
        }
    }

    // Answers of one kind come byte for byte alike, thousands a second for
    // cheap requests: only one that differs from the last is parsed.
    void replied()
    {
        bool refused = false;
        if (keep && body != last_answer) {
            reply_t reply;
            refused = !reply.ParseFromString(body) || reply.has_error();
            if (!refused)
                last_answer = body;
        }
        self.count[refused ? frames_refused : frames_answered].fetch_add(1, std::memory_order_relaxed);
        owed = std::max(0, owed - 1);
    }

    // The session ended the connection: the frame it was reading, or the
    // first it owed an outcome, was refused; those behind it never read.
    bool ended()
    {
        if (owed > 0)
            self.count[frames_refused].fetch_add(1, std::memory_order_relaxed);
        end();
        return false;
    }

    // No outcome in time: what is owed is given up with the connection, so
    // that a late answer is not taken for a later frame's.
    bool give_up()
    {
        self.count[frames_unanswered].fetch_add(owed, std::memory_order_relaxed);
        end();
        return false;
    }

    void end()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        owed = 0;
        head_got = 0;
    }

    member_t& self;
    int fd = -1;
    int owed = 0;
    char head[sizeof(uint32_t)] = {};
    size_t head_got = 0;
    uint64_t body_left = 0;
    bool keep = false;
    std::string body;
    std::string last_answer;
};

// One stranger uid: `frame` (or, for a shape that names its sender's pid,
// its own of `units`) back to back until the next command.
void send_back_to_back(const std::string& path, const shape_t& shape, const sized_t& sized, member_t& self,
                       const crew_state_t& crew)
{
    const std::string own = shape.own_pid ? test_hubd::frame(shape.body(sized.units, ::getpid())) : std::string();
    const std::string& frame = shape.own_pid ? own : sized.frame;
    self.phase = 1;
    const int seen = next_command(crew, 0);
    sender_link_t link(self);
    while (crew.command.load(std::memory_order_acquire) == seen) {
        if (!link.connected(path))
            continue;
        if (link.write(frame))
            link.owe_below(most_owed);
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

// --- One phase ---

struct phase_t {
    // The session's, in seconds and as % of one core.
    double cpu = 0;
    double cpu_percent = 0;
    summary_t login;
    summary_t root;
    long answered = 0;
    long refused = 0;
    long unanswered = 0;
    long unconnected = 0;
    double seconds = 0;
    bool alive = false;
};

struct askers_t {
    probe_t login;
    probe_t root;
};

// Each on a connection of its own that it keeps.
askers_t askers_of(const daemon_t& daemon)
{
    return askers_t{
        probe_t(login_uid, daemon.public_path, config_request(), reply_t::GET_CONFIG_RESPONSE, probe_client_t::kept),
        probe_t(0, daemon.public_path, config_request(), reply_t::GET_CONFIG_RESPONSE, probe_client_t::kept)};
}

// `count` stranger uids.
std::vector<uid_t> strangers(int count)
{
    std::vector<uid_t> uids;
    for (int i = 0; i < count; ++i)
        uids.push_back(stranger_base_uid + static_cast<uid_t>(i));
    return uids;
}

// A phase: a sender of each of `senders` runs `send` while the trusted users
// ask; none is quiet.
phase_t measure(daemon_t& daemon, askers_t& askers, const std::vector<uid_t>& senders, const crew_t::body_t& send,
                seconds duration)
{
    monitor_t& monitor = *daemon.monitor;
    std::unique_ptr<crew_t> crew;
    if (!senders.empty()) {
        crew = std::make_unique<crew_t>(senders, send);
        if (!crew->wait_phase(monitor, 1, setup_deadline) || crew->ended() > 0)
            fail("the senders did not start");
    }
    monitor.drain(settle_time);

    phase_t phase;
    const int asks = static_cast<int>(duration / ask_interval);
    const double cpu_before = cpu_seconds(daemon.session);
    const auto begin = clock_type::now();
    if (crew)
        crew->command(1);
    askers.login.start(asks, ask_interval, ask_deadline);
    askers.root.start(asks, ask_interval, ask_deadline);
    monitor.drain(duration);
    const double cpu_after = cpu_seconds(daemon.session);
    phase.seconds = ms_between(begin, clock_type::now()) / 1000;
    phase.cpu = cpu_after - cpu_before;
    phase.cpu_percent = 100 * phase.cpu / phase.seconds;
    // The counts of the same span as the CPU's.
    if (crew) {
        phase.answered = crew->total(frames_answered);
        phase.refused = crew->total(frames_refused);
        phase.unanswered = crew->total(frames_unanswered);
        phase.unconnected = crew->total(connects_failed);
        crew->command(2);
    }
    const auto finished = [&] { return askers.login.finished() && askers.root.finished(); };
    const auto stopped = [&] { return !askers.login.running() || !askers.root.running(); };
    if (!monitor.wait_until([&] { return finished() || stopped(); }, ask_deadline + seconds(10)) || !finished())
        fail("a GET_CONFIG asker did not finish");
    phase.login = summarize(askers.login.results());
    phase.root = summarize(askers.root.results());
    phase.alive = daemon.session_alive();
    return phase;
}

// --- The report ---

std::string times_text(const summary_t& asked)
{
    char text[48];
    if (asked.answered == 0)
        std::snprintf(text, sizeof text, "%23s", "none answered");
    else
        std::snprintf(text, sizeof text, "%6.1f /%6.1f /%7.1f", asked.median, asked.p99, asked.worst);
    return text;
}

// The goals a phase with strangers misses, against the quiet one.
std::string missed(const phase_t& phase, const phase_t& quiet)
{
    std::vector<std::string> missed;
    if (!phase.alive)
        missed.emplace_back("session GONE");
    if (phase.cpu_percent > cpu_goal_percent)
        missed.emplace_back("CPU");
    const auto p99_fine = [](const summary_t& now, const summary_t& before) {
        return now.answered > 0 && now.p99 <= before.p99 + p99_over_quiet_goal_ms;
    };
    if (!p99_fine(phase.login, quiet.login) || !p99_fine(phase.root, quiet.root))
        missed.emplace_back("p99");
    if (phase.login.worst > max_goal_ms || phase.root.worst > max_goal_ms)
        missed.emplace_back("max");
    if (phase.login.failed + phase.root.failed > 0)
        missed.emplace_back("unanswered");
    std::string text;
    for (const std::string& goal : missed)
        text += (text.empty() ? "" : ", ") + goal;
    return text;
}

// The senders' column is `width` wide.
void print_row(size_t daemon, const std::string& senders, const phase_t& phase, int width = 9)
{
    std::printf("  %-6zu %-*s %6.1f  %s  %s  %5d %5d", daemon, width, senders.c_str(), phase.cpu_percent,
                times_text(phase.login).c_str(), times_text(phase.root).c_str(), phase.login.failed, phase.root.failed);
}

// What went wrong for the senders of a phase, as a row's note.
void print_senders_faults(const phase_t& phase, const char* units)
{
    if (phase.unanswered)
        std::printf(" (senders: %ld %s unanswered in %lld s)", phase.unanswered, units,
                    static_cast<long long>(owed_deadline.count()));
    if (phase.unconnected)
        std::printf(" (senders: %ld connects failed)", phase.unconnected);
}

std::string with_spaces(uint64_t value)
{
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, " ");
    return digits;
}

void print_shape(const shape_t& shape, const sized_t& sized)
{
    std::printf("\n%s. %s: ", shape.id, shape.name);
    if (shape.sizing == sizing_t::fixed) {
        const uint64_t reply = lexmap_notification(hubd_options).ByteSizeLong() + sizeof(uint32_t);
        std::printf("%zu bytes a request, %s bytes a reply\n", sized.frame.size(), with_spaces(reply).c_str());
    } else {
        std::printf("%s bytes, %s %s; walked: %s units, %s bytes parsed, %s blocks\n",
                    with_spaces(sized.frame.size()).c_str(), with_spaces(sized.units).c_str(), shape.units,
                    with_spaces(sized.cost.work()).c_str(), with_spaces(sized.cost.heap).c_str(),
                    with_spaces(sized.cost.objects).c_str());
    }
}

// One shape: each build in turn, a daemon of its own, quiet and then each
// number of strangers. True when every goal was met.
bool run_shape(const shape_t& shape, const std::vector<std::string>& daemons, const std::vector<int>& counts,
               seconds duration)
{
    const sized_t sized = size_of(shape);
    print_shape(shape, sized);
    bool met = true;
    for (size_t d = 0; d < daemons.size(); ++d) {
        try {
            daemon_options_t options;
            options.executable = daemons[d];
            options.lexmap_options = hubd_options;
            daemon_t daemon(options);
            askers_t askers = askers_of(daemon);
            const std::string path = daemon.public_path;
            const crew_t::body_t send = [&](int, member_t& self, const crew_state_t& crew) {
                send_back_to_back(path, shape, sized, self, crew);
            };
            const phase_t quiet = measure(daemon, askers, {}, send, duration);
            print_row(d + 1, "quiet", quiet);
            std::printf("\n");
            for (const int count : counts) {
                const phase_t phase = measure(daemon, askers, strangers(count), send, duration);
                print_row(d + 1, std::to_string(count), phase);
                const std::string goals = missed(phase, quiet);
                met = met && goals.empty();
                std::printf("  %8.1f %8.1f  %s", phase.answered / phase.seconds, phase.refused / phase.seconds,
                            goals.empty() ? "met" : ("NOT met: " + goals).c_str());
                print_senders_faults(phase, "frames");
                std::printf("\n");
            }
        } catch (const std::exception& e) {
            met = false;
            std::printf("  %-6zu could not be measured: %s\n", d + 1, e.what());
        }
    }
    return met;
}

// --- The report's heads ---

void print_counts(const std::vector<int>& counts)
{
    for (size_t i = 0; i < counts.size(); ++i)
        std::printf("%s%d", i ? ", " : "", counts[i]);
}

void print_shapes_header(const std::vector<int>& counts, seconds duration)
{
    std::printf("\nStrangers' frames against a session's event loop: each shape sent back to back by 0 (quiet), ");
    print_counts(counts);
    std::printf(" stranger uids for %lld s each,\nwhile the login user and root ask GET_CONFIG every %lld ms on "
                "connections they keep (unanswered: none within %lld s). Frames sized to %s units of the\n"
                "loop (sn_loop_share_t::frame_bound) by the walk of this build. Goals: session CPU <= %.0f %% "
                "of a core, p99 <= quiet p99 + %.0f ms, max <= %.0f ms,\nnone unanswered.\n",
                static_cast<long long>(duration.count()), static_cast<long long>(ask_interval.count()),
                static_cast<long long>(ask_deadline.count()), with_spaces(sn_loop_share_t::frame_bound).c_str(),
                cpu_goal_percent, p99_over_quiet_goal_ms, max_goal_ms);
    std::printf("\n  %-6s %-9s %6s  %-23s  %-23s  %-11s  %8s %8s  %s\n", "daemon", "strangers", "CPU %",
                "login p50/p99/max ms", "root p50/p99/max ms", "unanswered", "answered", "refused", "goal");
    std::printf("  %-6s %-9s %6s  %-23s  %-23s  %5s %5s  %8s %8s\n", "", "", "", "", "", "login", "root", "frames/s",
                "frames/s");
}

void print_pipelined_header(const std::vector<int>& counts, seconds duration)
{
    std::printf("\n%s. Pipelined GET_CONFIG: 0 senders (quiet), then ", pipelined_id);
    print_counts(counts);
    std::printf(" stranger uids, each number followed by as many senders of the login user, for %lld s each,\n"
                "while the login user and root ask GET_CONFIG every %lld ms on connections they keep. CPU: the "
                "session's CPU beyond\nthe quiet phase's, for each request answered.\n",
                static_cast<long long>(duration.count()), static_cast<long long>(ask_interval.count()));
}

void print_pipelined_columns()
{
    // "µ" takes two bytes and one column.
    std::printf("\n  %-6s %-*s %6s  %-23s  %-23s  %-11s  %10s %10s\n", "daemon", pipelined_label_width, "senders",
                "CPU %", "login p50/p99/max ms", "root p50/p99/max ms", "unanswered", "answered", "CPU µs");
    std::printf("  %-6s %-*s %6s  %-23s  %-23s  %5s %5s  %10s %9s\n", "", pipelined_label_width, "", "", "", "",
                "login", "root", "requests/s", "a request");
}

// --- Pipelined requests ---

// GET_CONFIG of the front end, padded with `from`, which no GET_CONFIG
// reads: answered as the bare request is.
std::string pipelined_request()
{
    request_t request;
    request.set_tag(request_t::GET_CONFIG_REQUEST);
    request.set_app(nv::APP_LINUX_FACE);
    request.set_from("");
    const size_t unpadded = framed(request).size();
    if (unpadded < pipelined_frame_bytes)
        request.set_from(std::string(pipelined_frame_bytes - unpadded, '.'));
    std::string frame = framed(request);
    if (frame.size() != pipelined_frame_bytes)
        fail("the pipelined request is not " + std::to_string(pipelined_frame_bytes) + " bytes");
    return frame;
}

// The bytes of the session's answer to `request` from a fresh client of
// root; fails unless it is the configuration.
size_t answer_bytes(const std::string& path, const std::string& request)
{
    const int fd = connect_within(path, connect_timeout);
    const auto deadline = clock_type::now() + answer_deadline;
    std::string body;
    const bool answered = fd >= 0 && send_until(fd, request, deadline) &&
                          read_frame(fd, body, deadline) == got_t::frame &&
                          is_reply(body, reply_t::GET_CONFIG_RESPONSE);
    if (fd >= 0)
        ::close(fd);
    if (!answered)
        fail("the session does not answer the pipelined GET_CONFIG");
    return sizeof(uint32_t) + body.size();
}

// One sender: `request` kept pipeline_window deep on its connection until
// the next command, every answer read.
void send_pipelined(const std::string& path, const std::string& request, member_t& self, const crew_state_t& crew)
{
    const std::string ahead = times(request, pipeline_window);
    self.phase = 1;
    const int seen = next_command(crew, 0);
    sender_link_t link(self);
    while (crew.command.load(std::memory_order_acquire) == seen) {
        if (!link.connected(path))
            continue;
        // As many as have been answered since the last write, in one.
        const int room = pipeline_window - link.owed_now();
        if (link.write(std::string_view(ahead).substr(0, static_cast<size_t>(room) * request.size()), room))
            link.owe_below(pipeline_window);
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

// The session's CPU for each request answered in `phase`, beyond what it
// used in the quiet phase over as long: the requests' own, in µs.
double cpu_per_request(const phase_t& phase, const phase_t& quiet)
{
    const double beyond = phase.cpu - quiet.cpu / quiet.seconds * phase.seconds;
    return phase.answered > 0 ? 1e6 * beyond / static_cast<double>(phase.answered) : 0;
}

// Scenario p: each build in turn, a daemon of its own, quiet and then, for
// each count, as many stranger uids and then as many senders of the login
// user; each build's row of what a stranger's request costs more.
void run_pipelined(const std::vector<std::string>& daemons, const std::vector<int>& counts, seconds duration)
{
    const std::string request = pipelined_request();
    bool described = false;
    for (size_t d = 0; d < daemons.size(); ++d) {
        try {
            daemon_options_t options;
            options.executable = daemons[d];
            daemon_t daemon(options);
            const std::string path = daemon.public_path;
            const size_t answer = answer_bytes(path, request);
            if (!described) {
                std::printf("%zu bytes a request, %zu bytes an answer, %d requests ahead on each sender's "
                            "connection.\n",
                            request.size(), answer, pipeline_window);
                print_pipelined_columns();
                described = true;
            }
            askers_t askers = askers_of(daemon);
            const crew_t::body_t send = [&](int, member_t& self, const crew_state_t& crew) {
                send_pipelined(path, request, self, crew);
            };
            const phase_t quiet = measure(daemon, askers, {}, send, duration);
            print_row(d + 1, "quiet", quiet, pipelined_label_width);
            std::printf("\n");
            std::string differences;
            for (const int count : counts) {
                double stranger_cost = 0;
                double login_cost = 0;
                for (const bool stranger : {true, false}) {
                    const std::vector<uid_t> senders =
                        stranger ? strangers(count) : std::vector<uid_t>(static_cast<size_t>(count), login_uid);
                    const phase_t phase = measure(daemon, askers, senders, send, duration);
                    double& cost = stranger ? stranger_cost : login_cost;
                    cost = cpu_per_request(phase, quiet);
                    print_row(d + 1, std::to_string(count) + (stranger ? " stranger" : " login"), phase,
                              pipelined_label_width);
                    std::printf("  %10.0f %9.2f", phase.answered / phase.seconds, cost);
                    if (!phase.alive)
                        std::printf(" (session GONE)");
                    if (phase.refused)
                        std::printf(" (senders: %ld requests refused)", phase.refused);
                    print_senders_faults(phase, "requests");
                    std::printf("\n");
                }
                char text[64];
                std::snprintf(text, sizeof text, "%s%+.2f µs with %d", differences.empty() ? "" : ", ",
                              stranger_cost - login_cost, count);
                differences += text;
            }
            std::printf("  %-6zu a stranger's request, CPU beyond the login user's: %s\n", d + 1, differences.c_str());
        } catch (const std::exception& e) {
            std::printf("  %-6zu could not be measured: %s\n", d + 1, e.what());
        }
    }
}

// --- The command line ---

struct arguments_t {
    std::vector<const shape_t*> shapes;
    bool pipelined = false;
    // Given: for every shape and scenario p alike.
    std::optional<std::vector<int>> strangers;
    seconds duration{30};
    std::vector<std::string> daemons;
};

const std::vector<int> default_counts{2, 16};

template <class Number> std::vector<Number> numbers(const std::string& list)
{
    std::vector<Number> values;
    std::istringstream in(list);
    for (std::string value; std::getline(in, value, ',');)
        values.push_back(static_cast<Number>(std::stoul(value)));
    return values;
}

// Whether `asked` names the shape `id`: its id, or its number alone (4 for
// 4a and 4b).
bool names(const std::string& asked, const std::string& id)
{
    return id == asked || (id.size() == asked.size() + 1 && id.compare(0, asked.size(), asked) == 0 &&
                           std::isalpha(static_cast<unsigned char>(id.back())));
}

// The shapes `list` names, in the table's order, and whether it names
// scenario p.
void choose_shapes(const std::string& list, arguments_t& arguments)
{
    std::vector<std::string> asked;
    std::istringstream in(list);
    for (std::string id; std::getline(in, id, ',');) {
        if (id == pipelined_id) {
            arguments.pipelined = true;
            continue;
        }
        if (std::none_of(std::begin(shapes), std::end(shapes),
                         [&](const shape_t& shape) { return names(id, shape.id); }))
            fail("--shapes: no shape " + id);
        asked.push_back(id);
    }
    for (const shape_t& shape : shapes) {
        if (std::any_of(asked.begin(), asked.end(), [&](const std::string& id) { return names(id, shape.id); }))
            arguments.shapes.push_back(&shape);
    }
}

arguments_t parse(int argc, char** argv)
{
    arguments_t arguments;
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--shapes" && has_value) {
            choose_shapes(argv[++i], arguments);
            chosen = true;
        } else if (arg == "--strangers" && has_value) {
            arguments.strangers = numbers<int>(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            arguments.duration = seconds(std::stoul(argv[++i]));
        } else if (arg.rfind("--", 0) == 0) {
            fail("usage: loop_share_bench [--shapes ID,...] [--strangers N,...] [--seconds S] [DAEMON...]");
        } else {
            arguments.daemons.push_back(arg);
        }
    }
    check_daemons(arguments.daemons);
    if (!chosen) {
        for (const shape_t& shape : shapes)
            arguments.shapes.push_back(&shape);
        arguments.pipelined = true;
    }
    if (arguments.duration < ask_interval || arguments.duration / ask_interval > max_probes)
        fail("--seconds: 1 to " + std::to_string(max_probes * ask_interval / seconds(1)));
    for (const int count : arguments.strangers.value_or(default_counts)) {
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
        for (size_t d = 0; d < arguments.daemons.size(); ++d)
            std::printf("daemon %zu: %s\n", d + 1,
                        arguments.daemons[d].empty() ? "nivra-session (this build)" : arguments.daemons[d].c_str());
        if (!arguments.shapes.empty()) {
            const std::vector<int>& counts = arguments.strangers.value_or(default_counts);
            print_shapes_header(counts, arguments.duration);
            bool met = true;
            for (const shape_t* shape : arguments.shapes)
                met = run_shape(*shape, arguments.daemons, counts, arguments.duration) && met;
            std::printf("\n%s\n", met ? "every goal met" : "some goal NOT met");
        }
        if (arguments.pipelined) {
            const std::vector<int>& counts = arguments.strangers.value_or(pipelined_counts);
            print_pipelined_header(counts, arguments.duration);
            run_pipelined(arguments.daemons, counts, arguments.duration);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loop_share_bench: %s\n", e.what());
        return 1;
    }
}
