#pragma once
// Plays the monitor for what asks it for a component's socket (a task for
// its component, a connection for its client): keeps each request, in
// order, for the test to answer.

#include <cstdint>
#include <optional>
#include <vector>

#include "sn_component_sockets.h"

struct fake_component_sockets_t : sn_component_sockets_t {
    struct sf_request_t {
        std::optional<nv::Application> app;
        sn_sf_socket_callback_t callback;
    };
    struct prb_request_t {
        uint32_t uid;
        sn_socket_callback_t callback;
    };

    void get_sf_socket(std::optional<nv::Application> app, sn_sf_socket_callback_t callback) override
    {
        sf_requests.push_back({app, std::move(callback)});
    }
    void get_prb_socket(uint32_t uid, sn_socket_callback_t callback) override
    {
        prb_requests.push_back({uid, std::move(callback)});
    }

    std::vector<sf_request_t> sf_requests;
    std::vector<prb_request_t> prb_requests;
};
