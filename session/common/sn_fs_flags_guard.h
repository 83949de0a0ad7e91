#pragma once

// Clears a file's immutable and append-only attributes for a scope.
class sn_fs_flags_guard_t {
public:
    explicit sn_fs_flags_guard_t(int file);
    ~sn_fs_flags_guard_t();
    sn_fs_flags_guard_t(const sn_fs_flags_guard_t&) = delete;
    sn_fs_flags_guard_t& operator=(const sn_fs_flags_guard_t&) = delete;

private:
    int fd = -1;
    int flags = 0;
};
