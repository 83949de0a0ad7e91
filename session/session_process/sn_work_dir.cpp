#include "sn_work_dir.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "cf_error.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* mount_namespace = "/proc/self/ns/mnt";

// "nvr-" and the inode number of the mount namespace, in the temporary
// directory (TMPDIR and the like, else "/tmp").
fs::path work_dir_path()
{
    const fs::path temp = fs::temp_directory_path();
    struct stat st {};
    if (::stat(mount_namespace, &st) != 0)
        cf_throw_path_errno("stat", mount_namespace, errno);
    return temp / ("nvr-" + std::to_string(st.st_ino));
}

} // namespace

sn_work_dir_t::sn_work_dir_t() : dir(work_dir_path())
{
    // Made relative to the directory we opened, so they land in ours even if
    // its name were swapped meanwhile. A failure leaves through `dir`, whose
    // destructor removes the tree again.
    for (const char* sub : {"tmp", "run", "lib"}) {
        if (::mkdirat(dir.fd(), sub, 0777) != 0)
            cf_throw_path_errno("create_directory", (dir.path() / sub).native(), errno);
    }
    run.reset(::openat(dir.fd(), "run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run)
        cf_throw_path_errno("open", run_dir().native(), errno);
}
