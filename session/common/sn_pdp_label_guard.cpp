/*
 * Reads the process's current label, asks the predicate about it and sets the new one only on a
 * yes; a non-null `saved` then tells the destructor that there is a label to put back.
 */
#include "sn_pdp_label_guard.h"

#include <cerrno>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"

sn_pdp_label_guard_t::sn_pdp_label_guard_t(const sn_libparsec_t& library, const PDP_LABEL_T* label,
                                           const std::function<bool(const PDP_LABEL_T*)>& should_switch)
    : parsec(&library), saved(library.pdp_get_pid(0), library.pdpl_put)
{
    if (!saved)
        cf_throw_errno("pdp_get_pid", errno);
    if (!should_switch(saved.get())) {
        saved.reset();
        return;
    }
    if (parsec->pdp_set_pid(0, label) != 0) {
        // Taken before the reset, because releasing the label may change errno.
        const int err = errno;
        saved.reset();
        cf_throw_errno("pdp_set_pid", err);
    }
}

sn_pdp_label_guard_t::~sn_pdp_label_guard_t()
{
    if (!saved)
        return;
    if (parsec->pdp_set_pid(0, saved.get()) != 0) {
        // Carrying on under the borrowed label would do the rest of the
        // session's work with another label's rights: end the process.
        const boost::system::error_code ec(errno, boost::system::system_category());
        // An exception leaving a destructor would terminate the process before cf_exit could give
        // its code.
        try {
            CF_LOG(cf_error, "pdp_set_pid: " << ec.message());
        } catch (...) {
        }
        cf_exit(cf_ec_error_code(ec));
    }
}
