#pragma once

#include <functional>

#include "sn_libparsec.h"

// Switches the process to `label` for a scope when `should_switch` says so
// of the current label, and back at the end.
class sn_pdp_label_guard_t {
public:
    sn_pdp_label_guard_t(const sn_libparsec_t& parsec, const PDP_LABEL_T* label,
                         const std::function<bool(const PDP_LABEL_T*)>& should_switch);
    ~sn_pdp_label_guard_t();
    sn_pdp_label_guard_t(const sn_pdp_label_guard_t&) = delete;
    sn_pdp_label_guard_t& operator=(const sn_pdp_label_guard_t&) = delete;

private:
    const sn_libparsec_t* parsec;
    sn_label_ptr_t saved;
};
