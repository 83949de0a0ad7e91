// The bucket of strangers' syslog lines that a master shares with every
// session process it forks: the burst is for all of them together, a draw
// in one process is seen by the others, unmarked records never draw, and a
// process without the bucket is never held back. Lines cost their bytes as
// well as their count, and a session's count of the lines it left out is
// written whether or not strangers have emptied the bucket. Each case runs
// in a child of its own: the bucket is mapped once per process.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cf_log.h"
#include "nv_test_dev_log.h"
#include "nv_test_files.h"
#include "nv_test_process.h"
#include "sn_line_bucket.h"

namespace {

// Far faster than the rates refill: a draw loop of the burst's size takes
// microseconds, in which the bucket gets no whole line back.
int draws(int count, size_t bytes = 0)
{
    int drawn = 0;
    for (int i = 0; i < count; ++i)
        drawn += sn_line_bucket_t::draw(bytes) ? 1 : 0;
    return drawn;
}

// The longest text a session writes for a stranger, and its cost: what one
// pipe write keeps whole.
constexpr size_t longest = cf_log_marked_text_max;
static_assert(sn_line_bucket_t::cost(longest) == 4096, "the longest marked line costs a pipe write");
constexpr int longest_burst = sn_line_bucket_t::bytes_burst / 4096;

TEST(LineBucket, ProcessesForkedAfterTheSharingDrawFromOneBurst)
{
    const auto child = nv_test::run_child([] {
        // Not shared yet: nothing is held back.
        if (draws(2 * sn_line_bucket_t::burst, longest) != 2 * sn_line_bucket_t::burst)
            return 1;
        sn_line_bucket_t::share();
        sn_line_bucket_t::share(); // once per process
        const pid_t session = ::fork();
        if (session == 0)
            ::_exit(draws(400) == 400 ? 0 : 1);
        int status = 0;
        if (::waitpid(session, &status, 0) != session || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 2;
        // What the other process drew is gone for this one too.
        const int rest = draws(sn_line_bucket_t::burst);
        if (rest < sn_line_bucket_t::burst - 400 || rest > sn_line_bucket_t::burst - 400 + 2)
            return 3;
        // An unmarked record goes without drawing; a marked one finds none.
        if (!sn_line_bucket_t::syslog_gate(false, 0) || sn_line_bucket_t::syslog_gate(true, 0))
            return 4;
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

// Long lines spend the bytes before the lines: 256 of the longest at once.
// A line refused for its bytes takes no line: once the bytes come back,
// short lines find the lines the long ones left.
TEST(LineBucket, LinesCostTheirBytesAndARefusedOneTakesNothing)
{
    const auto child = nv_test::run_child([] {
        sn_line_bucket_t::share();
        const int longest_drawn = draws(longest_burst + 1000, longest);
        std::cout << "longest " << longest_drawn << "\n";
        if (longest_drawn < longest_burst || longest_drawn > longest_burst + 2)
            return 1;
        // A second brings 16 KiB back: 256 short lines' worth, which the
        // lines left have room for. Had the refused lines taken theirs,
        // 16 would be left.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int short_drawn = draws(sn_line_bucket_t::burst, 0);
        std::cout << "short " << short_drawn << "\n";
        return short_drawn >= sn_line_bucket_t::bytes_per_second / sn_line_bucket_t::line_overhead ? 0 : 2;
    });
    EXPECT_EQ(child.status, 0) << child.out << child.err;
}

// Strangers keep the bucket empty: the session's count of its lines left
// out still goes, once its window has passed, at its next record.
TEST(LineBucket, TheCountOfLinesLeftOutGoesWhenStrangersEmptiedTheBucket)
{
    const auto child = nv_test::run_child([] {
        return nv_test::with_dev_log([](int fd) {
            sn_line_bucket_t::share();
            draws(longest_burst + 10, longest);
            if (sn_line_bucket_t::syslog_gate(true, longest))
                std::cout << "a line went\n";
            std::this_thread::sleep_for(sn_line_bucket_t::report_window + std::chrono::milliseconds(100));
            draws(longest_burst + 10, longest);
            if (sn_line_bucket_t::syslog_gate(true, longest))
                std::cout << "a line went\n";
            std::cout << nv_test::next_datagram(fd) << "\n" << ::getpid() << "\n";
        });
    });
    if (child.status == nv_test::dev_log_skip_status)
        GTEST_SKIP() << "no private /dev/log: " << child.out;
    ASSERT_EQ(child.status, 0) << child.err;
    const auto lines = nv_test::split_lines(child.out);
    ASSERT_EQ(lines.size(), 2u) << child.out;
    const std::string said = ": Session-" + lines[1] + ": 1 line suppressed";
    EXPECT_EQ(lines[0].rfind("<12> ", 0), 0u) << lines[0];
    EXPECT_GE(lines[0].size(), said.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), said.size())), said) << lines[0];
}

} // namespace
