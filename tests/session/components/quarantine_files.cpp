/*
 * Builds the files, directories, labels and mounts the quarantine tests work on, and reads them
 * back for comparison. Setup helpers throw through fail_errno when a system call fails, while
 * stat_of only records a test failure and lets the caller go on. The tests' work on mounts runs
 * through in_private_mounts, whose child process holds the tmpfs and reports failures to the
 * parent by its status.
 */
#include "quarantine_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "nv_test_files.h"
#include "nv_test_process.h"
#include "standin_parsec.h"

namespace fs = boost::filesystem;

namespace {

// Failures recorded so far in the running test.
int failed_parts()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

} // namespace

void fail_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void make_dir(const std::string& path, uid_t uid, mode_t mode)
{
    // The mode given to mkdir is cut by the umask, so chmod sets it exactly; it comes after chown,
    // which may clear set-id bits. A directory that already exists is an error here.
    if (::mkdir(path.c_str(), mode) != 0 || ::chown(path.c_str(), uid, 0) != 0 || ::chmod(path.c_str(), mode) != 0)
        fail_errno("mkdir " + path);
}

void make_file(const std::string& path, const std::string& contents, uid_t uid, mode_t mode)
{
    nv_test::write_file(path, contents);
    if (::chown(path.c_str(), uid, 0) != 0 || ::chmod(path.c_str(), mode) != 0)
        fail_errno("chown " + path);
}

void mount_tmpfs(const std::string& path)
{
    // An existing mount point is fine, since the tmpfs covers whatever it holds.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail_errno("mkdir " + path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0)
        fail_errno("mount " + path);
}

std::string label_of(const std::string& path)
{
    char text[128];
    const ssize_t n = ::lgetxattr(path.c_str(), standin_parsec_xattr, text, sizeof text);
    // Any failure reads as no label, including a value longer than the 128-byte buffer.
    return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

void set_label(const std::string& path, const std::string& text)
{
    if (::lsetxattr(path.c_str(), standin_parsec_xattr, text.data(), text.size(), 0) != 0)
        fail_errno("setxattr " + path);
}

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    // The failure is not fatal: the caller gets an all-zero stat back.
    if (::lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return st;
}

bool exists(const std::string& path)
{
    struct stat st {};
    // A dangling link counts as existing, because lstat looks at the link itself.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string chunk_of(const std::string& dir)
{
    const struct stat st = stat_of(dir);
    std::ostringstream text;
    // The hex setting sticks for both numbers: device 43 with inode 26 gives "2b:1a".
    text << std::hex << st.st_dev << ':' << st.st_ino;
    return text.str();
}

nv::QEntry entry_for(const std::string& id, const std::string& path, const std::string& object)
{
    struct stat st {};
    // Follows a link, unlike stat_of, so the entry describes the link's target.
    if (::stat(path.c_str(), &st) != 0)
        fail_errno("stat " + path);
    nv::QEntry entry;
    entry.set_entry_id(id);
    entry.set_restore_path("as the Prober sent it");
    entry.set_creation_time(1700000000);
    entry.mutable_report()->set_object(object.empty() ? path : object);
    nv::FileStat* stat = entry.mutable_stat();
    stat->set_dev(st.st_dev);
    stat->set_ino(st.st_ino);
    stat->set_size(static_cast<uint64_t>(st.st_size));
    stat->set_uid(st.st_uid);
    stat->set_gid(st.st_gid);
    stat->set_mode(st.st_mode);
    stat->set_mtime(static_cast<uint64_t>(st.st_mtime));
    stat->set_ctime(static_cast<uint64_t>(st.st_ctime));
    entry.set_detection_time(1699999999);
    entry.set_origin(nv::APP_PROBER);
    return entry;
}

std::vector<std::string> tree(const std::string& root)
{
    std::vector<std::string> names;
    // Links to directories are listed but not entered, and the order of iteration is unspecified,
    // hence the sort below.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const auto status = it->symlink_status();
        std::string name = it->path().lexically_relative(root).string();
        name += fs::is_symlink(status) ? "@" : fs::is_directory(status) ? "/" : "";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> files(const std::vector<std::string>& names)
{
    std::vector<std::string> result;
    // Links keep their "@" and stay in. Names must not be empty, as back() needs a character.
    std::copy_if(names.begin(), names.end(), std::back_inserter(result),
                 [](const std::string& name) { return name.back() != '/'; });
    return result;
}

void in_private_mounts(const std::string& root, const std::function<void()>& body)
{
    // The forked child inherits this count, so only failures added by the body make its status 1.
    const int failed_before = failed_parts();
    const nv_test::child_result_t child = nv_test::run_child([&] {
        if (::unshare(CLONE_NEWNS) != 0)
            fail_errno("unshare");
        // Without this, mounts made in the child could propagate back to the parent's namespace
        // where "/" is shared.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail_errno("mount --make-rprivate /");
        mount_tmpfs(root);
        body();
        return failed_parts() > failed_before ? 1 : 0;
    });
    // Failures recorded in the child stay in its own memory; the status carries them over.
    EXPECT_EQ(child.status, 0) << "child output:\n" << child.out << child.err;
}
