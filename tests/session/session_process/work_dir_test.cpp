// The work directory and its guards on real file systems: where the
// directory goes, that it starts empty whatever was left or planted under its
// name, that the process never works inside an entry it did not make, and
// what is removed at the end. Each test has a temporary directory of its own;
// those that need /tmp or /proc changed run in a child with a private mount
// namespace.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_log.h"
#include "nv_test_files.h"
#include "nv_test_log.h"
#include "nv_test_process.h"
#include "sn_scoped_file.h"
#include "sn_work_dir.h"

namespace {

using nv_test::run_child;
using nv_test::scratch_dir_t;
using nv_test::take_log_lines;
using nv_test::write_file;

constexpr uid_t other_uid = 65534;

[[noreturn]] void fail_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string mount_namespace_inode()
{
    struct stat st {};
    if (::stat("/proc/self/ns/mnt", &st) != 0)
        fail_errno("stat");
    return std::to_string(st.st_ino);
}

// The names in a directory, sorted; "(none)" when it cannot be read.
std::string listing(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return "(none)";
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names)
        out += (out.empty() ? "" : " ") + name;
    return out;
}

// "dir <owner> <mode>", "link", "file <owner>", "other" or "none", never
// following a link.
std::string entry_kind(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode))
        return "dir " + std::to_string(st.st_uid) + " " + mode;
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISREG(st.st_mode))
        return "file " + std::to_string(st.st_uid);
    return "other";
}

void wipe(const std::string& path)
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path, mode_t mode = 0755, uid_t owner = 0)
{
    if (::mkdir(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
        fail_errno("mkdir " + path);
}

void make_file(const std::string& path, uid_t owner = 0)
{
    write_file(path, "planted\n");
    if (::chown(path.c_str(), owner, owner) != 0)
        fail_errno("chown " + path);
}

void make_link(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0)
        fail_errno("symlink " + path);
}

// In a child: mounts of its own, not seen by anyone else.
void private_mounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        fail_errno("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail_errno("mount private");
}

void mount_tmpfs(const std::string& at, const std::string& options, unsigned long flags = 0)
{
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0)
        fail_errno("mount " + at);
}

// The exception's text with the temporary directory written as "$TMP" and
// the namespace's inode number as "N".
std::string generic_text(std::string text, const std::string& temp, const std::string& inode)
{
    for (const auto& [from, to] : {std::pair{temp, std::string("$TMP")}, std::pair{inode, std::string("N")}}) {
        for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Each test runs with TMPDIR set to a scratch directory that anyone may
// write to, as /tmp is: sticky, mode 1777.
struct WorkDir : ::testing::Test {
    scratch_dir_t temp;
    nv_test::tmpdir_scope_t tmpdir{temp.path()};
    const std::string inode = mount_namespace_inode();
    const std::string work = temp.path() + "/nvr-" + inode;

    void SetUp() override
    {
        take_log_lines();
        ASSERT_EQ(::chmod(temp.path().c_str(), 01777), 0);
    }

    // The work directory as the process sees it: ours, rwxr-xr-x, holding
    // exactly the three empty sub-directories, each ours.
    void expect_fresh(const std::string& path)
    {
        const std::string owner = std::to_string(::geteuid());
        EXPECT_EQ(entry_kind(path), "dir " + owner + " 0755");
        EXPECT_EQ(listing(path), "lib run tmp");
        for (const char* sub : {"/lib", "/run", "/tmp"}) {
            EXPECT_EQ(entry_kind(path + sub), "dir " + owner + " 0755") << sub;
            EXPECT_EQ(listing(path + sub), "") << sub;
        }
    }
};

TEST_F(WorkDir, ItLiesInTheTemporaryDirectoryNamedAfterTheMountNamespace)
{
    struct row_t {
        const char* name;
        const char* tmpdir;   // nullptr: no variable names one
        const char* expected; // N: the namespace's inode number
    };
    const std::vector<row_t> rows{
        {"no variable: /tmp", nullptr, "/tmp/nvr-N"},
        {"TMPDIR names another directory", "/tmp/elsewhere", "/tmp/elsewhere/nvr-N"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto child = run_child([&] {
            private_mounts();
            mount_tmpfs("/tmp", "mode=1777");
            for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
                ::unsetenv(name);
            if (row.tmpdir) {
                make_dir(row.tmpdir, 01777);
                ::setenv("TMPDIR", row.tmpdir, 1);
            }
            const std::string ns = mount_namespace_inode();
            std::string made;
            {
                sn_work_dir_t dir;
                made = dir.path().native();
                // The session's sockets are reached through "run" held open.
                struct stat held {};
                struct stat named {};
                const bool run_held = ::fstat(dir.run_fd(), &held) == 0 &&
                                      ::lstat(dir.run_dir().c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                                      held.st_ino == named.st_ino;
                std::cout << generic_text(made, "", ns) << "\n"
                          << generic_text(dir.run_dir().native(), "", ns) << (run_held ? " held" : "") << "\n"
                          << listing(made) << "\n";
            }
            std::cout << entry_kind(made) << "\n";
            return 0;
        });
        const std::string expected = row.expected;
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.out, expected + "\n" + expected + "/run held\nlib run tmp\nnone\n");
        EXPECT_NE(child.err.find("Debug: sn_scoped_dir_t: \"" + expected.substr(0, expected.size() - 1)),
                  std::string::npos)
            << child.err;
    }
}

TEST_F(WorkDir, AStaleDirectoryIsWipedWithoutFollowingItsLinks)
{
    scratch_dir_t outside;
    make_file(outside.file("keep"));
    make_dir(work);
    make_dir(work + "/run");
    make_file(work + "/run/.public");
    make_dir(work + "/lib/", 0700);
    make_dir(work + "/lib/deep", 0700);
    make_file(work + "/lib/deep/file");
    make_link(outside.path(), work + "/tmp");
    make_link(outside.file("keep"), work + "/old-link");

    {
        sn_work_dir_t dir;
        EXPECT_EQ(dir.path().native(), work);
        expect_fresh(work);
        EXPECT_EQ(listing(outside.path()), "keep");

        // What the session and its components leave inside goes with it.
        make_file(work + "/tmp/scratch");
        make_dir(work + "/lib/db");
        make_file(work + "/lib/db/entry");
        const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/run/.sf", work.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(sock);
    }
    EXPECT_EQ(entry_kind(work), "none");
    EXPECT_EQ(listing(outside.path()), "keep");
}

// Whatever another user puts under the name beforehand is wiped, and the
// directory the process works in is one it made itself.
TEST_F(WorkDir, AnEntryPlantedUnderTheNameIsNeverUsed)
{
    scratch_dir_t elsewhere;
    const std::string target = elsewhere.file("target");
    struct row_t {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<row_t> rows{
        {"a directory of another user",
         [&] {
             make_dir(work, 0777, other_uid);
             make_file(work + "/planted", other_uid);
             make_dir(work + "/run", 0777, other_uid);
         }},
        {"a directory of ours that others may write to",
         [&] {
             make_dir(work, 0777);
             make_file(work + "/planted", other_uid);
         }},
        {"a symbolic link to another user's directory",
         [&] {
             make_dir(target, 0777, other_uid);
             make_file(target + "/planted", other_uid);
             make_link(target, work);
         }},
        {"a dangling symbolic link", [&] { make_link(target, work); }},
        {"a regular file", [&] { make_file(work, other_uid); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.plant();
        const std::string target_before = entry_kind(target) + ": " + listing(target);
        {
            sn_work_dir_t dir;
            expect_fresh(work);
        }
        EXPECT_EQ(entry_kind(work), "none");
        EXPECT_EQ(entry_kind(target) + ": " + listing(target), target_before) << "a link's target is left alone";
        wipe(target);
    }
}

// Another user, in a process of its own, that keeps putting a directory, a
// symbolic link to `elsewhere` or a file under `name` until it is killed.
class attacker_t {
public:
    attacker_t(const std::string& name, const std::string& elsewhere) : pid(::fork())
    {
        if (pid < 0)
            fail_errno("fork");
        if (pid != 0)
            return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(other_uid, other_uid, other_uid) != 0 ||
            ::setresuid(other_uid, other_uid, other_uid) != 0)
            ::_exit(1);
        for (unsigned i = 0;; ++i) {
            switch (i % 3) {
            case 0: ::mkdir(name.c_str(), 0777); break;
            case 1: ::symlink(elsewhere.c_str(), name.c_str()); break;
            default: ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
            }
        }
    }
    ~attacker_t()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    attacker_t(const attacker_t&) = delete;
    attacker_t& operator=(const attacker_t&) = delete;

private:
    pid_t pid;
};

// Another user keeps putting entries under the name while sessions start:
// each start either fails or works in a directory of its own making.
TEST_F(WorkDir, AnAttackerRacingForTheNameNeverGetsItsEntryUsed)
{
    scratch_dir_t elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    const attacker_t attacker(work, elsewhere.path());

    const std::string owner = std::to_string(::geteuid());
    int made = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        try {
            sn_work_dir_t dir;
            ++made;
            // Under the sticky parent nobody else can take the name from us
            // now: what it names is what the process works in.
            ASSERT_EQ(entry_kind(work), "dir " + owner + " 0755");
            ASSERT_EQ(entry_kind(dir.run_dir().native()), "dir " + owner + " 0755");
            ASSERT_EQ(listing(work), "lib run tmp");
        } catch (const boost::filesystem::filesystem_error& e) {
            ++refused;
            EXPECT_EQ(e.code().value(), EEXIST) << e.what();
        }
    }
    EXPECT_EQ(listing(elsewhere.path()), "") << "the link's target is never written to";
    // Without a start that succeeded the checks above never ran.
    EXPECT_GT(made, 0) << refused << " refused";
}

TEST_F(WorkDir, ALateEndLeavesANewerDirectoryOfTheSameNameAlone)
{
    struct row_t {
        const char* name;
        std::function<void()> meanwhile;
        std::string after; // entry_kind and listing of the name once the first directory has gone
        bool warned;
    };
    const std::string owner = std::to_string(::geteuid());
    const std::vector<row_t> rows{
        {"untouched: removed", [] {}, "none: (none)", false},
        {"removed by someone else", [&] { wipe(work); }, "none: (none)", false},
        {"replaced by a newer session's directory",
         [&] {
             wipe(work);
             make_dir(work);
             make_dir(work + "/run");
             make_file(work + "/run/.public");
         },
         "dir " + owner + " 0755: run", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            sn_work_dir_t dir;
            row.meanwhile();
            take_log_lines();
        }
        EXPECT_EQ(entry_kind(work) + ": " + listing(work), row.after);
        const auto lines = take_log_lines();
        const std::string warning =
            "Warning: sn_scoped_dir_t: not removed, the name belongs to another entry: \"" + work + "\"";
        EXPECT_EQ(lines, row.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
        wipe(work);
    }
}

// Each failure leaves the constructor with the error of the step that
// failed, and nothing of the constructor's making is left behind.
TEST_F(WorkDir, CreationFailuresLeaveNothingBehind)
{
    struct row_t {
        const char* name;
        std::function<void(const std::string& dir)> prepare; // in the child, mounts private
        std::string error;
        std::string left; // the temporary directory's listing afterwards
    };
    const std::vector<row_t> rows{
        {"no temporary directory", [](const std::string&) { ::setenv("TMPDIR", "/nonexistent", 1); },
         "temp_directory_path: Not a directory [system:20]: \"/nonexistent\"", ""},
        {"no mount namespace to name it after", [](const std::string&) { mount_tmpfs("/proc", ""); },
         "stat: No such file or directory [system:2]: \"/proc/self/ns/mnt\"", ""},
        {"a read-only temporary directory", [](const std::string& dir) { mount_tmpfs(dir, "mode=1777", MS_RDONLY); },
         "create_directory: Read-only file system [system:30]: \"$TMP/nvr-N\"", ""},
        {"an old directory that cannot be removed",
         [](const std::string& dir) {
             make_dir(dir + "/nvr-" + mount_namespace_inode());
             mount_tmpfs(dir + "/nvr-" + mount_namespace_inode(), "");
         },
         "remove: Device or resource busy [system:16]: \"$TMP/nvr-N\"", "nvr-N"},
        {"no room for tmp", [](const std::string& dir) { mount_tmpfs(dir, "mode=1777,nr_inodes=2"); },
         "create_directory: No space left on device [system:28]: \"$TMP/nvr-N/tmp\"", ""},
        {"no room for run", [](const std::string& dir) { mount_tmpfs(dir, "mode=1777,nr_inodes=3"); },
         "create_directory: No space left on device [system:28]: \"$TMP/nvr-N/run\"", ""},
        {"no room for lib", [](const std::string& dir) { mount_tmpfs(dir, "mode=1777,nr_inodes=4"); },
         "create_directory: No space left on device [system:28]: \"$TMP/nvr-N/lib\"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto child = run_child([&] {
            private_mounts();
            const std::string ns = mount_namespace_inode();
            row.prepare(temp.path());
            try {
                sn_work_dir_t dir;
                std::cout << "made\n";
            } catch (const boost::filesystem::filesystem_error& e) {
                std::cout << generic_text(cf_exception_text(e), temp.path(), ns) << "\n";
            }
            std::cout << generic_text(listing(temp.path()), temp.path(), ns) << "\n";
            return 0;
        });
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.out, row.error + "\n" + row.left + "\n") << child.err;
    }
}

TEST_F(WorkDir, AFailedRemovalAtTheEndIsLogged)
{
    const auto child = run_child([&] {
        private_mounts();
        std::string made;
        {
            sn_work_dir_t dir;
            made = dir.path().native();
            mount_tmpfs(dir.run_dir().native(), "");
        }
        std::cout << listing(made) << "\n";
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "run\n");
    // The library names the entry relative to the directory it was removing.
    EXPECT_NE(child.err.find("Error: remove: Device or resource busy [system:16]: \"run\""), std::string::npos)
        << child.err;
}

TEST_F(WorkDir, AFileGuardRemovesItsFileUnlessReleased)
{
    const boost::filesystem::path file = temp.file("guarded");
    struct row_t {
        const char* name;
        std::function<void()> run; // makes the file and guards it
        bool file_stays;
        std::vector<std::string> log;
    };
    const std::vector<row_t> rows{
        {"released",
         [&] {
             make_file(file.native());
             sn_scoped_file_t guard(&file);
             guard.release();
         },
         true,
         {}},
        {"armed to the end of its scope",
         [&] {
             make_file(file.native());
             sn_scoped_file_t guard(&file);
         },
         false,
         {}},
        {"armed when its scope ends by an exception",
         [&] {
             try {
                 make_file(file.native());
                 sn_scoped_file_t guard(&file);
                 throw std::runtime_error("write failed");
             } catch (const std::runtime_error&) {
             }
         },
         false,
         {}},
        {"armed on a file that is gone already", [&] { sn_scoped_file_t guard(&file); }, false, {}},
        {"removed once: a file made later under the name stays",
         [&] {
             make_file(file.native());
             sn_scoped_file_t guard(&file);
             guard.remove();
             make_file(file.native());
         },
         true,
         {}},
        {"a removal that fails is logged, not thrown",
         [&] {
             make_dir(file.native());
             make_file(file.native() + "/inside");
             sn_scoped_file_t guard(&file);
         },
         true,
         {"Error: remove: Directory not empty [system:39]: \"" + file.native() + "\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        take_log_lines();
        EXPECT_NO_THROW(row.run());
        EXPECT_EQ(exists(file.native()), row.file_stays);
        EXPECT_EQ(take_log_lines(), row.log);
        wipe(file.native());
    }
}

} // namespace
