// What a session process reports passes through the master to HubD, and a
// session process is a peer like any other: one that is compromised may
// send anything its link carries. Here the test speaks on a real session
// process's end of its link, taken from it, and the master must stay up,
// report what fits and say what it left out.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <google/protobuf/io/coded_stream.h>

#include "generic_appinfo.pb.h"
#include "master_test_support.h"
#include "sn_fork_ipc.pb.h"

using namespace master_test;

namespace {

// What the link to HubD carries at most, and what the master keeps of one
// session's list and of all of them together in its report.
constexpr size_t link_maximum = 64 << 20;
constexpr size_t session_share = 8 << 20;
// The window of the master's limit on its lines of what reports leave out.
constexpr auto lines_window = std::chrono::seconds(5);

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// The session process's end of its link to the master, duplicated into
// this process; -1 when there is none. It is the one socket of the session
// whose peer the master made.
int take_master_link(pid_t session, pid_t master)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, session, 0));
    if (pidfd < 0)
        return -1;
    int found = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid_text(session) + "/fd")) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
        if (fd < 0)
            continue;
        struct stat st {};
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == master) {
            found = fd;
            break;
        }
        ::close(fd);
    }
    ::close(pidfd);
    return found;
}

// The descriptor shares its flags with the session's, whose event loop
// keeps it non-blocking: wait for room rather than change that.
bool write_all(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 60000) <= 0)
                return false;
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Grows `padding` until `message` serializes to exactly `size` bytes.
template <class Message> bool pad_to(Message& message, std::string& padding, size_t size)
{
    for (int round = 0; round < 8; ++round) {
        const size_t now = message.ByteSizeLong();
        if (now == size)
            return true;
        // Length prefixes grow with it: the first guess overshoots.
        padding.resize(padding.size() + size - now);
    }
    return false;
}

// A front end's record that names `pid`.
nv::AppInfo front_end(int32_t pid)
{
    nv::AppInfo info;
    info.set_app(nv::APP_LINUX_FACE);
    info.set_pid(pid);
    info.set_config_revision(1);
    auto* generic = info.MutableExtension(nv::generic_info);
    generic->set_exe_path("/usr/bin/face");
    generic->set_uid(0);
    return info;
}

// A session's list of one front end whose message to the master takes
// `size` bytes.
sn::ForkMessage list_of_size(size_t size)
{
    sn::ForkMessage message;
    *message.mutable_appinfo()->add_appinfo() = front_end(77);
    auto& path = *message.mutable_appinfo()->mutable_appinfo(0)->MutableExtension(nv::generic_info)->mutable_exe_path();
    if (!pad_to(message, path, size))
        throw std::runtime_error("cannot size the list");
    return message;
}

// A session process with the test on its end of the link.
struct speaking_session_t {
    pid_t pid = 0;
    int link = -1;

    ~speaking_session_t()
    {
        if (link >= 0)
            ::close(link);
    }
    bool send(const sn::ForkMessage& message) const { return write_all(link, frame(message.SerializeAsString())); }
};

class master_reports_test : public master_fixture_t {
protected:
    // A new login and its session process, whose link the test holds.
    void speak_for_new_session(hubd_t& hubd, speaking_session_t& session)
    {
        logins.push_back(login_t::new_namespace());
        session.pid = open_session(hubd, logins.back().pid()).session();
        ASSERT_NE(session.pid, 0);
        ASSERT_TRUE(hubd.wait_log(source_t::stderr_pipe, "F-" + pid_text(session.pid) + ": Notice: Start\n"));
        session.link = take_master_link(session.pid, hubd.pid());
        ASSERT_GE(session.link, 0) << "no link to the master in session process " << session.pid;
    }

    // A report as "<session pid>:<records>" per session.
    static std::vector<std::string> sessions_of(const Session2HubdMessage& report)
    {
        std::vector<std::string> sessions;
        for (const auto& fork : report.info().fork())
            sessions.push_back(std::to_string(fork.pid()) + ":" + std::to_string(fork.appinfo_size()));
        return sessions;
    }

    // The next report, in that form.
    static std::vector<std::string> next_report(hubd_t& hubd)
    {
        return sessions_of(hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION, std::chrono::seconds(60)));
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    std::vector<login_t> logins;
};

TEST_F(master_reports_test, a_list_too_large_for_the_report_is_left_out_and_the_master_goes_on)
{
    const struct {
        const char* name;
        size_t size; // of the session's message
    } rows[] = {
        // The report around it would exceed what the link to HubD carries.
        {"a frame at the link maximum", link_maximum},
        {"above one session's share", session_share + 16},
    };
    auto hubd = start();
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    const std::string here = pid_text(session.pid);
    const std::string line = "Error: Session-" + here + ": application information of ";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const sn::ForkMessage list = list_of_size(row.size);
        ASSERT_TRUE(session.send(list));
        EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":0"});
        ASSERT_TRUE(hubd->running());
        const std::string said =
            line + std::to_string(list.appinfo().ByteSizeLong()) + " bytes left out of the report to HubD\n";
        EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, said)) << hubd->log(source_t::stderr_pipe);

        // Said once while it stays left out; a list that fits is reported.
        ASSERT_TRUE(session.send(list));
        EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":0"});
        sn::ForkMessage small;
        *small.mutable_appinfo()->add_appinfo() = front_end(78);
        ASSERT_TRUE(session.send(small));
        EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":1"});
        EXPECT_EQ(count(hubd->log(source_t::stderr_pipe), line), static_cast<size_t>(&row - rows + 1));
    }
    EXPECT_TRUE(hubd->running());
}

// Lists that each fit but together would not: the largest give way, each
// said once, and the report that goes is within the link's maximum.
TEST_F(master_reports_test, lists_that_together_exceed_the_report_leave_out_the_largest)
{
    constexpr int sessions = 9;
    auto hubd = start();
    std::vector<speaking_session_t> speaking(sessions);
    for (auto& session : speaking)
        ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    // Each a little larger than the one before, all within one session's
    // share, nine of them beyond the link's maximum.
    for (int i = 0; i < sessions; ++i)
        ASSERT_TRUE(speaking[i].send(list_of_size(session_share - (64 << 10) + static_cast<size_t>(i) * 4096)));
    // Six fit into the 48 MiB the lists may take together. The report is
    // state: it ends with all of them, those before may show fewer.
    std::vector<std::string> want;
    for (int i = 0; i < sessions; ++i)
        want.push_back(pid_text(speaking[i].pid) + (i < 6 ? ":1" : ":0"));
    std::vector<std::string> report;
    for (int reports = 0; report != want && reports <= sessions; ++reports) {
        report = next_report(*hubd);
        ASSERT_TRUE(hubd->running()) << "after report " << reports;
    }
    EXPECT_EQ(report, want);
    // The lines come on a pipe of their own, which may lag the report.
    for (int i = 6; i < sessions; ++i)
        EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe,
                                   "Error: Session-" + pid_text(speaking[i].pid) + ": application information"));
    const std::string log = hubd->log(source_t::stderr_pipe);
    for (int i = 0; i < sessions; ++i) {
        const size_t lines = count(log, "Error: Session-" + pid_text(speaking[i].pid) + ": application information");
        EXPECT_EQ(lines, i < 6 ? 0u : 1u) << "session " << i;
    }
    EXPECT_TRUE(hubd->running());
}

// A session's list changes as fast as its peers like: HubD gets the report
// of every session's lists at once after a quiet spell, then at most once a
// window, no faster in bytes than the pace allows, and the last report
// holds the session's final list.
TEST_F(master_reports_test, a_burst_of_lists_is_reported_paced_and_ends_with_the_latest)
{
    // As the master paces its report: a window of at least 100 ms, and as
    // long as the last report takes at 8 MB/s.
    constexpr auto min_interval = std::chrono::milliseconds(100);
    constexpr double rate = 8e6; // bytes per second
    const struct {
        const char* name;
        int lists;
        size_t size; // of the session's message
    } rows[] = {
        {"many small lists", 1000, 0},
        {"large lists", 24, 2 << 20},
    };
    auto hubd = start();
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto list = [&](int revision) {
            sn::ForkMessage message = row.size ? list_of_size(row.size) : sn::ForkMessage();
            if (!row.size)
                *message.mutable_appinfo()->add_appinfo() = front_end(77);
            message.mutable_appinfo()->mutable_appinfo(0)->set_config_revision(static_cast<uint32_t>(revision));
            return message;
        };
        const int last = row.lists;
        const std::string final_record = list(last).appinfo().appinfo(0).SerializeAsString();
        // Whether the report holds the session's final list.
        const auto holds_final = [&](const Session2HubdMessage& report) {
            for (const auto& fork : report.info().fork()) {
                if (static_cast<pid_t>(fork.pid()) == session.pid)
                    return fork.appinfo_size() == 1 && fork.appinfo(0).SerializeAsString() == final_record;
            }
            return false;
        };
        // A quiet spell first, so that the first report may go at once.
        while (hubd->recv(2 * min_interval)) {
        }
        const auto began = std::chrono::steady_clock::now();
        for (int revision = 1; revision <= last; ++revision)
            ASSERT_TRUE(session.send(list(revision)));
        size_t reports = 0;
        double bytes = 0;
        double largest = 0;
        for (bool latest = false; !latest;) {
            const auto report = hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION, std::chrono::seconds(60));
            ++reports;
            const double size = static_cast<double>(report.ByteSizeLong());
            bytes += size;
            largest = std::max(largest, size);
            latest = holds_final(report);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_LE(reports, 2 + static_cast<size_t>(took / min_interval)) << "in " << took.count() << " s";
        EXPECT_LE(bytes, rate * took.count() + largest) << "in " << took.count() << " s";
        // Nothing follows the latest that would undo it.
        while (const auto later = hubd->recv(3 * min_interval)) {
            if (later->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
                EXPECT_TRUE(holds_final(*later)) << "a report after the latest";
            }
        }
        ASSERT_TRUE(hubd->running());
    }
}

// The master adds the login's user to a threat it passes on: a threat that
// just fits the session's link does not fit HubD's. It is dropped with an
// Error line, and the threats after it still go.
TEST_F(master_reports_test, a_threat_too_large_to_pass_on_is_dropped_and_the_master_goes_on)
{
    auto hubd = start();
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));

    sn::ForkMessage large;
    large.mutable_threat()->set_detection_time(1);
    ASSERT_TRUE(pad_to(large, *large.mutable_threat()->mutable_owner(), link_maximum));
    ASSERT_TRUE(session.send(large));
    sn::ForkMessage small;
    small.mutable_threat()->set_detection_time(2);
    ASSERT_TRUE(session.send(small));

    const auto passed = hubd->expect(Session2HubdMessage::MY_THREATS_NOTIFICATION, std::chrono::seconds(60));
    ASSERT_EQ(passed.threat_size(), 1);
    EXPECT_EQ(passed.threat(0).detection_time(), 2u);
    const std::string log = hubd->log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(log, "Error: HubD <-- MY_THREATS_NOTIFICATION: Invalid IPC message size (")) << log;
    EXPECT_TRUE(hubd->running());
    for (const auto& message : hubd->history())
        EXPECT_FALSE(message.tag() == Session2HubdMessage::MY_THREATS_NOTIFICATION && message.threat_size() > 0 &&
                     message.threat(0).detection_time() == 1);
}

// HubD stops reading while a session's list keeps changing and threats and
// statistics go on: the master keeps at most one report waiting beside the
// events, each newer report in the place of the one before, so that once
// HubD reads again it gets every threat in order and few reports, the last
// holding the session's final list. When every list carries an exit that
// the next no longer has, the exits wait in the master, not whole reports:
// HubD then gets each exit once, in a few reports.
TEST_F(master_reports_test, a_hubd_that_does_not_read_costs_one_waiting_report_beside_the_events)
{
    // Each list larger than the socket holds, so that the first report is
    // still being written when the next is due; a round longer than the
    // pace's window, so that every list would make a report of its own.
    constexpr int rounds = 12;
    constexpr size_t size = 1 << 20;
    constexpr auto round_time = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        bool exits;
        size_t most_reports; // one being written when HubD stopped, and those waiting
    } rows[] = {
        {"lists change", false, 3},
        {"each list carries an exit the next has not", true, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto hubd = start();
        speaking_session_t session;
        ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
        while (hubd->recv(std::chrono::milliseconds(300))) {
        }

        const auto list = [&](int revision) {
            sn::ForkMessage message = list_of_size(size);
            message.mutable_appinfo()->mutable_appinfo(0)->set_config_revision(static_cast<uint32_t>(revision));
            if (row.exits) {
                nv::AppInfo gone;
                gone.set_app(nv::APP_CONSOLE_TOOL);
                gone.set_pid(1000 + revision);
                gone.set_exit_time(static_cast<uint64_t>(revision));
                gone.set_exit_code(nv::EC_LINK_DISCONNECTED);
                *message.mutable_appinfo()->add_appinfo() = gone;
            }
            return message;
        };
        for (int round = 1; round <= rounds; ++round) {
            ASSERT_TRUE(session.send(list(round)));
            sn::ForkMessage threat;
            threat.mutable_threat()->set_detection_time(static_cast<uint64_t>(round));
            ASSERT_TRUE(session.send(threat));
            std::this_thread::sleep_for(round_time);
        }

        // HubD reads again: the reports until the final list, and every
        // threat.
        size_t reports = 0;
        std::vector<uint64_t> threats;
        std::set<int32_t> exits;
        for (bool latest = false; !latest || threats.size() < static_cast<size_t>(rounds);) {
            const auto message = hubd->recv(std::chrono::seconds(60));
            ASSERT_TRUE(message) << reports << " reports and " << threats.size() << " threats so far";
            if (message->tag() == Session2HubdMessage::MY_THREATS_NOTIFICATION) {
                for (const auto& threat : message->threat())
                    threats.push_back(threat.detection_time());
            } else if (message->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
                ++reports;
                for (const auto& fork : message->info().fork()) {
                    if (static_cast<pid_t>(fork.pid()) != session.pid || fork.appinfo_size() == 0)
                        continue;
                    latest = fork.appinfo(0).config_revision() == static_cast<uint32_t>(rounds);
                    for (const auto& record : fork.appinfo()) {
                        if (record.has_exit_time())
                            exits.insert(record.pid());
                    }
                }
            }
        }
        EXPECT_LE(reports, row.most_reports);
        std::vector<uint64_t> in_order(rounds);
        std::iota(in_order.begin(), in_order.end(), 1);
        EXPECT_EQ(threats, in_order);
        if (row.exits) {
            EXPECT_EQ(exits.size(), static_cast<size_t>(rounds)) << "exits HubD heard of";
        }
        EXPECT_TRUE(hubd->running());
    }
}

// Strangers' records of all sessions together hold at most their share of
// the report: past it, the sessions whose strangers hold the most give way
// first, each said once, while every record of root, the login's user or a
// component stays, and a trusted record added meanwhile reaches HubD.
TEST_F(master_reports_test, strangers_records_of_all_sessions_together_hold_their_share_of_the_report)
{
    constexpr int sessions = 20;
    constexpr int strangers_records = 8;
    constexpr size_t strangers_share = 256 << 10;
    // At Notice: the master's limit on relayed lines keeps the log of many
    // sessions starting at Debug short, and each one's start is awaited.
    auto hubd = std::make_unique<hubd_t>();
    hubd->configure(1, config(nv::LOG_LEVEL_NOTICE));
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    std::vector<speaking_session_t> speaking(sessions);
    for (auto& session : speaking)
        ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    // Session i: its own front end first, then strangers' records a little
    // larger in each session than in the one before; all of them together
    // beyond the strangers' share, each session's far below its own.
    const auto list = [&](int i, int trusted) {
        sn::ForkMessage message;
        auto& appinfo = *message.mutable_appinfo();
        for (int t = 0; t < trusted; ++t)
            *appinfo.add_appinfo() = front_end(100 + t);
        for (int r = 0; r < strangers_records; ++r) {
            nv::AppInfo record = front_end(1000 + r);
            record.MutableExtension(nv::generic_info)->set_exe_path(std::string(12000 + 512 * i, 's'));
            appinfo.add_stranger(static_cast<uint32_t>(appinfo.appinfo_size()));
            *appinfo.add_appinfo() = record;
        }
        return message;
    };
    const auto reported = [](const nv::AppInfo& record) {
        const size_t bytes = record.ByteSizeLong();
        return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bytes) + bytes;
    };
    // The largest strangers' parts give way until the rest fit.
    std::vector<size_t> strangers_bytes(sessions);
    size_t total = 0;
    for (int i = 0; i < sessions; ++i) {
        const auto message = list(i, 1);
        for (const uint32_t place : message.appinfo().stranger())
            strangers_bytes[i] += reported(message.appinfo().appinfo(static_cast<int>(place)));
        total += strangers_bytes[i];
    }
    ASSERT_GT(total, strangers_share);
    int left_out_from = sessions;
    while (total > strangers_share)
        total -= strangers_bytes[--left_out_from];

    for (int i = 0; i < sessions; ++i)
        ASSERT_TRUE(speaking[i].send(list(i, 1)));
    const auto want = [&](int last_trusted) {
        std::vector<std::string> sessions_seen;
        for (int i = 0; i < sessions; ++i) {
            const int trusted = i == sessions - 1 ? last_trusted : 1;
            sessions_seen.push_back(pid_text(speaking[i].pid) + ":" +
                                    std::to_string(trusted + (i < left_out_from ? strangers_records : 0)));
        }
        return sessions_seen;
    };
    std::vector<std::string> report;
    for (int reports = 0; report != want(1) && reports <= 2 * sessions; ++reports)
        report = next_report(*hubd);
    EXPECT_EQ(report, want(1));
    // Each leaving out is said through the limiter: the first ones in full,
    // the rest counted.
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, "Error: Session-" + pid_text(speaking[left_out_from].pid) +
                                                          ": strangers' application information of " +
                                                          std::to_string(strangers_bytes[left_out_from]) +
                                                          " bytes left out"));
    if (sessions - left_out_from > 10) {
        EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, "similar lines suppressed", std::chrono::seconds(15)));
    }

    // A trusted record added to a session whose strangers are left out.
    ASSERT_TRUE(speaking[sessions - 1].send(list(sessions - 1, 2)));
    for (int reports = 0; report != want(2) && reports <= 4; ++reports)
        report = next_report(*hubd);
    EXPECT_EQ(report, want(2));
    const std::string log = hubd->log(source_t::stderr_pipe);
    for (int i = 0; i < sessions; ++i)
        EXPECT_LE(count(log, "Session-" + pid_text(speaking[i].pid) + ": strangers'"), i < left_out_from ? 0u : 1u)
            << "session " << i;
    EXPECT_TRUE(hubd->running());
}

// A session whose strangers hold more than their share of the whole report
// leaves them out itself and says how much: the master reports the rest,
// says it once while they stay out, and again once they came back and went.
TEST_F(master_reports_test, strangers_records_the_session_left_out_are_said_once_while_they_stay_out)
{
    auto hubd = start();
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    const std::string here = pid_text(session.pid);
    const auto list = [](uint64_t left_out, int strangers) {
        sn::ForkMessage message;
        auto& appinfo = *message.mutable_appinfo();
        *appinfo.add_appinfo() = front_end(100);
        for (int r = 0; r < strangers; ++r) {
            appinfo.add_stranger(static_cast<uint32_t>(appinfo.appinfo_size()));
            *appinfo.add_appinfo() = front_end(1000 + r);
        }
        if (left_out != 0)
            appinfo.set_strangers_left_out(left_out);
        return message;
    };
    const std::string said = "Error: Session-" + here + ": strangers' application information of ";
    ASSERT_TRUE(session.send(list(300000, 0)));
    EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":1"});
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, said + "300000 bytes left out of the report to HubD\n"));
    ASSERT_TRUE(session.send(list(300001, 0)));
    EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":1"});
    // Back within the share, then out again.
    ASSERT_TRUE(session.send(list(0, 2)));
    EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":3"});
    ASSERT_TRUE(session.send(list(300002, 0)));
    EXPECT_EQ(next_report(*hubd), std::vector<std::string>{here + ":1"});
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, said + "300002 bytes left out"));
    const std::string log = hubd->log(source_t::stderr_pipe);
    EXPECT_EQ(count(log, said), 2u) << log;
    EXPECT_TRUE(hubd->running());
}

// An exit is a record of work done: a session's list that carries it, then
// the list without it, both within one window of the master's pace, still
// bring HubD the exit, in a report before the one without it.
TEST_F(master_reports_test, an_exit_between_two_reports_reaches_hubd_before_the_list_without_it)
{
    auto hubd = start();
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    const auto list = [](std::initializer_list<nv::AppInfo> records) {
        sn::ForkMessage message;
        for (const auto& record : records)
            *message.mutable_appinfo()->add_appinfo() = record;
        return message;
    };
    nv::AppInfo sifter;
    sifter.set_app(nv::APP_SIFTER);
    sifter.set_pid(501);
    nv::AppInfo sifter_exit = sifter;
    sifter_exit.set_exit_time(1000);
    sifter_exit.set_exit_code(nv::EC_UNEXPECTED_ERROR);
    nv::AppInfo relaunched = sifter;
    relaunched.set_pid(502);
    nv::AppInfo face_exit = front_end(77);
    face_exit.clear_config_revision();
    face_exit.ClearExtension(nv::generic_info);
    face_exit.set_exit_time(1001);
    face_exit.set_exit_code(nv::EC_LINK_DISCONNECTED);
    while (hubd->recv(std::chrono::milliseconds(300))) {
    }
    // All at once: the first report goes, the rest wait for the window.
    for (const auto& message : {list({sifter, front_end(77)}), list({sifter_exit, front_end(77)}),
                                list({sifter_exit, front_end(77), face_exit}), list({sifter_exit}), list({relaunched})})
        ASSERT_TRUE(session.send(message));

    std::vector<std::vector<std::string>> reports;
    const auto records = [&](const Session2HubdMessage& report) {
        std::vector<std::string> seen;
        for (const auto& fork : report.info().fork()) {
            for (const auto& record : fork.appinfo())
                seen.push_back(std::to_string(record.app()) + ":" + std::to_string(record.pid()) +
                               (record.has_exit_time() ? " exit " + std::to_string(record.exit_code()) : ""));
        }
        return seen;
    };
    const std::vector<std::string> last{std::to_string(nv::APP_SIFTER) + ":502"};
    while (reports.empty() || reports.back() != last) {
        reports.push_back(records(hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION, std::chrono::seconds(60))));
        ASSERT_LE(reports.size(), 6u);
    }
    const std::string sifter_ended =
        std::to_string(nv::APP_SIFTER) + ":501 exit " + std::to_string(nv::EC_UNEXPECTED_ERROR);
    const std::string face_ended =
        std::to_string(nv::APP_LINUX_FACE) + ":77 exit " + std::to_string(nv::EC_LINK_DISCONNECTED);
    bool sifter_seen = false;
    bool face_seen = false;
    for (const auto& report : reports) {
        sifter_seen |= std::count(report.begin(), report.end(), sifter_ended) != 0;
        face_seen |= std::count(report.begin(), report.end(), face_ended) != 0;
    }
    EXPECT_TRUE(sifter_seen) << "the Sifter's exit, replaced by its relaunch";
    EXPECT_TRUE(face_seen) << "the front end's departure";
    EXPECT_TRUE(hubd->running());
}

} // namespace

namespace {

// "<app>:<pid>" for a record, with " exit <code>" for an exit.
std::string entry_text(const nv::AppInfo& record)
{
    return std::to_string(record.app()) + ":" + std::to_string(record.pid()) +
           (record.has_exit_time() ? " exit " + std::to_string(record.exit_code()) : "");
}

// The entries of one session in a report.
std::vector<std::string> session_entries(const Session2HubdMessage& report, pid_t session)
{
    std::vector<std::string> entries;
    for (const auto& fork : report.info().fork()) {
        if (static_cast<pid_t>(fork.pid()) != session)
            continue;
        for (const auto& record : fork.appinfo())
            entries.push_back(entry_text(record));
    }
    return entries;
}

nv::AppInfo component_run(nv::Application app, int32_t pid, std::optional<uint64_t> exit_time = std::nullopt)
{
    nv::AppInfo record;
    record.set_app(app);
    record.set_pid(pid);
    if (exit_time) {
        record.set_exit_time(*exit_time);
        record.set_exit_code(nv::EC_UNEXPECTED_ERROR);
    }
    return record;
}

nv::AppInfo departure(int32_t pid)
{
    nv::AppInfo exit;
    exit.set_app(nv::APP_LINUX_FACE);
    exit.set_pid(pid);
    exit.set_exit_time(1001);
    exit.set_exit_code(nv::EC_LINK_DISCONNECTED);
    return exit;
}

// A session's list: its records, then the exits it added.
sn::ForkMessage list_with(std::initializer_list<nv::AppInfo> records, std::initializer_list<nv::AppInfo> exits = {},
                          bool strangers_exits = false)
{
    sn::ForkMessage message;
    auto& list = *message.mutable_appinfo();
    for (const auto& exit : exits) {
        list.add_exit(static_cast<uint32_t>(list.appinfo_size()));
        if (strangers_exits)
            list.add_stranger(static_cast<uint32_t>(list.appinfo_size()));
        *list.add_appinfo() = exit;
    }
    for (const auto& record : records)
        *list.add_appinfo() = record;
    return message;
}

} // namespace

// Every exit reaches HubD, each once and in order, however many come within
// one window of the master's pace: each run of a component relaunched at
// once, and two departures of one front end that are equal to the byte.
// Each goes just before the current record of its key, or after the rest
// when there is none, and the report after it goes without them.
TEST_F(master_reports_test, every_exit_of_one_key_reaches_hubd_once_in_order)
{
    auto hubd = start();
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    while (hubd->recv(std::chrono::milliseconds(300))) {
    }
    const auto sifter = nv::APP_SIFTER;
    // All at once: the first report goes, the rest wait for the window.
    for (const auto& message :
         {list_with({component_run(sifter, 501)}), list_with({component_run(sifter, 501, 1000)}),
          list_with({component_run(sifter, 502)}), list_with({component_run(sifter, 502, 1000)}),
          list_with({component_run(sifter, 503)}, {departure(77)}),
          list_with({component_run(sifter, 503)}, {departure(77)}), list_with({component_run(sifter, 503)})})
        ASSERT_TRUE(session.send(message));

    const std::string current = std::to_string(sifter) + ":503";
    const std::string sifter_exit = " exit " + std::to_string(nv::EC_UNEXPECTED_ERROR);
    const std::string face_exit = std::to_string(nv::APP_LINUX_FACE) + ":77 exit 6";
    std::vector<std::vector<std::string>> reports;
    while (reports.empty() || reports.back() != std::vector<std::string>{current}) {
        reports.push_back(session_entries(
            hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION, std::chrono::seconds(60)), session.pid));
        ASSERT_LE(reports.size(), 4u);
    }
    std::vector<std::string> exits;
    for (const auto& report : reports) {
        for (const auto& entry : report) {
            if (entry.find(" exit ") != std::string::npos)
                exits.push_back(entry);
        }
    }
    EXPECT_EQ(exits, (std::vector<std::string>{std::to_string(sifter) + ":501" + sifter_exit,
                                               std::to_string(sifter) + ":502" + sifter_exit, face_exit, face_exit}));
    // The report that carried them: the Sifter's exits before its current
    // record, the front end's after the rest.
    EXPECT_TRUE(std::count(reports.begin(), reports.end(),
                           std::vector<std::string>{std::to_string(sifter) + ":501" + sifter_exit,
                                                    std::to_string(sifter) + ":502" + sifter_exit, current, face_exit,
                                                    face_exit}))
        << ::testing::PrintToString(reports);
    EXPECT_TRUE(hubd->running());
}

// A HubD that sends requests and reads nothing has its further requests
// wait in its socket: the master takes HubD's next request only while what
// it has queued for HubD is within about two reports. However many OPENs
// come while a session's records make each report large, the master holds
// a bounded amount; once HubD reads again, every OPEN is answered, each
// after the report that names its session and no later one.
TEST_F(master_reports_test, a_hubd_that_reads_nothing_has_its_further_requests_wait_in_its_socket)
{
    constexpr int opens = 12;
    constexpr size_t size = 4 << 20;
    // At Notice: the daemon's lines wait unread too, and must fit the pipe.
    auto hubd = std::make_unique<hubd_t>();
    hubd->configure(1, config(nv::LOG_LEVEL_NOTICE));
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    ASSERT_TRUE(session.send(list_of_size(size)));
    const std::vector<std::string> filled{pid_text(session.pid) + ":1"};
    for (int reports = 0; next_report(*hubd) != filled; ++reports)
        ASSERT_LT(reports, 4);
    while (hubd->recv(std::chrono::milliseconds(300))) {
    }

    const uint64_t before = memory_of(hubd->pid()).rss_kb;
    for (int i = 0; i < opens; ++i) {
        logins.push_back(login_t::new_namespace());
        ASSERT_TRUE(hubd->send(open_request(logins.back().pid())));
    }
    hubd->pump_logs(std::chrono::seconds(3));
    const uint64_t grown = memory_of(hubd->pid()).rss_kb - before;
    const size_t served = children_of(hubd->pid()).size() - 1;
    EXPECT_LE(served, 3u) << "OPENs served while HubD read nothing";
    EXPECT_LT(grown, (3 * size + (8 << 20)) >> 10) << "KiB the master grew while HubD read nothing";

    for (int i = 0; i < opens; ++i) {
        SCOPED_TRACE(i);
        std::optional<Session2HubdMessage> report;
        for (;;) {
            const auto message = hubd->recv(std::chrono::seconds(60));
            ASSERT_TRUE(message) << "no answer";
            if (message->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION)
                report = *message;
            if (message->tag() == Session2HubdMessage::OPEN_SESSION_RESPONSE) {
                EXPECT_TRUE(message->put_env());
                EXPECT_FALSE(message->has_error()) << message->ShortDebugString();
                break;
            }
        }
        ASSERT_TRUE(report) << "no report before the answer";
        EXPECT_EQ(report->info().fork_size(), 2 + i) << "sessions the report before the answer names";
    }
    EXPECT_EQ(children_of(hubd->pid()).size(), static_cast<size_t>(opens + 1));
    EXPECT_TRUE(hubd->running());
}

// A session's end that the master sees itself (its process gone, no CLOSE
// or CLEANUP waiting for it) makes the next paced report carry its news,
// its last exits with it, never a whole report queued beside one that
// waits: while HubD reads nothing, sessions that end with exits cost a few
// reports in all, and once HubD reads again every exit is in them and the
// last names none of those sessions.
TEST_F(master_reports_test, sessions_that_end_while_hubd_reads_nothing_cost_a_few_reports_and_lose_no_exit)
{
    constexpr int ending = 8;
    auto hubd = std::make_unique<hubd_t>();
    hubd->configure(1, config(nv::LOG_LEVEL_NOTICE));
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    // One session's records make each report larger than the socket holds.
    speaking_session_t staying;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, staying));
    std::vector<speaking_session_t> sessions(ending);
    for (auto& session : sessions)
        ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    ASSERT_TRUE(staying.send(list_of_size(1 << 20)));
    const auto holds_staying = [&](const Session2HubdMessage& report) {
        return !session_entries(report, staying.pid).empty();
    };
    while (!holds_staying(hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION, std::chrono::seconds(60)))) {
    }
    while (hubd->recv(std::chrono::milliseconds(300))) {
    }

    // HubD reads nothing from here on.
    for (size_t i = 0; i < sessions.size(); ++i) {
        auto& session = sessions[i];
        ASSERT_TRUE(session.send(list_with({component_run(nv::APP_SIFTER, static_cast<int32_t>(600 + i), 1000)})));
        hubd->pump_logs(std::chrono::milliseconds(50));
        ASSERT_EQ(::kill(session.pid, SIGKILL), 0);
        ::close(std::exchange(session.link, -1));
    }
    for (const auto& session : sessions)
        ASSERT_TRUE(wait_gone(session.pid, std::chrono::seconds(10)));
    hubd->pump_logs(std::chrono::seconds(1));

    std::set<std::string> exits;
    std::vector<Session2HubdMessage> reports;
    while (const auto message = hubd->recv(std::chrono::seconds(2))) {
        if (message->tag() != Session2HubdMessage::MY_INFO_NOTIFICATION)
            continue;
        reports.push_back(*message);
        for (const auto& session : sessions) {
            for (const auto& entry : session_entries(*message, session.pid))
                exits.insert(entry);
        }
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_LE(reports.size(), 4u) << "reports once HubD read again";
    for (size_t i = 0; i < sessions.size(); ++i)
        EXPECT_EQ(exits.count(std::to_string(nv::APP_SIFTER) + ":" + std::to_string(600 + i) + " exit " +
                              std::to_string(nv::EC_UNEXPECTED_ERROR)),
                  1u)
            << "session " << i;
    for (const auto& session : sessions)
        EXPECT_TRUE(session_entries(reports.back(), session.pid).empty());
    EXPECT_EQ(reports.back().info().fork_size(), 1) << hubd->log(source_t::stderr_pipe);
    EXPECT_TRUE(hubd->running());
}

namespace {

// The next message the master sends a session whose link the test holds,
// within `timeout`; nothing otherwise. The session process must not read
// its link meanwhile (it is stopped).
std::optional<sn::MasterMessage> master_message(int fd, std::chrono::milliseconds timeout)
{
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint32_t length = 0;
        if (bytes.size() >= sizeof length) {
            std::memcpy(&length, bytes.data(), sizeof length);
            if (bytes.size() >= sizeof length + length) {
                sn::MasterMessage message;
                if (!message.ParseFromArray(bytes.data() + sizeof length, static_cast<int>(length)))
                    return std::nullopt;
                return message;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            return std::nullopt;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

// A list of one trusted front end, then `strangers` strangers' records of
// about `each` bytes.
sn::ForkMessage list_with_strangers(int strangers, size_t each)
{
    sn::ForkMessage message;
    auto& list = *message.mutable_appinfo();
    *list.add_appinfo() = front_end(100);
    for (int r = 0; r < strangers; ++r) {
        nv::AppInfo record = front_end(1000 + r);
        record.MutableExtension(nv::generic_info)->set_exe_path(std::string(each, 's'));
        list.add_stranger(static_cast<uint32_t>(list.appinfo_size()));
        *list.add_appinfo() = record;
    }
    return message;
}

// A count of trusted exits let go is kept until a line says it. Eleven
// sessions let exits go at once while HubD reads nothing; when it reads
// again, the lines of what is left out (ten in a window) say ten of the
// counts, and the eleventh waits for a report after the window, whole.
TEST_F(master_reports_test, a_count_of_exits_let_go_waits_for_a_line_that_says_it)
{
    constexpr int sessions = 11; // one more than the lines of a window
    constexpr int lists = 11;
    constexpr int per_list = 100;
    constexpr int bound = 1024;
    auto hubd = std::make_unique<hubd_t>();
    // At Debug: its lines tell when a report has been sent and a list read.
    hubd->configure(1, config(nv::LOG_LEVEL_DEBUG));
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    std::vector<speaking_session_t> speaking(sessions);
    for (auto& session : speaking)
        ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    while (hubd->recv(std::chrono::milliseconds(300))) {
    }
    // A report larger than the socket holds stays in flight while HubD
    // reads nothing, and the next waits behind it: from then on the master
    // keeps every exit, and sends none until HubD reads again.
    const std::string report_sent = "Debug: HubD <-- MY_INFO_NOTIFICATION\n";
    const size_t reports = hubd->log_count(source_t::stderr_pipe, report_sent);
    ASSERT_TRUE(speaking[0].send(list_of_size(4 << 20)));
    ASSERT_TRUE(hubd->wait_log_count(source_t::stderr_pipe, report_sent, reports + 1));
    ASSERT_TRUE(speaking[0].send(list_with({front_end(79)})));
    ASSERT_TRUE(hubd->wait_log_count(source_t::stderr_pipe, report_sent, reports + 2));
    // No line can say a count before its exits are sent.
    const auto exits_sent = std::chrono::steady_clock::now();
    for (auto& session : speaking) {
        const std::string list_read = "Debug: Session-" + pid_text(session.pid) + " --> AppInfoList\n";
        const size_t read_before = hubd->log_count(source_t::stderr_pipe, list_read);
        for (int l = 0; l < lists; ++l) {
            sn::ForkMessage message;
            auto& list = *message.mutable_appinfo();
            for (int i = 0; i < per_list; ++i) {
                list.add_exit(static_cast<uint32_t>(i));
                *list.add_appinfo() = departure(10000 + l * per_list + i);
            }
            ASSERT_TRUE(session.send(message));
        }
        // Every exit of the session kept before HubD reads again.
        ASSERT_TRUE(hubd->wait_log_count(source_t::stderr_pipe, list_read, read_before + lists));
    }
    const std::string told = ": " + std::to_string(lists * per_list - bound) + " exits left out of the report to HubD";
    const auto said = [&](const speaking_session_t& session) {
        return count(hubd->log(source_t::stderr_pipe), "Error: Session-" + pid_text(session.pid) + told);
    };
    const auto sessions_said = [&] {
        size_t sessions_told = 0;
        for (const auto& session : speaking)
            sessions_told += said(session);
        return sessions_told;
    };
    // HubD reads until the lines of a window have come (hubd_t::log reads
    // the monitor channel too).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sessions_said() < 10 && std::chrono::steady_clock::now() < deadline)
        hubd->pump(std::chrono::milliseconds(50));
    // All within one window of the lines' limiter unless the machine is
    // slow: then a report in the next may say the eleventh too.
    if (std::chrono::steady_clock::now() - exits_sent < lines_window) {
        EXPECT_EQ(sessions_said(), 10u) << hubd->log(source_t::stderr_pipe);
    } else {
        EXPECT_GE(sessions_said(), 10u) << hubd->log(source_t::stderr_pipe);
    }

    // The window over, the next report: the last count is said.
    hubd->pump_logs(std::chrono::milliseconds(5500));
    ASSERT_TRUE(speaking[0].send(list_with({front_end(78)})));
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, "Error: Session-" + pid_text(speaking.back().pid) + told))
        << hubd->log(source_t::stderr_pipe);
    for (const auto& session : speaking)
        EXPECT_EQ(said(session), 1u) << session.pid;
    EXPECT_TRUE(hubd->running());
}

} // namespace

// Strangers' records the master let go to keep their share come back into
// the report once the share has room for them: the master asks that
// session for its list again, and still holds no more strangers' records
// than it reports.
TEST_F(master_reports_test, strangers_records_let_go_come_back_once_their_share_has_room)
{
    auto hubd = start();
    speaking_session_t larger;
    speaking_session_t smaller;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, larger));
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, smaller));
    // Only the test reads what the master sends them.
    ASSERT_EQ(::kill(larger.pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(smaller.pid, SIGSTOP), 0);
    const auto report_is = [&](const std::vector<std::string>& want) {
        std::vector<std::string> report;
        for (int reports = 0; report != want && reports < 8; ++reports)
            report = next_report(*hubd);
        return report == want;
    };
    // Together past the share: the larger part goes.
    ASSERT_TRUE(larger.send(list_with_strangers(2, 80 << 10)));
    ASSERT_TRUE(smaller.send(list_with_strangers(2, 70 << 10)));
    EXPECT_TRUE(report_is({pid_text(larger.pid) + ":1", pid_text(smaller.pid) + ":3"}));
    EXPECT_FALSE(master_message(larger.link, std::chrono::milliseconds(300))) << "asked while there is no room";

    // The smaller part leaves: room for the larger one, whose list is
    // asked for, and which then comes back.
    ASSERT_TRUE(smaller.send(list_with_strangers(0, 0)));
    const auto asked = master_message(larger.link, std::chrono::seconds(10));
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->has_appinfo_request()) << asked->ShortDebugString();
    ASSERT_TRUE(larger.send(list_with_strangers(2, 80 << 10)));
    EXPECT_TRUE(report_is({pid_text(larger.pid) + ":3", pid_text(smaller.pid) + ":1"}));
    EXPECT_FALSE(master_message(smaller.link, std::chrono::milliseconds(300))) << "a session never left out asked";
    ::kill(larger.pid, SIGCONT);
    ::kill(smaller.pid, SIGCONT);
    EXPECT_TRUE(hubd->running());
}

// A stranger's exit counts in the strangers' share of the report with
// their records: past it, it is left out and said; a trusted exit of the
// same size goes, whatever strangers hold.
TEST_F(master_reports_test, a_strangers_exit_counts_in_the_strangers_share_and_a_trusted_one_always_goes)
{
    auto hubd = start();
    speaking_session_t filling;
    speaking_session_t leaving;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, filling));
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, leaving));
    // Strangers hold nearly their whole share.
    ASSERT_TRUE(filling.send(list_with_strangers(4, 63 << 10)));
    const std::vector<std::string> filled{pid_text(filling.pid) + ":5", pid_text(leaving.pid) + ":0"};
    for (int reports = 0; next_report(*hubd) != filled; ++reports)
        ASSERT_LT(reports, 8);

    const auto large_departure = [](int32_t pid) {
        nv::AppInfo exit = departure(pid);
        exit.MutableExtension(nv::generic_info)->set_exe_path(std::string(8 << 10, 'x'));
        exit.MutableExtension(nv::generic_info)->set_uid(0);
        return exit;
    };
    sn::ForkMessage trusted = list_with({}, {large_departure(41)});
    sn::ForkMessage strangers = list_with({}, {large_departure(42)}, true);
    ASSERT_TRUE(leaving.send(strangers));
    ASSERT_TRUE(leaving.send(trusted));
    std::vector<std::string> exits;
    for (int reports = 0; exits.empty() && reports < 8; ++reports)
        exits = session_entries(hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION), leaving.pid);
    EXPECT_EQ(exits, std::vector<std::string>{std::to_string(nv::APP_LINUX_FACE) + ":41 exit 6"});
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe,
                               "Error: Session-" + pid_text(leaving.pid) + ": strangers' application information of "));
    while (const auto later = hubd->recv(std::chrono::milliseconds(500))) {
        if (later->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
            for (const auto& entry : session_entries(*later, leaving.pid))
                EXPECT_NE(entry, std::to_string(nv::APP_LINUX_FACE) + ":42 exit 6");
        }
    }
    EXPECT_TRUE(hubd->running());
}

// While HubD reads nothing, a session's trusted exits are kept up to their
// bound (1 024 a session): past it the oldest go and a line counts them;
// the newest are all kept, and none reaches HubD twice.
TEST_F(master_reports_test, trusted_exits_past_their_bound_let_the_oldest_go_and_are_counted)
{
    constexpr int lists = 21;
    constexpr int per_list = 100;
    constexpr int bound = 1024;
    auto hubd = std::make_unique<hubd_t>();
    hubd->configure(1, config(nv::LOG_LEVEL_NOTICE));
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    speaking_session_t session;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, session));
    while (hubd->recv(std::chrono::milliseconds(300))) {
    }
    // A report larger than the socket holds stays in flight while HubD
    // reads nothing.
    ASSERT_TRUE(session.send(list_of_size(4 << 20)));
    hubd->pump_logs(std::chrono::milliseconds(500));
    for (int l = 0; l < lists; ++l) {
        sn::ForkMessage message;
        auto& list = *message.mutable_appinfo();
        for (int i = 0; i < per_list; ++i) {
            list.add_exit(static_cast<uint32_t>(i));
            *list.add_appinfo() = departure(10000 + l * per_list + i);
        }
        ASSERT_TRUE(session.send(message));
    }
    hubd->pump_logs(std::chrono::seconds(1));

    std::multiset<int32_t> exits;
    while (const auto message = hubd->recv(std::chrono::seconds(2))) {
        if (message->tag() != Session2HubdMessage::MY_INFO_NOTIFICATION)
            continue;
        for (const auto& fork : message->info().fork()) {
            for (const auto& record : fork.appinfo()) {
                if (record.has_exit_time())
                    exits.insert(record.pid());
            }
        }
    }
    const int last = 10000 + lists * per_list;
    for (int pid = last - bound; pid < last; ++pid)
        EXPECT_EQ(exits.count(pid), 1u) << pid;
    for (const int32_t pid : exits)
        EXPECT_EQ(exits.count(pid), 1u) << pid;
    const size_t lost = static_cast<size_t>(lists * per_list) - std::set<int32_t>(exits.begin(), exits.end()).size();
    EXPECT_GT(lost, 0u);
    EXPECT_TRUE(hubd->wait_log(source_t::stderr_pipe, "Error: Session-" + pid_text(session.pid) + ": " +
                                                          std::to_string(lost) +
                                                          " exits left out of the report to HubD"))
        << hubd->log(source_t::stderr_pipe);
    EXPECT_TRUE(hubd->running());
}

namespace {

// How a CLOSE or CLEANUP answer comes after the end of a session with an
// exit that waits for the report's pace.
struct answer_case_t {
    const char* name;
    enum request_t { close, cleanup } request;
    // The session is killed before the request, which is then answered at
    // once; otherwise the request ends it first, and the answer waits for
    // another session, which ends with nothing new.
    bool killed_before;
};

void PrintTo(const answer_case_t& c, std::ostream* os) { *os << c.name; }

class master_answer_order_test : public master_reports_test, public ::testing::WithParamInterface<answer_case_t> {};

} // namespace

// Whatever ended before a CLOSE or CLEANUP answer reaches HubD in a report
// before it, with its last list and its exits: a session whose end waited
// behind another's that then released the answer, and a session killed
// before the request, whose answer then goes at once. No report after the
// answer names a session it closed. A large report holds the master's
// window open meanwhile, so that the exit usually still waits for the pace
// when the answer goes; on a slow machine the window may end first, and
// the paced reports then carry the end, and the report without it, before
// the answer, which owes none after it. SIGSTOP and SIGCONT order the
// ends.
TEST_P(master_answer_order_test, what_ended_before_the_answer_is_reported_before_it_and_not_after)
{
    const answer_case_t& c = GetParam();
    const std::string exit = std::to_string(nv::APP_LINUX_FACE) + ":77 exit 6";
    const std::string record = std::to_string(nv::APP_LINUX_FACE) + ":78";
    auto hubd = start();
    // `first` ends last when the request ends both; `staying` never ends.
    speaking_session_t staying;
    speaking_session_t first;
    speaking_session_t ending;
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, staying));
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, first));
    ASSERT_NO_FATAL_FAILURE(speak_for_new_session(*hubd, ending));
    for (const auto* session : {&staying, &first, &ending})
        ASSERT_TRUE(session->send(list_of_size(7500 << 10)));
    const std::vector<std::string> filled{pid_text(staying.pid) + ":1", pid_text(first.pid) + ":1",
                                          pid_text(ending.pid) + ":1"};
    for (int reports = 0; next_report(*hubd) != filled; ++reports)
        ASSERT_LT(reports, 4);
    // The next report (some 23 MB) opens a window of about three seconds
    // from the moment it goes, which the master's line for it tells: the
    // test need not read it first, which takes long under a sanitizer.
    const auto reports_sent = [&] {
        return count(hubd->log(source_t::stderr_pipe), "Debug: HubD <-- MY_INFO_NOTIFICATION\n");
    };
    const auto received = static_cast<size_t>(
        std::count_if(hubd->history().begin(), hubd->history().end(), [](const Session2HubdMessage& message) {
            return message.tag() == Session2HubdMessage::MY_INFO_NOTIFICATION;
        }));
    ASSERT_TRUE(staying.send(list_of_size(7500 << 10)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reports_sent() <= received && std::chrono::steady_clock::now() < deadline)
        hubd->pump_logs(std::chrono::milliseconds(10));
    ASSERT_GT(reports_sent(), received);
    ASSERT_TRUE(ending.send(list_with({front_end(78)}, {departure(77)})));
    // Its process reaped, its pipe and its link ended: its record goes.
    const auto gone_from_master = [&](const std::string& reaped) {
        for (const char* line : {": IPC: Link disconnected\n", ": Stderr: End of file\n"}) {
            if (!hubd->wait_log(source_t::stderr_pipe, "Debug: Session-" + pid_text(ending.pid) + line))
                return false;
        }
        return hubd->wait_log(source_t::stderr_pipe, "Session-" + pid_text(ending.pid) + ": " + reaped + "\n");
    };

    if (c.killed_before) {
        ASSERT_EQ(::kill(ending.pid, SIGKILL), 0);
        ::close(std::exchange(ending.link, -1));
        ASSERT_TRUE(gone_from_master("Killed by signal 9"));
        hubd->pump_logs(std::chrono::milliseconds(100));
        ASSERT_TRUE(hubd->send(c.request == answer_case_t::close ? close_request(logins[2].pid()) : cleanup_request()));
    } else {
        // `first` ends only once continued.
        ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
        ::close(std::exchange(first.link, -1));
        ::close(std::exchange(ending.link, -1));
        if (c.request == answer_case_t::close) {
            ASSERT_TRUE(hubd->send(close_request(logins[1].pid())));
            ASSERT_TRUE(hubd->send(close_request(logins[2].pid())));
        } else {
            logins[1].kill();
            logins[2].kill();
            ASSERT_TRUE(hubd->send(cleanup_request()));
        }
        ASSERT_TRUE(gone_from_master("Exited with status 0"));
        hubd->pump_logs(std::chrono::milliseconds(100));
        ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
    }

    const auto closed = [&](const nv::SessionFork& fork) {
        const auto session = static_cast<pid_t>(fork.pid());
        return session == ending.pid || (!c.killed_before && session == first.pid);
    };
    const auto names_closed = [&](const Session2HubdMessage& report) {
        return std::any_of(report.info().fork().begin(), report.info().fork().end(), closed);
    };
    const auto answer_tag = c.request == answer_case_t::close ? Session2HubdMessage::CLOSE_SESSION_RESPONSE
                                                              : Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE;
    const size_t answers = c.request == answer_case_t::close && !c.killed_before ? 2 : 1;
    std::vector<Session2HubdMessage> before;
    std::vector<Session2HubdMessage> after;
    // Until the answers, and then until a report of the sessions left,
    // unless the last one before the answers was already that.
    const auto last_report = [&]() -> const Session2HubdMessage* {
        return !after.empty() ? &after.back() : !before.empty() ? &before.back() : nullptr;
    };
    for (size_t answered = 0; answered < answers || !last_report() || names_closed(*last_report());) {
        const auto message = hubd->recv(std::chrono::seconds(60));
        ASSERT_TRUE(message) << answered << " answers, " << after.size() << " reports after them";
        if (message->tag() == answer_tag) {
            EXPECT_FALSE(message->has_error()) << message->ShortDebugString();
            ++answered;
        } else if (message->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
            (answered == 0 ? before : after).push_back(*message);
        }
    }

    std::vector<std::string> ended_before;
    for (const auto& report : before) {
        for (const auto& entry : session_entries(report, ending.pid))
            ended_before.push_back(entry);
    }
    EXPECT_EQ(std::count(ended_before.begin(), ended_before.end(), exit), 1) << "the exit before the answer";
    // Killed, it sent no list after the test's: the last report that names
    // it has its last list.
    const auto last_naming = std::find_if(before.rbegin(), before.rend(), [&](const Session2HubdMessage& report) {
        return !session_entries(report, ending.pid).empty();
    });
    if (c.killed_before && last_naming != before.rend()) {
        EXPECT_EQ(session_entries(*last_naming, ending.pid), (std::vector<std::string>{record, exit}));
    }
    for (const auto& report : after) {
        EXPECT_FALSE(names_closed(report))
            << "a report after the answer names a session it closed: " << ::testing::PrintToString(sessions_of(report));
    }
    EXPECT_TRUE(hubd->running());
}

INSTANTIATE_TEST_SUITE_P(
    orders, master_answer_order_test,
    ::testing::Values(answer_case_t{"close_for_one_then_another_that_ends_first", answer_case_t::close, false},
                      answer_case_t{"cleanup_whose_sessions_end_one_by_one", answer_case_t::cleanup, false},
                      answer_case_t{"close_for_a_session_killed_before", answer_case_t::close, true},
                      answer_case_t{"cleanup_after_a_session_was_killed", answer_case_t::cleanup, true}),
    [](const auto& test) { return std::string(test.param.name); });
