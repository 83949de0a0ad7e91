#pragma once
// The PARSEC library, loaded at run time, with the functions this program
// calls; and the scoped guards built on it.

#include <functional>
#include <memory>
#include <string>

#include "sn_parsec_api.h"

class sn_libparsec_t {
public:
    // Loads and opens "libparsec-mac.so.2"; throws std::runtime_error
    // ("dlopen: ...", "dlsym: ...", or the system error "parsec_open").
    sn_libparsec_t();
    ~sn_libparsec_t();
    sn_libparsec_t(const sn_libparsec_t&) = delete;
    sn_libparsec_t& operator=(const sn_libparsec_t&) = delete;

    void* handle = nullptr;
    parsec_open_fn parsec_open = nullptr;
    parsec_close_fn parsec_close = nullptr;
    parsec_capset_fn parsec_capset = nullptr;
    pdp_get_path_fn pdp_get_path = nullptr;
    pdp_get_pid_fn pdp_get_pid = nullptr;
    pdp_set_fd_fn pdp_set_fd = nullptr;
    pdp_set_path_fn pdp_set_path = nullptr;
    pdp_set_pid_fn pdp_set_pid = nullptr;
    pdpl_cat_fn pdpl_cat = nullptr;
    pdpl_ilev_fn pdpl_ilev = nullptr;
    pdpl_lev_fn pdpl_lev = nullptr;
    pdpl_type_fn pdpl_type = nullptr;
    pdpl_set_type_fn pdpl_set_type = nullptr;
    pdpl_permission_fn pdpl_permission = nullptr;
    pdpl_put_fn pdpl_put = nullptr;
};

// A label owned by the program, freed with the library's pdpl_put.
using sn_label_ptr_t = std::unique_ptr<PDP_LABEL_T, pdpl_put_fn>;

// "level:integrity:0xcategories:0xtype".
std::string label_text(const sn_libparsec_t& parsec, const PDP_LABEL_T* label);
