/*
 * Starts a Prober process and plays the monitor's end of its link. A launch starts the process,
 * sends one socket request, waits for the answer, stores its path and then fires the launch
 * signal; the hooks hand that path to a provider through the event loop.
 */
#include "standin_prober.h"

#include <stdexcept>

#include <unistd.h>

#include <boost/asio/post.hpp>

namespace nv_test {

standin_prober_t::standin_prober_t(boost::asio::io_context& loop, const std::string& dir)
    : component(dir, standin_component::role_t::prober), io(loop)
{
    component.pump_with(io);
}

void standin_prober_t::launch(const std::vector<std::string>& cues)
{
    std::vector<std::string> start{"config skip"};
    start.insert(start.end(), cues.begin(), cues.end());
    component.at_start(start);
    process.reset();
    monitor = std::make_unique<monitor_peer_t>(io);
    auto end = monitor->local();
    process = std::make_unique<standin_component::process_t>(component, end->native_handle());
    // Closed once the process has been started with it, so that this side does not hold the
    // Prober's end open.
    end->close();

    nv::Hubd2PrbMessage request;
    request.set_tag(nv::Hubd2PrbMessage::CREATE_SOCKET_REQUEST);
    request.set_uid(::getuid());
    monitor->send(request);
    const auto answer =
        monitor->expect(nv::Prb2HubdMessage::CREATE_SOCKET_RESPONSE, standin_component::default_timeout);
    if (!answer || !answer->has_client_socket())
        throw std::runtime_error("the stand-in Prober gave no client socket");
    socket_path = answer->client_socket();
    // Fired last, so that a listener that reacts by asking for a socket finds the new path.
    prb_launched();
}

void standin_prober_t::kill()
{
    process.reset();
    monitor.reset();
}

sn_prb_provider_t::monitor_t standin_prober_t::hooks()
{
    // The monitor answers from the event loop, once the Prober has.
    return {prb_launched,
            [this](sn_prb_provider_t::socket_callback_t callback) {
                // The path is copied at the request, so a later launch does not change an answer
                // already posted.
                boost::asio::post(io, [callback, path = socket_path] { callback(nv::Error(), path); });
            },
            [this] { ++unlocked; }};
}

} // namespace nv_test
