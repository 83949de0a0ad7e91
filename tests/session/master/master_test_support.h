#pragma once
// What the tests of the master's session processes share: a master started
// and configured by the stand-in HubD, the OPEN and CLOSE round trips, the
// process-state file read back, and what a session process needs around it.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "public_sink.h"
#include "sn_state.pb.h"
#include "test_hubd.h"
#include "test_process.h"

namespace master_test {

using namespace test_hubd;
using nv::Session2HubdMessage;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "<Level>: <text>", or with `relayed` also "F-<pid>: <Level>: <text>": a
// whole record line as the log pipe carries it.
inline bool is_record_line(const std::string& line, bool relayed = false)
{
    size_t at = 0;
    if (relayed && line.rfind("F-", 0) == 0) {
        at = 2;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
            ++at;
        if (at == 2 || line.compare(at, 2, ": ") != 0)
            return false;
        at += 2;
    }
    for (const char* level : {"Debug", "Info", "Notice", "Warning", "Error"}) {
        const std::string head = std::string(level) + ": ";
        if (line.compare(at, head.size(), head) == 0)
            return line.size() > at + head.size();
    }
    return false;
}

// The lines of a text; what follows the last newline is not a line yet.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// (pid, start time) of a saved login.
using saved_t = std::pair<uint32_t, uint64_t>;

// The entries of a process-state file, sorted; nullopt when it does not
// parse.
inline std::optional<std::vector<saved_t>> read_state(const std::string& path)
{
    sn::State state;
    if (!state.ParseFromString(read_file(path)))
        return std::nullopt;
    std::vector<saved_t> entries;
    for (const auto& entry : state.process_id())
        entries.emplace_back(entry.pid(), entry.starttime());
    std::sort(entries.begin(), entries.end());
    return entries;
}

inline std::string state_bytes(const std::vector<saved_t>& entries)
{
    sn::State state;
    for (const auto& [pid, starttime] : entries) {
        auto* entry = state.add_process_id();
        entry->set_pid(pid);
        entry->set_starttime(starttime);
    }
    return state.SerializeAsString();
}

inline saved_t saved(const login_t& login) { return {static_cast<uint32_t>(login.pid()), start_time(login.pid())}; }

struct opened_t {
    Session2HubdMessage response;
    // The information report that announced a new session process, if any:
    // it comes before the answer.
    std::optional<Session2HubdMessage> report;

    // The newest session process of the report, 0 without one.
    pid_t session() const
    {
        if (!report || report->info().fork_size() == 0)
            return 0;
        return static_cast<pid_t>(report->info().fork(report->info().fork_size() - 1).pid());
    }
};

// OPEN for `pid`: its answer, and the report of a new session process that
// came before it.
inline opened_t open_session(hubd_t& hubd, pid_t pid)
{
    hubd.send(open_request(pid));
    opened_t opened;
    for (;;) {
        const auto message = hubd.recv();
        if (!message)
            throw std::runtime_error("no OPEN_SESSION_RESPONSE");
        if (message->tag() == Session2HubdMessage::MY_INFO_NOTIFICATION) {
            opened.report = *message;
        } else if (message->tag() == Session2HubdMessage::OPEN_SESSION_RESPONSE) {
            opened.response = *message;
            return opened;
        }
    }
}

// Waits for the next information report and gives its session processes.
inline std::vector<pid_t> next_info_sessions(hubd_t& hubd)
{
    const auto info = hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    std::vector<pid_t> pids;
    for (const auto& fork : info.info().fork())
        pids.push_back(static_cast<pid_t>(fork.pid()));
    return pids;
}

// Waits until the session process `session` says it has started: it has
// entered the login's mount namespace by then. Reports name a session
// process as soon as it is forked, before that.
inline bool session_started(hubd_t& hubd, pid_t session)
{
    return hubd.wait_log(source_t::stderr_pipe, "F-" + std::to_string(session) + ": Notice: Start\n");
}

// A report sent after every handler that ran before it: waiting for one
// lets the master finish what it was doing. It may have been sent before
// the master read what the test sent last: a test that asserts what a
// message of its own did waits for that message's answer or report.
inline void settle(hubd_t& hubd) { hubd.expect(Session2HubdMessage::MY_STAT_NOTIFICATION); }

// Waits for the first information report that carries configuration
// `revision` or a later one, and gives it. The master stamps a report with
// the configuration it has applied whole by the time it builds it; a
// report built before, and paced, may still carry the one before.
inline Session2HubdMessage configured(hubd_t& hubd, unsigned revision)
{
    for (;;) {
        auto report = hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
        if (report.config_revision() >= revision)
            return report;
    }
}

// The names in a directory, sorted.
inline std::vector<std::string> dir_names(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// What a session process needs around it: HubD's public socket, which these
// tests never look at (a sink takes every connection), and a temporary
// directory of the test's own for its work directory, named in TMPDIR while
// this lives, so that the daemons the test starts inherit it and a session
// process killed without its clean-up leaves nothing on the machine.
class session_surroundings_t {
public:
    nv::SessionConfig with_public_socket(nv::SessionConfig config) const
    {
        config.set_public_socket_path(sink.path());
        return config;
    }
    // The temporary directory the session processes make their work
    // directories in.
    const std::string& temp_dir() const { return temp.path(); }

private:
    scratch_dir_t temp;
    nv_test::tmpdir_scope_t tmpdir{temp.path()};
    public_sink_t sink{temp.file("hubd-public")};
};

// A master whose state file lives in a scratch directory of the test.
class master_fixture_t : public ::testing::Test {
protected:
    std::string state_path() const { return dir.file("state"); }

    nv::SessionConfig config(nv::LogLevel level = nv::LOG_LEVEL_DEBUG) const
    {
        return surroundings.with_public_socket(make_config(state_path(), level, stderr_log()));
    }

    // Starts a master and answers its first request; the report that
    // follows the answer has been received.
    std::unique_ptr<hubd_t> start(options_t options = {}, unsigned revision = 1)
    {
        auto hubd = std::make_unique<hubd_t>(std::move(options));
        hubd->configure(revision, config());
        hubd->expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
        return hubd;
    }

    scratch_dir_t dir;
    session_surroundings_t surroundings;
};

} // namespace master_test
