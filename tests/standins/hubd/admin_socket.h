#pragma once
// HubD's admin socket as the PAM module meets it, for the stand-in HubD:
// each exchange is one connection carrying one request (OPEN, CLOSE or
// CLEANUP), which HubD passes to the master on the monitor channel; the
// master's answer goes back with its put_env and error.
//
// Like hubd_t it runs on the caller's thread, reading the daemon's output
// while it waits.

#include <optional>
#include <string>

#include "hubd_admin_ipc.pb.h"
#include "test_hubd.h"

namespace test_hubd {

struct admin_exchange_t {
    nv::Admin2HubdMessage request;    // what the PAM module sent
    nv::Session2HubdMessage response; // the master's answer
    nv::Hubd2AdminMessage answer;     // what went back to the module
};

class admin_socket_t {
public:
    // Listens on `path`; throws when it cannot.
    explicit admin_socket_t(std::string path);
    // Closes the listening socket and removes the path.
    ~admin_socket_t();
    admin_socket_t(const admin_socket_t&) = delete;
    admin_socket_t& operator=(const admin_socket_t&) = delete;

    const std::string& path() const { return path_; }

    // Serves the next connection through `hubd`. Nothing when no one
    // connects, or the request is not whole, within `timeout`; throws when
    // the request is none of the three or the master does not answer.
    std::optional<admin_exchange_t> serve(hubd_t& hubd, milliseconds timeout = default_timeout);

private:
    std::string path_;
    int listener = -1;
};

} // namespace test_hubd
