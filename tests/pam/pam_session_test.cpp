// pam_nivra_session as a login service's PAM stack runs it: loaded by libpam
// from a service file, inside a login process, talking to a stand-in HubD.
#include "pam_harness.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace pamtest;
using namespace std::chrono_literals;

namespace {

// A macro, because GTEST_SKIP returns from the function it stands in; in a helper function it
// would leave only the helper. It must come before the checks, since a run without a sandbox has
// no results to compare. Inside a loop over rows it ends the whole test.
#define SKIP_WITHOUT_SANDBOX(out)                                                                                      \
    do {                                                                                                               \
        if (!(out).skipped.empty())                                                                                    \
            GTEST_SKIP() << (out).skipped;                                                                             \
    } while (false)

// Typed empty vectors, because EXPECT_EQ cannot deduce a type from a bare {}.
const std::vector<std::string> no_problems;
const std::vector<log_line_t> no_log;
// This is (uint32_t)-1, the value the kernel shows in /proc/<pid>/loginuid while no login uid has
// been set.
constexpr const char* no_login_uid = "4294967295";
// What file_state reports for the file that leave_stale_file writes: mode, then contents. The two
// must be changed together.
constexpr const char* stale = "file 0600 export NVR_PUBLIC_SOCKET=/tmp/stale\n";

// The module names its paths after the inode number of the mount namespace, so the expected path
// is known only after the run, from the reported "ns". With ns 4026532001 this gives
// /tmp/nvr-4026532001/run/.public.
std::string public_path(const outcome_t& out) { return "/tmp/nvr-" + out.get("ns") + "/run/.public"; }

std::string admin_path(const outcome_t& out) { return "/tmp/nvr-" + out.get("ns") + "/run/.admin"; }

std::string env_file_name(const outcome_t& out) { return "/tmp/.nivra.session.env." + out.get("ns"); }

// The environment file as a login shell sources it.
std::string written_file(const outcome_t& out)
{
    // Mode and contents are one string, so a single comparison also catches a file that is right
    // in text but not 0644.
    return "file 0644 export NVR_PUBLIC_SOCKET=" + public_path(out) + "\nexport NVR_ADMIN_SOCKET=" + admin_path(out) +
           "\n";
}

// Both variables must be set together or be missing together; a half-published environment fails
// one of the two checks.
void expect_variables(const outcome_t& out, const std::string& op, bool published)
{
    EXPECT_EQ(out.get(op + ".public"), published ? public_path(out) : "<unset>");
    EXPECT_EQ(out.get(op + ".admin"), published ? admin_path(out) : "<unset>");
}

// A file a login left behind, or someone planted, before this login.
void leave_stale_file(login_t& login)
{
    // The mode 0600 and the foreign path both differ from what the module writes, so a survivor
    // cannot be taken for a fresh file.
    login_t::write_file(login.env_file(), "export NVR_PUBLIC_SOCKET=/tmp/stale\n", 0600);
}

// The stand-in reaches the login's /tmp through /proc, from outside its namespace.
std::string login_env_file(pid_t peer)
{
    // /proc/<pid>/root leads into the root and the mounts of that process, and the inode of ns/mnt
    // is the number in the file name. Peer 1234 gives
    // /proc/1234/root/tmp/.nivra.session.env.<inode>. The process must still be alive, which holds
    // while it waits for its answer.
    const std::string proc = "/proc/" + std::to_string(peer);
    struct stat ns {};
    if (stat((proc + "/ns/mnt").c_str(), &ns) < 0)
        throw std::runtime_error("stat " + proc + "/ns/mnt: " + std::strerror(errno));
    return proc + "/root/tmp/.nivra.session.env." + std::to_string(ns.st_ino);
}

// gtest builds a new fixture for each test, so tests share no directory and no socket. Rows within
// one test do share hubd, which is why each loop writes the service file again before it runs.
class pam_session_test : public ::testing::Test {
protected:
    std::string socket_arg() const { return "admin_socket=" + hubd.socket_path(); }

    harness_t hubd;
};

// --- the main road ------------------------------------------------------------

TEST_F(pam_session_test, open_announces_the_login_and_publishes_the_session_sockets)
{
    hubd.service({"type=open " + socket_arg()});
    auto out = hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) { login.pam("nivra", {"open"}); });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    // ASSERT, not EXPECT: the next line indexes the vector.
    ASSERT_EQ(out.peers.size(), 1u);
    EXPECT_EQ(out.peers[0], out.login_pid) << "the request must come from the login process";
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    expect_variables(out, "open", true);
    EXPECT_EQ(out.get("open.file"), written_file(out));
    // The uid that the sandbox's user database gives to nivra.
    EXPECT_EQ(out.get("loginuid"), "4242");
    EXPECT_EQ(out.log, no_log);
}

TEST_F(pam_session_test, a_whole_login_opens_then_closes_and_removes_the_file)
{
    hubd.service({"type=open " + socket_arg(), "type=close " + socket_arg()});
    auto out = hubd.run({answer(request_t::open, put_env_true), answer(request_t::close, unhex("08 97 01"))},
                        [](login_t& login) {
                            login.pam("nivra", {"open", "close"});
                        });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    EXPECT_EQ(out.get("open.file"), written_file(out));
    EXPECT_EQ(out.get("close"), "PAM_SUCCESS");
    EXPECT_EQ(out.get("close.file"), "absent");
    EXPECT_EQ(out.log, no_log);
}

TEST_F(pam_session_test, each_session_type_sends_its_own_request)
{
    // The length prefix is in host byte order, so the literal bytes below hold only on a
    // little-endian machine.
    if (length_prefix(1) == unhex("01 00 00 00")) {
        // The stand-in's own encoder against the documented bytes.
        EXPECT_EQ(hex(request_frame(request_t::open, 1234)), "07 00 00 00 08 96 01 98 08 d2 09");
        // Key 08 is field 1 as a varint, and 96 01 is 22 + 1 * 128 = 150. Key 98 08 is 24 + 8 *
        // 128 = 1048, which is field 131 as a varint, and d2 09 is 82 + 9 * 128 = 1234, the pid.
        // That makes 7 bytes, the prefix.
        EXPECT_EQ(hex(request_frame(request_t::open, 127)), "06 00 00 00 08 96 01 98 08 7f");
        // 127 is the largest pid that fits one varint byte; 128 needs two, and the length prefix
        // grows from 6 to 7 with it.
        EXPECT_EQ(hex(request_frame(request_t::open, 128)), "07 00 00 00 08 96 01 98 08 80 01");
        EXPECT_EQ(hex(request_frame(request_t::cleanup, 1234)), "03 00 00 00 08 98 01");
    }
    struct row_t {
        const char* type;
        const char* hook;
        request_t request;
        bytes_t reply;
    };
    const row_t rows[] = {
        {"open", "open", request_t::open, put_env_false},
        {"close", "close", request_t::close, unhex("08 97 01")},
        {"cleanup", "close", request_t::cleanup, unhex("08 98 01")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        hubd.service({std::string("type=") + row.type + " " + socket_arg()});
        auto out = hubd.run({answer(row.request, row.reply)}, [&](login_t& login) { login.pam("nivra", {row.hook}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get(row.hook), "PAM_SUCCESS");
        EXPECT_EQ(out.log, no_log);
    }
}

// --- HubD's answer to OPEN_SESSION_REQUEST ------------------------------------

TEST_F(pam_session_test, open_publishes_exactly_when_the_first_put_env_field_is_positive)
{
    // Each row gives the message body without its length prefix and says whether both variables
    // and the file must appear. The hook succeeds in all rows: a missing or zero field is a valid
    // "no", not an error.
    struct row_t {
        const char* name;
        bytes_t body;
        bool published;
    };
    // Key b0 09 is 48 + 9 * 128 = 1200, field 150 as a varint; b2 09 is the same field with wire
    // type 2. The value is cut to 32 bits, so 0x100000001 counts as 1 and 0x100000000 as 0. The
    // eleven-byte varint starts with the group 1 and adds only zeros. Key b0 89 01 is 17584, field
    // 2198, and must be skipped although its first two groups resemble field 150.
    const row_t rows[] = {
        {"put_env true", put_env_true, true},
        {"put_env false", put_env_false, false},
        {"no field 150", put_env_absent, false},
        {"an empty answer", {}, false},
        {"put_env 2", unhex("08 96 01 b0 09 02"), true},
        {"the first field 150 counts", unhex("08 96 01 b0 09 00 b0 09 01"), false},
        {"a field 150 of wire type 2 is skipped", unhex("08 96 01 b2 09 01 01 b0 09 01"), true},
        {"put_env true with an error", unhex("08 96 01 b0 09 01 c2 0c 02 08 05"), true},
        {"fields of wire types 1, 5 and 2 before it",
         unhex("08 96 01 09 01 02 03 04 05 06 07 08 15 01 02 03 04 1a 02 aa bb b0 09 01"), true},
        {"only the low 32 bits count", unhex("b0 09") + varint(0x100000001ull), true},
        {"low 32 bits of zero", unhex("b0 09") + varint(0x100000000ull), false},
        {"groups beyond bit 63 add nothing", unhex("b0 09 81 80 80 80 80 80 80 80 80 80 00"), true},
        {"a field number above 150 in the key", unhex("b0 89 01 01 b0 09 01"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hubd.service({"type=open " + socket_arg()});
        auto out = hubd.run({answer(request_t::open, row.body)}, [](login_t& login) { login.pam("nivra", {"open"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
        expect_variables(out, "open", row.published);
        // The file goes with the variables: where nothing is published, no file may be created
        // either.
        EXPECT_EQ(out.get("open.file"), row.published ? written_file(out) : "absent");
        EXPECT_EQ(out.log, no_log);
    }
}

TEST_F(pam_session_test, an_answer_that_does_not_parse_fails_open_and_publishes_nothing)
{
    struct row_t {
        const char* name;
        bytes_t body;
    };
    // ff ff ff ff 0f is 0xffffffff, or -1 as a signed 32-bit value, and 0x180000000 keeps
    // 0x80000000, which is negative too. Keys 1b, 1c, 1e and 1f are field 3 with wire types the
    // scan does not skip. In the row with length 06 only five bytes follow, one too few. A length
    // of 2^64 - 1 added to a position would wrap to one byte before it, so it has to be compared
    // with the bytes left.
    const row_t rows[] = {
        {"negative put_env", unhex("08 96 01 b0 09 ff ff ff ff 0f")},
        {"negative in its low 32 bits", unhex("b0 09") + varint(0x180000000ull)},
        {"wire type 3", unhex("08 96 01 1b b0 09 01")},
        {"wire type 4", unhex("08 96 01 1c b0 09 01")},
        {"wire type 6", unhex("08 96 01 1e b0 09 01")},
        {"wire type 7", unhex("08 96 01 1f b0 09 01")},
        {"key varint cut short", unhex("08 96")},
        {"value varint cut short", unhex("08 96 01 b0 09 81")},
        {"key without a value", unhex("08 96 01 b0 09")},
        {"length-delimited field past the end", unhex("08 96 01 1a 06 01 02 b0 09 01")},
        {"length varint cut short", unhex("08 96 01 1a 80")},
        {"a length of 2^64 - 1", unhex("1a ff ff ff ff ff ff ff ff ff 01 b0 09 01")},
        {"fixed64 past the end", unhex("08 96 01 09 01 02 03")},
        {"fixed32 past the end", unhex("08 96 01 15 01 02")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hubd.service({"type=open " + socket_arg()});
        auto out = hubd.run({answer(request_t::open, row.body)}, [](login_t& login) { login.pam("nivra", {"open"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        // Several rows carry a valid put_env of 1 behind the broken field; the scan must stop at
        // the break and not go on to find it.
        EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
        expect_variables(out, "open", false);
        EXPECT_EQ(out.get("open.file"), "absent");
        EXPECT_EQ(out.log, std::vector<log_line_t>{err("cannot parse protobuf message")});
    }
}

TEST_F(pam_session_test, an_answer_that_does_not_arrive_whole_fails_open)
{
    struct row_t {
        const char* name;
        exchange_t exchange;
        log_line_t line;
    };
    // A connection closed at any point of the answer gives this same line, whether the length or
    // the body was being read.
    const log_line_t eof = err("read failed: end of file");
    // 64 MiB is 67108864 bytes, so 67108865 is the smallest length refused. Both oversized rows
    // keep the connection open and send no body: the refusal must come from the length alone, with
    // no end of file to help it.
    const row_t rows[] = {
        {"hang-up before the answer", scripted(request_t::open, {}, false), eof},
        {"hang-up inside the length", scripted(request_t::open, {send_bytes(unhex("06 00"))}, false), eof},
        {"hang-up inside the body",
         scripted(request_t::open, {send_bytes(length_prefix(6) + unhex("08 96 01"))}, false), eof},
        {"a length one above 64 MiB", scripted(request_t::open, {send_bytes(length_prefix(67108865))}, true),
         err("read_response failed: message length 67108865 exceeds limit")},
        {"a length of 4 GiB - 1", scripted(request_t::open, {send_bytes(length_prefix(0xffffffffu))}, true),
         err("read_response failed: message length 4294967295 exceeds limit")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hubd.service({"type=open " + socket_arg()});
        auto out = hubd.run({row.exchange}, [](login_t& login) { login.pam("nivra", {"open"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
        expect_variables(out, "open", false);
        EXPECT_EQ(out.log, std::vector<log_line_t>{row.line});
    }
}

TEST_F(pam_session_test, an_answer_of_exactly_64_mib_is_read_whole)
{
    // One long field to skip, then put_env: the scan must walk the whole body.
    const uint32_t cap = 67108864;
    // 67108864 - 8 = 67108856 bytes of filler. Together with the 5 bytes before it and the 3 after
    // it the body comes to the cap exactly, the largest length that is accepted.
    const uint64_t filler = cap - 1 - 4 - 3; // key, 4-byte length varint, b0 09 01
    // The sum above takes a 4-byte length varint for granted. That holds for values from 2^21 to
    // 2^28 - 1.
    ASSERT_EQ(varint(filler).size(), 4u);
    // Built in place: a few copies of 64 MiB would cost more than the exchange.
    bytes_t framed;
    // Room for prefix and body at once, so that the resize and the appends below do not reallocate
    // and copy.
    framed.reserve(4 + size_t{cap});
    // Key 12 is field 2 with wire type 2, a length-delimited field that the scan has to step over.
    for (const auto& part : {length_prefix(cap), unhex("12"), varint(filler)})
        framed.insert(framed.end(), part.begin(), part.end());
    framed.resize(framed.size() + filler, 0x5a);
    for (uint8_t byte : unhex("b0 09 01"))
        framed.push_back(byte);
    ASSERT_EQ(framed.size(), 4 + size_t{cap});
    std::vector<action_t> steps;
    steps.push_back(send_bytes(std::move(framed)));
    // Filled with push_back and moves, because the elements of a braced list can only be copied
    // out of it.
    std::vector<exchange_t> exchanges;
    exchanges.push_back(scripted(request_t::open, std::move(steps), true));

    hubd.service({"type=open " + socket_arg()});
    auto out = hubd.run(exchanges, [](login_t& login) { login.pam("nivra", {"open"}); });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    expect_variables(out, "open", true);
    EXPECT_EQ(out.log, no_log);
}

// The one slow test: the budget is spent across the length and the body.
TEST_F(pam_session_test, the_30_second_budget_covers_the_whole_answer)
{
    // The length announces 6 bytes, one arrives after 20 seconds and the rest stay away while the
    // connection is held open. The module therefore has to give up on its own clock, about 10
    // seconds after that byte.
    hubd.service({"type=open " + socket_arg()});
    auto out = hubd.run(
        {scripted(request_t::open, {send_bytes(length_prefix(6)), pause_for(20s), send_bytes(unhex("08"))}, true)},
        [](login_t& login) { login.pam("nivra", {"open"}); });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
    EXPECT_EQ(out.log, std::vector<log_line_t>{err("read_exact_nonblock_fd failed: timeout expired")});
    // stol throws on "<missing>", so a run that reported no time fails here and does not pass as
    // 0.
    const long took = std::stol(out.get("open.ms"));
    // The lower bound leaves half a second for timer rounding. The upper bound lies below 50
    // seconds, which is where a budget started anew by the byte at 20 seconds would end.
    EXPECT_GE(took, 29500) << "gave up before the budget was spent";
    EXPECT_LT(took, 45000) << "the body read must not get a budget of its own";
}

TEST_F(pam_session_test, a_hubd_that_hangs_up_before_the_request_fails_open_without_killing_the_login)
{
    hubd.service({"type=open " + socket_arg()});
    auto out = hubd.run({hang_up(request_t::open)}, [](login_t& login) {
        // Without this the outcome would be a race: a write that beats the hang-up succeeds, and
        // the error would come from the read. Once the peer has closed, the write gets EPIPE every
        // time. The switch is set in the forked login process and ends with it.
        hold_connects_until_peer_closes(true);
        login.pam("nivra", {"open"});
    });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems) << "SIGPIPE must not end the login process";
    EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
    EXPECT_EQ(out.log, std::vector<log_line_t>{err("write failed: Broken pipe")});
}

// An fd_set has room for descriptors 0 to 1023, and FD_SET beyond that writes outside it. The
// module has to check the number before it calls select.
TEST_F(pam_session_test, a_socket_descriptor_above_1023_is_refused_instead_of_overflowing_select)
{
    hubd.service({"type=open " + socket_arg()});
    // The module gives up before HubD answers.
    auto out = hubd.run({scripted(request_t::open, {}, true)}, [](login_t& login) {
        login.pam("nivra", {"open"}, [] {
            // Take every descriptor below 1024, so that the module's socket lands above.
            const int base = open("/", O_PATH | O_CLOEXEC);
            int fd = base;
            // F_DUPFD_CLOEXEC with 0 returns the lowest free descriptor. When it returns 1023, all
            // lower ones are in use and the next socket gets 1024 or more. The process's
            // descriptor limit must be above 1024 for that socket to exist at all.
            while (fd >= 0 && fd < 1023)
                fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                throw std::runtime_error(std::string("F_DUPFD: ") + std::strerror(errno));
        });
    });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
    expect_variables(out, "open", false);
    EXPECT_EQ(out.log,
              std::vector<log_line_t>{err("read_exact_nonblock_fd failed: file descriptor number exceeds limit")});
}

// --- options --------------------------------------------------------------------

TEST_F(pam_session_test, the_type_option_picks_the_hook_and_a_bad_one_fails_at_once)
{
    struct row_t {
        std::string args;
        const char* hook;
        const char* result;
        std::vector<log_line_t> log;
    };
    // A valid type for the other hook means success with nothing done. Of several valid types the
    // last counts: "type=close type=open" is idle in the close hook. One bad value fails either
    // hook, wherever it stands and whatever follows it. The comparison is case-sensitive, and a
    // line without any type is an error of its own.
    const std::vector<row_t> rows = {
        {"type=open", "close", "PAM_SUCCESS", {}},
        {"type=close", "open", "PAM_SUCCESS", {}},
        {"type=cleanup", "open", "PAM_SUCCESS", {}},
        {"type=close type=open", "close", "PAM_SUCCESS", {}},
        {"type=open type=close", "open", "PAM_SUCCESS", {}},
        {"type=bogus", "open", "PAM_SESSION_ERR", {err("bad option: type=bogus")}},
        {"type=bogus", "close", "PAM_SESSION_ERR", {err("bad option: type=bogus")}},
        {"type=bogus type=open", "open", "PAM_SESSION_ERR", {err("bad option: type=bogus")}},
        {"type=close type=Close", "close", "PAM_SESSION_ERR", {err("bad option: type=Close")}},
        {"type=", "open", "PAM_SESSION_ERR", {err("bad option: type=")}},
        {"nologin", "open", "PAM_SESSION_ERR", {err("'type' option is required")}},
        {"", "close", "PAM_SESSION_ERR", {err("'type' option is required")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("\"" + row.args + "\" in the " + row.hook + " hook");
        hubd.service({row.args + " " + socket_arg()});
        // Nothing reaches HubD and the file of an earlier login stays put.
        auto out = hubd.run({}, [&](login_t& login) {
            leave_stale_file(login);
            login.pam("nivra", {row.hook});
        });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        // Together with the untouched file and login uid this shows that the options are judged
        // before anything is changed.
        EXPECT_EQ(out.get(row.hook), row.result);
        EXPECT_EQ(out.get(std::string(row.hook) + ".file"), stale);
        EXPECT_EQ(out.get("loginuid"), no_login_uid);
        EXPECT_EQ(out.log, row.log);
    }
}

TEST_F(pam_session_test, an_unsupported_option_is_logged_and_ignored)
{
    // Unlike a bad type value, an unknown word costs one warning and the session still opens. The
    // exact comparison of the log below also rules out a second line.
    hubd.service({"type=open debug " + socket_arg()});
    auto out = hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) { login.pam("nivra", {"open"}); });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    expect_variables(out, "open", true);
    EXPECT_EQ(out.log, std::vector<log_line_t>{warning("unsupported option: debug")});
}

TEST_F(pam_session_test, the_admin_socket_is_the_default_or_the_last_one_given)
{
    const std::vector<std::string> args = {
        "type=open",
        "type=open admin_socket=" + hubd.dir() + "/nobody-listens " + socket_arg(),
    };
    for (const auto& arg : args) {
        SCOPED_TRACE(arg);
        hubd.service({arg});
        auto out =
            hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) { login.pam("nivra", {"open"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
        EXPECT_EQ(out.log, no_log);
    }
}

// sun_path holds 108 bytes on Linux, and one of them goes to the terminating zero.
TEST_F(pam_session_test, an_admin_socket_path_longer_than_107_bytes_is_cut_to_107)
{
    std::string dir = hubd.dir() + "/";
    const std::string socket = "/hubd.sock";
    // Pads the directory name until the socket path is 107 bytes long. If dir has 20 characters,
    // 107 - 20 - 10 = 77 letters are added. The subtraction is unsigned, so dir may have at most
    // 97 characters.
    dir += std::string(107 - dir.size() - socket.size(), 'd');
    std::filesystem::create_directories(dir);
    ASSERT_EQ((dir + socket).size(), 107u);
    hubd.listen_at(dir + socket);

    // The option runs on past byte 107. Only a path cut exactly there names the socket that
    // listens.
    hubd.service({"type=open admin_socket=" + dir + socket + ".beyond-the-address"});
    auto out = hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) { login.pam("nivra", {"open"}); });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    EXPECT_EQ(out.log, no_log);
}

TEST_F(pam_session_test, a_missing_admin_socket_fails_both_hooks)
{
    const std::string absent = hubd.dir() + "/absent.sock";
    for (const char* type : {"open", "close", "cleanup"}) {
        SCOPED_TRACE(type);
        // There is no cleanup hook in PAM; a type=cleanup line does its work when the session
        // closes.
        const std::string hook = std::string(type) == "open" ? "open" : "close";
        hubd.service({std::string("type=") + type + " admin_socket=" + absent});
        auto out = hubd.run({}, [&](login_t& login) { login.pam("nivra", {hook}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get(hook), "PAM_SESSION_ERR");
        expect_variables(out, hook, false);
        EXPECT_EQ(out.log, std::vector<log_line_t>{err("connect failed: No such file or directory: " + absent)});
    }
}

// --- the environment file ---------------------------------------------------------

TEST_F(pam_session_test, open_removes_an_earlier_file_before_asking_hubd)
{
    hubd.service({"type=open " + socket_arg()});
    bool checked = false;
    auto out = hubd.run({scripted(request_t::open,
                                  {call([&](pid_t peer) {
                                       struct stat st {};
                                       // lstat and not stat, so that a dangling link left at the
                                       // name would also count as still there. The login process
                                       // is waiting for its answer at this moment, so the state
                                       // cannot change under the check.
                                       EXPECT_NE(lstat(login_env_file(peer).c_str(), &st), 0)
                                           << "still there when HubD is asked";
                                       checked = true;
                                   }),
                                   send_bytes(frame(put_env_false))},
                                  true)},
                        [](login_t& login) {
                            leave_stale_file(login);
                            login.pam("nivra", {"open"});
                        });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_TRUE(checked);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    EXPECT_EQ(out.get("open.file"), "absent");
}

// Between the removal at open and the writing, anyone may put something at the
// predictable name in /tmp; root must neither follow it nor write through it.
TEST_F(pam_session_test, whatever_is_planted_at_the_file_name_is_replaced_never_followed)
{
    struct row_t {
        const char* name;
        // Called with the path through /proc, from outside the login's namespace, after the
        // request and before the answer. The module has done its first removal by then, and only
        // the one before the writing can clear what is planted.
        std::function<void(const std::string& file)> plant;
        const char* result;
        bool written;
        const char* victim;
        // Must stay absent: a create that followed the dangling link would bring this file into
        // being.
        const char* target;
        bool unlink_fails;
    };
    const char* precious = "file 0600 precious\n";
    // The link targets are only text until someone follows them. The module would do so inside the
    // login's namespace, so /tmp/victim and /tmp/target mean the login's own /tmp.
    const row_t rows[] = {
        {"a link to a file", [](const std::string& f) { symlink("/tmp/victim", f.c_str()); }, "PAM_SUCCESS", true,
         precious, "absent", false},
        {"a dangling link", [](const std::string& f) { symlink("/tmp/target", f.c_str()); }, "PAM_SUCCESS", true,
         precious, "absent", false},
        {"someone else's file",
         [](const std::string& f) {
             // The temporary stream closes at the end of this statement, so the file exists with
             // its contents before chown gives it away.
             std::ofstream(f) << "export PATH=/tmp/evil\n";
             chown(f.c_str(), 65534, 65534);
         },
         "PAM_SUCCESS", true, precious, "absent", false},
        {"a directory", [](const std::string& f) { mkdir(f.c_str(), 0755); }, "PAM_SESSION_ERR", false, precious,
         "absent", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hubd.service({"type=open " + socket_arg()});
        auto out = hubd.run(
            {scripted(request_t::open,
                      {call([&](pid_t peer) { row.plant(login_env_file(peer)); }), send_bytes(frame(put_env_true))},
                      true)},
            [](login_t& login) {
                login_t::write_file("/tmp/victim", "precious\n", 0600);
                login.pam("nivra", {"open"});
                // Reported from inside the login process, because its private /tmp is gone once
                // the process has ended.
                login.report("victim", login_t::file_state("/tmp/victim"));
                login.report("target", login_t::file_state("/tmp/target"));
            });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("open"), row.result);
        EXPECT_EQ(out.get("victim"), row.victim);
        EXPECT_EQ(out.get("target"), row.target);
        // The variables are published before the file is written.
        expect_variables(out, "open", true);
        EXPECT_EQ(out.get("open.file"), row.written ? written_file(out) : "directory");
        // unlink on a directory fails with EISDIR on Linux. The hook then returns an error and the
        // directory stays, but the variables are already in the PAM environment.
        const std::vector<log_line_t> log =
            row.unlink_fails ? std::vector<log_line_t>{err("unlink failed: Is a directory: " + env_file_name(out))}
                             : no_log;
        EXPECT_EQ(out.log, log);
    }
}

TEST_F(pam_session_test, a_file_whose_writing_fails_is_removed_again)
{
    // Default admin socket: the test directory vanishes under the small /tmp.
    hubd.service({"type=open"});
    auto out = hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) {
        // The mount waits for this callback because pam_start has to read the service file first,
        // and that file lies in the directory the mount hides.
        login.pam("nivra", {"open"}, [] {
            // The mount stays within the login's private namespace and disappears with it.
            if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=4k,mode=1777") != 0)
                throw std::runtime_error(std::string("mount a small /tmp: ") + std::strerror(errno));
            std::ofstream filler("/tmp/filler");
            // 65536 bytes are more than the 4 KiB tmpfs holds, and the stream swallows the error.
            // Creating another file still works, since an empty one needs no data page, so the
            // module fails at its write and not at its open.
            filler << std::string(65536, 'f');
        });
    });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
    // A shell would source whatever is left at this name, so a partly written file must go as
    // well.
    EXPECT_EQ(out.get("open.file"), "absent");
    EXPECT_EQ(out.log, std::vector<log_line_t>{err("write failed: No space left on device")});
}

TEST_F(pam_session_test, nologin_publishes_but_leaves_the_file_and_the_login_uid_alone)
{
    // nologin takes away two steps of open, the work on the file and the login uid. HubD is still
    // asked and its answer still decides about the variables.
    hubd.service({"type=open nologin " + socket_arg()});
    auto out = hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) {
        leave_stale_file(login);
        login.pam("nivra", {"open"});
    });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    expect_variables(out, "open", true);
    // A plain open would have removed this file before asking HubD and replaced it afterwards;
    // here even the old mode is intact.
    EXPECT_EQ(out.get("open.file"), stale);
    EXPECT_EQ(out.get("loginuid"), no_login_uid);
    EXPECT_EQ(out.log, no_log);
}

TEST_F(pam_session_test, close_removes_the_file_and_cleanup_leaves_it)
{
    struct row_t {
        const char* args;
        request_t request;
        const char* file;
    };
    // The second row shows that nologin does not hold back the removal at close. The cleanup row
    // gets the same reply as the others, which does no harm because these replies are not parsed.
    const row_t rows[] = {
        {"type=close", request_t::close, "absent"},
        {"type=close nologin", request_t::close, "absent"},
        {"type=cleanup", request_t::cleanup, stale},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        hubd.service({std::string(row.args) + " " + socket_arg()});
        auto out = hubd.run({answer(row.request, unhex("08 97 01"))}, [](login_t& login) {
            leave_stale_file(login);
            login.pam("nivra", {"close"});
        });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("close"), "PAM_SUCCESS");
        EXPECT_EQ(out.get("close.file"), row.file);
        EXPECT_EQ(out.log, no_log);
    }
}

TEST_F(pam_session_test, a_file_that_cannot_be_removed_stops_open_but_not_close)
{
    struct row_t {
        const char* type;
        std::vector<exchange_t> exchanges;
    };
    // Open has no exchange: it fails on the removal before it connects. Close has one: HubD is
    // told of the end of the session even though the hook then reports the failed removal.
    const row_t rows[] = {
        {"open", {}},
        {"close", {answer(request_t::close, unhex("08 97 01"))}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        hubd.service({std::string("type=") + row.type + " " + socket_arg()});
        auto out = hubd.run(row.exchanges, [&](login_t& login) {
            // A directory at the file's name makes unlink fail even for root, which no file mode
            // would do.
            mkdir(login.env_file().c_str(), 0755);
            // The type doubles as the hook name here, which works only because cleanup is not
            // among the rows.
            login.pam("nivra", {row.type});
        });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get(row.type), "PAM_SESSION_ERR");
        EXPECT_EQ(out.log, std::vector<log_line_t>{err("unlink failed: Is a directory: " + env_file_name(out))});
    }
}

TEST_F(pam_session_test, the_answer_to_close_and_cleanup_is_read_but_never_parsed)
{
    struct row_t {
        const char* name;
        const char* type;
        exchange_t exchange;
        const char* result;
        std::vector<log_line_t> log;
    };
    // 0f is a key with wire type 7 and ff a varint cut short; either would fail an open. The
    // framing rules still apply, so a hang-up or a length above the cap is an error here too.
    const row_t rows[] = {
        {"garbage", "close", answer(request_t::close, unhex("0f 0f 0f")), "PAM_SUCCESS", {}},
        {"garbage", "cleanup", answer(request_t::cleanup, unhex("ff")), "PAM_SUCCESS", {}},
        {"an empty answer", "cleanup", answer(request_t::cleanup, {}), "PAM_SUCCESS", {}},
        {"hang-up",
         "close",
         scripted(request_t::close, {}, false),
         "PAM_SESSION_ERR",
         {err("read failed: end of file")}},
        {"hang-up inside the body",
         "cleanup",
         scripted(request_t::cleanup, {send_bytes(length_prefix(3) + unhex("08"))}, false),
         "PAM_SESSION_ERR",
         {err("read failed: end of file")}},
        {"a length above the cap",
         "close",
         scripted(request_t::close, {send_bytes(length_prefix(67108865))}, true),
         "PAM_SESSION_ERR",
         {err("read_response failed: message length 67108865 exceeds limit")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + ": " + row.name);
        hubd.service({std::string("type=") + row.type + " " + socket_arg()});
        auto out = hubd.run({row.exchange}, [](login_t& login) { login.pam("nivra", {"close"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("close"), row.result);
        EXPECT_EQ(out.log, row.log);
    }
}

// --- the login uid ------------------------------------------------------------------

TEST_F(pam_session_test, open_by_root_gives_the_login_process_the_users_login_uid)
{
    struct row_t {
        const char* user;
        const char* loginuid;
    };
    // Login uid 0 for root is a real value and must not be confused with "not set", which is
    // 4294967295.
    const row_t rows[] = {
        {"nivra", "4242"},
        {"wide", "4343"}, // an entry far larger than the first buffer
        {"root", "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        hubd.service({"type=open " + socket_arg()});
        auto out =
            hubd.run({answer(request_t::open, put_env_true)}, [&](login_t& login) { login.pam(row.user, {"open"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
        // Read from the login process itself, because the login uid belongs to a process and is
        // inherited only by its children.
        EXPECT_EQ(out.get("loginuid"), row.loginuid);
        EXPECT_EQ(out.log, no_log);
    }
}

TEST_F(pam_session_test, a_user_without_a_login_uid_fails_open_before_hubd_is_asked)
{
    struct row_t {
        const char* name;
        const char* user;
        std::vector<log_line_t> log;
    };
    // Uid 4294967295 equals the kernel's "not set" value, so it cannot serve as a login uid; that
    // row fails without a log line. With a null user, PAM asks for a name through the
    // conversation, and its refusal comes back as the logged error.
    const row_t rows[] = {
        {"unknown user", "ghost", {err("user not found: ghost")}},
        {"uid 4294967295", "nouid", {}},
        {"no user, and the conversation refuses", nullptr, {err("pam_get_user failed: Conversation error")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hubd.service({"type=open " + socket_arg()});
        // The empty exchange list carries the point of the test: the login uid is settled first,
        // so HubD does not hear of a login that cannot get one.
        auto out = hubd.run({}, [&](login_t& login) { login.pam(row.user, {"open"}); });
        SKIP_WITHOUT_SANDBOX(out);
        EXPECT_EQ(out.problems, no_problems);
        EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
        EXPECT_EQ(out.get("loginuid"), no_login_uid);
        EXPECT_EQ(out.log, row.log);
    }
}

TEST_F(pam_session_test, a_refused_login_uid_write_fails_open)
{
    hubd.service({"type=open " + socket_arg()});
    auto out = hubd.run({}, [](login_t& login) {
        // The order matters: this write has to happen while the capability is still effective, and
        // only then is it dropped. The module's own write then meets a login uid that is already
        // set and is refused with EPERM.
        login.pam("nivra", {"open"}, [] {
            // Once set, the login uid changes only with CAP_AUDIT_CONTROL.
            login_t::write_file("/proc/self/loginuid", "1", 0644);
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 of the interface splits the 64 capability bits over two 32-bit elements,
            // so the array must have two.
            __user_cap_data_struct caps[2]{};
            if (syscall(SYS_capget, &header, caps) != 0)
                throw std::runtime_error("capget failed");
            // CAP_AUDIT_CONTROL is number 30, so 30 / 32 picks element 0 and 30 % 32 bit 30. Only
            // the effective set changes; the other bits go back as capget returned them, and the
            // process remains uid 0, so the module still tries the write.
            caps[CAP_AUDIT_CONTROL / 32].effective &= ~(1u << (CAP_AUDIT_CONTROL % 32));
            if (syscall(SYS_capset, &header, caps) != 0)
                throw std::runtime_error("capset failed");
        });
    });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SESSION_ERR");
    // The value set beforehand is still there, so the refused write has changed nothing.
    EXPECT_EQ(out.get("loginuid"), "1");
    EXPECT_EQ(out.log, std::vector<log_line_t>{err("write failed: Operation not permitted")});
}

TEST_F(pam_session_test, open_by_another_user_leaves_the_login_uid_alone)
{
    hubd.service({"type=open " + socket_arg()});
    auto out = hubd.run({answer(request_t::open, put_env_true)}, [](login_t& login) {
        // The change is made after pam_start and before the hook, so only the session operation
        // runs as uid 65534.
        login.pam("nivra", {"open"}, [] {
            // The saved uid stays root, so that the process can take root back.
            if (setresuid(65534, 65534, 0) != 0)
                throw std::runtime_error("setresuid failed");
        });
        // Allowed without privilege, because the saved uid is still 0.
        if (setresuid(0, 0, 0) != 0)
            throw std::runtime_error("setresuid back failed");
        // A change of the effective uid clears the dumpable flag, and access to the process's
        // files under /proc depends on it. It is set again once the process is root.
        prctl(PR_SET_DUMPABLE, 1);
    });
    SKIP_WITHOUT_SANDBOX(out);
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open"), "PAM_SUCCESS");
    EXPECT_EQ(out.get("open.file"), written_file(out));
    // Only the login uid step depends on being root; the file and the answer from HubD are handled
    // as for any other login.
    EXPECT_EQ(out.get("loginuid"), no_login_uid);
    EXPECT_EQ(out.log, no_log);
}

// --- a stock PAM application ----------------------------------------------------------

TEST_F(pam_session_test, pamtester_opens_and_closes_a_session_under_pam_wrapper)
{
    hubd.service({"type=open " + socket_arg(), "type=close " + socket_arg()});
    auto out = hubd.run({answer(request_t::open, put_env_true), answer(request_t::close, unhex("08 97 01"))},
                        [](login_t& login) {
                            // Each call is a separate pamtester run, so opening and closing happen
                            // in different processes and nothing can pass between them in PAM
                            // data. The file name still matches, because both runs see the same
                            // mount namespace.
                            login.pamtester("nivra", "open_session");
                            login.pamtester("nivra", "close_session");
                        });
    SKIP_WITHOUT_SANDBOX(out);
    // A machine without the tools for this run skips the test; it does not fail it.
    if (out.report.count("pamtester.missing")) {
        GTEST_SKIP() << out.get("pamtester.missing");
    }
    EXPECT_EQ(out.problems, no_problems);
    EXPECT_EQ(out.get("open_session.pamtester"), "exit 0") << out.get("open_session.output");
    EXPECT_EQ(out.get("open_session.file"), written_file(out));
    EXPECT_EQ(out.get("close_session.pamtester"), "exit 0") << out.get("close_session.output");
    EXPECT_EQ(out.get("close_session.file"), "absent");
    ASSERT_EQ(out.peers.size(), 2u);
    // The connection must come from the pamtester process, which loads the module here, and not
    // from the login process that started it.
    EXPECT_EQ(std::to_string(out.peers[0]), out.get("open_session.pid"));
    EXPECT_EQ(out.log, no_log);
}

} // namespace
