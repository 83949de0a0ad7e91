// What strangers' frames and connections cost a session process, and the
// trusted users beside them, through the real daemon under the stand-in
// HubD, for each build of the daemon given, side by side. Every client is a
// process of its own under the uid it is given; the login carries its login
// uid, as pam_loginuid sets it, so that the session knows its user. Every
// figure is read from outside: from sockets and from /proc.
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
//   9b  the same just over 1 MiB;
//   s   the longest string: a GET_CONFIG_REQUEST for the front end whose
//       `from` (which only START_UPDATE_REQUEST reads) holds it; the session
//       answers from its store;
//   k   the longest token in a CHECK_TOKEN_REQUEST that the session also
//       relays (the same bytes, within a stranger's quarter of what its link
//       to HubD holds unwritten); HubD answers each at once, the token
//       echoed;
//   f   a MY_APPINFO_NOTIFICATION of the sender's own pid as APP_LINUX_FACE
//       whose fork's security context makes it the largest record the
//       session takes from a stranger (the uid's share of the list,
//       sn_user_quota_t::max_record_bytes, and the list's bound of a front
//       end's record), a new revision each time so that each is a change,
//       followed by a GET_CONFIG whose answer tells that the record was
//       taken; 1 000 links of 4 other stranger uids subscribe to APPINFO
//       before the phase and read every notification.
// And shapes of many connections rather than costly frames:
//   c   connect and close in a loop, with no frame;
//   g   64 connections per uid, each with one GET_CONFIG at a time: send,
//       read the answer, close, connect again;
//   t   the head of a 1 MiB frame (its length, then its body) written a
//       byte a millisecond on each connection, 128 connections of each of
//       4 uids and then 64 of each of 16;
//   w   links that each hold one frame of shape 1 sized to 1 ms of the loop
//       (sn_loop_share_t::resume_room, what a wake-up waits for), written
//       again as soon as it is answered: 16 links of each of 8 uids and
//       then 125 of each (128 and 1 000 links). The share serves a few
//       hundred such frames a second, so every link holds a frame that
//       waits for it.
// t and w set their own uids and connections; --strangers is for the rest.
// And shapes of crowds, and of what reaches many (each with goals of its
// own for fresh connections, below):
//   h   herd: blocking connectors (a thread each) that connect and keep the
//       connection, sending nothing; one whose connection the session
//       closes (it holds strangers to 1 024 connections in all and 256 a
//       uid) connects again at once: 200 connectors of each of 16 uids,
//       then 600 of each of 2. The row tells the connections held at the
//       phase's end, and of them those the session took (its descriptors
//       beyond quiet; the rest wait in the listen backlog);
//   cf  connects and frames: each of 16 uids keeps 40 links that each ask
//       GET_CONFIG 1 ms after its answer, and runs 64 blocking connect-and-
//       close loops (1 024 connectors); one more uid keeps 70 connections
//       each with an AUTH_REQUEST in flight (HubD checks one each 25 ms, so
//       the session holds the rest), asked again once answered;
//   cf2 the same with 128 loops a uid (2 048 connectors). After each step
//       of cf and cf2 a row "bare": the same connect-and-close loops
//       against a listener of the benchmark's own, with no session, that
//       takes connections within the time strangers' accepts have while
//       their frames wait (its CPU is its thread's), while a fresh
//       connection asks it every 200 ms: the kernel's part of the
//       session's fresh times;
//   fc  fill and close: 64 connections a uid, each written GET_CONFIG
//       requests until its socket takes no more, reading no answer, then
//       closed; again and again;
//   r   readers: 64 links a uid subscribed to APPINFO and LEXMAP, reading
//       everything, while HubD changes its three option maps of 10 000
//       options every 2 s and the login user changes its own record of
//       60 KB (its pid as APP_LINUX_FACE, padded as f's, a new revision
//       each time) 8 times a second. The row tells the subscriber links the
//       session ended, apart from those it turned away at its bound of
//       connections before anything came (which connect again 100 ms
//       later);
//   sa  shared answer: 32 links of each of 16 uids, each with a
//       GET_CERTIFICATE_REQUEST waiting and asked again once answered,
//       while HubD answers each request 50 ms after it came with a
//       certificate of 64 KiB, then 256 KiB, then 1 MiB (the session sends
//       HubD one request for all its callers and gives each the answer);
//   sa12 one stranger asking it one at a time, the certificate 12 MiB;
//   tc  trusted changes to strangers: 128 links of each of 8 uids (1 024)
//       subscribed to APPINFO, reading everything, while the login user
//       changes its record, 20 to 60 KB, 8 times a second, for 60 s; the
//       row tells what r's does;
//   m   memory: the session's RSS after 8 s of rest, quiet and after each
//       of four rounds of fc's load from 16 uids (10 s each). Goal: within
//       16 MiB of quiet after each rest.
//   x   every attack at once, each shape from 2 stranger uids of its own:
//       c, t (128 connections a uid), s, k, h (300 connectors a uid), fc
//       (64 connections a uid) and cf (40 asking links and 64 connect-and-
//       close loops a uid, and its uid with AUTH_REQUESTs in flight): 858
//       blocking connectors in all, so fresh connections have h's goals.
// fc and r take --strangers' numbers; the others set their own uids.
// And two scenarios:
//   p   GET_CONFIG_REQUEST for the front end, whose configuration is its
//       application alone, padded to 100 bytes with `from`: the session
//       answers it at once from its store, in a few bytes. Each sender
//       keeps 128 requests written ahead of their answers on one
//       connection, and reads every answer. After the quiet phase, each
//       number of stranger uids is followed by as many senders of the login
//       user, whose work no clock times and no share holds back. Each phase
//       tells the requests answered per second and the session's CPU per
//       answered request beyond the quiet phase's CPU; each build, a
//       stranger's CPU per request less the login user's. Its goals are
//       none: it measures a cost; it tells what timing a stranger's work
//       costs the session.
//   single  one stranger frame at a time, 5 of each kind a second apart
//       (each written once the one before has its outcome): the longest
//       string (s), the longest token relayed (k), the option map at the
//       bound (1) and the record fanned out to 1 000 subscribers (f), while
//       the login user asks GET_CONFIG every 5 ms on a connection it keeps.
//       Goal: the login user's longest answer at most 20 ms above its
//       longest in a quiet span as long, of the same daemon.
//
// For each shape, each build starts a daemon of its own (the builds take
// turns, so that all see the same load on the machine) and measures three
// phases of the same length (30 s): quiet, and then 2 and 16 stranger uids
// sending the shape (frames back to back: each stranger writes its next
// frame while the session handles the one before, and reads every answer;
// one whose connection the session ends connects again). Meanwhile the
// login user and root each ask GET_CONFIG every 50 ms on a connection of
// their own that they keep, each answer timed from its send to its receipt,
// and each asks it every 200 ms on a fresh connection, timed from its
// connect to the answer (the fresh figures are the worse of the two's); one
// that has no answer within 3 s on a kept connection, or 5 s on a fresh one
// (whose connect may wait in the listen backlog behind strangers'), is
// unanswered. At the end of each phase with strangers their processes end,
// the kernel closing all their connections, and a stranger of a uid not
// seen before connects and asks GET_CONFIG, timed from its connect to the
// answer. Each phase tells the session process's CPU (utime + stime of
// /proc/PID/stat, every thread and all its work, the kernel's included) as
// % of one core; the p50, p99 and max of the login user's and root's kept
// connections and of the fresh ones; the unanswered; the strangers'
// outcomes per second (frames answered and refused, unless the shape's line
// says otherwise); and the fresh stranger's time after the flood. Goals,
// against the quiet phase of the same daemon: the session's CPU at most
// 30 % of a core; for kept and fresh connections alike, p99 at most 50 ms
// above quiet and max at most 100 ms, but for fresh ones in shapes h to tc
// p99 at most 100 ms above quiet and max at most 250 ms, or 500 ms beside
// more than 1 024 strangers' blocking connectors (h, cf2); none unanswered;
// after the flood, the fresh stranger answered within 1 s; for w,
// strangers' answers a second with 1 000 links at least half of those with
// 128; and for sa12, the login user's max at most 20 ms above quiet.
//
// Run as root:
//
//   loop_share_bench [--shapes ID,...] [--single] [--strangers N,...] [--seconds S] [DAEMON...]
//
// --shapes: the shapes and scenario p by id (1, 4a, ..., f, ..., m, p; 4
// is 4a and 4b); --single: the single-frame scenario; neither: all of them;
// --strangers: the numbers of stranger uids after the quiet phase (2,16;
// for p 1,16, and as many of the login user's senders);
// --seconds: each phase's length (30). DAEMON: the builds to compare; none:
// the one built with the benchmark.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench_clients.h"
#include "bench_session.h"
#include "cf_ipc_frame.h"
#include "cf_parse_cost.h"
#include "cf_proto_utils.h"
#include "cf_scoped_fd.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "session_appinfo.pb.h"
#include "sn_accept_share.h"
#include "sn_app_hub.h"
#include "sn_loop_share.h"
#include "sn_public_connection.h"
#include "sn_public_connector.h"
#include "sn_server.h"
#include "sn_user_budget.h"
#include "sn_user_quota.h"
#include "sn_user_share.h"

namespace {

using namespace bench;
using namespace bench::wire;
using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;

// Strangers' uids, as a subordinate range gives them: the senders, the
// subscribers of shape f, the one that comes after a flood, and the one
// that holds requests in flight in shapes cf and cf2.
constexpr uid_t stranger_base_uid = 200000;
constexpr uid_t subscriber_base_uid = 201000;
constexpr uid_t fresh_stranger_uid = 202000;
constexpr uid_t in_flight_uid = 203000;

// The trusted users' GET_CONFIG: on connections they keep, and on fresh
// ones, whose connect may wait in the listen backlog behind strangers'.
constexpr auto ask_interval = milliseconds(50);
constexpr auto fresh_interval = milliseconds(200);
constexpr auto ask_deadline = seconds(3);
constexpr auto fresh_deadline = seconds(5);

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
// What a stranger's room keeps for the answer to a frame it fills: an
// answer or an error of a few bytes, with room to spare.
constexpr uint64_t answer_room = 4096;

// Before each phase: the strangers' connections of the one before are gone.
constexpr auto settle_time = seconds(1);

// HubD's three option maps, for shape 8.
constexpr int hubd_options = 10000;

// Shape g: each uid's connections.
constexpr int fresh_asks_per_uid = 64;

// Shape t: the frame whose head is written, a byte on each connection each
// tick.
constexpr size_t trickled_body_bytes = size_t{1} << 20;
constexpr auto trickle_tick = milliseconds(1);

// Shape w: a link owes an answer while the other links' frames go first.
constexpr auto waiting_answer_deadline = seconds(60);

// Shapes h, cf and cf2: a blocking connector is a thread, whose stack holds
// little more than a socket address.
constexpr size_t connector_stack_bytes = 64 << 10;

// Shapes cf and cf2: each uid's links asking GET_CONFIG, how long each
// rests after an answer, and the AUTH_REQUESTs in_flight_uid holds.
constexpr int asking_links_per_uid = 40;
constexpr auto asking_pause = milliseconds(1);
constexpr int in_flight_links = 70;

// Shapes fc and m: each uid's connections, and what a write offers.
constexpr int filled_links_per_uid = 64;
constexpr size_t fill_write_bytes = 64 << 10;

// Shape r: each uid's subscribers, and how often HubD changes its maps.
constexpr int readers_per_uid = 64;
constexpr auto lexmap_change_interval = seconds(2);

// Shapes r and tc: the login user's record (the AppInfo's bytes), changed
// at the rate of a user's share, r's of one size, tc's of sizes between.
constexpr uint64_t own_record_bytes = 60000;
constexpr uint64_t least_own_record_bytes = 20000;
constexpr auto own_change_interval = milliseconds(1000 / sn_user_quota_t::changes_per_second);

// Shapes sa and sa12: HubD takes this long over each certificate asked for,
// so that the session's callers pile up behind its one request.
constexpr auto certificate_delay = milliseconds(50);
constexpr size_t kib = 1024;
constexpr size_t mib = kib * kib;

// Shape tc's phase.
constexpr auto changes_phase = seconds(60);

// Shape m: its rounds of load, each one's length, and the rest after each
// (and before the quiet figure).
constexpr int memory_rounds = 4;
constexpr auto memory_round = seconds(10);
constexpr auto memory_rest = seconds(8);

// Shape f: the subscribers, over as many uids (each holds 256 connections
// at most, strangers together 1 024).
constexpr int subscriber_links = 1000;
constexpr int subscriber_uids = 4;
// A record's revisions take four bytes each, from this one on: every
// change of a record is as long as the one sized.
constexpr uint32_t first_revision = uint32_t{1} << 21;

// A sender of many links connects again this long after a connect that
// failed, or at the next tick while the listen backlog is full.
constexpr auto reconnect_pause = milliseconds(100);
constexpr auto backlog_pause = milliseconds(1);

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

// Scenario single: its frames of each kind, how far apart, and the login
// user's requests meanwhile.
constexpr int single_frames = 5;
constexpr auto single_pause = seconds(1);
constexpr auto single_ask_interval = milliseconds(5);

// The goals.
constexpr double cpu_goal_percent = 30;
constexpr double p99_over_quiet_goal_ms = 50;
constexpr double max_goal_ms = 100;
constexpr double after_flood_goal_ms = 1000;
constexpr double single_over_quiet_goal_ms = 20;
constexpr double many_links_goal_ratio = 0.5;
constexpr double fresh_p99_over_quiet_goal_ms = 100;
constexpr double fresh_max_goal_ms = 250;
constexpr double crowded_fresh_max_goal_ms = 500;
constexpr int crowd_connectors = 1024;
constexpr double memory_over_quiet_goal_mib = 16;

// --- The shapes, written by hand ---

// Fields beyond bench::wire's: of Public2HubdMessage, AppInfo and its
// session extension, SessionAppInfo, SessionFork and NetIncident.
constexpr int app_field = 20;
constexpr int active_field = 40;
constexpr int hardcoded_field = 41;
constexpr int master_field = 42;
constexpr int from_field = 45;
constexpr int appinfo_field = 73;
constexpr int token_field = 200;
constexpr int session_info_field = 206;
constexpr int record_app_field = 1000;
constexpr int record_pid_field = 1001;
constexpr int record_revision_field = 1002;
constexpr int fork_field = 1;
constexpr int fork_pid_field = 1;
constexpr int fork_appinfo_field = 2;
constexpr int fork_context_field = 3;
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
std::string appinfo_record(const std::string& session_info, int32_t pid, uint32_t revision)
{
    return delimited(session_info_field, session_info) + number(record_app_field, nv::APP_LINUX_FACE) +
           number(record_pid_field, static_cast<uint32_t>(pid)) + number(record_revision_field, revision);
}

std::string my_appinfo(const std::string& session_info, int32_t pid, uint32_t revision = 1)
{
    return tagged(request_t::MY_APPINFO_NOTIFICATION) +
           delimited(appinfo_field, appinfo_record(session_info, pid, revision));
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

std::string config_asked(size_t, int32_t)
{
    return tagged(request_t::GET_CONFIG_REQUEST) + number(app_field, nv::APP_LINUX_FACE);
}

std::string long_from(size_t n, int32_t pid)
{
    return config_asked(n, pid) + delimited(from_field, std::string(n, '.'));
}

std::string long_token(size_t n, int32_t)
{
    return tagged(request_t::CHECK_TOKEN_REQUEST) + delimited(token_field, std::string(n, 't'));
}

// A record whose one fork's security context holds `n` bytes; each change a
// new revision.
std::string padded_record(size_t n, int32_t pid, uint32_t revision)
{
    return my_appinfo(
        delimited(fork_field, number(fork_pid_field, 1) + delimited(fork_context_field, std::string(n, '.'))), pid,
        revision);
}

std::string first_padded_record(size_t n, int32_t pid) { return padded_record(n, pid, first_revision); }

// A connection's GET_CONFIG, 1 MiB long with `from`: a frame whose head is
// all a sender of shape t ever writes.
std::string trickled_body(size_t, int32_t pid)
{
    std::string body = config_asked(0, pid);
    const size_t room = trickled_body_bytes - body.size() - key(from_field, delimited_type).size();
    // Its length's varint is as long as the room's, less its own bytes.
    body += delimited(from_field, std::string(room - varint(room).size(), '.'));
    if (body.size() != trickled_body_bytes)
        fail("the trickled frame is not " + std::to_string(trickled_body_bytes) + " bytes");
    return body;
}

std::string no_frame(size_t, int32_t) { return {}; }

std::string certificate_asked(size_t, int32_t) { return tagged(request_t::GET_CERTIFICATE_REQUEST); }

// How many units a shape's frame holds.
enum class sizing_t {
    bound,      // as many as fit the loop's single-frame bound and a stranger's room
    under_trim, // as many as hold less than trim_from parsed
    over_trim,  // one more than that
    resume,     // as many as fit the room a wake-up of the share waits for
    relayed,    // as for bound, and the session relays the same bytes
    record,     // as for bound, and the session keeps the record
    fixed,      // none: the frame is what it is
};

// What a shape's strangers do.
enum class flood_t {
    frames,          // each sends its frame back to back on one connection
    records,         // the same, each frame a change of its record, to subscribers
    churn,           // each connects and closes
    fresh_asks,      // each keeps fresh_asks_per_uid connections asking once each
    trickle,         // each writes the frame's head a byte a tick on its connections
    waiting,         // each holds links that each write the frame again once answered
    herd,            // each runs blocking connectors that keep their connection
    connects_frames, // each keeps links asking, and runs connect-and-close loops
    fill_close,      // each fills connections with requests and closes them
    readers,         // each keeps subscribers, while HubD and the login user change
    shared_answer,   // each keeps links waiting for HubD's one answer
    trusted_changes, // each keeps subscribers, while the login user changes
    memory,          // fill_close in rounds, the session's RSS after each
    mix,             // every attack at once, each from uids of its own
};

// What a phase with strangers is held to beyond the session's CPU, the
// kept connections' figures and the fresh stranger after the flood.
struct goals_t {
    double fresh_p99_over_quiet_ms = p99_over_quiet_goal_ms;
    double fresh_max_ms = max_goal_ms;
    // The login user's max above its quiet max; none: no such goal.
    std::optional<double> login_max_over_quiet_ms;
};

// The newer shapes' fresh connections, which may wait in the listen backlog
// behind strangers' connects: with up to crowd_connectors blocking ones,
// with more, and beside one stranger's largest answers one at a time.
const goals_t fresh_goals{fresh_p99_over_quiet_goal_ms, fresh_max_goal_ms, std::nullopt};
const goals_t crowded_goals{fresh_p99_over_quiet_goal_ms, crowded_fresh_max_goal_ms, std::nullopt};
const goals_t one_answer_goals{fresh_p99_over_quiet_goal_ms, fresh_max_goal_ms, single_over_quiet_goal_ms};

// A phase of a shape after the quiet one: its label, its stranger uids and
// each one's connections (or links, or connectors).
struct step_t {
    std::string label;
    int uids;
    int links;
    // Shapes sa and sa12: the certificate's bytes.
    size_t bytes = 0;
    goals_t goals = {};
    // None: --seconds.
    seconds length{0};
};

// A step of `per_uid` blocking connectors of each of `uids`: beside more
// than crowd_connectors, fresh connections wait longer.
step_t connectors_step(int uids, int per_uid)
{
    return {std::to_string(uids) + " x " + std::to_string(per_uid), uids, per_uid, 0,
            uids * per_uid > crowd_connectors ? crowded_goals : fresh_goals};
}

// The steps of the shapes that carry their own.
const std::vector<step_t> herd_steps{connectors_step(16, 200), connectors_step(2, 600)};
const std::vector<step_t> connects_steps{connectors_step(16, 64)};
const std::vector<step_t> crowded_connects_steps{connectors_step(16, 128)};
const std::vector<step_t> shared_answer_steps{{"64 KiB", 16, 32, 64 * kib, fresh_goals},
                                              {"256 KiB", 16, 32, 256 * kib, fresh_goals},
                                              {"1 MiB", 16, 32, mib, fresh_goals}};
const std::vector<step_t> one_answer_steps{{"12 MiB", 1, 1, 12 * mib, one_answer_goals}};
const std::vector<step_t> trusted_changes_steps{{"8 x 128", 8, 128, 0, fresh_goals, changes_phase}};
const std::vector<step_t> memory_steps{{"16 x 64", 16, filled_links_per_uid}};

// Shape x's parts: each shape from uids of its own, each uid with as many
// connections (or links, or connectors) as the shape's own steps give one.
struct mix_part_t {
    const char* id;
    int uids;
    int links;
};
const mix_part_t mix_parts[] = {{"c", 2, 1},  {"t", 2, 128}, {"s", 2, 1},
                                {"k", 2, 1},  {"h", 2, 300}, {"fc", 2, filled_links_per_uid},
                                {"cf", 2, 64}};
const std::vector<step_t> mix_steps{{"7 x 2", 14, 0, 0, fresh_goals}};

struct shape_t {
    const char* id;
    const char* name;
    const char* units;
    std::string (*body)(size_t units, int32_t pid);
    sizing_t sizing;
    // The body names its sender's pid: each stranger writes its own.
    bool own_pid = false;
    flood_t flood = flood_t::frames;
    // What the strangers' outcomes count, when not frames answered and
    // refused.
    const char* outcomes = nullptr;
    // Its own steps; none: one for each number of --strangers.
    std::vector<step_t> steps = {};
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
    {"s", "longest string", "bytes of `from`", long_from, sizing_t::bound},
    {"k", "longest token, echoed", "bytes of token", long_token, sizing_t::relayed},
    {"f", "largest record to 1 000 subscribers", "bytes of context", first_padded_record, sizing_t::record, true,
     flood_t::records, "answered: records taken; refused: records refused, the connection ended"},
    {"c", "connect and close", "", no_frame, sizing_t::fixed, false, flood_t::churn,
     "answered: connections made; refused: not told"},
    {"g", "GET_CONFIG, a connection each", "", config_asked, sizing_t::fixed, false, flood_t::fresh_asks,
     "answered: requests answered; refused: connections the session ended"},
    {"t", "1 MiB frame's head trickled", "", trickled_body, sizing_t::fixed, false, flood_t::trickle,
     "answered: bytes written (as many as the session reads); refused: connections the session ended"},
    {"w", "links waiting", "options", empty_options, sizing_t::resume, false, flood_t::waiting,
     "answered: frames answered; refused: frames refused, the connection ended"},
    {"h", "herd", "", no_frame, sizing_t::fixed, false, flood_t::herd,
     "answered: connections made; refused: connections the session closed", herd_steps},
    {"cf", "connects and frames", "", config_asked, sizing_t::fixed, false, flood_t::connects_frames,
     "answered: GET_CONFIG answered on the asking links; refused: refused, or the link ended", connects_steps},
    {"cf2", "connects and frames, 2 048 connectors", "", config_asked, sizing_t::fixed, false, flood_t::connects_frames,
     "answered: GET_CONFIG answered on the asking links; refused: refused, or the link ended", crowded_connects_steps},
    {"fc", "fill and close", "", config_asked, sizing_t::fixed, false, flood_t::fill_close,
     "answered: connections filled and closed; refused: connections the session closed before they were full"},
    {"r", "readers", "", no_frame, sizing_t::fixed, false, flood_t::readers,
     "answered: notifications read; refused: subscriber links the session ended once something came"},
    {"sa", "shared answer", "", certificate_asked, sizing_t::fixed, false, flood_t::shared_answer,
     "answered: certificates read; refused: refused, or the link ended", shared_answer_steps},
    {"sa12", "one 12 MiB answer at a time", "", certificate_asked, sizing_t::fixed, false, flood_t::shared_answer,
     "answered: certificates read; refused: refused, or the link ended", one_answer_steps},
    {"tc", "trusted changes to strangers", "", no_frame, sizing_t::fixed, false, flood_t::trusted_changes,
     "answered: notifications read; refused: subscriber links the session ended once something came",
     trusted_changes_steps},
    {"m", "memory after fill and close", "", config_asked, sizing_t::fixed, false, flood_t::memory, nullptr,
     memory_steps},
    {"x", "every attack at once", "", no_frame, sizing_t::fixed, false, flood_t::mix, "answered, refused: shape c's",
     mix_steps},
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

    request_t config;
    config.set_tag(request_t::GET_CONFIG_REQUEST);
    config.set_app(nv::APP_LINUX_FACE);
    fine = fine && test_hubd::frame(config_asked(0, pid)) == config_request();
    config.set_from("...");
    fine = fine && long_from(3, pid) == config.SerializeAsString();
    request_t check;
    check.set_tag(request_t::CHECK_TOKEN_REQUEST);
    check.set_token("ttt");
    fine = fine && long_token(3, pid) == check.SerializeAsString();
    request_t record = appinfo_of(
        [](nv::SessionAppInfo& info) {
            nv::SessionFork* fork = info.add_fork();
            fork->set_pid(1);
            fork->set_security_context("...");
        },
        pid);
    record.mutable_appinfo()->set_config_revision(first_revision + 1);
    fine = fine && record.IsInitialized() && record.SerializeAsString() == padded_record(3, pid, first_revision + 1);
    request_t trickled;
    fine = fine && trickled.ParseFromString(trickled_body(0, pid)) && trickled.tag() == request_t::GET_CONFIG_REQUEST;
    if (!fine)
        fail("the hand-written frames differ from the library's");
}

// --- Sizes ---

struct sized_t {
    size_t units = 0;
    std::string frame;
    cf_parse_cost_t::cost_t cost;
    // What the session reckons it causes beyond its parse.
    uint64_t beyond = 0;
};

// What the session's walk says of a stranger's frame of `body`, stopping
// where the session would.
cf_parse_cost_t::cost_t walked(const std::string& body)
{
    const uint64_t room = sn_user_budget_t().stranger_limit();
    const uint64_t heap_room = room > body.size() ? room - body.size() : 0;
    return cf_parse_cost_t::of<request_t>().walk(body.data(), body.size(), {heap_room, sn_loop_share_t::frame_bound});
}

// What the session reckons a stranger's frame of `body` causes beyond its
// parse: a relay's road, a record's writes to its `subscribers`.
uint64_t beyond_parse(const std::string& body, const cf_parse_cost_t::cost_t& cost, size_t subscribers)
{
    if (!cost.kind || !request_t::MessageTag_IsValid(static_cast<int>(*cost.kind)))
        return 0;
    const auto tag = static_cast<request_t::MessageTag>(*cost.kind);
    const bool record = tag == request_t::MY_APPINFO_NOTIFICATION;
    return sn_public_connection_t::work_beyond_parse(
        tag, body.size(), record ? cf_field_wire_bytes(body.data(), body.size(), request_t::kAppinfoFieldNumber) : 0,
        subscribers);
}

// A stranger may send it: the session admits it whole, and answers it. The
// stranger's room holds the frame in the link's buffer, its head with it,
// what it holds parsed and an answer written before the frame is let go.
bool admitted(const std::string& body, const cf_parse_cost_t::cost_t& cost, size_t subscribers)
{
    return !cost.malformed && !cost.over &&
           cost.work() + beyond_parse(body, cost, subscribers) <= sn_loop_share_t::frame_bound &&
           sizeof(uint32_t) + body.size() + cost.heap + answer_room <= sn_user_budget_t().stranger_limit() &&
           body.size() <= cf_max_message_size;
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

// What a stranger's requests may hold of the session's link to HubD,
// unwritten: past it the session relays nothing for the stranger.
uint64_t relay_room()
{
    return sn_user_share_t(sn_public_connector_t::max_unwritten, sn_public_connector_t::max_component_unwritten)
        .stranger_limit();
}

// The most a stranger's record may hold: its share of the list, and the
// list's bound of a front end's record.
uint64_t record_room()
{
    return std::min<uint64_t>(sn_user_quota_t::max_record_bytes, sn_app_hub_t::frontend_record_limit);
}

// The record of a MY_APPINFO_NOTIFICATION, as the session counts it.
uint64_t record_bytes(const std::string& body)
{
    request_t request;
    return request.ParsePartialFromString(body) ? request.appinfo().ByteSizeLong() : UINT64_MAX;
}

sized_t size_of(const shape_t& shape)
{
    const int32_t pid = largest_pid();
    // Only shape f's records reach subscribers.
    const size_t subscribers = shape.sizing == sizing_t::record ? subscriber_links : 0;
    const auto fits = [&](size_t units) {
        if (shape.sizing == sizing_t::fixed)
            return false;
        const std::string body = shape.body(units, pid);
        const cf_parse_cost_t::cost_t cost = walked(body);
        if (!admitted(body, cost, subscribers))
            return false;
        switch (shape.sizing) {
        case sizing_t::bound: return true;
        case sizing_t::under_trim:
        case sizing_t::over_trim: return cost.heap < trim_from;
        case sizing_t::resume: return cost.work() <= static_cast<uint64_t>(sn_loop_share_t::resume_room);
        case sizing_t::relayed: return sizeof(uint32_t) + body.size() <= relay_room();
        case sizing_t::record: return record_bytes(body) <= record_room();
        case sizing_t::fixed: return false;
        }
        return false;
    };
    sized_t sized;
    sized.units = most_units(fits) + (shape.sizing == sizing_t::over_trim);
    const std::string body = shape.body(sized.units, pid);
    sized.cost = walked(body);
    sized.beyond = beyond_parse(body, sized.cost, subscribers);
    // Shape c has no frame at all.
    sized.frame = body.empty() ? body : test_hubd::frame(body);
    const bool sized_right =
        shape.sizing == sizing_t::fixed || (sized.units > 0 && admitted(body, sized.cost, subscribers) &&
                                            (shape.sizing != sizing_t::over_trim || sized.cost.heap >= trim_from));
    if (!sized_right)
        fail(std::string("no frame of shape ") + shape.id + " fits what a stranger may send");
    return sized;
}

// --- Senders ---

// A sender's words; a connector's are the connections it made and those
// of them the session closed, in the first two. A subscriber's link that
// the session closes before anything came was turned away at its bound of
// connections rather than ended.
enum { frames_answered, frames_refused, frames_unanswered, connects_failed, links_turned_away };
enum { connections_made = frames_answered, connections_closed = frames_refused };

// The address of the socket at `path`.
sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        fail("socket path too long: " + path);
    path.copy(address.sun_path, path.size());
    return address;
}

// A socket connected to `address` without waiting for room in the listen
// backlog, or -1; `backlog_full` then tells whether that is why.
int connect_at_once(const sockaddr_un& address, bool& backlog_full)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    backlog_full = fd >= 0 && errno == EAGAIN;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The replies arriving on a connection, each counted in its sender's words
// once whole, as an answer or a refusal, and dropped (a reply of option
// maps is megabytes).
class replies_t {
public:
    explicit replies_t(member_t& words) : self(&words) {}

    // Takes bytes that arrived: the replies they complete.
    int take(const char* data, size_t size)
    {
        int completed = 0;
        while (size > 0) {
            if (head_got < sizeof head) {
                const size_t n = std::min(size, sizeof head - head_got);
                std::memcpy(head + head_got, data, n);
                head_got += n;
                data += n;
                size -= n;
                if (head_got < sizeof head)
                    return completed;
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
                ++completed;
                head_got = 0;
            }
        }
        return completed;
    }

    // A new connection: nothing of a reply has come on it.
    void restart() { head_got = 0; }

private:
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
        self->count[refused ? frames_refused : frames_answered].fetch_add(1, std::memory_order_relaxed);
    }

    member_t* self;
    char head[sizeof(uint32_t)] = {};
    size_t head_got = 0;
    uint64_t body_left = 0;
    bool keep = false;
    std::string body;
    std::string last_answer;
};

// A sender's connection: the frames it owes an outcome, and the replies
// that arrive.
class sender_link_t {
public:
    explicit sender_link_t(member_t& words) : self(words), replies(words) {}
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
        sleep_ms(reconnect_pause.count());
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
                owed = std::max(0, owed - replies.take(buffer, static_cast<size_t>(n)));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return n < 0 && errno == EAGAIN;
        }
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
        replies.restart();
    }

    member_t& self;
    replies_t replies;
    int fd = -1;
    int owed = 0;
};

// The frames a sender writes, one after another.
using frames_t = std::function<std::string_view()>;

// The frames of `shape`, made in its sender's process: the sized one, or
// its own pid's where the shape names the sender's pid; for f each a new
// revision of the record, and behind it a GET_CONFIG whose answer tells
// that the record was taken (a record taken has no answer).
frames_t frames_of(const shape_t& shape, const sized_t& sized)
{
    if (shape.flood == flood_t::records) {
        auto frames = std::make_shared<std::string>();
        auto revision = std::make_shared<uint32_t>(first_revision);
        const int32_t pid = ::getpid();
        const size_t units = sized.units;
        const std::string taken = config_request();
        return [=] {
            *frames = test_hubd::frame(padded_record(units, pid, ++*revision)) + taken;
            return std::string_view(*frames);
        };
    }
    if (!shape.own_pid)
        return [&sized] { return std::string_view(sized.frame); };
    auto own = std::make_shared<const std::string>(test_hubd::frame(shape.body(sized.units, ::getpid())));
    return [own] { return std::string_view(*own); };
}

// One stranger uid: the frames `next` gives, back to back until the next
// command.
void send_back_to_back(const std::string& path, const frames_t& next, member_t& self, const crew_state_t& crew)
{
    self.phase = 1;
    const int seen = next_command(crew, 0);
    sender_link_t link(self);
    while (crew.command.load(std::memory_order_acquire) == seen) {
        if (!link.connected(path))
            continue;
        if (link.write(next()))
            link.owe_below(most_owed);
    }
    self.phase = 2;
    for (;;)
        ::pause();
}

// The stranger of scenario single: at each command n (from 1), one frame,
// its outcome awaited; phase n + 1 once it has it.
void send_one_at_a_time(const std::string& path, const frames_t& next, member_t& self, const crew_state_t& crew)
{
    sender_link_t link(self);
    self.phase = 1;
    for (int seen = 0;;) {
        seen = next_command(crew, seen);
        if (link.connected(path) && link.write(next()))
            link.owe_below(1);
        self.phase = seen + 1;
    }
}

// The login user's front end of shapes r and tc: from the first command
// on, its own record changed at its share's rate, each change a new
// revision of `least` to `most` bytes and followed by a GET_CONFIG whose
// answer tells that it was taken.
void change_own_record(const std::string& path, uint64_t least, uint64_t most, member_t& self, const crew_state_t& crew)
{
    const int32_t pid = ::getpid();
    // The record's bytes beyond its padding: the same for any padding from
    // 16 KiB to 2 MiB, whose lengths' varints are as long.
    const uint64_t sample = least;
    const uint64_t overhead = record_bytes(padded_record(sample, pid, first_revision)) - sample;
    std::minstd_rand sizes(static_cast<unsigned>(pid));
    uint32_t revision = first_revision;
    const std::string taken = config_request();
    self.phase = 1;
    next_command(crew, 0);
    sender_link_t link(self);
    const auto begin = clock_type::now();
    for (int n = 1;; ++n) {
        const uint64_t bytes = least + sizes() % (most - least + 1);
        if (link.connected(path) &&
            link.write(test_hubd::frame(padded_record(bytes - overhead, pid, ++revision)) + taken))
            link.owe_below(1);
        sleep_until(begin + own_change_interval * n);
    }
}

// --- Connectors and fillers ---

// What one process's connectors share: where they connect, whether each
// keeps its connection, and the words they count in.
struct connectors_t {
    sockaddr_un address;
    bool keep;
    member_t* self;
};

// One connector: a blocking connect, which waits while the listen backlog
// is full; then, kept, the connection held until the session closes it, or
// else closed at once; and again.
void* connect_again_and_again(void* shared)
{
    const connectors_t& connectors = *static_cast<const connectors_t*>(shared);
    member_t& self = *connectors.self;
    const auto* address = reinterpret_cast<const sockaddr*>(&connectors.address);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, address, sizeof connectors.address) != 0) {
            if (fd >= 0)
                ::close(fd);
            self.count[connects_failed].fetch_add(1, std::memory_order_relaxed);
            sleep_ms(reconnect_pause.count());
            continue;
        }
        self.count[connections_made].fetch_add(1, std::memory_order_relaxed);
        if (connectors.keep) {
            char byte = 0;
            for (ssize_t n; (n = ::recv(fd, &byte, sizeof byte, 0)) > 0 || (n < 0 && errno == EINTR);) {
            }
            self.count[connections_closed].fetch_add(1, std::memory_order_relaxed);
        }
        ::close(fd);
    }
}

// One uid's blocking connectors of shapes h, cf and cf2, a thread each,
// from the first command on.
void run_connectors(const std::string& path, int threads, bool keep, member_t& self, const crew_state_t& crew)
{
    // On this frame, which lasts as long as the process: the threads are
    // never joined.
    connectors_t connectors{address_of(path), keep, &self};
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0 || ::pthread_attr_setstacksize(&attributes, connector_stack_bytes) != 0)
        fail("thread attributes");
    self.phase = 1;
    next_command(crew, 0);
    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, connect_again_and_again, &connectors) != 0)
            fail("no thread for a connector");
    }
    for (;;)
        ::pause();
}

// Writes `requests` on `fd` until its socket takes no more; false when the
// session closed the connection first.
bool fill(int fd, const std::string& requests)
{
    for (;;) {
        if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EINTR)
            continue;
        return errno == EAGAIN;
    }
}

// One uid's connections of shapes fc and m, from the first command on: as
// many as the listen backlog takes connected, each filled with GET_CONFIG
// requests whose answers it never reads, and all closed, the session left
// with what they hold; again and again.
void run_fills(const std::string& path, int links, member_t& self, const crew_state_t& crew)
{
    const sockaddr_un address = address_of(path);
    const std::string requests = times(config_request(), fill_write_bytes / config_request().size());
    std::vector<int> fds(static_cast<size_t>(links), -1);
    self.phase = 1;
    next_command(crew, 0);
    for (;;) {
        bool backlog_full = false;
        for (int& fd : fds) {
            bool full = false;
            fd = connect_at_once(address, full);
            backlog_full = backlog_full || full;
            if (fd < 0 && !full)
                self.count[connects_failed].fetch_add(1, std::memory_order_relaxed);
        }
        for (const int fd : fds) {
            if (fd >= 0)
                self.count[fill(fd, requests) ? frames_answered : frames_refused].fetch_add(1,
                                                                                            std::memory_order_relaxed);
        }
        for (int& fd : fds) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        // The backlog has room again as the session accepts.
        if (backlog_full)
            sleep_ms(backlog_pause.count());
    }
}

// --- Senders of many links ---

// What each link of a sender of many does: it connects, writes `request`
// (at once, or a byte a tick), and after each answer closes and connects
// again, writes `request` again (at once, or after a rest), or reads on.
// One without a request closes as soon as it is connected. A link the
// session ends connects again at once (a subscriber turned away, a moment
// later).
struct links_plan_t {
    enum class then_t { close, again, read_on };
    int links = 1;
    std::string request;
    then_t then = then_t::close;
    bool trickle = false;
    // Connected before the phase and kept; with `subscribe`, the request
    // written then too, and what comes read from then on.
    bool kept = false;
    bool subscribe = false;
    milliseconds answer_deadline = owed_deadline;
    // With `again`: the request written again this long after its answer.
    milliseconds rest{0};
};

// A sender's links, served one turn at a time: each turn connects what is
// due, writes, waits for the first thing due or to come, and reads.
class links_t {
public:
    links_t(const std::string& path, links_plan_t wanted, member_t& words)
        : plan(std::move(wanted)), self(words), address(address_of(path))
    {
        links.reserve(static_cast<size_t>(plan.links));
        for (int i = 0; i < plan.links; ++i)
            links.push_back(link_t{-1, 0, false, false, {}, {}, replies_t(words)});
        next_tick = clock_type::now();
    }
    ~links_t()
    {
        for (link_t& link : links)
            drop(link);
    }
    links_t(const links_t&) = delete;
    links_t& operator=(const links_t&) = delete;

    // Connects every link, and writes a subscription at once; false when
    // some link is not connected by `deadline`.
    bool connect_all(clock_type::time_point deadline)
    {
        for (link_t& link : links) {
            while (link.fd < 0) {
                const auto now = clock_type::now();
                if (now >= deadline)
                    return false;
                if (!connect(link, now))
                    sleep_until(link.due);
            }
            if (plan.subscribe && !send_some(link, plan.request.size(), clock_type::now()))
                ended(link, clock_type::now());
        }
        return true;
    }

    void turn()
    {
        const auto now = clock_type::now();
        const bool tick = plan.trickle && now >= next_tick;
        if (tick)
            next_tick = next_tick + trickle_tick > now ? next_tick + trickle_tick : now + trickle_tick;
        // The latest a turn waits: the crew's command is read between turns.
        auto wake = now + milliseconds(100);
        fds.clear();
        polled.clear();
        for (link_t& link : links) {
            if (link.fd < 0 && (now < link.due || !connect(link, now))) {
                wake = std::min(wake, link.due);
                continue;
            }
            if (plan.request.empty()) {
                self.count[frames_answered].fetch_add(1, std::memory_order_relaxed);
                drop(link);
                wake = now;
                continue;
            }
            if (link.owed && now >= link.due) {
                self.count[frames_unanswered].fetch_add(1, std::memory_order_relaxed);
                drop(link);
                wake = now;
                continue;
            }
            // Between an answer and its pause's end a link writes nothing.
            const bool resting = link.written == 0 && now < link.next_write;
            if (resting)
                wake = std::min(wake, link.next_write);
            const size_t most = resting ? 0 : plan.trickle ? (tick ? 1 : 0) : plan.request.size();
            if (!send_some(link, most, now)) {
                ended(link, now);
                wake = now;
                continue;
            }
            const bool unwritten = link.written < plan.request.size() && !resting;
            fds.push_back({link.fd, static_cast<short>(POLLIN | (unwritten && !plan.trickle ? POLLOUT : 0)), 0});
            polled.push_back(&link);
            if (link.owed)
                wake = std::min(wake, link.due);
        }
        if (plan.trickle)
            wake = std::min(wake, next_tick);
        const int timeout = wake <= now ? 0 : static_cast<int>(std::chrono::ceil<milliseconds>(wake - now).count());
        if (fds.empty()) {
            if (timeout > 0)
                sleep_ms(timeout);
            return;
        }
        if (::poll(fds.data(), fds.size(), timeout) <= 0)
            return;
        const auto woken = clock_type::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            link_t& link = *polled[i];
            const short events = fds[i].revents;
            if ((events & (POLLIN | POLLHUP | POLLERR)) && !read(link, woken))
                ended(link, woken);
            else if ((events & POLLOUT) && link.fd >= 0 && !send_some(link, plan.request.size(), woken))
                ended(link, woken);
        }
    }

private:
    struct link_t {
        int fd;
        size_t written;
        bool owed;
        // Something came since the link connected.
        bool heard;
        // Owed: the answer's deadline; unconnected: the next connect.
        clock_type::time_point due;
        // Answered, with a pause: the next write.
        clock_type::time_point next_write;
        replies_t replies;
    };

    // Connects `link`; false while the listen backlog is full or when the
    // connect failed (counted), the link then due again a moment later.
    bool connect(link_t& link, clock_type::time_point now)
    {
        bool backlog_full = false;
        const int fd = connect_at_once(address, backlog_full);
        if (fd >= 0) {
            link.fd = fd;
            link.written = 0;
            link.owed = false;
            link.heard = false;
            link.replies.restart();
            return true;
        }
        if (!backlog_full)
            self.count[connects_failed].fetch_add(1, std::memory_order_relaxed);
        link.due = now + (backlog_full ? backlog_pause : reconnect_pause);
        return false;
    }

    // Writes at most `most` bytes more of the request; false when the
    // connection failed. Once it is written whole, the link owes an answer,
    // if the plan waits for one.
    bool send_some(link_t& link, size_t most, clock_type::time_point now)
    {
        while (most > 0 && link.written < plan.request.size()) {
            const size_t n = std::min(most, plan.request.size() - link.written);
            const ssize_t sent = ::send(link.fd, plan.request.data() + link.written, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0)
                return errno == EAGAIN;
            link.written += static_cast<size_t>(sent);
            most -= static_cast<size_t>(sent);
            if (plan.trickle)
                self.count[frames_answered].fetch_add(sent, std::memory_order_relaxed);
        }
        if (link.written == plan.request.size() && !link.owed && plan.then != links_plan_t::then_t::read_on) {
            link.owed = true;
            link.due = now + plan.answer_deadline;
        }
        return true;
    }

    // Reads what has arrived, and does what the plan says after each
    // answer; false when the session ended the connection.
    bool read(link_t& link, clock_type::time_point now)
    {
        char buffer[1 << 16];
        while (link.fd >= 0) {
            const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 && errno == EAGAIN;
            link.heard = true;
            if (link.replies.take(buffer, static_cast<size_t>(n)) == 0)
                continue;
            switch (plan.then) {
            case links_plan_t::then_t::close:
                drop(link);
                link.due = now;
                break;
            case links_plan_t::then_t::again:
                link.written = 0;
                link.owed = false;
                link.next_write = now + plan.rest;
                if (plan.rest.count() == 0 && !send_some(link, plan.request.size(), now))
                    return false;
                break;
            case links_plan_t::then_t::read_on: break;
            }
        }
        return true;
    }

    // The session ended the connection: connected again at once, or a
    // moment later when it turned a subscriber away, so that a link does not
    // spin against the session's bound of connections.
    void ended(link_t& link, clock_type::time_point now)
    {
        const bool turned_away = plan.subscribe && !link.heard;
        self.count[turned_away ? links_turned_away : frames_refused].fetch_add(1, std::memory_order_relaxed);
        drop(link);
        link.due = turned_away ? now + reconnect_pause : now;
    }

    void drop(link_t& link)
    {
        if (link.fd >= 0)
            ::close(link.fd);
        link.fd = -1;
        link.written = 0;
        link.owed = false;
    }

    const links_plan_t plan;
    member_t& self;
    const sockaddr_un address;
    std::vector<link_t> links;
    clock_type::time_point next_tick;
    // Of the turn: what it waits for.
    std::vector<pollfd> fds;
    std::vector<link_t*> polled;
};

// One sender of many links: its kept links connected first, then served
// from the first command on (a subscriber's at once) until the second.
void run_links(const std::string& path, const links_plan_t& plan, member_t& self, const crew_state_t& crew)
{
    links_t links(path, plan, self);
    if (plan.kept && !links.connect_all(clock_type::now() + setup_deadline))
        fail("links not connected");
    self.phase = 1;
    if (!plan.subscribe)
        next_command(crew, 0);
    while (crew.command.load(std::memory_order_acquire) < 2)
        links.turn();
    self.phase = 2;
    for (;;)
        ::pause();
}

std::string appinfo_subscription()
{
    request_t request;
    request.set_tag(request_t::SUBSCRIBE_TO_APPINFO);
    return framed(request);
}

// To all three option maps.
std::string lexmap_subscription()
{
    request_t request;
    request.set_tag(request_t::SUBSCRIBE_TO_LEXMAP);
    request.set_active(true);
    request.set_hardcoded(true);
    request.set_master(true);
    return framed(request);
}

std::string auth_asked()
{
    request_t request;
    request.set_tag(request_t::AUTH_REQUEST);
    nv::AuthOptions& auth = *request.mutable_auth();
    auth.set_origin(nv::APP_LINUX_FACE);
    auth.set_pid(1);
    auth.set_user("stranger");
    auth.set_password("password");
    return framed(request);
}

// Subscribers: each of `links` links sends `subscriptions`, and reads every
// notification (counted as answered; those the session ended as refused).
links_plan_t subscribers_plan(int links, const std::string& subscriptions)
{
    links_plan_t plan;
    plan.links = links;
    plan.request = subscriptions;
    plan.then = links_plan_t::then_t::read_on;
    plan.kept = true;
    plan.subscribe = true;
    return plan;
}

// Links kept, each with `request` in flight, written again once answered
// (`rest` later).
links_plan_t asking_plan(int links, const std::string& request, milliseconds deadline, milliseconds rest = {})
{
    links_plan_t plan;
    plan.links = links;
    plan.request = request;
    plan.then = links_plan_t::then_t::again;
    plan.kept = true;
    plan.answer_deadline = deadline;
    plan.rest = rest;
    return plan;
}

crew_t::body_t links_of(const std::string& path, const links_plan_t& plan)
{
    return [plan, path](int, member_t& self, const crew_state_t& crew) { run_links(path, plan, self, crew); };
}

crew_t::body_t connectors_of(const std::string& path, int threads, bool keep)
{
    return [path, threads, keep](int, member_t& self, const crew_state_t& crew) {
        run_connectors(path, threads, keep, self, crew);
    };
}

// What a stranger of `shape` does with `links` connections (or links, or
// connectors).
crew_t::body_t sender_of(const shape_t& shape, const sized_t& sized, const std::string& path, int links)
{
    switch (shape.flood) {
    case flood_t::frames:
    case flood_t::records:
        return [&shape, &sized, path](int, member_t& self, const crew_state_t& crew) {
            send_back_to_back(path, frames_of(shape, sized), self, crew);
        };
    case flood_t::herd: return connectors_of(path, links, true);
    case flood_t::connects_frames:
        return links_of(path, asking_plan(asking_links_per_uid, sized.frame, owed_deadline, asking_pause));
    case flood_t::fill_close:
    case flood_t::memory:
        return [path, links](int, member_t& self, const crew_state_t& crew) { run_fills(path, links, self, crew); };
    case flood_t::readers:
        return links_of(path, subscribers_plan(links, appinfo_subscription() + lexmap_subscription()));
    case flood_t::trusted_changes: return links_of(path, subscribers_plan(links, appinfo_subscription()));
    case flood_t::waiting:
    case flood_t::shared_answer: return links_of(path, asking_plan(links, sized.frame, waiting_answer_deadline));
    default: break;
    }
    links_plan_t plan;
    plan.links = links;
    plan.request = sized.frame;
    if (shape.flood == flood_t::trickle) {
        plan.then = links_plan_t::then_t::read_on;
        plan.trickle = true;
        plan.kept = true;
    }
    return links_of(path, plan);
}

// Shape f's subscribers.
crew_t::body_t subscriber_of(const std::string& path)
{
    return links_of(path, subscribers_plan(subscriber_links / subscriber_uids, appinfo_subscription()));
}

// --- One phase ---

// A crew's words, summed over its members.
using words_t = std::array<long, std::extent_v<decltype(member_t::count)>>;

words_t words_of(const crew_t& crew)
{
    words_t words{};
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = crew.total(static_cast<int>(i));
    return words;
}

// What a crew counted since `before`.
words_t words_since(const crew_t& crew, const words_t& before)
{
    words_t words = words_of(crew);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] -= before[i];
    return words;
}

struct phase_t {
    // The session's, in seconds and as % of one core.
    double cpu = 0;
    double cpu_percent = 0;
    // The kept connections of the login user and root, and the worse of
    // their fresh ones.
    summary_t login;
    summary_t root;
    summary_t fresh;
    long answered = 0;
    long refused = 0;
    long unanswered = 0;
    long unconnected = 0;
    // Shape f's subscribers: notifications read, links the session ended.
    long notified = 0;
    long subscribers_ended = 0;
    // The senders' subscriber links turned away.
    long turned_away = 0;
    // Of the load's other crews, in order.
    std::vector<words_t> others;
    // The session's open descriptors at the phase's end, its load still on.
    long descriptors = 0;
    // The stranger's answer after the flood, in ms or a probe's failure;
    // none without a flood.
    std::optional<double> after_flood;
    double seconds = 0;
    bool alive = false;
};

struct askers_t {
    probe_t login;
    probe_t root;
    probe_t fresh;
    probe_t root_fresh;
    probe_t after_flood;
};

askers_t askers_of(const daemon_t& daemon)
{
    const std::string& path = daemon.public_path;
    const auto asker = [&](uid_t uid, probe_client_t client) {
        return probe_t(uid, path, config_request(), reply_t::GET_CONFIG_RESPONSE, client);
    };
    return askers_t{asker(login_uid, probe_client_t::kept), asker(0, probe_client_t::kept),
                    asker(login_uid, probe_client_t::fresh), asker(0, probe_client_t::fresh),
                    asker(fresh_stranger_uid, probe_client_t::fresh)};
}

// Entries of /proc/PID/fd.
long descriptors_of(pid_t pid)
{
    long count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// Of two clients' figures, each one's worse, and their failures together.
summary_t worse_of(const summary_t& one, const summary_t& other)
{
    summary_t worse;
    worse.answered = std::min(one.answered, other.answered);
    worse.failed = one.failed + other.failed;
    worse.unconnected = one.unconnected + other.unconnected;
    worse.late = one.late + other.late;
    worse.closed = one.closed + other.closed;
    worse.median = std::max(one.median, other.median);
    worse.p90 = std::max(one.p90, other.p90);
    worse.p99 = std::max(one.p99, other.p99);
    worse.worst = std::max(one.worst, other.worst);
    return worse;
}

// `count` uids from `first`.
std::vector<uid_t> uids_from(uid_t first, int count)
{
    std::vector<uid_t> uids;
    for (int i = 0; i < count; ++i)
        uids.push_back(first + static_cast<uid_t>(i));
    return uids;
}

std::vector<uid_t> strangers(int count) { return uids_from(stranger_base_uid, count); }

// A crew to start: its members' uids and what each does.
struct crew_plan_t {
    std::vector<uid_t> uids;
    crew_t::body_t body;
};

// What strangers do in a phase: the senders, the subscribers that shape
// f's records reach, and other crews beside the senders, commanded with
// them and counted apart (strangers' or the login user's).
struct load_t {
    std::vector<uid_t> senders;
    crew_t::body_t send;
    std::vector<uid_t> subscribers;
    crew_t::body_t subscribe;
    std::vector<crew_plan_t> others;
};

const shape_t& shape_named(const std::string& id);

// A shape's frames, sized once for the life of the benchmark: shape x's
// parts, whose senders keep them.
const sized_t& sized_once(const shape_t& shape)
{
    static std::vector<std::pair<const shape_t*, std::unique_ptr<const sized_t>>> made;
    for (const auto& [sized_shape, sized] : made) {
        if (sized_shape == &shape)
            return *sized;
    }
    made.emplace_back(&shape, std::make_unique<const sized_t>(size_of(shape)));
    return *made.back().second;
}

load_t load_of(const shape_t& shape, const sized_t& sized, const step_t& step, const std::string& path,
               uid_t first_uid = stranger_base_uid);

// Shape x's load: its first part's senders are the load's, whose outcomes
// the row tells; every other crew runs beside them.
load_t mix_load(const std::string& path)
{
    load_t mix;
    for (size_t i = 0; i < std::size(mix_parts); ++i) {
        const mix_part_t& part = mix_parts[i];
        const shape_t& shape = shape_named(part.id);
        const step_t step{part.id, part.uids, part.links};
        const uid_t first_uid = stranger_base_uid + static_cast<uid_t>(100 * i);
        load_t load = load_of(shape, sized_once(shape), step, path, first_uid);
        if (i == 0) {
            mix.senders = std::move(load.senders);
            mix.send = std::move(load.send);
        } else {
            mix.others.push_back({std::move(load.senders), std::move(load.send)});
        }
        for (crew_plan_t& other : load.others)
            mix.others.push_back(std::move(other));
    }
    return mix;
}

// The load of `shape`'s `step`, its stranger uids from `first_uid`.
load_t load_of(const shape_t& shape, const sized_t& sized, const step_t& step, const std::string& path, uid_t first_uid)
{
    if (shape.flood == flood_t::mix)
        return mix_load(path);
    const std::vector<uid_t> uids = uids_from(first_uid, step.uids);
    load_t load{uids, sender_of(shape, sized, path, step.links), {}, {}, {}};
    switch (shape.flood) {
    case flood_t::records:
        load.subscribers = uids_from(subscriber_base_uid, subscriber_uids);
        load.subscribe = subscriber_of(path);
        break;
    case flood_t::connects_frames:
        load.others.push_back({uids, connectors_of(path, step.links, false)});
        load.others.push_back(
            {{in_flight_uid}, links_of(path, asking_plan(in_flight_links, auth_asked(), waiting_answer_deadline))});
        break;
    case flood_t::readers:
    case flood_t::trusted_changes: {
        const uint64_t least = shape.flood == flood_t::readers ? own_record_bytes : least_own_record_bytes;
        load.others.push_back({{login_uid}, [path, least](int, member_t& self, const crew_state_t& crew) {
                                   change_own_record(path, least, own_record_bytes, self, crew);
                               }});
        break;
    }
    default: break;
    }
    return load;
}

// A crew of `uids` running `body`, each member at its phase 1; none without
// uids.
std::unique_ptr<crew_t> start_crew(monitor_t& monitor, const std::vector<uid_t>& uids, const crew_t::body_t& body)
{
    if (uids.empty())
        return nullptr;
    auto crew = std::make_unique<crew_t>(uids, body);
    if (!crew->wait_phase(monitor, 1, setup_deadline) || crew->ended() > 0)
        fail("the strangers' processes did not start");
    return crew;
}

// A phase: the load runs while the trusted users ask; none is quiet. The
// flood's processes end with it, and a stranger apart from them asks.
phase_t measure(daemon_t& daemon, askers_t& askers, const load_t& load, seconds duration)
{
    monitor_t& monitor = *daemon.monitor;
    // Subscribers first, so that they read from the senders' first frame on.
    std::unique_ptr<crew_t> audience = start_crew(monitor, load.subscribers, load.subscribe);
    std::vector<std::unique_ptr<crew_t>> others;
    for (const crew_plan_t& other : load.others)
        others.push_back(start_crew(monitor, other.uids, other.body));
    std::unique_ptr<crew_t> crew = start_crew(monitor, load.senders, load.send);
    monitor.drain(settle_time);

    phase_t phase;
    // The counts of the same span as the CPU's.
    const words_t crew_before = crew ? words_of(*crew) : words_t{};
    const words_t audience_before = audience ? words_of(*audience) : words_t{};
    std::vector<words_t> others_before;
    for (const auto& other : others)
        others_before.push_back(words_of(*other));
    const double cpu_before = cpu_seconds(daemon.session);
    const auto begin = clock_type::now();
    if (crew)
        crew->command(1);
    for (const auto& other : others)
        other->command(1);
    askers.login.start(static_cast<int>(duration / ask_interval), ask_interval, ask_deadline);
    askers.root.start(static_cast<int>(duration / ask_interval), ask_interval, ask_deadline);
    askers.fresh.start(static_cast<int>(duration / fresh_interval), fresh_interval, fresh_deadline);
    askers.root_fresh.start(static_cast<int>(duration / fresh_interval), fresh_interval, fresh_deadline);
    monitor.drain(duration);
    const double cpu_after = cpu_seconds(daemon.session);
    phase.seconds = ms_between(begin, clock_type::now()) / 1000;
    phase.cpu = cpu_after - cpu_before;
    phase.cpu_percent = 100 * phase.cpu / phase.seconds;
    if (crew) {
        const words_t words = words_since(*crew, crew_before);
        phase.answered = words[frames_answered];
        phase.refused = words[frames_refused];
        phase.unanswered = words[frames_unanswered];
        phase.unconnected = words[connects_failed];
        phase.turned_away = words[links_turned_away];
    }
    if (audience) {
        const words_t words = words_since(*audience, audience_before);
        phase.notified = words[frames_answered];
        phase.subscribers_ended = words[frames_refused] + words[links_turned_away];
    }
    for (size_t i = 0; i < others.size(); ++i)
        phase.others.push_back(words_since(*others[i], others_before[i]));
    phase.descriptors = descriptors_of(daemon.session);
    if (crew) {
        audience.reset();
        others.clear();
        crew.reset();
        const std::vector<double> after = askers.after_flood.run(monitor, 1, fresh_interval, answer_deadline);
        phase.after_flood = after.empty() ? no_answer : after.front();
    }
    const std::vector<probe_t*> trusted{&askers.login, &askers.root, &askers.fresh, &askers.root_fresh};
    const auto finished = [&] {
        return std::all_of(trusted.begin(), trusted.end(), [](const probe_t* asker) { return asker->finished(); });
    };
    const auto stopped = [&] {
        return std::any_of(trusted.begin(), trusted.end(), [](probe_t* asker) { return !asker->running(); });
    };
    if (!monitor.wait_until([&] { return finished() || stopped(); }, fresh_deadline + seconds(10)) || !finished())
        fail("a GET_CONFIG asker did not finish");
    phase.login = summarize(askers.login.results());
    phase.root = summarize(askers.root.results());
    phase.fresh = worse_of(summarize(askers.fresh.results()), summarize(askers.root_fresh.results()));
    phase.alive = daemon.session_alive();
    return phase;
}

// --- The kernel's part: a bare listener ---

// What a fresh connection waits behind blocking connect-and-close loops
// with no session at all, for shapes cf and cf2: a bare listener, the
// session's backlog and its accepts a turn, that takes connections within
// the loop's time strangers' accepts have (their own share and all of the
// frames', counted half again, as when their frames wait), measured as the
// session measures it, in the listener thread's time on the CPU. It
// answers a live connection's byte and closes one already gone. Its fresh
// connections wait as long as the kernel makes them, woken by lot among
// the blocked connects at each accept.
struct bare_phase_t {
    double accepts_per_second = 0;
    // The listener thread's time on the CPU, % of one core.
    double cpu_percent = 0;
    summary_t fresh;
};

// A fresh connection's time to the bare listener's answer, timed from its
// connect; or no_connection or no_answer.
double ask_bare(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return no_connection;
    const timeval deadline{static_cast<time_t>(fresh_deadline.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    const auto begin = clock_type::now();
    double ms = no_connection;
    char byte = 'b';
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ms = no_answer;
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &byte, 1, 0) == 1)
            ms = ms_between(begin, clock_type::now());
    }
    ::close(fd);
    return ms;
}

// Takes connections on `listener` within the strangers' accepts' time until
// `done`; counts them in `accepted`, the time on the CPU they took in
// `cpu_ns`.
void take_bare(int listener, const std::atomic<bool>& done, std::atomic<long>& accepted, std::atomic<int64_t>& cpu_ns)
{
    constexpr double frames_part = 2.0 / sn_accept_share_t::spare_weight_halves;
    const double rate = (static_cast<double>(sn_accept_share_t::per_second) +
                         static_cast<double>(sn_loop_share_t::per_second) * frames_part) /
                        1e9;
    const double burst =
        static_cast<double>(sn_accept_share_t::burst) + static_cast<double>(sn_loop_share_t::burst) * frames_part;
    const auto thread_ns = [] { return sn_accept_share_t::thread_time().time_since_epoch().count(); };
    double left = burst;
    auto refilled = std::chrono::steady_clock::now();
    while (!done.load()) {
        const auto now = std::chrono::steady_clock::now();
        left = std::min(burst, left + static_cast<double>((now - refilled).count()) * rate);
        refilled = now;
        if (left <= 0) {
            // Held until a few accepts' room has come back, as the session's
            // listener is.
            const double wait_ns = (static_cast<double>(sn_accept_share_t::resume_room) - left) / rate;
            std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(wait_ns)));
            continue;
        }
        for (unsigned taken = 0; taken < sn_server_t::accepts_per_turn && left > 0; ++taken) {
            const int64_t began = thread_ns();
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                pollfd ready{listener, POLLIN, 0};
                ::poll(&ready, 1, 10);
                break;
            }
            // A live connection's byte is answered; one gone is closed.
            pollfd peer{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&peer, 1, static_cast<int>(fresh_interval.count())) == 1 && (peer.revents & POLLIN) &&
                ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1)
                ::send(fd, &byte, 1, MSG_NOSIGNAL);
            ::close(fd);
            const int64_t spent = thread_ns() - began;
            accepted.fetch_add(1, std::memory_order_relaxed);
            cpu_ns.fetch_add(spent, std::memory_order_relaxed);
            left -= static_cast<double>(spent);
        }
    }
}

// The bare listener's socket, in a directory of its own, and its thread
// taking connections; all gone with it, whatever the phase threw.
class bare_listener_t {
public:
    bare_listener_t()
        : path(dir.file("bare")), address(address_of(path)),
          listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        // Strangers' uids connect to it.
        if (::chmod(dir.path().c_str(), 0755) != 0 || !listener ||
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0777) != 0 || ::listen(listener.get(), sn_server_t::backlog) != 0)
            fail("no bare listener");
        taker = std::thread(take_bare, listener.get(), std::cref(done), std::ref(accepted), std::ref(cpu_ns));
    }
    ~bare_listener_t()
    {
        done = true;
        taker.join();
    }
    bare_listener_t(const bare_listener_t&) = delete;
    bare_listener_t& operator=(const bare_listener_t&) = delete;

    const nv_test::scratch_dir_t dir;
    const std::string path;
    const sockaddr_un address;
    std::atomic<long> accepted{0};
    std::atomic<int64_t> cpu_ns{0};

private:
    const cf_scoped_fd listener;
    std::atomic<bool> done{false};
    std::thread taker;
};

// The bare listener's phase: `step`'s connect-and-close loops against it
// while a fresh connection asks every fresh_interval.
bare_phase_t measure_bare(monitor_t& monitor, const step_t& step, seconds duration)
{
    bare_listener_t bare;
    std::unique_ptr<crew_t> crew =
        start_crew(monitor, strangers(step.uids), connectors_of(bare.path, step.links, false));
    monitor.drain(settle_time);
    const long accepted_before = bare.accepted.load();
    const int64_t cpu_before = bare.cpu_ns.load();
    const auto begin = clock_type::now();
    crew->command(1);
    // Asked from a thread of its own, while the daemon's output is drained;
    // it ends by itself at the phase's end, and is waited for however the
    // phase ends.
    std::vector<double> asked;
    struct asker_t {
        std::thread thread;
        ~asker_t()
        {
            if (thread.joinable())
                thread.join();
        }
    } asker{std::thread([&] {
        for (auto next = clock_type::now(); clock_type::now() - begin < duration; next += fresh_interval) {
            std::this_thread::sleep_until(next);
            asked.push_back(ask_bare(bare.address));
        }
    })};
    monitor.drain(duration);
    asker.thread.join();
    bare_phase_t phase;
    const double seconds_taken = ms_between(begin, clock_type::now()) / 1000;
    phase.accepts_per_second = static_cast<double>(bare.accepted.load() - accepted_before) / seconds_taken;
    phase.cpu_percent = 100 * static_cast<double>(bare.cpu_ns.load() - cpu_before) / 1e9 / seconds_taken;
    phase.fresh = summarize(asked);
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

std::string after_text(const std::optional<double>& ms)
{
    char text[16];
    if (!ms)
        return "-";
    if (*ms >= 0)
        std::snprintf(text, sizeof text, "%.0f", *ms);
    else
        std::snprintf(text, sizeof text, "%s", *ms == no_connection ? "no conn" : *ms == no_answer ? "none" : "closed");
    return text;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

// The goals a phase with strangers misses, against the quiet one.
std::string missed(const phase_t& phase, const phase_t& quiet, const goals_t& goals)
{
    std::vector<std::string> missed;
    if (!phase.alive)
        missed.emplace_back("session GONE");
    if (phase.cpu_percent > cpu_goal_percent)
        missed.emplace_back("CPU");
    const auto p99_fine = [](const summary_t& now, const summary_t& before, double over) {
        return now.answered > 0 && now.p99 <= before.p99 + over;
    };
    if (!p99_fine(phase.login, quiet.login, p99_over_quiet_goal_ms) ||
        !p99_fine(phase.root, quiet.root, p99_over_quiet_goal_ms))
        missed.emplace_back("p99");
    if (!p99_fine(phase.fresh, quiet.fresh, goals.fresh_p99_over_quiet_ms))
        missed.emplace_back("fresh p99");
    if (std::max(phase.login.worst, phase.root.worst) > max_goal_ms)
        missed.emplace_back("max");
    if (phase.fresh.worst > goals.fresh_max_ms)
        missed.emplace_back("fresh max");
    if (goals.login_max_over_quiet_ms && phase.login.worst > quiet.login.worst + *goals.login_max_over_quiet_ms)
        missed.emplace_back("login max");
    if (phase.login.failed + phase.root.failed + phase.fresh.failed > 0)
        missed.emplace_back("unanswered");
    if (phase.after_flood && !(*phase.after_flood >= 0 && *phase.after_flood <= after_flood_goal_ms))
        missed.emplace_back("after flood");
    return joined(missed);
}

// The senders' column is `width` wide.
void print_row(size_t daemon, const std::string& senders, const phase_t& phase, int width = 9)
{
    std::printf("  %-6zu %-*s %6.1f  %s  %s  %s  %5d %5d %5d", daemon, width, senders.c_str(), phase.cpu_percent,
                times_text(phase.login).c_str(), times_text(phase.root).c_str(), times_text(phase.fresh).c_str(),
                phase.login.failed, phase.root.failed, phase.fresh.failed);
}

// What went wrong for the senders of a phase, as a row's note.
void print_senders_faults(const phase_t& phase, const char* units)
{
    if (phase.unanswered)
        std::printf(" (senders: %ld %s unanswered)", phase.unanswered, units);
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

std::vector<step_t> steps_of(const shape_t& shape, const std::vector<int>& counts)
{
    // Shapes t and w set their own: t all that strangers may hold at 16
    // uids; w 128 links and then 1 000, of the same uids; and the shapes
    // that carry theirs.
    if (shape.flood == flood_t::trickle)
        return {{"4 x 128", 4, 128}, {"16 x 64", 16, 64}};
    if (shape.flood == flood_t::waiting)
        return {{"8 x 16", 8, 16}, {"8 x 125", 8, 125}};
    if (!shape.steps.empty())
        return shape.steps;
    std::vector<step_t> steps;
    for (const int count : counts) {
        switch (shape.flood) {
        case flood_t::fresh_asks: steps.push_back({std::to_string(count), count, fresh_asks_per_uid}); break;
        case flood_t::fill_close:
            steps.push_back({std::to_string(count), count, filled_links_per_uid, 0, fresh_goals});
            break;
        case flood_t::readers: steps.push_back({std::to_string(count), count, readers_per_uid, 0, fresh_goals}); break;
        default: steps.push_back({std::to_string(count), count, 1}); break;
        }
    }
    return steps;
}

void print_shape(const shape_t& shape, const sized_t& sized, const std::vector<step_t>& steps)
{
    std::printf("\n%s. %s: ", shape.id, shape.name);
    if (shape.flood == flood_t::churn) {
        std::printf("no frame, one connection at a time");
    } else if (shape.flood == flood_t::fresh_asks) {
        std::printf("%zu bytes a request, %d connections a uid", sized.frame.size(), fresh_asks_per_uid);
    } else if (shape.flood == flood_t::trickle) {
        std::printf("the head of a frame of %s bytes, a byte each %lld ms on each connection",
                    with_spaces(sized.frame.size()).c_str(), static_cast<long long>(trickle_tick.count()));
    } else if (shape.flood == flood_t::herd) {
        std::printf("blocking connectors (a thread each) that keep their connection, sending nothing; one the "
                    "session closes connects again");
    } else if (shape.flood == flood_t::connects_frames) {
        std::printf("%d links a uid each asking GET_CONFIG (%zu bytes) %lld ms after its answer, blocking "
                    "connect-and-close loops (a thread each),\n   and uid %u keeping %d connections each with an "
                    "AUTH_REQUEST in flight, asked again once answered",
                    asking_links_per_uid, sized.frame.size(), static_cast<long long>(asking_pause.count()),
                    in_flight_uid, in_flight_links);
    } else if (shape.flood == flood_t::fill_close || shape.flood == flood_t::memory) {
        std::printf("%d connections a uid, each written GET_CONFIG (%zu bytes) until its socket takes no more, "
                    "reading nothing,\n   then closed; again",
                    steps.front().links, sized.frame.size());
    } else if (shape.flood == flood_t::readers) {
        const uint64_t maps = lexmap_notification(hubd_options).ByteSizeLong() + sizeof(uint32_t);
        std::printf("%d links a uid subscribed to APPINFO and LEXMAP, reading everything; HubD changes its option "
                    "maps (%s bytes)\n   every %lld s, the login user its record of %s bytes every %lld ms",
                    steps.front().links, with_spaces(maps).c_str(),
                    static_cast<long long>(lexmap_change_interval.count()), with_spaces(own_record_bytes).c_str(),
                    static_cast<long long>(own_change_interval.count()));
    } else if (shape.flood == flood_t::shared_answer) {
        std::printf("links each with a GET_CERTIFICATE_REQUEST (%zu bytes) waiting, asked again once answered; "
                    "HubD answers each request\n   %lld ms after it came",
                    sized.frame.size(), static_cast<long long>(certificate_delay.count()));
    } else if (shape.flood == flood_t::mix) {
        std::printf("each shape at once from %d stranger uids of its own, with as many connections a uid:",
                    mix_parts[0].uids);
        for (const mix_part_t& part : mix_parts)
            std::printf(" %s %d%s", part.id, part.links, &part == std::end(mix_parts) - 1 ? "" : ",");
    } else if (shape.flood == flood_t::trusted_changes) {
        std::printf("links subscribed to APPINFO, reading everything, while the login user changes its record of "
                    "%s to %s bytes\n   every %lld ms",
                    with_spaces(least_own_record_bytes).c_str(), with_spaces(own_record_bytes).c_str(),
                    static_cast<long long>(own_change_interval.count()));
    } else if (shape.sizing == sizing_t::fixed) {
        const uint64_t reply = lexmap_notification(hubd_options).ByteSizeLong() + sizeof(uint32_t);
        std::printf("%zu bytes a request, %s bytes a reply", sized.frame.size(), with_spaces(reply).c_str());
    } else {
        std::printf("%s bytes, %s %s; walked: %s units, %s bytes parsed, %s blocks",
                    with_spaces(sized.frame.size()).c_str(), with_spaces(sized.units).c_str(), shape.units,
                    with_spaces(sized.cost.work()).c_str(), with_spaces(sized.cost.heap).c_str(),
                    with_spaces(sized.cost.objects).c_str());
        if (sized.beyond != 0)
            std::printf("; beyond the parse %s units", with_spaces(sized.beyond).c_str());
    }
    std::printf("\n");
    if (shape.sizing == sizing_t::resume)
        std::printf("   sized to %s units (sn_loop_share_t::resume_room)\n",
                    with_spaces(static_cast<uint64_t>(sn_loop_share_t::resume_room)).c_str());
    if (shape.sizing == sizing_t::relayed)
        std::printf("   relayed to HubD as it is (a stranger's room there: %s bytes unwritten)\n",
                    with_spaces(relay_room()).c_str());
    if (shape.sizing == sizing_t::record)
        std::printf("   the record %s bytes (a stranger's at most: %s); %s subscribers of %d other uids read it\n",
                    with_spaces(record_bytes(shape.body(sized.units, largest_pid()))).c_str(),
                    with_spaces(record_room()).c_str(), with_spaces(subscriber_links).c_str(), subscriber_uids);
    if (shape.flood == flood_t::trickle || shape.flood == flood_t::waiting)
        std::printf("   its own stranger uids x %s each: %s, then %s (not --strangers')\n",
                    shape.flood == flood_t::trickle ? "connections" : "links", steps[0].label.c_str(),
                    steps[1].label.c_str());
    if (!shape.steps.empty()) {
        std::printf("   its own steps (not --strangers'):");
        for (const step_t& step : steps) {
            std::printf(" %s%s", &step == &steps.front() ? "" : "then ", step.label.c_str());
            if (step.bytes != 0)
                std::printf(" from %d x %d links", step.uids, step.links);
            if (step.length.count() != 0)
                std::printf(" for %lld s", static_cast<long long>(step.length.count()));
            std::printf(&step == &steps.back() ? "\n" : ",");
        }
    }
    const goals_t& goals = steps.front().goals;
    if (goals.fresh_max_ms != max_goal_ms || goals.login_max_over_quiet_ms) {
        std::printf("   goals of fresh connections: p99 <= quiet p99 + %.0f ms, max <= %.0f ms",
                    goals.fresh_p99_over_quiet_ms, goals.fresh_max_ms);
        if (goals.login_max_over_quiet_ms)
            std::printf("; the login user's max <= quiet max + %.0f ms", *goals.login_max_over_quiet_ms);
        std::printf("\n");
    }
    if (shape.outcomes)
        std::printf("   %s\n", shape.outcomes);
}

// The bare listener's row after a step of cf or cf2: its CPU is the
// listener thread's; and the session's fresh connections' p50 and max over
// its.
void print_bare(const step_t& step, const phase_t& session, const bare_phase_t& bare)
{
    const auto over = [](double ours, double kernels) { return kernels > 0 ? ours / kernels : 0.0; };
    std::printf("  %-6s %-9s %6.1f  %-23s  %-23s  %s  %5s %5s %5d  %8.0f accepts/s by a bare listener; the session's "
                "fresh p50, max over its: %.2f, %.2f\n",
                "bare", step.label.c_str(), bare.cpu_percent, "", "", times_text(bare.fresh).c_str(), "", "",
                bare.fresh.failed, bare.accepts_per_second, over(session.fresh.median, bare.fresh.median),
                over(session.fresh.worst, bare.fresh.worst));
}

// What a row of the newer shapes tells beyond the strangers' outcomes.
void print_notes(const shape_t& shape, const step_t& step, const phase_t& phase, const phase_t& quiet)
{
    const auto per_second = [&](long count) { return count / phase.seconds; };
    switch (shape.flood) {
    case flood_t::herd:
        // A connection the connector holds may still wait in the listen
        // backlog; the session's descriptors tell those it took.
        std::printf(" (held at the end: %ld, of them taken: %+ld descriptors over quiet)",
                    phase.answered - phase.refused, phase.descriptors - quiet.descriptors);
        break;
    case flood_t::connects_frames: {
        const words_t& loops = phase.others.at(0);
        const words_t& in_flight = phase.others.at(1);
        std::printf(" (connect-and-close: %.0f connects/s, %ld failed; in flight: %.1f answers/s, %.1f refused/s, "
                    "%ld unanswered)",
                    per_second(loops[connections_made]), loops[connects_failed], per_second(in_flight[frames_answered]),
                    per_second(in_flight[frames_refused]), in_flight[frames_unanswered]);
        break;
    }
    case flood_t::readers:
    case flood_t::trusted_changes: {
        const words_t& own = phase.others.at(0);
        std::printf(" (subscriber links ended: %ld, and %ld turned away before anything came; the login user's "
                    "record: %.1f changes/s taken, %ld refused)",
                    phase.refused, phase.turned_away, per_second(own[frames_answered]), own[frames_refused]);
        break;
    }
    case flood_t::shared_answer:
        std::printf(" (%.1f MiB/s of certificates)",
                    per_second(phase.answered) * static_cast<double>(step.bytes) / static_cast<double>(mib));
        break;
    default: break;
    }
}

// HubD's answers to token checks come back through the session, each with
// its token: the passport of one it issued, an error for one it did not
// (what shape k's flood is made of).
void check_token_checks(const std::string& path)
{
    const int fd = connect_within(path, connect_timeout);
    const auto deadline = clock_type::now() + answer_deadline;
    const auto answer = [&](const request_t& request, reply_t& reply) {
        std::string body;
        return fd >= 0 && send_until(fd, framed(request), deadline) && read_frame(fd, body, deadline) == got_t::frame &&
               reply.ParseFromString(body);
    };
    request_t auth;
    auth.set_tag(request_t::AUTH_REQUEST);
    auth.mutable_auth()->set_origin(nv::APP_LINUX_FACE);
    auth.mutable_auth()->set_pid(static_cast<int32_t>(::getpid()));
    auth.mutable_auth()->set_user("root");
    auth.mutable_auth()->set_password("password");
    reply_t issued;
    request_t check;
    check.set_tag(request_t::CHECK_TOKEN_REQUEST);
    reply_t known;
    reply_t unknown;
    bool fine = answer(auth, issued) && issued.tag() == reply_t::AUTH_RESPONSE && issued.has_token();
    check.set_token(issued.token());
    fine = fine && answer(check, known) && known.tag() == reply_t::CHECK_TOKEN_RESPONSE &&
           known.token() == issued.token() && !known.has_error() && known.token_passport().user() == "root" &&
           known.token_passport().pid() == static_cast<uint32_t>(::getpid());
    check.set_token("unknown");
    fine = fine && answer(check, unknown) && unknown.tag() == reply_t::CHECK_TOKEN_RESPONSE &&
           unknown.token() == check.token() && unknown.error().code() == nv::EC_INVALID_TOKEN &&
           !unknown.has_token_passport();
    if (fd >= 0)
        ::close(fd);
    if (!fine)
        fail("token checks do not come back through the session with their tokens");
}

double rss_mib(const daemon_t& daemon) { return static_cast<double>(daemon.session_memory().rss_kb) / 1024; }

// Shape m: each build in turn, a daemon of its own; the session's RSS after
// a rest, and after each round of the load and the rest that follows. True
// when every goal was met.
bool run_memory(const shape_t& shape, const sized_t& sized, const step_t& step, const std::vector<std::string>& daemons)
{
    std::printf("   %d rounds of %lld s, each followed by %lld s of rest (as before the quiet figure). Goal: RSS "
                "after each rest <= quiet + %.0f MiB.\n",
                memory_rounds, static_cast<long long>(memory_round.count()),
                static_cast<long long>(memory_rest.count()), memory_over_quiet_goal_mib);
    std::printf("\n  %-6s %-9s %12s %12s %12s  %-8s  %s\n", "daemon", "round", "RSS end MiB", "rested MiB",
                "over quiet", "answered", "goal");
    std::printf("  %-6s %-9s %12s %12s %12s  %8s\n", "", "", "", "", "MiB", "/s");
    bool met = true;
    for (size_t d = 0; d < daemons.size(); ++d) {
        try {
            daemon_options_t options;
            options.executable = daemons[d];
            options.lexmap_options = hubd_options;
            daemon_t daemon(options);
            monitor_t& monitor = *daemon.monitor;
            monitor.drain(memory_rest);
            const double quiet = rss_mib(daemon);
            std::printf("  %-6zu %-9s %12s %12.1f\n", d + 1, "quiet", "", quiet);
            for (int round = 1; round <= memory_rounds; ++round) {
                double end = 0;
                double answered = 0;
                {
                    const std::unique_ptr<crew_t> crew = start_crew(
                        monitor, strangers(step.uids), sender_of(shape, sized, daemon.public_path, step.links));
                    crew->command(1);
                    monitor.drain(memory_round);
                    end = rss_mib(daemon);
                    answered = static_cast<double>(crew->total(frames_answered)) / memory_round.count();
                }
                monitor.drain(memory_rest);
                const double rested = rss_mib(daemon);
                const bool fine = daemon.session_alive() && rested <= quiet + memory_over_quiet_goal_mib;
                met = met && fine;
                std::printf("  %-6zu %-9d %12.1f %12.1f %+12.1f  %8.1f  %s\n", d + 1, round, end, rested,
                            rested - quiet, answered, daemon.session_alive() ? verdict(fine) : "NOT met: session GONE");
            }
        } catch (const std::exception& e) {
            met = false;
            std::printf("  %-6zu could not be measured: %s\n", d + 1, e.what());
        }
    }
    return met;
}

// One shape: each build in turn, a daemon of its own, quiet and then each
// of the shape's steps. True when every goal was met.
bool run_shape(const shape_t& shape, const std::vector<std::string>& daemons, const std::vector<int>& counts,
               seconds duration)
{
    const sized_t sized = size_of(shape);
    const std::vector<step_t> steps = steps_of(shape, counts);
    print_shape(shape, sized, steps);
    if (shape.flood == flood_t::memory)
        return run_memory(shape, sized, steps.front(), daemons);
    bool met = true;
    for (size_t d = 0; d < daemons.size(); ++d) {
        try {
            daemon_options_t options;
            options.executable = daemons[d];
            options.lexmap_options = hubd_options;
            daemon_t daemon(options);
            askers_t askers = askers_of(daemon);
            const std::string path = daemon.public_path;
            if (shape.sizing == sizing_t::relayed)
                check_token_checks(path);
            const phase_t quiet = measure(daemon, askers, {}, duration);
            print_row(d + 1, "quiet", quiet);
            std::printf("\n");
            std::vector<double> answered;
            for (const step_t& step : steps) {
                const load_t load = load_of(shape, sized, step, path);
                // HubD's part. Its certificates stay answered after the
                // step, so that the session's request there has its answer.
                if (shape.flood == flood_t::shared_answer)
                    daemon.public_hubd->answer_certificates(step.bytes, certificate_delay);
                if (shape.flood == flood_t::readers)
                    daemon.public_hubd->change_lexmaps(lexmap_change_interval);
                const phase_t phase = measure(daemon, askers, load, step.length.count() != 0 ? step.length : duration);
                daemon.public_hubd->change_lexmaps(milliseconds(0));
                answered.push_back(phase.answered / phase.seconds);
                print_row(d + 1, step.label, phase);
                const std::string goals = missed(phase, quiet, step.goals);
                met = met && goals.empty();
                std::printf("  %8.1f %8.1f %7s  %s", phase.answered / phase.seconds, phase.refused / phase.seconds,
                            after_text(phase.after_flood).c_str(),
                            goals.empty() ? "met" : ("NOT met: " + goals).c_str());
                if (load.subscribers.size())
                    std::printf(" (subscribers: %.0f notifications/s read, %ld links ended)",
                                phase.notified / phase.seconds, phase.subscribers_ended);
                print_notes(shape, step, phase, quiet);
                print_senders_faults(phase, "frames");
                std::printf("\n");
                if (shape.flood == flood_t::connects_frames)
                    print_bare(step, phase, measure_bare(*daemon.monitor, step, duration));
            }
            if (shape.flood == flood_t::waiting) {
                const double ratio = answered.front() > 0 ? answered.back() / answered.front() : 0;
                const bool fine = ratio >= many_links_goal_ratio;
                met = met && fine;
                std::printf("  %-6zu strangers' answers a second, %s links against %s: %.2f (goal >= %.1f: %s)\n",
                            d + 1, with_spaces(steps.back().uids * steps.back().links).c_str(),
                            with_spaces(steps.front().uids * steps.front().links).c_str(), ratio, many_links_goal_ratio,
                            verdict(fine));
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

// The columns of the trusted users' figures, after the daemon's and the
// phase's (`width` wide).
void print_trusted_columns(const char* phase, int width)
{
    std::printf("\n  %-6s %-*s %6s  %-23s  %-23s  %-23s  %-17s", "daemon", width, phase, "CPU %",
                "login p50/p99/max ms", "root p50/p99/max ms", "fresh p50/p99/max ms", "unanswered");
}

void print_shapes_header(const std::vector<int>& counts, seconds duration)
{
    std::printf("\nStrangers' frames against a session's event loop: each shape sent by 0 (quiet), ");
    print_counts(counts);
    std::printf(" stranger uids (unless it says otherwise) for %lld s each,\nwhile the login user and root ask "
                "GET_CONFIG every %lld ms on connections they keep and each every %lld ms on a fresh one (fresh: the "
                "worse\nof the two; unanswered: none within %lld s, on a fresh connection %lld s). After each flood a "
                "stranger apart from it asks GET_CONFIG on a\nfresh connection (after). Frames sized to %s units of "
                "the loop (sn_loop_share_t::frame_bound) by the walk of this build. Goals: session\nCPU <= %.0f %% "
                "of a core, p99 <= quiet p99 + %.0f ms, max <= %.0f ms (fresh connections: unless the shape says "
                "otherwise), none\nunanswered, after <= %.0f ms.\n",
                static_cast<long long>(duration.count()), static_cast<long long>(ask_interval.count()),
                static_cast<long long>(fresh_interval.count()), static_cast<long long>(ask_deadline.count()),
                static_cast<long long>(fresh_deadline.count()), with_spaces(sn_loop_share_t::frame_bound).c_str(),
                cpu_goal_percent, p99_over_quiet_goal_ms, max_goal_ms, after_flood_goal_ms);
    print_trusted_columns("strangers", 9);
    std::printf("  %8s %8s %7s  %s\n", "answered", "refused", "after", "goal");
    std::printf("  %-6s %-9s %6s  %-23s  %-23s  %-23s  %5s %5s %5s  %8s %8s %7s\n", "", "", "", "", "", "", "login",
                "root", "fresh", "/s", "/s", "ms");
}

void print_pipelined_header(const std::vector<int>& counts, seconds duration)
{
    std::printf("\n%s. Pipelined GET_CONFIG: 0 senders (quiet), then ", pipelined_id);
    print_counts(counts);
    std::printf(" stranger uids, each number followed by as many senders of the login user, for %lld s each,\n"
                "while the login user and root ask GET_CONFIG every %lld ms on connections they keep and each every "
                "%lld ms on a fresh one.\nCPU: the session's CPU beyond the quiet phase's, for each request "
                "answered.\n",
                static_cast<long long>(duration.count()), static_cast<long long>(ask_interval.count()),
                static_cast<long long>(fresh_interval.count()));
}

void print_pipelined_columns()
{
    print_trusted_columns("senders", pipelined_label_width);
    // "µ" takes two bytes and one column.
    std::printf("  %10s %10s\n", "answered", "CPU µs");
    std::printf("  %-6s %-*s %6s  %-23s  %-23s  %-23s  %5s %5s %5s  %10s %9s\n", "", pipelined_label_width, "", "", "",
                "", "", "login", "root", "fresh", "requests/s", "a request");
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
            const phase_t quiet = measure(daemon, askers, {}, duration);
            print_row(d + 1, "quiet", quiet, pipelined_label_width);
            std::printf("\n");
            std::string differences;
            for (const int count : counts) {
                double stranger_cost = 0;
                double login_cost = 0;
                for (const bool stranger : {true, false}) {
                    const std::vector<uid_t> senders =
                        stranger ? strangers(count) : std::vector<uid_t>(static_cast<size_t>(count), login_uid);
                    const phase_t phase = measure(daemon, askers, {senders, send, {}, {}, {}}, duration);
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

// --- Single frames ---

// The kinds of frame the scenario sends, by shape.
constexpr const char* single_ids[] = {"s", "k", "1", "f"};

const shape_t& shape_named(const std::string& id)
{
    for (const shape_t& shape : shapes) {
        if (id == shape.id)
            return shape;
    }
    fail("no shape " + id);
}

// The login user's requests over one span of the scenario: as many as fill
// a pause before each frame and one after the last.
int single_asks() { return static_cast<int>((single_pause * (single_frames + 1)) / single_ask_interval); }

void print_single_header()
{
    std::printf(
        "\nsingle. One stranger frame at a time, %d of each kind %lld s apart, each once the one before had its "
        "outcome, while the login user\nasks GET_CONFIG every %lld ms on a connection it keeps; quiet: as long "
        "without frames. Frames (the shapes' own): s the longest string, k the longest\ntoken, relayed and echoed, "
        "1 the option map at the bound, f the largest record to %s subscribers. Goal: the login user's max\n<= "
        "quiet max + %.0f ms.\n",
        single_frames, static_cast<long long>(single_pause.count()),
        static_cast<long long>(single_ask_interval.count()), with_spaces(subscriber_links).c_str(),
        single_over_quiet_goal_ms);
    std::printf("\n  %-6s %-6s  %-23s  %10s  %-17s  %s\n", "daemon", "frame", "login p50/p99/max ms", "unanswered",
                "stranger's frames", "goal");
    std::printf("  %-6s %-6s  %-23s  %10s  %8s %8s\n", "", "", "", "", "answered", "refused");
}

// What one kind's span of scenario single found.
struct single_span_t {
    summary_t login;
    long answered = 0;
    long refused = 0;
    // Every frame had its outcome in time.
    bool told = true;
};

// One kind's span: the stranger's frames one at a time, each in the middle
// of its pause, while the login user asks.
single_span_t single_span(daemon_t& daemon, askers_t& askers, const shape_t& shape, const sized_t& sized)
{
    monitor_t& monitor = *daemon.monitor;
    const std::string& path = daemon.public_path;
    const crew_t::body_t send = [&](int, member_t& self, const crew_state_t& crew) {
        send_one_at_a_time(path, frames_of(shape, sized), self, crew);
    };
    const bool fan_out = shape.flood == flood_t::records;
    const std::unique_ptr<crew_t> audience =
        fan_out ? start_crew(monitor, uids_from(subscriber_base_uid, subscriber_uids), subscriber_of(path)) : nullptr;
    const std::unique_ptr<crew_t> stranger = start_crew(monitor, strangers(1), send);
    monitor.drain(settle_time);

    single_span_t span;
    askers.login.start(single_asks(), single_ask_interval, ask_deadline);
    const auto begin = clock_type::now();
    for (int n = 1; n <= single_frames && span.told; ++n) {
        const auto due = begin + single_pause * n - single_pause / 2;
        monitor.drain(std::max(milliseconds(0), std::chrono::ceil<milliseconds>(due - clock_type::now())));
        stranger->command(n);
        span.told = monitor.wait_until([&] { return stranger->member(0).phase.load() > n; }, answer_deadline);
    }
    const auto longest = single_pause * (single_frames + 1) + ask_deadline + seconds(10);
    if (!monitor.wait_until([&] { return askers.login.finished() || !askers.login.running(); }, longest) ||
        !askers.login.finished())
        fail("the login user's asker did not finish");
    span.login = summarize(askers.login.results());
    span.answered = stranger->total(frames_answered);
    span.refused = stranger->total(frames_refused);
    return span;
}

// Scenario single: each build in turn, a daemon of its own; the login
// user's answers in a quiet span and then in a span of each kind of frame.
// True when every goal was met.
bool run_single(const std::vector<std::string>& daemons)
{
    struct kind_t {
        const shape_t& shape;
        sized_t sized;
    };
    std::vector<kind_t> kinds;
    for (const char* id : single_ids) {
        const shape_t& shape = shape_named(id);
        kinds.push_back({shape, size_of(shape)});
    }
    print_single_header();
    bool met = true;
    for (size_t d = 0; d < daemons.size(); ++d) {
        try {
            daemon_options_t options;
            options.executable = daemons[d];
            daemon_t daemon(options);
            askers_t askers = askers_of(daemon);
            const summary_t quiet =
                summarize(askers.login.run(*daemon.monitor, single_asks(), single_ask_interval, ask_deadline));
            std::printf("  %-6zu %-6s  %s  %10d\n", d + 1, "quiet", times_text(quiet).c_str(), quiet.failed);
            for (const kind_t& kind : kinds) {
                const single_span_t span = single_span(daemon, askers, kind.shape, kind.sized);
                const bool fine = span.told && span.login.failed == 0 && span.login.answered > 0 &&
                                  span.login.worst <= quiet.worst + single_over_quiet_goal_ms;
                met = met && fine;
                std::printf("  %-6zu %-6s  %s  %10d  %8ld %8ld  %s%s\n", d + 1, kind.shape.id,
                            times_text(span.login).c_str(), span.login.failed, span.answered, span.refused,
                            verdict(fine), span.told ? "" : " (a frame had no outcome in time)");
            }
        } catch (const std::exception& e) {
            met = false;
            std::printf("  %-6zu could not be measured: %s\n", d + 1, e.what());
        }
    }
    return met;
}

// --- The command line ---

struct arguments_t {
    std::vector<const shape_t*> shapes;
    bool pipelined = false;
    bool single = false;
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
// 4a and 4b; c names c alone, not cf).
bool names(const std::string& asked, const std::string& id)
{
    const bool number = !asked.empty() && std::all_of(asked.begin(), asked.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    return id == asked || (number && id.size() == asked.size() + 1 && id.compare(0, asked.size(), asked) == 0 &&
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
        } else if (arg == "--single") {
            arguments.single = true;
            chosen = true;
        } else if (arg == "--strangers" && has_value) {
            arguments.strangers = numbers<int>(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            arguments.duration = seconds(std::stoul(argv[++i]));
        } else if (arg.rfind("--", 0) == 0) {
            fail("usage: loop_share_bench [--shapes ID,...] [--single] [--strangers N,...] [--seconds S] "
                 "[DAEMON...]");
        } else {
            arguments.daemons.push_back(arg);
        }
    }
    check_daemons(arguments.daemons);
    if (!chosen) {
        for (const shape_t& shape : shapes)
            arguments.shapes.push_back(&shape);
        arguments.pipelined = true;
        arguments.single = true;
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
        bool met = true;
        if (!arguments.shapes.empty()) {
            const std::vector<int>& counts = arguments.strangers.value_or(default_counts);
            print_shapes_header(counts, arguments.duration);
            for (const shape_t* shape : arguments.shapes)
                met = run_shape(*shape, arguments.daemons, counts, arguments.duration) && met;
        }
        if (arguments.single)
            met = run_single(arguments.daemons) && met;
        if (!arguments.shapes.empty() || arguments.single)
            std::printf("\n%s\n", met ? "every goal met" : "some goal NOT met");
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
