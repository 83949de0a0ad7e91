#pragma once
// The test stand-in for the PARSEC library ("libparsec-mac.so.2"): the layout
// of its label and the names of what tests set up or read back.
//
// Environment, read at every call:
//   STANDIN_PARSEC_DIR   the state directory. Required: without it
//                        parsec_open fails with ENOENT, process labels fail
//                        with ENOENT and nothing is logged.
//   STANDIN_PARSEC_FAIL  comma-separated list of NAME[@N][:ERR]: the call
//                        NAME fails (every call, or only its Nth call in this
//                        process, counted from 1), with errno ERR (a number
//                        or EPERM, EACCES, ENOENT, EINVAL, EIO, ENOMEM,
//                        ENOTSUP, ESRCH, EBUSY; EPERM when absent). Counts
//                        start again in a forked child and whenever either
//                        variable changes. Only the calls that can report a
//                        failure may be named; anything else aborts.
//
// Label text, used in every file and log line: "lev:ilev:0xcat:0xtype", the
// form of label_text, e.g. "2:0:0x3:0x0".
//
// State:
//   <dir>/pid-<pid>   the label of process <pid>, as label text. No file: the
//                     default label 0:0:0x0:0x0 while the process exists,
//                     else ESRCH. A forked child gets its parent's label
//                     (copied at fork). pdp_set_pid of another process
//                     that does not exist fails with ESRCH. Tests may
//                     write these files.
//   attribute "trusted.parsec" of a file: its label, as label text. None (or
//                     a file system without attributes): the default label.
//   <dir>/calls.log   one line per call, appended by every process:
//                     "pid=<caller's pid> <function> <arguments> -> <result>"
//                     Arguments as given (pid 0 stays 0), labels as label
//                     text or "null", paths in double quotes (a backslash
//                     before \ and ", a newline as \n), capabilities as
//                     "0x<eff>:0x<perm>:0x<inh>", types and categories in
//                     hexadecimal. Result: a number, a label, or on failure
//                     "-1 errno=<n>" / "null errno=<n>". pdpl_put has no
//                     result part. Examples:
//                       pid=12 pdp_set_pid 0 2:0:0x3:0x0 -> 0
//                       pid=12 pdp_get_path "/tmp/a b" -> null errno=2
//                       pid=12 pdpl_permission 2:0:0x3:0x0 1:0:0x1:0x0 5 -> 0
//                       pid=12 pdpl_put 2:0:0x3:0x0
//
// Failure counts are per process and not locked: the daemon calls the
// library from one thread.
//
// pdpl_permission grants (0) when the subject's level is at least the
// object's and the subject's categories include all of the object's; it
// refuses with -1 and EACCES otherwise, whatever the mode.

#include <cstdint>

#include "sn_parsec_api.h"

struct pdp_label {
    uint32_t lev;
    uint32_t ilev;
    uint64_t cat;
    uint16_t type;
};

constexpr const char* standin_parsec_dir_env = "STANDIN_PARSEC_DIR";
constexpr const char* standin_parsec_fail_env = "STANDIN_PARSEC_FAIL";
constexpr const char* standin_parsec_xattr = "trusted.parsec";
constexpr const char* standin_parsec_calls = "calls.log";
