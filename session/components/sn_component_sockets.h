#pragma once
// What a component asks of the session on its own behalf: the socket of
// another component (the Prober asks for the Sifter's, LinuxGlint for a
// Prober client socket). The supervisor of the components serves it,
// launching the other component when needed; the tasks reach it through
// this interface.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "application.pb.h"
#include "error.pb.h"

// An error with a code, or success with the socket's path.
using sn_socket_callback_t = std::function<void(nv::Error error, std::string path)>;
// The same with the application whose socket it is.
using sn_sf_socket_callback_t = std::function<void(nv::Error error, std::string path, nv::Application app)>;

class sn_component_sockets_t {
public:
    // The Sifter's socket; `app`, when given, names the application asked
    // for.
    virtual void get_sf_socket(std::optional<nv::Application> app, sn_sf_socket_callback_t callback) = 0;
    // A Prober client socket for the user `uid`.
    virtual void get_prb_socket(uint32_t uid, sn_socket_callback_t callback) = 0;

protected:
    ~sn_component_sockets_t() = default;
};
