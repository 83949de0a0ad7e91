#pragma once
// The user's Prober as the session's own connection meets it: the stand-in
// component in the Prober's role, started as the monitor would start it,
// with the monitor's end of its link played here. The hooks it gives a
// provider answer with the stand-in's client socket and count the unlocks,
// as the monitor would.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hubd_prb_ipc.pb.h"
#include "nv_test_peer.h"
#include "sn_prb_provider.h"
#include "sn_signal.h"
#include "standin_component_control.h"

namespace nv_test {

class standin_prober_t {
public:
    // Installs the stand-in in `dir`; nothing runs yet. Waits on its events
    // run `io`.
    standin_prober_t(boost::asio::io_context& io, const std::string& dir);

    // Starts a Prober that runs `cues` first, asks it for a client socket
    // for this process's user, and announces the launch to the provider.
    void launch(const std::vector<std::string>& cues = {});
    // Kills the running Prober and waits for its end.
    void kill();

    sn_prb_provider_t::monitor_t hooks();

    standin_component::component_t component;
    std::string socket_path;
    int unlocked = 0;

private:
    using monitor_peer_t = peer_t<nv::Prb2HubdMessage, nv::Hubd2PrbMessage>;

    boost::asio::io_context& io;
    sn_signal_t<void()> prb_launched;
    std::unique_ptr<monitor_peer_t> monitor;
    std::unique_ptr<standin_component::process_t> process;
};

} // namespace nv_test
