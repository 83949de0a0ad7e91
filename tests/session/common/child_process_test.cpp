// The child-process core over real pipes: when the handle is finished,
// depending on when the pipes end and on the drain bound, with an owner
// that destroys the handle from within its report; and which lines it asks
// about before relaying them, a session's marked ones or all of a
// component's, never marked by this process and their text escaped.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "cf_log.h"
#include "cf_scoped_fd.h"
#include "nv_test_log.h"
#include "sn_child_process.h"

namespace {

using namespace std::chrono_literals;
using state_t = sn_child_process_t::state_t;

// How the writer's end of the child's stderr ends.
enum class pipe_end_t {
    before_reaping, // closed before the owner reports the reaping
    after_reaping,  // closed a while after it
    held,           // held for longer than any drain bound
};

struct core_case_t {
    const char* name;
    std::optional<std::chrono::milliseconds> drain_bound;
    pipe_end_t pipe_end;
    // The state a while after the reaping, before the writer lets go.
    state_t after_reaping;
};

void PrintTo(const core_case_t& c, std::ostream* out) { *out << c.name; }

const core_case_t core_cases[] = {
    {"closed first, unbounded", std::nullopt, pipe_end_t::before_reaping, state_t::finished},
    {"closed first, bounded", 100ms, pipe_end_t::before_reaping, state_t::finished},
    {"closed after the reaping, unbounded", std::nullopt, pipe_end_t::after_reaping, state_t::exited},
    {"closed after the reaping, within the bound", 10s, pipe_end_t::after_reaping, state_t::exited},
    {"held, unbounded: the pipe decides", std::nullopt, pipe_end_t::held, state_t::exited},
    {"held past the bound", 100ms, pipe_end_t::held, state_t::finished},
};

class child_process_test : public ::testing::TestWithParam<core_case_t> {
protected:
    child_process_test()
    {
        child = ::fork();
        if (child < 0)
            throw std::runtime_error("fork");
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~child_process_test() override
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    void run_for(std::chrono::milliseconds slice)
    {
        const auto end = std::chrono::steady_clock::now() + slice;
        io.restart();
        io.run_for(slice);
        std::this_thread::sleep_until(end);
    }
    template <class Done> bool run_until(Done done)
    {
        for (int i = 0; i < 500 && !done(); ++i)
            run_for(20ms);
        return done();
    }

    boost::asio::io_context io;
    pid_t child = -1;
};

TEST_P(child_process_test, finishes_once_when_reaped_and_drained)
{
    const core_case_t& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    cf_scoped_fd writer(fds[1]);

    int finished = 0;
    int stopping = 0;
    std::unique_ptr<sn_child_process_t> core;
    core = std::make_unique<sn_child_process_t>(
        io, child, boost::asio::posix::stream_descriptor(io, fds[0]), boost::asio::posix::stream_descriptor(io),
        sn_child_process_t::settings_t{"Test", "T", std::chrono::hours(1), c.drain_bound}, [&] { ++stopping; },
        [&] {
            ++finished;
            // As an owner may: the handle goes within its own report.
            core.reset();
        });
    EXPECT_EQ(core->peer(), "Test-" + std::to_string(child));
    EXPECT_EQ(core->state(), state_t::running);

    if (c.pipe_end == pipe_end_t::before_reaping) {
        writer.reset();
        ASSERT_TRUE(run_until([&] { return core->state() == state_t::terminating; }));
        // The end of a pipe starts the grace, once.
        EXPECT_EQ(stopping, 1);
    }
    core->reaped();
    if (c.after_reaping == state_t::finished) {
        ASSERT_TRUE(run_until([&] { return finished > 0; }));
    } else {
        run_for(300ms);
        ASSERT_TRUE(core);
        EXPECT_EQ(core->state(), c.after_reaping);
        EXPECT_EQ(finished, 0);
        writer.reset();
        ASSERT_TRUE(run_until([&] { return finished > 0; }));
    }
    run_for(50ms);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(core);
}

INSTANTIATE_TEST_SUITE_P(rows, child_process_test, ::testing::ValuesIn(core_cases));

// A session's marked lines are asked about, each with its bytes; the
// pieces of one cut at the relay's cap are one line: once its first piece
// is left out, the rest go unasked. A component's lines are all asked
// about, marked or not.
TEST_F(child_process_test, asks_about_marked_lines_of_a_session_and_every_line_of_a_component)
{
    const std::string mark(1, cf_log_mark_byte);
    const size_t cap = sn_line_relay_t::max_line;
    const std::string long_line(cap + 100, 'x');
    struct row_t {
        const char* name;
        bool reads_marks;
        std::string written;
        bool admit;
        // Each asked about as "<marked> <bytes> <continues>".
        std::vector<std::string> asked;
        // The bytes of each line relayed, or its text when short.
        std::vector<std::string> relayed;
    };
    const std::string tag = "[T-" + std::to_string(child) + "] ";
    const auto relayed_text = [&](const std::string& text) { return "Notice: " + tag + text; };
    const row_t rows[] = {
        {"session: the mark goes; the line asked about is left out",
         true,
         mark + "Error: forged\nError: trusted\n",
         false,
         {"1 13 0"},
         {relayed_text("Error: trusted")}},
        {"session: a marked line cut in pieces, left out, is asked about once",
         true,
         mark + long_line + "\nError: trusted\n",
         false,
         {"1 " + std::to_string(cap - 1) + " 0"},
         {relayed_text("Error: trusted")}},
        {"session: a marked line cut in pieces that goes is asked about piece by piece",
         true,
         mark + long_line + "\n",
         true,
         {"1 " + std::to_string(cap - 1) + " 0", "1 101 1"},
         {relayed_text(std::string(cap - 1, 'x')), relayed_text(std::string(101, 'x'))}},
        {"component: a line that begins with the byte forges nothing",
         false,
         mark + "Error: forged\nError: trusted\n",
         true,
         {"0 14 0", "0 14 0"},
         {relayed_text("\\x1eError: forged"), relayed_text("Error: trusted")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        cf_scoped_fd writer(fds[1]);
        std::vector<std::string> asked;
        sn_child_process_t::settings_t settings{"Test", "T", std::chrono::hours(1), std::nullopt};
        settings.reads_marks = row.reads_marks;
        settings.admit_line = [&](bool marked, size_t bytes, bool continues) {
            asked.push_back(std::to_string(marked) + " " + std::to_string(bytes) + " " + std::to_string(continues));
            return row.admit;
        };
        bool ended = false;
        sn_child_process_t core(
            io, child, boost::asio::posix::stream_descriptor(io, fds[0]), boost::asio::posix::stream_descriptor(io),
            settings, [&] { ended = true; }, nullptr);
        nv_test::take_log_lines();
        std::thread writing([&] {
            cf_write_all(writer.get(), row.written.data(), row.written.size());
            writer.reset();
        });
        const bool finished = run_until([&] { return ended; });
        writing.join();
        ASSERT_TRUE(finished);
        EXPECT_TRUE(nv_test::marked_log_lines().empty());
        std::vector<std::string> relayed;
        for (const auto& line : nv_test::take_log_lines()) {
            if (line.find(tag) != std::string::npos)
                relayed.push_back(line);
        }
        EXPECT_EQ(asked, row.asked);
        EXPECT_EQ(relayed, row.relayed);
    }
}

} // namespace
