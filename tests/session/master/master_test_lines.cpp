// The master's log under strangers' floods, through the real executable:
// strangers (uids other than root and the login's user) send bad frames to
// ".public" of some sessions while root's tool sends them to another. Every
// line root's frames cause reaches the master's log, however many; the lines
// the strangers cause are bounded for all sessions together and counted in
// the master's reports, which never name the trusted session. In syslog
// mode, where each session writes its own lines, the strangers' lines of all
// sessions share one bound too.

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "hubd_public_ipc.pb.h"
#include "master_test_support.h"
#include "user_sockets_peers.h"

using namespace master_test;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uid_t stranger_uid = 54321;
// Root's frames: far beyond a burst the master once gave each session.
constexpr int trusted_frames = 400;
// Each stranger's frames to each of its sessions: together beyond the
// master's burst of strangers' lines.
constexpr int stranger_frames = 300;
constexpr double burst = 600;
constexpr double lines_per_second = 16;
// The byte with which a session marks a stranger's line for its master:
// the master's log never shows it.
constexpr char mark = '\x1e';

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// A GET_PRB_REQUEST without its uid: the session logs it at Debug, with its
// failure, and closes the connection.
std::string bad_frame()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::GET_PRB_REQUEST);
    return frame(request.SerializeAsString());
}

// A request whose incident holds scan reports nested 90 deep, where 16
// lack their object: each path the line names is some 800 bytes long.
std::string deep_frame()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::MY_APPINFO_NOTIFICATION);
    auto* incident = request.add_incident();
    incident->set_origin(nv::APP_CONSOLE_TOOL);
    incident->set_origin_pid(1);
    nv::ScanReport* report = incident->mutable_mail_incident()->mutable_viruses()->add_scan_report();
    for (int depth = 0; depth < 90; ++depth) {
        report->set_object("/o");
        report = report->add_item();
    }
    report->set_object("/o");
    for (int i = 0; i < 16; ++i)
        report->add_item();
    return frame(request.SerializePartialAsString());
}

// A tool of `uid` (root stays root) that sends `frames` frames (bad ones
// unless given) to each of `paths` in turn, each on a connection of its own
// that it reads until the session closes it. Its status is 0 when every
// frame went.
pid_t start_tool(uid_t uid, const std::vector<std::string>& paths, int frames, const std::string& bytes = bad_frame())
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (uid != 0 && !user_sockets::drop_to(uid))
        ::_exit(1);
    for (int i = 0; i < frames; ++i) {
        for (const auto& path : paths) {
            const int fd = nv_test::connect_to(path);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                ::_exit(2);
            char byte;
            while (::read(fd, &byte, 1) > 0) {
            }
            ::close(fd);
        }
    }
    ::_exit(0);
}

// Reads the daemon's lines while the tools run, so that no pipe fills: true
// when all of them ended well within the timeout.
bool wait_tools(hubd_t& hubd, std::vector<pid_t> tools, milliseconds timeout = seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool all_well = true;
    while (!tools.empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            for (const pid_t tool : tools) {
                ::kill(tool, SIGKILL);
                ::waitpid(tool, nullptr, 0);
            }
            return false;
        }
        hubd.pump(milliseconds(20));
        for (auto it = tools.begin(); it != tools.end();) {
            int status = 0;
            if (::waitpid(*it, &status, WNOHANG) == *it) {
                all_well = all_well && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                it = tools.erase(it);
            } else {
                ++it;
            }
        }
    }
    return all_well;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The lines left out that the master's reports count, and the reports.
struct reports_t {
    uint64_t left_out = 0;
    std::vector<std::string> lines;
};

reports_t reports_in(const std::string& log, const std::string& tail)
{
    reports_t reports;
    static const std::regex report("^Warning: (Session-.*): ([0-9]+) lines? suppressed$");
    for (const auto& line : lines_of(log)) {
        std::smatch match;
        if (!std::regex_match(line, match, report))
            continue;
        if (!tail.empty() && line.find(tail) == std::string::npos)
            continue;
        reports.left_out += std::stoull(match[2].str());
        reports.lines.push_back(line);
    }
    return reports;
}

class master_lines_test : public master_fixture_t {
protected:
    // Logins of their own, each with its session process serving ".public"
    // to every user.
    void open_sessions(hubd_t& hubd, size_t count, bool from_master = false)
    {
        // Strangers reach ".public" through the temporary directory.
        ASSERT_EQ(::chmod(surroundings.temp_dir().c_str(), 0711), 0);
        for (size_t i = 0; i < count; ++i) {
            logins.push_back(from_master ? login_t::new_namespace_from(hubd.pid()) : login_t::new_namespace());
            const pid_t session = open_session(hubd, logins.back().pid()).session();
            ASSERT_NE(session, 0);
            sessions.push_back(session);
            paths.push_back(work_dir_of(surroundings.temp_dir(), logins.back().pid()) + "/run/.public");
        }
        for (const auto& path : paths) {
            const auto deadline = std::chrono::steady_clock::now() + seconds(60);
            struct stat st {};
            while (::stat(path.c_str(), &st) != 0) {
                ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << path;
                hubd.pump(milliseconds(20));
            }
        }
    }

    std::vector<login_t> logins;
    std::vector<pid_t> sessions;
    std::vector<std::string> paths;
};

// The session process at Debug writes three lines for each bad frame; root's
// 1 200 all reach the master's log, after the strangers' floods of two other
// sessions have spent the master's burst. The strangers' lines that reach
// it stay within the burst and the rate, and with those the reports count,
// make up all that their sessions wrote.
TEST_F(master_lines_test, a_trusted_sessions_lines_all_reach_the_log_while_strangers_flood_others)
{
    auto hubd = start();
    ASSERT_NO_FATAL_FAILURE(open_sessions(*hubd, 3));
    const std::string trusted = "F-" + pid_text(sessions[0]) + ": ";
    const std::vector<std::string> flooded{"F-" + pid_text(sessions[1]) + ": ", "F-" + pid_text(sessions[2]) + ": "};

    const auto flood_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(stranger_uid, {paths[1], paths[2]}, stranger_frames),
                                   start_tool(stranger_uid + 1, {paths[1], paths[2]}, stranger_frames)}));
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(0, {paths[0]}, trusted_frames)}));

    // Every line of root's frames, and the report of the strangers' lines
    // left out once its window has ended.
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    std::string log;
    for (;;) {
        hubd->pump(milliseconds(50));
        log = hubd->log(source_t::stderr_pipe);
        const bool all_trusted = count_of(log, trusted + "Debug: Public 0x") >= 3 * trusted_frames;
        if (all_trusted && !reports_in(log, {}).lines.empty())
            break;
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
            << count_of(log, trusted + "Debug: Public 0x") << " of root's lines reached the log";
    }
    const auto flood_ended = std::chrono::steady_clock::now();
    EXPECT_EQ(count_of(log, trusted + "Debug: Public 0x"), 3u * trusted_frames);
    for (const auto& line : lines_of(log))
        EXPECT_EQ(line.find(mark), std::string::npos) << line;

    // The strangers' lines: within the bound, and counted. The last report
    // comes when its window ends.
    const uint64_t written = 2u * 2u * stranger_frames * 3u;
    uint64_t relayed = 0;
    reports_t reports;
    const auto counted_by = std::chrono::steady_clock::now() + seconds(30);
    do {
        hubd->pump(milliseconds(200));
        log = hubd->log(source_t::stderr_pipe);
        relayed = count_of(log, flooded[0] + "Debug: Public 0x") + count_of(log, flooded[1] + "Debug: Public 0x");
        reports = reports_in(log, {});
    } while (relayed + reports.left_out < written && std::chrono::steady_clock::now() < counted_by);
    EXPECT_EQ(relayed + reports.left_out, written);
    const double elapsed = std::chrono::duration<double>(flood_ended - flood_began).count();
    EXPECT_LE(static_cast<double>(relayed), burst + lines_per_second * elapsed + 1) << elapsed << " s";
    EXPECT_GT(reports.left_out, 0u);
    const std::string named = "Session-" + pid_text(sessions[0]);
    for (const auto& report : reports.lines) {
        EXPECT_EQ(report.find(named + " "), std::string::npos) << report;
        EXPECT_EQ(report.find(named + ":"), std::string::npos) << report;
    }
    EXPECT_TRUE(hubd->running());
}

// A stranger's line reaches the master's log cut where the session wrote
// it, so that it went to the master in one pipe write: "Error: " and at
// most 4032 bytes of text, the count of what was cut at its end. Root's
// line of the same frame is not cut, and names the first 8 paths missing
// and how many more.
TEST_F(master_lines_test, a_strangers_line_is_cut_to_one_pipe_write_and_roots_is_not)
{
    auto hubd = start();
    ASSERT_NO_FATAL_FAILURE(open_sessions(*hubd, 1));
    const std::string prefix = "F-" + pid_text(sessions[0]) +
                               ": Error: Can't parse message of type \"nv.Public2HubdMessage\" because it is "
                               "missing required fields: incident[0].mail_incident.viruses.scan_report[0].item[0].";
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(stranger_uid, {paths[0]}, 1, deep_frame())}));
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, " bytes cut]\n"));
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(0, {paths[0]}, 1, deep_frame())}));
    ASSERT_TRUE(hubd->wait_log(source_t::stderr_pipe, ", and 8 more\n"));
    std::vector<std::string> lines;
    for (const auto& line : lines_of(hubd->log(source_t::stderr_pipe))) {
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << hubd->log(source_t::stderr_pipe);
    const std::string relayed = "F-" + pid_text(sessions[0]) + ": ";
    const std::regex cut(".*\\.\\.\\. \\[[0-9]+ bytes cut\\]");
    EXPECT_LE(lines[0].size() - relayed.size(), std::string("Error: ").size() + 4032);
    EXPECT_TRUE(std::regex_match(lines[0], cut)) << lines[0].substr(lines[0].size() - 40);
    EXPECT_GT(lines[1].size(), 8 * 700u);
    EXPECT_EQ(lines[1].find(" bytes cut]"), std::string::npos);
    EXPECT_TRUE(hubd->running());
}

// In syslog mode each session writes its own lines: strangers flooding two
// sessions get, in syslog, the master's bound of all sessions together, and
// each session says how many of its lines it left out; root's lines in
// another session all go.
TEST_F(master_lines_test, in_syslog_strangers_lines_of_all_sessions_share_one_bound)
{
    std::string why;
    if (!private_syslog_supported(&why))
        GTEST_SKIP() << "no syslog to read: " << why;
    options_t options;
    options.private_syslog = true;
    auto hubd = std::make_unique<hubd_t>(options);
    hubd->configure(1, surroundings.with_public_socket(
                           make_config(state_path(), nv::LOG_LEVEL_DEBUG, syslog_log("nvtest", nv::Log::LOCAL1))));
    hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    ASSERT_NO_FATAL_FAILURE(open_sessions(*hubd, 3, true));

    const auto flood_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(stranger_uid, {paths[1], paths[2]}, stranger_frames),
                                   start_tool(stranger_uid + 1, {paths[1], paths[2]}, stranger_frames)}));
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(0, {paths[0]}, trusted_frames)}));
    // Every line of root's frames: they come through syslog, behind the
    // strangers' that their sessions wrote first.
    const std::string roots = "nvtest F[" + pid_text(sessions[0]) + "]: Public 0x";
    ASSERT_TRUE(hubd->wait_log_count(source_t::syslog, roots, 3u * trusted_frames, seconds(30)))
        << hubd->log(source_t::syslog);

    const std::string log = hubd->log(source_t::syslog);
    // The bound holds for every span from the flood's beginning: up to the
    // log read, whatever the sessions still had of the strangers' frames
    // when the tools ended.
    const auto read_at = std::chrono::steady_clock::now();
    const auto lines_of_session = [&](pid_t session) {
        return count_of(log, "nvtest F[" + pid_text(session) + "]: Public 0x");
    };
    EXPECT_EQ(count_of(log, roots), 3u * trusted_frames);
    const size_t strangers = lines_of_session(sessions[1]) + lines_of_session(sessions[2]);
    const double elapsed = std::chrono::duration<double>(read_at - flood_began).count();
    EXPECT_LT(strangers, 2u * 2u * stranger_frames * 3u);
    EXPECT_LE(static_cast<double>(strangers), burst + lines_per_second * elapsed + 1) << elapsed << " s";
    EXPECT_EQ(log.find(mark), std::string::npos);

    // A stranger's next frame after the window: its session says how many
    // of its lines it left out.
    hubd->pump(milliseconds(5500));
    ASSERT_TRUE(wait_tools(*hubd, {start_tool(stranger_uid, {paths[1], paths[2]}, 1)}));
    EXPECT_TRUE(hubd->wait_log(source_t::syslog, " lines suppressed", seconds(10))) << hubd->log(source_t::syslog);
    const std::string counted = hubd->log(source_t::syslog);
    EXPECT_TRUE(counted.find("]: Session-" + pid_text(sessions[1]) + ": ") != std::string::npos ||
                counted.find("]: Session-" + pid_text(sessions[2]) + ": ") != std::string::npos)
        << counted;
    EXPECT_TRUE(hubd->running());
}

} // namespace
