// The bucket of strangers' syslog lines that a master shares with every
// session process it forks: the burst is for all of them together, a draw
// in one process is seen by the others, unmarked records never draw, and a
// process without the bucket is never held back. Each case runs in a child
// of its own: the bucket is mapped once per process.

#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nv_test_process.h"
#include "sn_line_bucket.h"

namespace {

// Far faster than the rate refills: a draw loop of the burst's size takes
// microseconds, in which the bucket gets no whole line back.
int draws(int count)
{
    int drawn = 0;
    for (int i = 0; i < count; ++i)
        drawn += sn_line_bucket_t::draw() ? 1 : 0;
    return drawn;
}

TEST(LineBucket, ProcessesForkedAfterTheSharingDrawFromOneBurst)
{
    const auto child = nv_test::run_child([] {
        // Not shared yet: nothing is held back.
        if (draws(2 * sn_line_bucket_t::burst) != 2 * sn_line_bucket_t::burst)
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
        if (!sn_line_bucket_t::syslog_gate(false) || sn_line_bucket_t::syslog_gate(true))
            return 4;
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

} // namespace
