#pragma once
// Removes a file when its scope ends, unless its owner has released it.

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

class sn_scoped_file_t : boost::noncopyable {
public:
    // Armed on `path`, which must outlive the guard.
    explicit sn_scoped_file_t(const boost::filesystem::path* file) : path(file) {}
    ~sn_scoped_file_t();

    // The file is then left alone.
    void release() { path = nullptr; }
    // Removes the file (a missing one is no error) and disarms the guard; a
    // failure is logged.
    void remove();

private:
    const boost::filesystem::path* path;
};
