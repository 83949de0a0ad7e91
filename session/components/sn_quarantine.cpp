#include "sn_quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_fs_flags_guard.h"

namespace fs = boost::filesystem;

namespace {

const std::string qdir_name = ".nivra.quarantine";
const char* const mount_table = "/proc/self/mountinfo";
constexpr mode_t qdir_mode = 0700;
constexpr mode_t record_mode = 0600;
// A quarantined file keeps its read and write bits only: nothing set-id,
// sticky or executable.
constexpr mode_t data_mode_mask = 0666;
constexpr uint16_t qdir_label_type = 3;
constexpr size_t initial_pwd_buffer = 128;

std::string quoted(const fs::path& path) { return cf_quote_path(path.string()); }

boost::system::error_code errno_code(int err) { return {err, boost::system::system_category()}; }

[[noreturn]] void fail(const char* what, const fs::path& path, int err)
{
    throw fs::filesystem_error(what, path, errno_code(err));
}

[[noreturn]] void fail(const char* what, const fs::path& path, nv::ErrorCode code)
{
    throw fs::filesystem_error(what, path, nv::make_error_code(code));
}

// "\ooo" (exactly three octal digits) is the byte of that value, as the
// mount table escapes spaces, tabs, newlines and backslashes.
std::string unescape_octal(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            result += static_cast<char>(value % 256);
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Every mount point of this mount namespace, sorted for bisection.
std::vector<fs::path> read_mount_points()
{
    std::vector<fs::path> points;
    std::ifstream table(mount_table);
    std::string skipped, point;
    while (table >> skipped >> skipped >> skipped >> skipped >> point) {
        table.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        points.push_back(unescape_octal(point));
    }
    std::sort(points.begin(), points.end());
    return points;
}

bool is_mount_point(const std::vector<fs::path>& points, const fs::path& path)
{
    return std::binary_search(points.begin(), points.end(), path);
}

// Whether a directory is the home of the file's owner. The user database is
// asked once per quarantine; a home that is missing, not a directory or not
// the owner's matches nothing.
class home_dir_t {
public:
    explicit home_dir_t(uid_t owner) : uid(owner) {}

    bool is_home(const fs::path& path)
    {
        if (!looked_up) {
            look_up();
            looked_up = true;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            fail("lstat", path, errno);
        return st.st_dev == home.st_dev && st.st_ino == home.st_ino;
    }

private:
    void look_up()
    {
        std::vector<char> buffer(initial_pwd_buffer);
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = 0;
        while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (rc != 0) {
            CF_LOG(cf_warning, "getpwuid_r: " << std::strerror(rc));
            return;
        }
        if (!found) {
            CF_LOG(cf_debug, "getpwuid_r: Record not found");
            return;
        }
        const fs::path path = entry.pw_dir;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int err = errno;
            CF_LOG(cf_debug, "stat: " << std::strerror(err) << ": " << quoted(path));
            return;
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
            CF_LOG(cf_debug, "get_home_dir_stat: Skip invalid home directory: " << quoted(path));
            return;
        }
        home = st;
    }

    const uid_t uid;
    bool looked_up = false;
    struct stat home {}; // device and inode 0: no home
};

// mkdir, replacing a file, a symbolic link or an empty directory of that
// name. Not followed: a link is removed, never its target.
void create_qdir(const fs::path& path)
{
    CF_LOG(cf_debug, "create_qdir: " << quoted(path));
    if (::mkdir(path.c_str(), qdir_mode) == 0)
        return;
    if (errno != EEXIST)
        fail("mkdir", path, errno);
    fs::remove(path);
    if (::mkdir(path.c_str(), qdir_mode) != 0)
        fail("mkdir", path, errno);
}

// create_qdir for a name inside an open directory; `path` is for the texts.
void create_qdir_at(const sn_qdir_t& dir, const std::string& name, const fs::path& path)
{
    CF_LOG(cf_debug, "create_qdir: " << quoted(path));
    if (::mkdirat(dir.fd.get(), name.c_str(), qdir_mode) == 0)
        return;
    if (errno != EEXIST)
        fail("mkdir", path, errno);
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0 &&
        (errno != EISDIR || ::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) != 0))
        fail("remove", path, errno);
    if (::mkdirat(dir.fd.get(), name.c_str(), qdir_mode) != 0)
        fail("mkdir", path, errno);
}

// Opens a directory without following a symbolic link at its last step.
sn_qdir_t open_dir(int at, const std::string& name, const fs::path& path)
{
    sn_qdir_t dir;
    dir.path = path;
    dir.fd.reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.fd)
        fail("open", path, errno);
    return dir;
}

// A directory the session writes into as root must belong to root or to the
// file's owner, and nobody else may write to it: otherwise another user
// could place or swap names in it under the session's hands.
void check_owner(sn_qdir_t& dir, uid_t owner)
{
    if (::fstat(dir.fd.get(), &dir.stat) != 0)
        fail("fstat", dir.path, errno);
    if ((dir.stat.st_uid != 0 && dir.stat.st_uid != owner) || (dir.stat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fail("check_qdir", dir.path, EACCES);
}

// Removes a name in a directory at the end of the scope unless released.
class scoped_unlink_t {
public:
    scoped_unlink_t(const sn_qdir_t& dir, std::string file_name)
        : fd(dir.fd.get()), name(std::move(file_name)), path(dir.path / name)
    {}
    ~scoped_unlink_t()
    {
        if (armed && ::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno;
            try {
                CF_LOG(cf_error, "remove: " << std::strerror(err) << ": " << quoted(path));
            } catch (...) {
            }
        }
    }
    scoped_unlink_t(const scoped_unlink_t&) = delete;
    scoped_unlink_t& operator=(const scoped_unlink_t&) = delete;

    void release() { armed = false; }

private:
    const int fd;
    const std::string name;
    const fs::path path;
    bool armed = true;
};

// Whether `name` exists in `dir` in any form, a dangling symbolic link
// included.
bool exists_at(const sn_qdir_t& dir, const std::string& name)
{
    struct stat st {};
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int err = errno;
    if (err != ENOENT)
        fail("fstatat", dir.path / name, err);
    return false;
}

} // namespace

sn_quarantine_t::sn_quarantine_t(const sn_libparsec_t& library) : parsec(library) {}

void sn_quarantine_t::check_entry_id(const std::string& entry_id)
{
    const bool plain_name = !entry_id.empty() && entry_id != "." && entry_id != ".." &&
                            entry_id.find('/') == std::string::npos && entry_id.find('\0') == std::string::npos;
    if (!plain_name)
        cf_throw_system_error(nv::make_error_code(nv::EC_INVALID_ARGUMENT), "entry_id");
}

fs::path sn_quarantine_t::record_path(const nv::QEntry& entry)
{
    check_entry_id(entry.entry_id());
    return fs::path(entry.quarantine_dir()) / (entry.entry_id() + ".i2");
}

std::string sn_quarantine_t::chunk_id(const struct stat& dir)
{
    std::ostringstream text;
    text << std::hex << static_cast<unsigned long long>(dir.st_dev) << ':'
         << static_cast<unsigned long long>(dir.st_ino);
    return text.str();
}

std::string sn_quarantine_t::label_dir_name(const PDP_LABEL_T* label) const
{
    std::ostringstream name;
    name << 'l' << static_cast<uint64_t>(parsec.pdpl_lev(label)) << 'i'
         << static_cast<uint64_t>(parsec.pdpl_ilev(label)) << "c0x" << std::hex
         << static_cast<uint64_t>(parsec.pdpl_cat(label)) << "t0x0";
    return name.str();
}

nv::QEntry sn_quarantine_t::quarantine(const fs::path& file, nv::QEntry entry, const PDP_LABEL_T* label) const
{
    // Before anything is written: the id names the entry's two files.
    check_entry_id(entry.entry_id());
    const nv::FileStat stat = entry.stat();
    const sn_qdir_t dir = prepare_qdir(file, stat, label);

    // An existing entry of that id is never touched: its record and data
    // belong to an earlier quarantine.
    const std::string record = entry.entry_id() + ".i2";
    const std::string data = entry.entry_id() + ".d2";
    const fs::path target = dir.path / data;
    if (exists_at(dir, record))
        fail("write_qentry", dir.path / record, nv::EC_FILE_EXISTS);
    if (exists_at(dir, data))
        throw fs::filesystem_error("move_file", file, target, nv::make_error_code(nv::EC_FILE_EXISTS));

    entry.set_restore_path(file.lexically_relative(dir.path).string());
    entry.clear_chunk_id();
    entry.clear_quarantine_dir();
    write_qentry(entry, dir, record, stat.uid(), label);
    scoped_unlink_t record_remover(dir, record);

    // The file is taken by descriptor from its directory, so that what is
    // checked is what is moved.
    const fs::path parent = file.parent_path();
    const std::string name = file.filename().string();
    const sn_qdir_t source = open_dir(AT_FDCWD, parent.string(), parent);
    const cf_scoped_fd moved(::openat(source.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!moved)
        fail("openat", file, errno);
    struct stat st {};
    if (::fstat(moved.get(), &st) != 0)
        fail("fstat", file, errno);
    if (st.st_dev != stat.dev() || st.st_ino != stat.ino() || !S_ISREG(st.st_mode))
        throw fs::filesystem_error("move_file", file, target, nv::make_error_code(nv::EC_FILE_WAS_CHANGED));
    {
        const sn_fs_flags_guard_t file_flags(moved.get());
        const sn_fs_flags_guard_t dir_flags(source.fd.get());
        // Never a copy: a rename the system refuses fails the quarantine.
        if (::renameat(source.fd.get(), name.c_str(), dir.fd.get(), data.c_str()) != 0) {
            const int err = errno;
            throw fs::filesystem_error("move_file", file, target, errno_code(err));
        }
    }
    record_remover.release();

    // After the attributes are back: an immutable file keeps its mode.
    if (::fchmod(moved.get(), static_cast<mode_t>(stat.mode()) & data_mode_mask) != 0) {
        const int err = errno;
        CF_LOG(cf_warning, "chmod: " << std::strerror(err) << ": " << quoted(target));
    }

    entry.set_chunk_id(chunk_id(dir.stat));
    entry.set_quarantine_dir(dir.path.string());
    return entry;
}

sn_qdir_t sn_quarantine_t::prepare_qdir(const fs::path& file, const nv::FileStat& stat, const PDP_LABEL_T* label) const
{
    const uid_t owner = stat.uid();
    const std::vector<fs::path> mount_points = read_mount_points();
    home_dir_t home(owner);

    // The walk's log lines name the Prober's file-operation handler, whose
    // work this is.
    fs::path taken;
    bool created_in_home = false;
    for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const fs::path candidate = dir / qdir_name;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT)
                CF_LOG(cf_warning, "lstat: " << std::strerror(err) << ": " << quoted(candidate));
        } else if (S_ISDIR(st.st_mode) && !is_mount_point(mount_points, candidate)) {
            CF_LOG(cf_debug, "sn_prb_op_handler_t::prepare_qdir: found existing: " << quoted(candidate));
            taken = candidate;
            break;
        }
        if (is_mount_point(mount_points, dir)) {
            CF_LOG(cf_debug, "sn_prb_op_handler_t::prepare_qdir: mountpoint detected: " << quoted(dir));
            create_qdir(candidate);
            taken = candidate;
            break;
        }
        if (home.is_home(dir)) {
            CF_LOG(cf_debug, "sn_prb_op_handler_t::prepare_qdir: home directory detected: " << quoted(dir));
            if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                create_qdir(candidate);
                created_in_home = true;
            }
            taken = candidate;
            break;
        }
    }
    // The root of the namespace is a mount point; only a path that is not
    // absolute gets here.
    if (taken.empty())
        fail("prepare_qdir", file, ENOENT);

    sn_qdir_t qdir = open_dir(AT_FDCWD, taken.string(), taken);
    if (created_in_home && ::fchown(qdir.fd.get(), owner, static_cast<gid_t>(-1)) != 0)
        fail("chown", taken, errno);
    check_owner(qdir, owner);

    const fs::path parent = taken.parent_path();
    const sn_label_ptr_t parent_label(parsec.pdp_get_path(parent.c_str()), parsec.pdpl_put);
    if (!parent_label)
        fail("pdp_get_path", parent, errno);
    if (parsec.pdpl_set_type(parent_label.get(), qdir_label_type) != 0)
        fail("pdpl_set_type", parent, errno);
    if (parsec.pdp_set_fd(qdir.fd.get(), parent_label.get()) != 0)
        fail("pdp_set_fd", taken, errno);

    if (parsec.pdpl_lev(label) == 0 && parsec.pdpl_cat(label) == 0)
        return qdir;

    const std::string name = label_dir_name(label);
    const fs::path path = taken / name;
    struct stat st {};
    bool created = false;
    if (::fstatat(qdir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        create_qdir_at(qdir, name, path);
        created = true;
    }
    sn_qdir_t labelled = open_dir(qdir.fd.get(), name, path);
    // Whoever owns the quarantine directory owns what is made in it.
    if (created && ::fchown(labelled.fd.get(), qdir.stat.st_uid, static_cast<gid_t>(-1)) != 0)
        fail("chown", path, errno);
    check_owner(labelled, owner);
    if (parsec.pdp_set_fd(labelled.fd.get(), label) != 0)
        fail("pdp_set_fd", path, errno);
    return labelled;
}

void sn_quarantine_t::write_qentry(const nv::QEntry& entry, const sn_qdir_t& dir, const std::string& name, uid_t uid,
                                   const PDP_LABEL_T* label) const
{
    const std::string temporary = name + "~";
    const fs::path temporary_path = dir.path / temporary;
    const cf_scoped_fd fd(
        ::openat(dir.fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, record_mode));
    if (!fd)
        fail("open", temporary_path, errno);
    scoped_unlink_t remover(dir, temporary);

    if (parsec.pdp_set_fd(fd.get(), label) != 0)
        fail("pdp_set_fd", temporary_path, errno);
    if (::fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0)
        fail("fchown", temporary_path, errno);
    std::string bytes;
    if (!entry.IsInitialized() || !entry.SerializeToString(&bytes))
        cf_throw_system_error(nv::make_error_code(nv::EC_UNEXPECTED_ERROR), "SerializeToString");
    boost::system::error_code ec;
    cf_write_exact(fd.get(), bytes.data(), bytes.size(), ec);
    if (ec)
        throw fs::filesystem_error("cf_write", temporary_path, ec);
    int rc = 0;
    while ((rc = ::fsync(fd.get())) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        fail("fsync", temporary_path, errno);
    if (::renameat(dir.fd.get(), temporary.c_str(), dir.fd.get(), name.c_str()) != 0) {
        const int err = errno;
        throw fs::filesystem_error("rename", temporary_path, dir.path / name, errno_code(err));
    }
    remover.release();
}

void sn_quarantine_t::write_qentry(const nv::QEntry& entry, const fs::path& target, uid_t uid,
                                   const PDP_LABEL_T* label) const
{
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    sn_qdir_t dir = open_dir(AT_FDCWD, parent.string(), parent);
    check_owner(dir, uid);
    write_qentry(entry, dir, target.filename().string(), uid, label);
}
