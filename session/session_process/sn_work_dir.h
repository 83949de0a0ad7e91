#pragma once
// The session process's own directory in the temporary directory, named
// after the mount namespace it serves, with "tmp", "run" and "lib" below it:
// made afresh at start and removed with everything in it at the end.

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "cf_scoped_fd.h"
#include "sn_scoped_dir.h"

class sn_work_dir_t : boost::noncopyable {
public:
    // Throws when the directory tree cannot be made.
    sn_work_dir_t();

    const boost::filesystem::path& path() const { return dir.path(); }
    boost::filesystem::path run_dir() const { return dir.path() / "run"; }
    // "run" as it was made: the session's sockets are reached through it,
    // whatever later becomes of its name.
    int run_fd() const { return run.get(); }

private:
    sn_scoped_dir_t dir;
    cf_scoped_fd run;
};
