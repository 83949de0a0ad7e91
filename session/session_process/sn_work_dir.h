#pragma once
// The session process's own directory in the temporary directory, named
// after the mount namespace it serves, with "tmp", "run" and "lib" below it:
// made afresh at start and removed with everything in it at the end.

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "sn_scoped_dir.h"

class sn_work_dir_t : boost::noncopyable {
public:
    // Throws when the directory tree cannot be made.
    sn_work_dir_t();

    const boost::filesystem::path& path() const { return dir.path(); }
    boost::filesystem::path run_dir() const { return dir.path() / "run"; }

private:
    sn_scoped_dir_t dir;
};
