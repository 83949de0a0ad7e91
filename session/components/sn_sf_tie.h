#pragma once
// The session's end of the link to its Sifter: the hub's side of the Sifter
// protocol. The Sifter asks for its configuration and reports its
// information and statistics; the session answers the configuration only.

#include <vector>

#include "hubd_sf_ipc.pb.h"
#include "sn_component_tie.h"

class sn_sf_tie_delegate_t : public sn_component_delegate_t<nv::SFAppInfo> {
public:
    virtual void stat_notification_received(nv::SFAppStat stat) = 0;
};

class sn_sf_tie_t
    : public sn_component_tie_t<sn_sf_tie_t, nv::SF2HubdMessage, nv::Hubd2SFMessage, sn_sf_tie_delegate_t> {
public:
    std::string peer() const { return "Sifter"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using sn_component_tie_t::sn_component_tie_t;

    void stat_notification(nv::SF2HubdMessage& message);
};
