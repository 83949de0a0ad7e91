#pragma once
// A directory made afresh for a scope and removed with everything in it when
// the scope ends.

#include <string>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "cf_scoped_fd.h"

class sn_scoped_dir_t : boost::noncopyable {
public:
    // Wipes whatever has the name and creates the directory; throws when the
    // old entry cannot be removed or the new directory cannot be made ours.
    explicit sn_scoped_dir_t(const boost::filesystem::path& path);
    ~sn_scoped_dir_t();

    const boost::filesystem::path& path() const { return path_; }
    // The directory itself, opened without following a link: entries made
    // relative to it land in this directory whatever happens to its name.
    int fd() const { return dir.get(); }

    // Removes the tree, unless the name meanwhile belongs to another
    // directory; a failure is logged.
    void remove();

private:
    boost::filesystem::path path_;
    cf_scoped_fd dir;
    dev_t dev = 0;
    ino_t ino = 0;
};

// "<who>: not removed, the name belongs to another entry: <path>", for an
// entry left alone because its name now names something we did not make.
std::string sn_not_removed_text(const char* who, const boost::filesystem::path& path);
