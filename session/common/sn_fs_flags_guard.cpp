/*
 * Takes the immutable and append-only bits off an open file, and puts back those that were set
 * when the guard goes. The descriptor is borrowed and never closed here, so it must stay open
 * until then.
 */
#include "sn_fs_flags_guard.h"

#include <cerrno>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include "cf_error.h"
#include "cf_log.h"

namespace {

constexpr int protective_flags = FS_IMMUTABLE_FL | FS_APPEND_FL;

} // namespace

sn_fs_flags_guard_t::sn_fs_flags_guard_t(int file)
{
    if (::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) {
        if (errno == ENOTTY)
            return; // no attributes on this file system
        cf_throw_errno("ioctl", errno);
    }
    if ((flags & protective_flags) == 0)
        return;
    int cleared = flags & ~protective_flags;
    if (::ioctl(file, FS_IOC_SETFLAGS, &cleared) != 0)
        cf_throw_errno("ioctl", errno);
    // Set only once the clearing has succeeded: a guard that changed nothing keeps -1, and its
    // destructor leaves the file alone.
    fd = file;
}

sn_fs_flags_guard_t::~sn_fs_flags_guard_t()
{
    if (fd < 0)
        return;
    try {
        // Only our two bits go back: other attribute changes made meanwhile stay.
        int current = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0) {
            current |= flags & protective_flags;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0)
                return;
        }
        const boost::system::error_code ec(errno, boost::system::system_category());
        CF_LOG(cf_warning, "ioctl: " << ec.message());
    } catch (...) {
    }
}
