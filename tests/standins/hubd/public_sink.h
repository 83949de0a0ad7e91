#pragma once
// A stand-in for HubD's public socket for daemons whose session processes
// need it to start but never talk to it: it takes every connection and
// drops whatever arrives, on a thread of its own, so that the test's thread
// stays free for the monitor channel and any number of session processes
// can connect. Tests that look at the public link use fake_public_hubd_t.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace test_hubd {

class public_sink_t {
public:
    // Listens on `path`; throws when it cannot.
    explicit public_sink_t(std::string path);
    // Closes every connection and the listening socket and removes the path.
    ~public_sink_t();
    public_sink_t(const public_sink_t&) = delete;
    public_sink_t& operator=(const public_sink_t&) = delete;

    const std::string& path() const { return path_; }
    // Connections taken so far.
    size_t accepted() const { return accepted_; }

private:
    void run();

    std::string path_;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<size_t> accepted_{0};
    std::thread thread;
};

} // namespace test_hubd
