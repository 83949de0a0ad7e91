/*
 * Holds one file descriptor, with -1 standing for none; a move or release() leaves -1 behind, so
 * the former holder's destructor closes nothing.
 */
#pragma once
// An owning file descriptor: closed when the holder goes.

#include <utility>

#include <unistd.h>

class cf_scoped_fd {
public:
    cf_scoped_fd() = default;
    explicit cf_scoped_fd(int descriptor) : fd(descriptor) {}
    cf_scoped_fd(cf_scoped_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    cf_scoped_fd& operator=(cf_scoped_fd&& other) noexcept
    {
        // The exchange empties the source first, then reset closes the descriptor held here before
        // taking the new one.
        if (this != &other)
            reset(std::exchange(other.fd, -1));
        return *this;
    }
    ~cf_scoped_fd() { reset(); }

    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset(int new_fd = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = new_fd;
    }
    explicit operator bool() const { return fd >= 0; }

private:
    int fd = -1;
};
