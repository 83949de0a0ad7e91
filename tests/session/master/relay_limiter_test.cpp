// The master's limit on the lines strangers cause in its session processes:
// the burst and rate of all sessions together and the report of what was
// left out, on a clock the test moves; the report when its window ends on a
// real event loop; and the handles of real child processes that flood both
// their pipes with marked and unmarked lines: every unmarked line reaches
// the master's log or its log pipe, the marked ones only up to the limit,
// without their mark, with one report of the rest.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "cf_log.h"
#include "cf_scoped_fd.h"
#include "nv_test_log.h"
#include "nv_test_peer.h"
#include "sn_fork.h"
#include "sn_log_setup.h"
#include "sn_relay_limiter.h"

namespace {

using namespace std::chrono_literals;
using nv_test::take_log_lines;

// Small enough to count by hand: 10 lines at once, then two a second.
sn_relay_limits_t small_limits()
{
    sn_relay_limits_t limits;
    limits.burst = 10;
    limits.lines_per_second = 2;
    limits.window = 5s;
    return limits;
}

struct RelayLimiter : ::testing::Test {
    RelayLimiter() { take_log_lines(); }

    boost::asio::io_context io;
    std::chrono::steady_clock::time_point now{};
};

TEST_F(RelayLimiter, OneBurstForAllSessionsAndOneReportAWindow)
{
    struct step_t {
        std::chrono::milliseconds at; // since the first step
        int first;                    // session pid, then pid + 1...
        int sessions;
        int lines; // each, one session after the other
        int relayed;
        // Written during the step.
        std::vector<std::string> log;
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
        // Written when the limiter goes.
        std::vector<std::string> at_end;
    };
    const std::vector<row_t> rows{
        {"the burst, then the rate; the report before the next line once the window ended",
         {{0ms, 101, 1, 14, 10, {}},
          {2000ms, 101, 1, 10, 4, {}},
          {5000ms, 101, 1, 1, 1, {"Warning: Session-101: 10 lines suppressed"}}},
         {}},
        {"within the burst: nothing to report", {{0ms, 101, 1, 10, 10, {}}, {9000ms, 101, 1, 10, 10, {}}}, {}},
        {"many sessions share the burst; one report names each with its count",
         {{0ms, 101, 5, 4, 10, {}}},
         {"Warning: Session-103 (2), Session-104 (4), Session-105 (4): 10 lines suppressed"}},
        {"beyond the sessions a report names, the others are counted together",
         {{0ms, 101, 1, 20, 10, {}}, {0ms, 102, 16, 1, 0, {}}},
         {"Warning: Session-101 (10), Session-102 (1), Session-103 (1), Session-104 (1), Session-105 (1), "
          "Session-106 (1), Session-107 (1), Session-108 (1) and 9 more sessions (9): 26 lines suppressed"}},
        {"a new window names the sessions afresh",
         {{0ms, 101, 3, 6, 10, {}},
          {5000ms, 103, 1, 12, 10, {"Warning: Session-102 (2), Session-103 (6): 8 lines suppressed"}}},
         {"Warning: Session-103: 2 lines suppressed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        now = {};
        auto limiter = std::make_unique<sn_relay_limiter_t>(io, small_limits(), [this] { return now; });
        std::map<int, sn_relay_limiter_t::share_t> shares;
        for (const auto& step : row.steps) {
            SCOPED_TRACE(step.at.count());
            now = std::chrono::steady_clock::time_point{} + step.at;
            int relayed = 0;
            for (int pid = step.first; pid < step.first + step.sessions; ++pid) {
                for (int line = 0; line < step.lines; ++line)
                    relayed += limiter->admit(shares[pid], pid, 10) ? 1 : 0;
            }
            EXPECT_EQ(relayed, step.relayed);
            EXPECT_EQ(take_log_lines(), step.log);
        }
        limiter.reset();
        EXPECT_EQ(take_log_lines(), row.at_end);
    }
}

// Lines cost their bytes as well as their count, each with what the log
// puts around it: at the master's own figures, lines of the longest text a
// session writes for a stranger (cf_log_marked_text_max) spend the bytes
// first. The pieces of a line cut by the relay cost their bytes but are one
// line, and a line left out is counted once.
TEST_F(RelayLimiter, LinesCostTheirBytesAndThePiecesOfALineAreOneLine)
{
    constexpr size_t longest = cf_log_marked_text_max;
    constexpr int64_t longest_cost = sn_line_bucket_t::cost(longest);
    static_assert(longest_cost == 4096, "the longest marked line costs what one pipe write takes");
    struct piece_t {
        size_t bytes;
        bool continues;
    };
    struct step_t {
        std::chrono::milliseconds at;
        std::vector<piece_t> pieces; // asked in turn, as one session's
        int repeat;                  // times
        int relayed;                 // pieces that went
    };
    struct row_t {
        const char* name;
        sn_relay_limits_t limits;
        std::vector<step_t> steps;
        std::vector<std::string> at_end;
    };
    sn_relay_limits_t few_lines;
    few_lines.burst = 3;
    few_lines.lines_per_second = 0;
    sn_relay_limits_t few_bytes;
    few_bytes.bytes_burst = 1000;
    few_bytes.bytes_per_second = 100;
    const std::vector<row_t> rows{
        {"the bytes' burst of the longest lines, then their rate",
         {},
         {{0ms, {{longest, false}}, 300, 256},
          {1000ms, {{longest, false}}, 10, 4},
          {61000ms, {{longest, false}}, 300, 240}},
         {"Warning: Session-101: 60 lines suppressed"}},
        {"short lines spend the lines first",
         {},
         {{0ms, {{10, false}}, 700, 600}, {1000ms, {{10, false}}, 20, 16}},
         {"Warning: Session-101: 104 lines suppressed"}},
        {"pieces of a line cost one line",
         few_lines,
         {{0ms, {{65535, false}, {65535, true}, {65535, true}}, 3, 9}, {0ms, {{10, false}}, 1, 0}},
         {"Warning: Session-101: 1 line suppressed"}},
        {"a piece beyond the bytes is left out, and counted as its line",
         few_bytes,
         {{0ms, {{900, false}, {100, true}}, 1, 1}, {0ms, {{0, false}}, 1, 0}, {1000ms, {{72, false}}, 1, 1}},
         {"Warning: Session-101: 2 lines suppressed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        now = {};
        auto limiter = std::make_unique<sn_relay_limiter_t>(io, row.limits, [this] { return now; });
        sn_relay_limiter_t::share_t share;
        for (const auto& step : row.steps) {
            SCOPED_TRACE(step.at.count());
            now = std::chrono::steady_clock::time_point{} + step.at;
            int relayed = 0;
            for (int i = 0; i < step.repeat; ++i) {
                for (const auto& piece : step.pieces)
                    relayed += limiter->admit(share, 101, piece.bytes, piece.continues) ? 1 : 0;
            }
            EXPECT_EQ(relayed, step.relayed);
        }
        take_log_lines();
        limiter.reset();
        EXPECT_EQ(take_log_lines(), row.at_end);
    }
}

// On a real event loop, as the master's handles run: the report comes when
// the window ends though no session writes again, and the wait for it
// never keeps the loop from running out of work.
TEST_F(RelayLimiter, TheReportComesWhenTheWindowEndsAndNeverKeepsTheLoopBusy)
{
    sn_relay_limits_t limits = small_limits();
    limits.window = 200ms;
    limits.lines_per_second = 0;
    sn_relay_limiter_t limiter(io, limits);
    sn_relay_limiter_t::share_t share;
    for (int line = 0; line < 12; ++line)
        limiter.admit(share, 101, 10);
    std::vector<std::string> lines;
    EXPECT_TRUE(nv_test::run_until(
        io,
        [&] {
            for (auto& line : take_log_lines())
                lines.push_back(std::move(line));
            return !lines.empty();
        },
        nv_test::peer_wait));
    EXPECT_EQ(lines, std::vector<std::string>{"Warning: Session-101: 2 lines suppressed"});

    // Another window, and a loop with nothing else to do: it ends at once,
    // and the report is written when the limiter goes.
    auto later = std::make_unique<sn_relay_limiter_t>(io, small_limits());
    sn_relay_limiter_t::share_t other;
    for (int line = 0; line < 11; ++line)
        later->admit(other, 102, 10);
    const auto begin = std::chrono::steady_clock::now();
    io.restart();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(take_log_lines().empty());
    later.reset();
    EXPECT_EQ(take_log_lines(), std::vector<std::string>{"Warning: Session-102: 1 line suppressed"});
}

// Child processes stand in for session processes: each writes many lines to
// its stderr and to its log pipe, every other one marked as a stranger's,
// and exits. Through the master's handles, every unmarked line reaches the
// master's log or its own log pipe; of the marked ones, the two together get
// the burst and no more, without the mark, and the limiter's one line tells
// how many lines of which processes were left out.
TEST_F(RelayLimiter, OnlyMarkedLinesOfFloodingSessionProcessesAreHeldToTheLimit)
{
    // The master's own log pipe, as HubD hands it. Read once per process:
    // each case runs in a process of its own.
    int master_pipe[2];
    ASSERT_EQ(::pipe2(master_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const cf_scoped_fd master_read(master_pipe[0]), master_write(master_pipe[1]);
    ::setenv("NIVRA_ADD_LOG_PIPE", std::to_string(master_pipe[1]).c_str(), 1);
    ASSERT_EQ(get_add_log_pipe(), master_pipe[1]) << "the log pipe was read before this test";

    constexpr int sessions = 4;
    constexpr int lines_per_pipe = 50;
    // Rates of nought: what gets through does not depend on the machine's
    // speed. A window longer than the test: the report comes when the
    // limiter goes.
    sn_relay_limits_t limits;
    limits.burst = 12;
    limits.lines_per_second = 0;
    limits.window = 1h;
    auto limiter = std::make_unique<sn_relay_limiter_t>(io, limits);

    struct session_t {
        pid_t pid = 0;
        cf_local_socket_t master_end;
        cf_local_socket_t link_end; // held, so that the link stays up
        std::unique_ptr<sn_fork_t> handle;
        bool finished = false;
        explicit session_t(boost::asio::io_context& loop) : master_end(loop), link_end(loop) {}
    };
    std::vector<std::unique_ptr<session_t>> children;
    std::string lines;
    for (int i = 0; i < lines_per_pipe; ++i) {
        lines += "Error: trusted " + std::to_string(i) + "\n";
        lines += cf_log_mark_byte + std::string("Error: flood ") + std::to_string(i) + "\n";
    }
    for (int i = 0; i < sessions; ++i) {
        auto session = std::make_unique<session_t>(io);
        boost::asio::local::connect_pair(session->master_end, session->link_end);
        int err[2], log[2];
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
        session->pid = ::fork();
        ASSERT_GE(session->pid, 0);
        if (session->pid == 0) {
            if (::dup2(err[1], STDERR_FILENO) < 0)
                ::_exit(1);
            const bool written =
                ::write(STDERR_FILENO, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
                ::write(log[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
            ::_exit(written ? 0 : 2);
        }
        ::close(err[1]);
        ::close(log[1]);
        session_t& s = *session;
        s.handle = std::make_unique<sn_fork_t>(io, s.pid, boost::asio::posix::stream_descriptor(io, err[0]),
                                               boost::asio::posix::stream_descriptor(io, log[0]),
                                               std::move(s.master_end), *limiter, [&s] { s.finished = true; });
        children.push_back(std::move(session));
    }
    // The manager reaps the session processes and tells their handles.
    ASSERT_TRUE(nv_test::run_until(
        io,
        [&] {
            for (auto& child : children) {
                int status = 0;
                if (child->pid > 0 && ::waitpid(child->pid, &status, WNOHANG) == child->pid) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    child->handle->exited(status);
                    child->pid = -child->pid;
                }
            }
            return std::all_of(children.begin(), children.end(), [](const auto& c) { return c->finished; });
        },
        nv_test::peer_wait));
    children.clear();
    limiter.reset();

    size_t relayed = 0;
    size_t trusted = 0;
    std::vector<std::string> reports;
    for (const auto& line : take_log_lines()) {
        EXPECT_EQ(line.find(cf_log_mark_byte), std::string::npos) << line;
        if (line.rfind("Notice: [F-", 0) == 0 && line.find("] Error: flood ") != std::string::npos)
            ++relayed;
        else if (line.rfind("Notice: [F-", 0) == 0 && line.find("] Error: trusted ") != std::string::npos)
            ++trusted;
        else if (line.find("suppressed") != std::string::npos)
            reports.push_back(line);
    }
    std::string piped(1 << 16, '\0');
    const ssize_t got = ::read(master_read.get(), piped.data(), piped.size());
    piped.resize(got > 0 ? static_cast<size_t>(got) : 0);
    size_t piped_relayed = 0;
    size_t piped_trusted = 0;
    for (size_t start = 0, end; (end = piped.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = piped.substr(start, end - start);
        EXPECT_EQ(line.rfind("F-", 0), 0u) << line;
        EXPECT_EQ(line.find(cf_log_mark_byte), std::string::npos) << line;
        piped_relayed += line.find(": Error: flood ") != std::string::npos ? 1 : 0;
        piped_trusted += line.find(": Error: trusted ") != std::string::npos ? 1 : 0;
    }

    EXPECT_EQ(trusted, static_cast<size_t>(sessions * lines_per_pipe));
    EXPECT_EQ(piped_trusted, static_cast<size_t>(sessions * lines_per_pipe));
    EXPECT_EQ(relayed + piped_relayed, 12u) << piped;
    ASSERT_EQ(reports.size(), 1u);
    // Every session is named, with its count; the counts add up.
    const std::regex named("Session-[0-9]+ \\(([0-9]+)\\)");
    size_t sum = 0;
    size_t names = 0;
    for (auto it = std::sregex_iterator(reports[0].begin(), reports[0].end(), named); it != std::sregex_iterator();
         ++it) {
        ++names;
        sum += std::stoul((*it)[1]);
    }
    const size_t left_out = 2 * sessions * lines_per_pipe - 12;
    EXPECT_EQ(names, static_cast<size_t>(sessions)) << reports[0];
    EXPECT_EQ(sum, left_out) << reports[0];
    EXPECT_NE(reports[0].find(": " + std::to_string(left_out) + " lines suppressed"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[0].rfind("Warning: Session-", 0), 0u) << reports[0];
}

} // namespace
