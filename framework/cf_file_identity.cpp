/*
 * Checks a path's current status against the stored identity; an ENOENT counts as changed.
 */
#include "cf_file_identity.h"

#include <cerrno>

#include "cf_error.h"

bool cf_file_identity_t::changed(const std::string& path) const
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return changed(st);
    if (errno == ENOENT)
        return true;
    cf_throw_errno("stat", errno);
}
