// The master under HubD, seen from HubD's side of the monitor channel: the
// configuration request and its answers, the log set up from them, signals,
// faults of the channel and the exit statuses.

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master_test_support.h"

using namespace master_test;
using nv::Hubd2SessionMessage;
using nv::Session2HubdMessage;

namespace {

// Whole log lines as the master writes them without a time stamp, the level word first. The tests
// look for them as parts of a captured log or count them among its split lines, so a change of
// wording in the master has to be repeated here.
const std::string version_line = std::string("Notice: Session ") + NIVRA_VERSION;
const std::string term_line = "Notice: Termination signal received, exiting...";
const std::string hup_line = "Notice: SIGHUP received, reinitialization...";

std::string exit_line(int status, const std::string& text)
{
    // For example, exit_line(107, "Process terminated by signal") gives "Notice: Exit with status
    // 107 (Process terminated by signal)". Status and text are checked together, so a right number
    // with a wrong reason still fails.
    return "Notice: Exit with status " + std::to_string(status) + " (" + text + ")";
}

class master_hubd_test : public ::testing::Test {
protected:
    std::string state_path() const { return dir.file("state"); }
    // Called without arguments, it gives Debug on stderr, so that tests can read everything the
    // master logs there. Passing std::nullopt as `log` is different from leaving it out: the
    // configuration then names no actual log.
    nv::SessionConfig config(nv::LogLevel level = nv::LOG_LEVEL_DEBUG,
                             const std::optional<nv::Log>& log = stderr_log()) const
    {
        return surroundings.with_public_socket(make_config(state_path(), level, log));
    }

    // Fixture members outlive the locals of a test body, so the directory and the surroundings are
    // still there while a test's `hubd_t` is being destroyed.
    scratch_dir_t dir;
    session_surroundings_t surroundings;
};

TEST_F(master_hubd_test, first_frame_is_a_bare_configuration_request)
{
    hubd_t hubd;
    // Length 2 in host byte order, then field 1 (tag) = 1 (GET_CONFIG_REQUEST).
    EXPECT_EQ(hubd.recv_raw(6), std::string("\x02\x00\x00\x00\x08\x01", 6));
    // Nothing else is asked before the answer: the next frames are statistics.
    const auto next = hubd.recv(default_timeout, true);
    // An absent frame ends the test here, before `next` is dereferenced.
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tag(), Session2HubdMessage::MY_STAT_NOTIFICATION);
    EXPECT_TRUE(hubd.running());
}

// Where the master's lines go after the configuration answer, and at which
// threshold; the records held before the answer are replayed there too.
struct log_case_t {
    const char* name;
    nv::LogLevel level;
    // The first two values differ in the time stamp alone; both send the log to stderr. The test
    // switches on this twice: to build the log configuration and to choose where to read the
    // result.
    enum { stderr_plain, stderr_stamped, file, syslog } target;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name when a
// test fails, instead of a dump of the struct's bytes.
void PrintTo(const log_case_t& c, std::ostream* out) { *out << c.name; }

class master_log_setup_test : public master_hubd_test, public ::testing::WithParamInterface<log_case_t> {};

TEST_P(master_log_setup_test, answer_sets_level_and_target)
{
    const log_case_t& c = GetParam();
    const std::string log_file = dir.file("master.log");
    std::optional<nv::Log> log;
    switch (c.target) {
    case log_case_t::stderr_plain: log = stderr_log(false); break;
    case log_case_t::stderr_stamped: log = stderr_log(true); break;
    case log_case_t::file: log = file_log(log_file); break;
    case log_case_t::syslog: log = syslog_log("nvtest"); break;
    }
    options_t options;
    // The pipe is opened for stderr targets too, so that the test can also prove that nothing is
    // written to it then.
    options.log_pipe = true;
    hubd_t hubd(options);
    hubd.configure(5, config(c.level, log));
    // A statistics report after the answer: its Debug line has been written
    // (or dropped) before it left.
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
    hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);

    // The comparison takes the level values to rise with severity. In the "file_warning" case both
    // flags are false, so the version line and the Debug lines must all be missing; in
    // "stderr_notice" only `notice` is true.
    const bool debug = c.level == nv::LOG_LEVEL_DEBUG;
    const bool notice = c.level <= nv::LOG_LEVEL_NOTICE;
    std::string where;
    switch (c.target) {
    case log_case_t::stderr_plain:
    case log_case_t::stderr_stamped: where = hubd.log(source_t::stderr_pipe); break;
    case log_case_t::file: where = read_file(log_file); break;
    case log_case_t::syslog: where = hubd.log(source_t::log_pipe); break;
    }
    // Comparing with the flag checks both directions: the line must be present when the threshold
    // lets it through and absent when it does not. The version line was logged before the answer,
    // so it also shows that held records pass through the new threshold.
    EXPECT_EQ(contains(where, version_line), notice) << where;
    EXPECT_EQ(contains(where, "Debug: HubD <-- GET_CONFIG_REQUEST"), debug) << where;
    EXPECT_EQ(contains(where, "Debug: HubD --> GET_CONFIG_RESPONSE"), debug) << where;
    EXPECT_EQ(contains(where, "Debug: HubD <-- MY_STAT_NOTIFICATION"), debug) << where;
    EXPECT_FALSE(contains(where, "Debug:") && !debug) << where;

    if (notice && (c.target == log_case_t::stderr_stamped || c.target == log_case_t::file)) {
        // Time-stamped lines carry the writer's pid.
        EXPECT_TRUE(contains(where, "[" + std::to_string(hubd.pid()) + "] " + version_line)) << where;
    }
    // The version line must begin a line, either after a newline or at the very start of the
    // output, which is what rfind() at position 0 tests. A stamp in front of it would fail both.
    if (notice && c.target == log_case_t::stderr_plain) {
        EXPECT_TRUE(contains(where, "\n" + version_line + "\n") || where.rfind(version_line + "\n", 0) == 0) << where;
    }
    if (c.target == log_case_t::file || c.target == log_case_t::syslog) {
        EXPECT_EQ(hubd.log(source_t::stderr_pipe), "");
    }
    // The pipe gets every line of a target other than stderr.
    const std::string pipe = hubd.log(source_t::log_pipe);
    if (c.target == log_case_t::stderr_plain || c.target == log_case_t::stderr_stamped) {
        EXPECT_EQ(pipe, "");
    } else {
        // The threshold holds for the pipe as well: with "file_warning" or "syslog_error" the
        // version line must not appear there either.
        EXPECT_EQ(contains(pipe, version_line + "\n"), notice) << pipe;
    }
}

// The case names become parts of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(targets, master_log_setup_test,
                         ::testing::Values(log_case_t{"stderr_debug", nv::LOG_LEVEL_DEBUG, log_case_t::stderr_plain},
                                           log_case_t{"stderr_notice", nv::LOG_LEVEL_NOTICE, log_case_t::stderr_plain},
                                           log_case_t{"stamped_debug", nv::LOG_LEVEL_DEBUG, log_case_t::stderr_stamped},
                                           log_case_t{"file_debug", nv::LOG_LEVEL_DEBUG, log_case_t::file},
                                           log_case_t{"file_warning", nv::LOG_LEVEL_WARNING, log_case_t::file},
                                           log_case_t{"syslog_debug", nv::LOG_LEVEL_DEBUG, log_case_t::syslog},
                                           log_case_t{"syslog_error", nv::LOG_LEVEL_ERROR, log_case_t::syslog}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(master_hubd_test, missing_actual_log_means_syslog_not_the_configured_log)
{
    options_t options;
    options.log_pipe = true;
    hubd_t hubd(options);
    // `log` names stderr, but the master follows `actual_log` only: without
    // it, the default syslog target, which also feeds the pipe.
    nv::SessionConfig answer = config(nv::LOG_LEVEL_DEBUG, std::nullopt);
    *answer.mutable_log() = stderr_log();
    hubd.configure(1, answer);
    // Waiting for this line first makes the next check possible without a wait of its own: the
    // version line was held from before the answer and is replayed ahead of the report's line.
    EXPECT_TRUE(hubd.wait_log(source_t::log_pipe, "Debug: HubD <-- MY_INFO_NOTIFICATION\n"));
    EXPECT_TRUE(contains(hubd.log(source_t::log_pipe), version_line + "\n"));
    EXPECT_EQ(hubd.log(source_t::stderr_pipe), "");
}

TEST_F(master_hubd_test, auto_log_falls_back_to_syslog_with_a_warning)
{
    options_t options;
    options.log_pipe = true;
    hubd_t hubd(options);
    // Unlike the test above, a log is present here but its type picks no target. The master is
    // expected to say so at Warning and to keep running.
    nv::Log automatic;
    automatic.set_type(nv::Log::AUTO);
    hubd.configure(1, config(nv::LOG_LEVEL_NOTICE, automatic));
    EXPECT_TRUE(hubd.wait_log(source_t::log_pipe, "Warning: Log type Auto gives no log target, using Syslog\n"))
        << hubd.log(source_t::log_pipe);
    // A later statistics report shows that the fallback did not stop the master's normal work.
    hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
    EXPECT_TRUE(hubd.running());
    hubd.signal(SIGTERM);
    const auto end = hubd.wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 107);
    EXPECT_TRUE(contains(hubd.log(source_t::log_pipe), exit_line(107, "Process terminated by signal")));
}

TEST_F(master_hubd_test, log_pipe_value_that_is_no_descriptor_means_no_pipe)
{
    // The values cover a word, a negative number, a number with a trailing letter and an empty
    // string. "4x" is the telling one: a parser that stopped at the first non-digit would find the
    // real pipe at descriptor 4.
    for (const char* value : {"x", "-3", "4x", ""}) {
        SCOPED_TRACE(value);
        options_t options;
        options.log_pipe = true;                   // the pipe is there, at descriptor 4 ...
        options.env["NIVRA_ADD_LOG_PIPE"] = value; // ... but not named
        hubd_t hubd(options);
        // The target has to be syslog here. With stderr the pipe would stay empty in any case, and
        // the test would prove nothing.
        hubd.configure(1, config(nv::LOG_LEVEL_DEBUG, syslog_log()));
        hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
        hubd.signal(SIGTERM);
        const auto end = hubd.wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 107);
        // Read after the exit, so that even the master's last line would have been seen had the
        // pipe been in use.
        EXPECT_EQ(hubd.log(source_t::log_pipe), "");
    }
}

TEST_F(master_hubd_test, log_pipe_receives_whole_lines)
{
    options_t options;
    options.log_pipe = true;
    hubd_t hubd(options);
    hubd.configure(1, config(nv::LOG_LEVEL_DEBUG, syslog_log("nvtest")));
    // Some traffic: three reconfigurations and their reports.
    for (unsigned revision = 2; revision <= 4; ++revision) {
        // Every round waits for its report before the next signal is sent. Pending SIGHUPs merge
        // into one, so signals sent back to back could give fewer than the three lines counted
        // below.
        hubd.signal(SIGHUP);
        hubd.configure(revision, config(nv::LOG_LEVEL_DEBUG, syslog_log("nvtest")));
        hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    }
    hubd.signal(SIGTERM);
    const auto end = hubd.wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 107);

    const std::string pipe = hubd.log(source_t::log_pipe);
    // front() and back() on an empty string or vector are undefined, so an empty log has to end
    // the test here.
    ASSERT_FALSE(pipe.empty());
    EXPECT_EQ(pipe.back(), '\n');
    const auto lines = lines_of(pipe);
    for (const auto& line : lines)
        EXPECT_TRUE(is_record_line(line)) << "line: " << line;
    EXPECT_EQ(lines.front(), version_line);
    EXPECT_EQ(lines.back(), exit_line(107, "Process terminated by signal"));
    // Whole lines are compared, so a line torn or joined with another would not be counted.
    // Revisions 2, 3 and 4 each came from one SIGHUP, hence three.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), hup_line), 3);
}

TEST_F(master_hubd_test, sighup_asks_again_and_the_answer_takes_effect)
{
    const std::string log_file = dir.file("after-hup.log");
    hubd_t hubd;
    hubd.configure(1, config(nv::LOG_LEVEL_NOTICE));
    EXPECT_EQ(hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision(), 1u);

    hubd.signal(SIGHUP);
    const auto request = hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    // The repeated request is as bare as the first: it does not tell HubD which revision the
    // master already has.
    EXPECT_FALSE(request.has_config_revision());
    EXPECT_TRUE(hubd.wait_log(source_t::stderr_pipe, hup_line + "\n"));

    // Another level and another target.
    hubd.send(config_response(2, config(nv::LOG_LEVEL_DEBUG, file_log(log_file))));
    // The report with revision 2 shows that the new configuration has been applied, and the
    // statistics report after it gives the new log a second Debug line to look for.
    EXPECT_EQ(hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision(), 2u);
    hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
    const std::string logged = read_file(log_file);
    EXPECT_TRUE(contains(logged, "Debug: HubD <-- MY_INFO_NOTIFICATION")) << logged;
    EXPECT_TRUE(contains(logged, "Debug: HubD <-- MY_STAT_NOTIFICATION")) << logged;
    // Level and target change together. A Debug line on stderr would mean that the new level came
    // into force while the old target was still in use.
    EXPECT_FALSE(contains(hubd.log(source_t::stderr_pipe), "Debug:"));
    EXPECT_TRUE(hubd.running());
}

TEST_F(master_hubd_test, two_sighups_then_two_answers_keep_the_master_running)
{
    hubd_t hubd;
    hubd.configure(1, config());
    for (int i = 0; i < 2; ++i) {
        // The request is awaited before the next signal, so that the two SIGHUPs cannot merge and
        // two requests really are outstanding.
        hubd.signal(SIGHUP);
        hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    }
    // The answers go to the waiting requests in turn, and each one is
    // applied: the reports' revisions rise to the last. The report is
    // state, paced: one that comes too soon after another may carry only
    // the later revision.
    hubd.send(config_response(2, config()));
    hubd.send(config_response(3, config()));
    // Starts at the revision already configured. The reports may read 2, 3 or just 3, and a
    // repeated revision is accepted as well; a revision that falls back or passes 3 ends the test.
    unsigned reported = 1;
    while (reported != 3) {
        const unsigned revision = hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision();
        ASSERT_GE(revision, reported);
        ASSERT_LE(revision, 3u);
        reported = revision;
    }
    hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
    EXPECT_TRUE(hubd.running()) << hubd.log(source_t::stderr_pipe);

    // A third answer has nothing waiting for it.
    hubd.send(config_response(4, config()));
    const auto end = hubd.wait_exit();
    ASSERT_TRUE(end);
    // Two requests were sent after the first configuration and two answers used them up, so the
    // answer with revision 4 is a protocol violation although its content is valid.
    EXPECT_EQ(end->status, 1);
    const std::string err = hubd.log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(err, "Debug: HubD: GET_CONFIG_RESPONSE: Protocol violation\n")) << err;
    EXPECT_TRUE(contains(err, "Error: HubD: Protocol violation\n")) << err;
}

TEST_F(master_hubd_test, sighup_before_the_first_answer_keeps_the_master_running)
{
    hubd_t hubd;
    // Receiving the first request shows that the master is up before SIGHUP is sent. The request
    // is left unanswered, so the signal adds a second one beside it.
    hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    hubd.signal(SIGHUP);
    hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    hubd.send(config_response(7, config(nv::LOG_LEVEL_NOTICE)));
    EXPECT_EQ(hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision(), 7u);
    // Sent only after the report for revision 7. With both answers sent at once, the paced reports
    // might show 8 alone, and the first answer could not be checked.
    hubd.send(config_response(8, config(nv::LOG_LEVEL_DEBUG)));
    EXPECT_EQ(hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION).config_revision(), 8u);
    hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION);
    EXPECT_TRUE(hubd.running());
    // The second answer's level is the one in force.
    EXPECT_TRUE(hubd.wait_log(source_t::stderr_pipe, "Debug: HubD <-- MY_STAT_NOTIFICATION"));
}

TEST_F(master_hubd_test, sigterm_ends_with_107)
{
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "after the configuration" : "before the configuration");
        // Each pass starts a master of its own, since the one before it has ended.
        hubd_t hubd;
        if (configured) {
            hubd.configure(1, config(nv::LOG_LEVEL_NOTICE));
            hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
        } else {
            hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
        }
        hubd.signal(SIGTERM);
        const auto end = hubd.wait_exit();
        ASSERT_TRUE(end);
        // Tells a regular exit from death by the signal itself: SIGTERM's default action would
        // kill the process without any exit status.
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->status, 107);
        // Without a configuration the held records reach stderr at the exit.
        const auto lines = lines_of(hubd.log(source_t::stderr_pipe));
        // Exactly one copy: held records must be neither lost at the exit nor written a second
        // time after a configuration has already replayed them.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), version_line), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), term_line), 1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), exit_line(107, "Process terminated by signal"));
    }
}

// Every fault of the monitor channel ends the master with status 1.
struct fault_case_t {
    const char* name;
    std::string bytes; // sent after the configuration; empty: close the channel
    const char* debug; // the Debug line of a rejected message, if any
    const char* error; // the text after "Error: HubD: "
};

void PrintTo(const fault_case_t& c, std::ostream* out) { *out << c.name; }

// The partial form skips protobuf's check for required fields, so messages made incomplete on
// purpose can still be turned into bytes.
std::string body(const Hubd2SessionMessage& message)
{
    std::string bytes;
    message.SerializePartialToString(&bytes);
    return bytes;
}

std::vector<fault_case_t> fault_cases()
{
    // The incomplete messages start from a complete one and lose a single field, so that the
    // missing field is the sole reason for the rejection.
    Hubd2SessionMessage no_revision = config_response(1, make_config("/x"));
    no_revision.clear_config_revision();
    Hubd2SessionMessage no_config = config_response(1, make_config("/x"));
    no_config.clear_config();
    Hubd2SessionMessage typeless_log = config_response(1, make_config("/x"));
    typeless_log.mutable_config()->mutable_actual_log()->clear_type();
    Hubd2SessionMessage open_without_pid = open_request(1);
    open_without_pid.clear_pid();
    Hubd2SessionMessage close_without_pid = close_request(1);
    close_without_pid.clear_pid();
    // Read as a little-endian number the bytes are 0x04000001, one more than 64 MiB (0x04000000).
    // The length argument keeps the zero bytes in the string.
    const std::string too_long("\x01\x00\x00\x04", 4); // 67108865

    // In the handwritten bodies, 08 02 is field 1 with value 2, 10 05 is field 2 with no field 1
    // before it, and ff ff ff is a varint that never ends. Such frames fail as a format error and
    // have no Debug line to expect; those that parse but break the protocol are named in one. The
    // "unsolicited_answer" is complete and fails just because the test has already answered the
    // one request.
    return {
        {"closed", "", nullptr, "Link disconnected"},
        {"length_0", std::string(4, '\0'), nullptr, "Invalid IPC message size"},
        {"length_above_64_MiB", too_long, nullptr, "Invalid IPC message size"},
        {"undefined_tag", frame("\x08\x02"), nullptr, "Invalid IPC message format"},
        {"no_tag", frame("\x10\x05"), nullptr, "Invalid IPC message format"},
        {"garbage", frame("\xff\xff\xff"), nullptr, "Invalid IPC message format"},
        {"log_without_type", frame(body(typeless_log)), nullptr, "Invalid IPC message format"},
        {"unsolicited_answer", frame(body(config_response(2, make_config("/x")))),
         "Debug: HubD: GET_CONFIG_RESPONSE: Protocol violation", "Protocol violation"},
        {"answer_without_revision", frame(body(no_revision)), "Debug: HubD: GET_CONFIG_RESPONSE: Protocol violation",
         "Protocol violation"},
        {"answer_without_config", frame(body(no_config)), "Debug: HubD: GET_CONFIG_RESPONSE: Protocol violation",
         "Protocol violation"},
        {"open_without_pid", frame(body(open_without_pid)), "Debug: HubD: OPEN_SESSION_REQUEST: Protocol violation",
         "Protocol violation"},
        {"close_without_pid", frame(body(close_without_pid)), "Debug: HubD: CLOSE_SESSION_REQUEST: Protocol violation",
         "Protocol violation"},
    };
}

class master_monitor_fault_test : public master_hubd_test, public ::testing::WithParamInterface<fault_case_t> {};

TEST_P(master_monitor_fault_test, ends_the_master_with_1)
{
    const fault_case_t& c = GetParam();
    hubd_t hubd;
    hubd.configure(1, config());
    // The report shows that the configuration is in force before the fault is caused, so the Debug
    // lines checked below go straight to stderr.
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    if (c.bytes.empty())
        hubd.close_monitor();
    else
        hubd.send_raw(c.bytes);
    const auto end = hubd.wait_exit();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 1);
    const std::string err = hubd.log(source_t::stderr_pipe);
    // A null `debug` skips this check; it does not demand that such a line be absent.
    if (c.debug) {
        EXPECT_TRUE(contains(err, std::string(c.debug) + "\n")) << err;
    }
    EXPECT_TRUE(contains(err, "Error: HubD: " + std::string(c.error) + "\n")) << err;
    EXPECT_TRUE(contains(err, exit_line(1, "Error on monitor channel"))) << err;
}

// The cases are built once, when the tests are registered, and each test receives its own through
// GetParam().
INSTANTIATE_TEST_SUITE_P(faults, master_monitor_fault_test, ::testing::ValuesIn(fault_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(master_hubd_test, monitor_closed_before_the_configuration_ends_with_1)
{
    hubd_t hubd;
    // The channel is closed after the request has arrived and before any answer, so the master
    // fails while it is still waiting and has no log target.
    hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    hubd.close_monitor();
    const auto end = hubd.wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 1);
    // No target yet: the held records, Debug ones included, reach stderr at
    // the exit, at Notice and above.
    const std::string err = hubd.log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(err, version_line + "\n")) << err;
    EXPECT_TRUE(contains(err, "Error: HubD: Link disconnected\n")) << err;
    EXPECT_TRUE(contains(err, exit_line(1, "Error on monitor channel"))) << err;
}

TEST_F(master_hubd_test, unusable_log_target_ends_with_102)
{
    hubd_t hubd;
    // The directory "no-such-dir" is not created, so the log file cannot be opened. No signal
    // follows: the master has to end by itself, with a status different from that of a channel
    // fault.
    hubd.configure(1, config(nv::LOG_LEVEL_NOTICE, file_log(dir.file("no-such-dir/master.log"))));
    const auto end = hubd.wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 102);
    const std::string err = hubd.log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(err, "Error: Cannot create log")) << err;
    EXPECT_TRUE(contains(err, exit_line(102, "Invalid configuration"))) << err;
}

TEST_F(master_hubd_test, monitor_variable_that_is_not_a_number_ends_with_125)
{
    // The values are a word, an empty string, a number with a trailing letter, one with a trailing
    // space, and one too large for a 32-bit int, whose maximum is 2147483647. "3 " would name the
    // real descriptor if trailing characters were ignored.
    for (const char* value : {"abc", "", "12x", "3 ", "99999999999"}) {
        SCOPED_TRACE(std::string("NIVRA_MONITOR=") + value);
        options_t options;
        options.env["NIVRA_MONITOR"] = value;
        hubd_t hubd(options);
        const auto end = hubd.wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 125);
        const std::string err = hubd.log(source_t::stderr_pipe);
        EXPECT_TRUE(contains(err, "Error: ")) << err;
        EXPECT_TRUE(contains(err, exit_line(125, "Unexpected error"))) << err;
        // The process is gone by now, so a zero timeout is enough to show that no configuration
        // request was sent.
        EXPECT_FALSE(hubd.recv(milliseconds(0), true));
    }
}

TEST_F(master_hubd_test, monitor_variable_with_a_plus_sign_names_the_descriptor)
{
    options_t options;
    // A leading plus is accepted as part of the number, so this has the same effect as "3"; the
    // request arriving on the channel proves it.
    options.env["NIVRA_MONITOR"] = "+3";
    hubd_t hubd(options);
    hubd.expect(Session2HubdMessage::GET_CONFIG_REQUEST);
    EXPECT_TRUE(hubd.running());
}

// ---- Syslog, in a mount namespace whose /dev/log is the stand-in's ----

class master_syslog_test : public master_hubd_test {
protected:
    void SetUp() override
    {
        // Skipping inside SetUp() keeps the test body from running, so where a private syslog is
        // not possible these tests are reported as skipped, with the reason, and not as failed.
        std::string why;
        if (!private_syslog_supported(&why))
            GTEST_SKIP() << "no syslog to read: " << why;
    }
};

// Syslog datagrams look like "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"; whether
// one with this priority, ident, pid and text arrived.
bool has_datagram(const std::string& received, int priority, const std::string& ident, pid_t pid,
                  const std::string& text)
{
    // The time stamp between head and tail is left unchecked. Priority 157, ident "nvtest" and pid
    // 42 give "<157>" and " nvtest[42]: TEXT"; the space in front keeps a longer ident with the
    // same ending from matching.
    const std::string head = "<" + std::to_string(priority) + ">";
    const std::string tail = " " + ident + "[" + std::to_string(pid) + "]: " + text;
    for (const auto& line : lines_of(received)) {
        // The size check has to come before compare(): for a line shorter than the tail the
        // unsigned subtraction would wrap, and compare() would throw std::out_of_range. Matching
        // at the end of the line also means that the text must be complete.
        if (line.rfind(head, 0) == 0 && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

TEST_F(master_syslog_test, master_and_session_use_their_idents_and_the_facility)
{
    struct case_t {
        const char* name;
        std::optional<nv::Log> log;
        int facility;             // syslog facility number
        std::string master_ident; // as it appears in the datagram
        std::string session_ident;
    };
    const case_t cases[] = {
        {"named", syslog_log("nvtest", nv::Log::LOCAL3), 19, "nvtest", "nvtest F"},
        // No ident: the program's name for the master, " F" alone for a session.
        {"default", std::nullopt, 3, "nivra-session", " F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options_t options;
        options.private_syslog = true;
        hubd_t hubd(options);
        hubd.configure(1, config(nv::LOG_LEVEL_DEBUG, c.log));
        hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
        // A syslog priority is the facility times 8 plus the severity, 5 for notice and 7 for
        // debug. LOCAL3 (19) gives 157 and 159, the default facility (3) gives 29 and 31.
        const int notice = c.facility * 8 + 5;
        const int debug = c.facility * 8 + 7;
        // The level word is left out here: in syslog the priority carries the level, so the text
        // starts directly with "Session".
        const std::string version = std::string("Session ") + NIVRA_VERSION;
        // The report's line is the last of those looked at below.
        ASSERT_TRUE(hubd.wait_log(source_t::syslog, "HubD <-- MY_INFO_NOTIFICATION")) << hubd.log(source_t::syslog);
        EXPECT_TRUE(has_datagram(hubd.log(source_t::syslog), notice, c.master_ident, hubd.pid(), version))
            << hubd.log(source_t::syslog);
        EXPECT_TRUE(
            has_datagram(hubd.log(source_t::syslog), debug, c.master_ident, hubd.pid(), "HubD --> GET_CONFIG_RESPONSE"))
            << hubd.log(source_t::syslog);

        // A login whose namespace derives from the master's sees the same
        // /dev/log, and so do its session process's lines.
        login_t login = login_t::new_namespace_from(hubd.pid());
        hubd.send(open_request(login.pid()));
        // This report is where the test learns the session process's pid, which its datagrams must
        // carry. The fork count is checked before fork(0) is read.
        const auto info = hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
        ASSERT_EQ(info.info().fork_size(), 1);
        const auto session = static_cast<pid_t>(info.info().fork(0).pid());
        EXPECT_TRUE(hubd.expect(Session2HubdMessage::OPEN_SESSION_RESPONSE).put_env());
        // Waiting looks for a part of the line that leaves the ident open; the check after it then
        // demands the exact priority and ident. A wrong ident thus fails there, not as a timeout.
        ASSERT_TRUE(hubd.wait_log(source_t::syslog, "[" + std::to_string(session) + "]: Start"))
            << hubd.log(source_t::syslog);
        EXPECT_TRUE(has_datagram(hubd.log(source_t::syslog), notice, c.session_ident, session, "Start"))
            << hubd.log(source_t::syslog);

        hubd.signal(SIGTERM);
        const auto end = hubd.wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 107);
        // The master's last line is checked after its exit and must still carry the configured
        // ident and facility.
        EXPECT_TRUE(has_datagram(hubd.log(source_t::syslog), notice, c.master_ident, hubd.pid(),
                                 "Exit with status 107 (Process terminated by signal)"))
            << hubd.log(source_t::syslog);
    }
}

TEST_F(master_syslog_test, auto_log_warning_reaches_the_default_syslog)
{
    options_t options;
    options.private_syslog = true;
    hubd_t hubd(options);
    nv::Log automatic;
    automatic.set_type(nv::Log::AUTO);
    hubd.configure(1, config(nv::LOG_LEVEL_NOTICE, automatic));
    const std::string warning = "Log type Auto gives no log target, using Syslog";
    ASSERT_TRUE(hubd.wait_log(source_t::syslog, warning)) << hubd.log(source_t::syslog);
    // Facility 3 with severity 4 (warning) gives priority 28. The program's own name as ident
    // confirms that the fallback uses the defaults, as when no log is given.
    EXPECT_TRUE(has_datagram(hubd.log(source_t::syslog), 3 * 8 + 4, "nivra-session", hubd.pid(), warning))
        << hubd.log(source_t::syslog);
}

} // namespace
