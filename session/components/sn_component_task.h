#pragma once
// What the tasks of the session's three components share. A task owns one
// run of its component: it makes the socket pair, launches the child with
// one end, keeps the other as its tie, and plays HubD toward the child:
// answers its configuration request with the store's configuration rewritten
// for this session, and puts its information into the application hub. The
// monitor creates one task per launch, asks it about its child, reloads or
// terminates it, and destroys it once a later launch replaces it. The tie
// closes when the child has finished.
//
// A component is described by a traits type:
//   tie_t                    its tie
//   app                      its application
//   task_name                the class named in the task's log lines
//   log_ident                the syslog ident it is told to use
//   config_extension()       its configuration in nv::AppConfig
//   info_extension()         its information in nv::AppInfo

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "error.pb.h"
#include "session_config.pb.h"
#include "sn_callback_wrapper.h"
#include "sn_log_limiter.h"

class sn_app_hub_t;
class sn_process_t;
class sn_store_t;

// What the requests still waiting for a component fail with when it ends: a
// requester reads an error with code 0 as a success without a socket, so a
// child that ended on its own fails them all the same.
inline nv::ErrorCode sn_waiting_requests_failure(nv::ErrorCode exit_code)
{
    return exit_code == nv::EC_OK ? nv::EC_APP_CRASHED : exit_code;
}

// The requests a component has waiting on the session (for another
// component's socket, for a token check), bounded: a component may send
// them as fast as it likes while what they wait for is not ready. A slot is
// held by what answers the request, and freed when that goes, answered or
// dropped.
class sn_request_slots_t {
public:
    // Far more than a component at work has out at once: one per client it
    // serves and a few of its own.
    static constexpr size_t max_waiting = 128;

    // A slot, or none when every slot is taken.
    std::shared_ptr<void> take()
    {
        if (*waiting >= max_waiting)
            return nullptr;
        ++*waiting;
        return std::shared_ptr<void>(waiting.get(), [count = waiting](void*) { --*count; });
    }

private:
    // Shared with the slots, which may outlive the task.
    std::shared_ptr<size_t> waiting = std::make_shared<size_t>(0);
};

template <class Component>
class sn_component_task_t : public Component::tie_t::delegate_t, public sn_callback_wrapper_t {
public:
    using tie_t = typename Component::tie_t;
    using config_t = typename tie_t::config_t;
    // Receives the child's exit code once the child has finished.
    using exit_callback_t = std::function<void(nv::ErrorCode code)>;

    // Closes the tie, drops what waits uncalled, and kills a child that
    // still runs.
    ~sn_component_task_t() override;

    // SIGHUP, but only once the child has had a configuration: before that
    // it has nothing to reload, and it will ask for the current one anyway.
    void reload();
    // SIGTERM, then SIGKILL after the grace.
    void terminate();
    // Running: neither ended nor being stopped.
    bool is_running() const;
    // Reaped, and its output has ended.
    bool is_finished() const;
    // Meaningful once the child is reaped.
    nv::ErrorCode exit_code() const;
    // The store's revision of the component's configuration is the one the
    // child last reported (before its first report: the one at launch).
    bool is_config_current() const;
    // Wall-clock seconds at launch.
    time_t start_time() const { return started_at; }

protected:
    // Launches the component from the store's configuration. Throws when the
    // socket pair cannot be made or the child cannot be started; nothing is
    // left running then.
    sn_component_task_t(boost::asio::io_context& io, const nv::SessionConfig& session_config, sn_store_t& store,
                        sn_app_hub_t& app_hub, exit_callback_t on_exit);

    // The delegate operations every component shares.
    void error_occurred(const boost::system::error_code& ec) override;
    void config_request_received() override;
    void info_notification_received(uint32_t revision, typename Component::info_t info) override;

    // The component's own fields of the configuration it is sent.
    virtual void complete_config(config_t&) {}
    // After each configuration sent.
    virtual void config_answered() {}
    // The child has finished while requests wait in the task: fail each with
    // `code`, which is never EC_OK.
    virtual void fail_requests(nv::ErrorCode) {}

    int pid() const;
    // A statistics record of the child, without its extension.
    nv::AppStat stat_record() const;
    // Runs `hand_over`, which hands a record of `size` bytes that the child
    // sent with `tag` to a hub. A record the hub refuses for its size
    // (EC_LIMIT_REACHED) is dropped with an Error line: the child goes on.
    void publish(const char* tag, size_t size, const std::function<void()>& hand_over);

    boost::asio::io_context& io;
    const nv::SessionConfig& session_config;
    sn_store_t& store;
    sn_app_hub_t& app_hub;
    std::shared_ptr<tie_t> tie;
    std::unique_ptr<sn_process_t> process;

private:
    time_t started_at;
    uint32_t config_revision;
    bool config_sent = false;
    // A child may send one such record after another.
    sn_log_limiter_t dropped_records;
};
