#include "sn_scoped_file.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_log.h"

sn_scoped_file_t::~sn_scoped_file_t()
{
    try {
        remove();
    } catch (...) {
    }
}

void sn_scoped_file_t::remove()
{
    if (!path)
        return;
    // Disarmed first: a file made later under the same name is not ours.
    const boost::filesystem::path* armed = path;
    path = nullptr;
    try {
        boost::filesystem::remove(*armed);
    } catch (const boost::filesystem::filesystem_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
    }
}
