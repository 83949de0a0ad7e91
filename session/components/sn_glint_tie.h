#pragma once
// The session's end of the link to its LinuxGlint: the hub's side of the
// LinuxGlint protocol. LinuxGlint asks for its configuration and for Prober
// client sockets, and reports its information; it sends no statistics.

#include <cstdint>
#include <string>
#include <vector>

#include "hubd_linux_glint_ipc.pb.h"
#include "sn_component_tie.h"

class sn_glint_tie_delegate_t : public sn_component_delegate_t<nv::LinuxGlintAppInfo> {
public:
    virtual void prb_request_received(uint32_t uid) = 0;
};

class sn_glint_tie_t : public sn_component_tie_t<sn_glint_tie_t, nv::LinuxGlint2HubdMessage, nv::Hubd2LinuxGlintMessage,
                                                 sn_glint_tie_delegate_t> {
public:
    // `uid` always; the error when it has a code, else the path.
    void send_get_prb_response(uint32_t uid, const std::string& path, const nv::Error& error);

    std::string peer() const { return "LinuxGlint"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using sn_component_tie_t::sn_component_tie_t;

    void prb_request(nv::LinuxGlint2HubdMessage& message);
};
