#include "sn_scoped_dir.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"

namespace fs = boost::filesystem;

namespace {

// rwxr-xr-x: what 0777 gives under the daemon's umask 022, stated outright
// so that the check below never rejects a directory of our own making.
constexpr mode_t dir_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// The name may be taken again between the wipe and the mkdir, by anyone who
// can write to the parent; a second loss means someone is racing for it.
constexpr int create_attempts = 2;

[[noreturn]] void creation_failed(const fs::path& path, int err)
{
    cf_throw_path_errno("create_directory", path.native(), err);
}

} // namespace

sn_scoped_dir_t::sn_scoped_dir_t(const fs::path& path) : path_(path)
{
    CF_LOG(cf_debug, "sn_scoped_dir_t: " << cf_quote_path(path_.native()));

    // mkdir fails on any existing entry, so the directory we go on with is
    // one this call made, never one slipped in after the wipe.
    for (int attempt = 1;; ++attempt) {
        fs::remove_all(path_); // removes a symbolic link, never what it names
        if (::mkdir(path_.c_str(), dir_mode) == 0)
            break;
        if (errno != EEXIST || attempt == create_attempts)
            creation_failed(path_, errno);
    }

    dir.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        cf_throw_path_errno("open", path_.native(), errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        cf_throw_path_errno("fstat", path_.native(), errno);
    // Where the parent is writable by others and not sticky, the name can be
    // swapped for their directory before we open it.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        creation_failed(path_, EEXIST);
    dev = st.st_dev;
    ino = st.st_ino;
}

sn_scoped_dir_t::~sn_scoped_dir_t()
{
    try {
        remove();
    } catch (...) {
    }
}

void sn_scoped_dir_t::remove()
{
    try {
        // A process that ends late must not wipe the directory that a newer
        // one has made under the same name.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0) {
            if (errno != ENOENT)
                cf_throw_path_errno("lstat", path_.native(), errno);
            return;
        }
        if (st.st_dev != dev || st.st_ino != ino) {
            CF_LOG(cf_warning, sn_not_removed_text("sn_scoped_dir_t", path_));
            return;
        }
        fs::remove_all(path_);
    } catch (const fs::filesystem_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
    }
}

std::string sn_not_removed_text(const char* who, const fs::path& path)
{
    return std::string(who) + ": not removed, the name belongs to another entry: " + cf_quote_path(path.native());
}
