#pragma once
// The master's link to HubD on the monitor channel: asks for the
// configuration, turns HubD's session requests into signals, and sends the
// master's notifications and responses.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "hubd_session_ipc.pb.h"
#include "sn_link.h"
#include "sn_signal.h"

class sn_hubd_connector_t
    : public sn_typed_link_t<sn_hubd_connector_t, nv::Hubd2SessionMessage, nv::Session2HubdMessage> {
public:
    using config_callback_t = std::function<void(unsigned revision, nv::SessionConfig config)>;

    // create(socket, error callback)

    // Sends GET_CONFIG_REQUEST; `callback` receives its answer. Answers go to
    // the waiting callbacks oldest first.
    void get_config(config_callback_t callback);
    // The report of the sessions' information is state: the latest replaces
    // one not yet sent, so that sessions whose lists change as fast as they
    // like cost the channel at most one report in flight and one waiting;
    // the threats and statistics, events, may pass it, and an answer sent
    // after it fixes its place. A report that carries an exit HubD has not
    // been sent is a record of work done (`carries_exit`): it goes as an
    // event, which nothing replaces.
    void send_info(unsigned revision, nv::SessionAppInfo info, bool carries_exit = false);
    // The same, built by the caller as the frame of that message.
    void send_info(const std::shared_ptr<const cf_ipc_frame_t>& report, bool carries_exit = false);
    // Whether a report waits unsent, as a state or queued as an event: the
    // next is held until it has gone, so that a HubD that stops reading
    // costs one report beside the events however long it stops.
    bool info_waiting() { return info_queued || state_waiting(0); }
    void send_stat(nv::SessionAppStat stat);
    void send_threats(const std::vector<nv::FileThreat>& threats);
    void send_open_session_response(bool put_env, const nv::Error& error);
    void send_close_session_response(const nv::Error& error);
    void send_cleanup_sessions_response(const nv::Error& error);

    sn_signal_t<void(unsigned pid)> open_requested;
    sn_signal_t<void(unsigned pid)> close_requested;
    sn_signal_t<void()> cleanup_requested;
    // A write begins: a report that waited has left with it.
    sn_signal_t<void()> write_begun;

    std::string peer() const { return "HubD"; }
    static const std::vector<handler_t> handlers;

private:
    friend base_t;
    using base_t::base_t;

    void config_response(nv::Hubd2SessionMessage& message);
    void open_request(nv::Hubd2SessionMessage& message);
    void close_request(nv::Hubd2SessionMessage& message);
    void cleanup_request(nv::Hubd2SessionMessage& message);
    void before_write() override
    {
        info_queued = false;
        write_begun();
    }
    // HubD's next request is taken only while what waits for HubD is within
    // about two reports: each OPEN, CLOSE or CLEANUP may add a report and
    // an answer, and a HubD that reads none of them sends its further
    // requests into its socket, not into the master's memory.
    bool reading_held() override { return unwritten() > last_report + answers_room; }

    // Room beside the reports for the answers, statistics and threats.
    static constexpr uint64_t answers_room = 64 << 10;

    std::deque<config_callback_t> pending_config_callbacks;
    // A report sent as an event is queued until the next write begins.
    bool info_queued = false;
    // The frame size of the last report sent.
    uint64_t last_report = 0;
};
