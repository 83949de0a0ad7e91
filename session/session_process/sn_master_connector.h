#pragma once
// A session process's end of the link to its master: receives the
// configuration and the master's wish for the list again, sends threats and
// the application information. The list is state: the latest replaces one
// not yet sent, so that peers that change their records as fast as they
// like cost the link at most one list in flight and one waiting; but a list
// that carries exits is a record of work done, which nothing replaces.
// Threats are events, which may pass a list waiting.

#include <memory>
#include <string>
#include <vector>

#include "sn_fork_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_master_connector_t
    : public sn_typed_link_t<sn_master_connector_t, sn::MasterMessage, sn::ForkMessage, sn_by_kind_t> {
public:
    // An entry of the list: a record, whether a stranger's client
    // registered it, and whether it is an exit added to the list.
    struct entry_t {
        const nv::AppInfo* record;
        bool stranger;
        bool exit;
    };

    // create(socket, error callback)
    void send_threat(nv::FileThreat threat);
    // Strangers' entries past their share of the report are left out here,
    // and counted with `strangers_left_out` (bytes as reported).
    // `carries_exits`: it holds exits not sent before.
    void send_appinfo(const std::vector<entry_t>& list, uint64_t strangers_left_out, bool carries_exits);
    // Whether a list waits unsent, as a state or queued as an event: the
    // next is held until it has gone.
    bool appinfo_waiting() { return appinfo_queued || state_waiting(0); }

    sn_signal_t<void(const nv::SessionConfig&)> config_received;
    // The master wants the whole list again.
    sn_signal_t<void()> appinfo_requested;
    // A write begins: a list that waited has left with it.
    sn_signal_t<void()> write_begun;

    std::string peer() const { return "Session"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using base_t::base_t;

    void config(sn::MasterMessage& message) { config_received(message.config()); }
    void appinfo_request(sn::MasterMessage&) { appinfo_requested(); }
    void before_write() override
    {
        appinfo_queued = false;
        write_begun();
    }

    // A list sent as an event is queued until the next write begins.
    bool appinfo_queued = false;
};
