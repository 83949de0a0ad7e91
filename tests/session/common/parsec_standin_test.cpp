// What other tests rely on of the PARSEC stand-in: process labels shared with
// forked processes, file labels in an extended attribute, its permission
// rule and failures on demand.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nv_test_parsec.h"
#include "standin_parsec.h"

namespace {

class ParsecStandin : public parsec_fixture_t {
protected:
    std::string text_of(PDP_LABEL_T* label)
    {
        // Takes ownership, so the label goes back through `pdpl_put` on return and callers can
        // pass a getter's result straight in.
        const sn_label_ptr_t held(label, parsec->pdpl_put);
        return held ? label_text(*parsec, held.get()) : "null errno=" + std::to_string(errno);
    }

    int wait_for(pid_t child)
    {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        // -1 stands for a child ended by a signal; no exit status can equal it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ParsecStandin, ForkedProcessStartsWithItsParentsLabelAndEachSeesTheOther)
{
    const pdp_label mine{2, 0, 0x3, 0};
    ASSERT_EQ(parsec->pdp_set_pid(0, &mine), 0);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pdp_label theirs{1, 0, 0x1, 0};
        // The child gathers plain results because a failed expectation here would be recorded only
        // in its own copy of the test state; the exit status carries them out.
        const bool inherited = text_of(parsec->pdp_get_pid(0)) == "2:0:0x3:0x0";
        const bool changed = parsec->pdp_set_pid(0, &theirs) == 0;
        const bool sees_parent = text_of(parsec->pdp_get_pid(parent)) == "2:0:0x3:0x0";
        ::_exit(inherited && changed && sees_parent ? 0 : 1);
    }
    ASSERT_EQ(wait_for(child), 0);
    // The child has been reaped, yet the label it set can still be read; a child that never set
    // one gives ESRCH in the next test.
    EXPECT_EQ(text_of(parsec->pdp_get_pid(child)), "1:0:0x1:0x0");
    EXPECT_EQ(text_of(parsec->pdp_get_pid(0)), "2:0:0x3:0x0");
}

TEST_F(ParsecStandin, UnlabelledProcessHasTheDefaultLabelWhileItExists)
{
    EXPECT_EQ(text_of(parsec->pdp_get_pid(::getppid())), "0:0:0x0:0x0");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(wait_for(child), 0);
    EXPECT_EQ(text_of(parsec->pdp_get_pid(child)), "null errno=" + std::to_string(ESRCH));
}

TEST_F(ParsecStandin, FileLabelsLiveInTheExtendedAttribute)
{
    const std::string path = state.file("file with space");
    write_file(path, "x");
    EXPECT_EQ(text_of(parsec->pdp_get_path(path.c_str())), "0:0:0x0:0x0");

    const pdp_label label{2, 0, 0x3, 0};
    // Only ENOTSUP skips; after any other failure the attribute read below fails the test.
    if (parsec->pdp_set_path(path.c_str(), &label) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no extended attributes under " << state.path();
    // getxattr adds no terminator, so the last byte is held back and stays zero.
    char stored[64] = {};
    ASSERT_GT(::getxattr(path.c_str(), standin_parsec_xattr, stored, sizeof stored - 1), 0);
    EXPECT_STREQ(stored, "2:0:0x3:0x0");
    EXPECT_EQ(text_of(parsec->pdp_get_path(path.c_str())), "2:0:0x3:0x0");
    EXPECT_EQ(text_of(parsec->pdp_get_path(state.file("absent").c_str())), "null errno=" + std::to_string(ENOENT));
    EXPECT_EQ(own_calls({"pdp_set_path"}), std::vector<std::string>{"pdp_set_path \"" + path + "\" 2:0:0x3:0x0 -> 0"});
}

TEST_F(ParsecStandin, PermissionNeedsAHigherOrEqualLevelAndEveryCategory)
{
    // A higher level does not make up for a category: 0x1 on 0x2 is refused although 2 > 1. In the
    // third case only the last field differs, and access is granted.
    const struct {
        pdp_label subject, object;
        int result;
    } cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},      {{2, 0, 0x3, 0}, {1, 0, 0x1, 0}, 0},
        {{2, 0, 0x3, 0}, {2, 0, 0x3, 3}, 0},  {{1, 0, 0x3, 0}, {2, 0, 0x0, 0}, -1},
        {{2, 0, 0x1, 0}, {1, 0, 0x2, 0}, -1}, {{3, 0, 0x5, 0}, {3, 0, 0x7, 0}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(label_text(*parsec, &c.subject) + " on " + label_text(*parsec, &c.object));
        // Cleared so that EACCES from an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(parsec->pdpl_permission(&c.subject, &c.object, 5), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EACCES);
        }
    }
}

TEST_F(ParsecStandin, FailsTheNamedCallsOrOnlyTheirNthCall)
{
    const pdp_label label{1, 0, 0, 0};
    // Without @ the first call already fails, with EPERM when no errno is named; @2 spares the
    // first and third calls.
    fail("pdp_get_path,pdp_set_pid@2:EACCES");
    errno = 0;
    EXPECT_EQ(parsec->pdp_get_path("/"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(parsec->pdp_set_pid(0, &label), 0);
    EXPECT_EQ(parsec->pdp_set_pid(0, &label), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(parsec->pdp_set_pid(0, &label), 0);
    // A new value counts afresh.
    fail("pdp_set_pid@1:5");
    // Three calls went before, so a count carried over would make this the fourth and @1 would
    // miss it.
    EXPECT_EQ(parsec->pdp_set_pid(0, &label), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(own_calls(), (std::vector<std::string>{
                               "pdp_get_path \"/\" -> null errno=1",
                               "pdp_set_pid 0 1:0:0x0:0x0 -> 0",
                               "pdp_set_pid 0 1:0:0x0:0x0 -> -1 errno=13",
                               "pdp_set_pid 0 1:0:0x0:0x0 -> 0",
                               "pdp_set_pid 0 1:0:0x0:0x0 -> -1 errno=5",
                           }));
}

} // namespace
