// The attributes guard on real files. Setting the immutable and append-only
// attributes needs root and a file system with attribute flags (chattr);
// where either is missing, those tests skip and say why.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "nv_test_parsec.h"
#include "sn_fs_flags_guard.h"

namespace {

// Changing either bit needs CAP_LINUX_IMMUTABLE, so an ordinary user's FS_IOC_SETFLAGS fails with
// EPERM even on a file of their own.
constexpr int immutable = FS_IMMUTABLE_FL;
constexpr int append_only = FS_APPEND_FL;
// Two bits that the guard must leave as they are.
constexpr int others = FS_NODUMP_FL | FS_NOATIME_FL;

int get_flags(int fd)
{
    // The kernel fills in an int, although the request macro is declared with long. If the call
    // fails, the test is marked failed but goes on with 0.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        ADD_FAILURE() << "FS_IOC_GETFLAGS: " << std::strerror(errno);
    return flags;
}

void set_flags(int fd, int flags)
{
    // The call replaces the whole flag word, so callers start from get_flags and change single
    // bits; passing one bit alone would ask for all the others to be cleared.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        ADD_FAILURE() << "FS_IOC_SETFLAGS: " << std::strerror(errno);
}

class FsFlagsGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests compare the whole log, so a line left by an earlier test would fail them.
        clear_log_lines();
        // The probe lies in the same scratch directory as the tests' files, so its answer holds
        // for their file system.
        const int fd = open_new("probe");
        int flags = 0;
        std::string missing;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            missing = std::string("reading attributes: ") + std::strerror(errno);
        else if (flags |= immutable, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            missing = std::string("setting the immutable attribute: ") + std::strerror(errno);
        else
            set_flags(fd, flags & ~immutable);
        // A skip here keeps the test body from running, but TearDown still runs and closes the
        // probe.
        if (!missing.empty())
            GTEST_SKIP() << "needs root and a file system with attribute flags under " << dir.path() << " (" << missing
                         << ")";
    }

    // Runs before the members are destroyed, so the bits are off while `dir` still exists, also
    // when an assertion ended the test early.
    void TearDown() override
    {
        // Protected files and directories cannot be removed.
        for (const int fd : fds) {
            int flags = 0;
            // A failed open leaves -1 in the list; reading its flags fails and it is passed over.
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (immutable | append_only))) {
                flags &= ~(immutable | append_only);
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd);
        }
    }

    // Read-only access is enough for the flag calls.
    int open_new(const std::string& name)
    {
        const std::string path = dir.file(name);
        write_file(path, "data\n");
        return keep(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    // The fixture owns `fd` from here on: TearDown unprotects and closes it, so a test must not
    // close it itself.
    int keep(int fd)
    {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        fds.push_back(fd);
        return fd;
    }

    scratch_dir_t dir;
    std::vector<int> fds;
};

// Only the two protective bits leave for the scope and only those that were
// set come back; every other bit stays as it was throughout.
TEST_F(FsFlagsGuard, ClearsTheProtectiveBitsForTheScopeAndSetsThemAgain)
{
    const struct {
        const char* name;
        int protective;
    } cases[] = {
        {"neither", 0},
        {"immutable", immutable},
        {"append-only", append_only},
        {"both", immutable | append_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open_new(c.name);
        // For "both" this sets four bits on top of what the file system gave the new file; the
        // guard may take away two of them. For "neither" the final check shows that no protective
        // bit is added.
        const int before = get_flags(fd) | others | c.protective;
        set_flags(fd, before);
        {
            sn_fs_flags_guard_t guard(fd);
            EXPECT_EQ(get_flags(fd), before & ~(immutable | append_only));
            // What the protection refused is possible now: rewriting the file.
            const int writer = ::open(dir.file(c.name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            EXPECT_GE(writer, 0) << std::strerror(errno);
            ::close(writer);
        }
        EXPECT_EQ(get_flags(fd), before);
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

TEST_F(FsFlagsGuard, ChangesMadeDuringTheScopeSurvive)
{
    const int fd = open_new("file");
    // Both other bits start cleared, so the last check depends only on what the test sets.
    const int base = get_flags(fd) & ~others;
    set_flags(fd, base | immutable | append_only | FS_NODUMP_FL);
    {
        sn_fs_flags_guard_t guard(fd);
        // Nodump goes and noatime comes while the guard is active. Writing back a word saved at
        // the start would undo both, so the guard must add its bits to the flags as they are at
        // the end.
        set_flags(fd, base | FS_NOATIME_FL);
    }
    EXPECT_EQ(get_flags(fd), base | immutable | append_only | FS_NOATIME_FL);
}

// The quarantine move renames inside a protected directory.
TEST_F(FsFlagsGuard, ProtectedDirectoryTakesARenameInTheScope)
{
    const std::string sub = dir.file("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    write_file(sub + "/old", "data\n");
    const int fd = keep(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int before = get_flags(fd) | immutable;
    set_flags(fd, before);
    // Shows that the protection works, so the later success is the guard's doing. It also has to
    // fail for "old" to be still there.
    ASSERT_NE(::renameat(fd, "old", fd, "new"), 0);
    {
        sn_fs_flags_guard_t guard(fd);
        EXPECT_EQ(::renameat(fd, "old", fd, "new"), 0) << std::strerror(errno);
    }
    EXPECT_EQ(get_flags(fd), before);
}

// Restoring is best effort: a failure is a Warning, never an exception.
TEST_F(FsFlagsGuard, FailedRestoreIsLoggedAsAWarning)
{
    const int fd = open_new("file");
    set_flags(fd, get_flags(fd) | immutable);
    // The guard gets a second descriptor for the same file. Closing that one makes the restore
    // fail with EBADF, while `fd` stays open for TearDown.
    const int borrowed = ::dup(fd);
    ASSERT_GE(borrowed, 0);
    {
        sn_fs_flags_guard_t guard(borrowed);
        ::close(borrowed);
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Warning: ioctl: Bad file descriptor"});
}

// Needs neither root nor attribute support, so it does without the fixture and its skip.
TEST(FsFlagsGuardWithoutAttributes, FileSystemWithoutAttributeFlagsIsPassedOver)
{
    clear_log_lines();
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Pins down the precondition: procfs answers ENOTTY, the error the guard is expected to pass
    // over in silence.
    ASSERT_NE(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    ASSERT_EQ(errno, ENOTTY);
    EXPECT_NO_THROW({ sn_fs_flags_guard_t guard(fd); });
    ::close(fd);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

TEST(FsFlagsGuardWithoutAttributes, UnreadableAttributesRaise)
{
    try {
        // EBADF, unlike ENOTTY, must come out of the constructor as an exception.
        sn_fs_flags_guard_t guard(-1);
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EBADF, boost::system::system_category()));
        // Only the start of the text is compared, as Boost may append more to it.
        EXPECT_EQ(std::string(e.what()).rfind("ioctl: Bad file descriptor", 0), 0u) << e.what();
    }
}

} // namespace
