#pragma once
// One state of a file: device, inode and the whole seconds of its status
// change time. Tells whether a file was replaced or changed.

#include <ctime>
#include <string>

#include <sys/stat.h>

class cf_file_identity_t {
public:
    cf_file_identity_t() = default;
    explicit cf_file_identity_t(const struct stat& st) : dev(st.st_dev), ino(st.st_ino), ctime(st.st_ctim.tv_sec) {}

    bool changed(const struct stat& st) const { return *this != cf_file_identity_t(st); }
    // A file that no longer exists has changed; other stat failures throw.
    bool changed(const std::string& path) const;

    bool operator==(const cf_file_identity_t& other) const
    {
        return dev == other.dev && ino == other.ino && ctime == other.ctime;
    }
    bool operator!=(const cf_file_identity_t& other) const { return !(*this == other); }

private:
    dev_t dev = 0;
    ino_t ino = 0;
    time_t ctime = 0;
};
