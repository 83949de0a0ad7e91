#pragma once
// The part of the PARSEC mandatory-access-control library that this program
// calls, as it calls it. The library is loaded at run time when present; the
// label's layout is the library's own and stays opaque here.

#include <stdint.h>
#include <sys/types.h>

extern "C" {

typedef struct pdp_label PDP_LABEL_T;

// Effective, permitted and inheritable PARSEC capabilities, in that order.
typedef struct parsec_caps {
    uint32_t cap_effective;
    uint32_t cap_permitted;
    uint32_t cap_inheritable;
} parsec_caps_t;

typedef int (*parsec_open_fn)(void);
typedef int (*parsec_close_fn)(void);
typedef int (*parsec_capset_fn)(pid_t pid, const parsec_caps_t* caps);
typedef PDP_LABEL_T* (*pdp_get_path_fn)(const char* path);
typedef PDP_LABEL_T* (*pdp_get_pid_fn)(pid_t pid);
typedef int (*pdp_set_fd_fn)(int fd, const PDP_LABEL_T* label);
typedef int (*pdp_set_path_fn)(const char* path, const PDP_LABEL_T* label);
typedef int (*pdp_set_pid_fn)(pid_t pid, const PDP_LABEL_T* label);
typedef uint64_t (*pdpl_cat_fn)(const PDP_LABEL_T* label);
typedef uint32_t (*pdpl_ilev_fn)(const PDP_LABEL_T* label);
typedef uint32_t (*pdpl_lev_fn)(const PDP_LABEL_T* label);
typedef uint16_t (*pdpl_type_fn)(const PDP_LABEL_T* label);
typedef int (*pdpl_set_type_fn)(PDP_LABEL_T* label, uint16_t type);
// 0 when `subject` may access `object` with `mode`.
typedef int (*pdpl_permission_fn)(const PDP_LABEL_T* subject, const PDP_LABEL_T* object, int mode);
typedef void (*pdpl_put_fn)(PDP_LABEL_T* label);

} // extern "C"
