#pragma once
// A session process around the component monitor, in-process: a fake HubD
// public socket that feeds the store through the real public connector, as
// HubD would, the hubs, a work directory, the monitor, and the stand-in
// component installed as each of the Sifter, the Prober and LinuxGlint, run
// as real children. The rig restores the timings it was built with and,
// once the monitor is gone, checks that no component it launched still runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "component_roles.h"
#include "fake_public_hubd.h"
#include "nv_test_files.h"
#include "session_config.pb.h"
#include "sn_app_hub.h"
#include "sn_monitor.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_public_connector.h"
#include "sn_stat_hub.h"
#include "sn_store.h"
#include "sn_timings.h"
#include "sn_work_dir.h"
#include "standin_component_control.h"

namespace monitor_test {

using namespace std::chrono_literals;
using standin_component::component_t;
using standin_component::default_timeout;
using standin_component::role_t;

// For checks that something does not happen.
constexpr auto short_wait = 300ms;

// "ok '<path>'" or "code <n> '<path>'", with " <what>" when the error has a
// text.
std::string describe(const nv::Error& error, const std::string& path);

// Answers of the monitor, by the name the test gave each request.
class answers_t {
public:
    sn_sf_socket_callback_t sf(const std::string& name);
    sn_socket_callback_t prb(const std::string& name);
    const std::vector<std::string>& all() const { return answers; }
    size_t size() const { return answers.size(); }

private:
    std::vector<std::string> answers;
};

class rig_t {
public:
    rig_t();
    // Destroys the monitor first, then checks that none of the rig's
    // components still runs.
    ~rig_t();
    rig_t(const rig_t&) = delete;
    rig_t& operator=(const rig_t&) = delete;

    // The stand-in installed as `role` (once per role), with `cues` run by
    // every process at its start. Nothing is published.
    component_t& install(role_t role, const std::vector<std::string>& cues = {});
    component_t& component(role_t role) { return *components.at(role); }

    // HubD publishes `config` at `revision`; returns once the store has it.
    void publish(uint32_t revision, const nv::AppConfig& config);
    // The component's configuration naming its stand-in, published.
    void configure(role_t role, uint32_t revision = 1, bool start = false, uint32_t idle_time_limit = 0);
    void publish_update(const nv::UpdateInfo& info);

    // Runs the event loop until `done` holds; false when it does not in time.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = default_timeout);
    void settle(std::chrono::milliseconds wait = short_wait);

    // Processes of `role` started so far.
    size_t starts(role_t role);
    // Waits for the start of process number `count` of `role`.
    bool wait_starts(role_t role, size_t count);
    // Waits until processes of `role` have been sent `count` configurations
    // in all.
    bool wait_configured(role_t role, size_t count);
    // Waits until the session has handled the end of the component's
    // process `pid`; its exit code as the hub recorded it.
    std::optional<nv::ErrorCode> wait_end(role_t role, pid_t pid);
    // Signals the last process of `role` received, in order.
    std::vector<std::string> signals(role_t role);

    std::string sf_socket_path() const { return (work_dir.run_dir() / ".sf").string(); }

    // Each rig's work directory is its own.
    nv_test::scratch_dir_t temp_dir;
    nv_test::tmpdir_scope_t temp{temp_dir.path()};
    nv_test::scratch_dir_t install_dir;
    nv_test::scratch_dir_t hubd_dir;
    sn_timings_t saved_timings = sn_timings();
    boost::asio::io_context io;
    test_hubd::fake_public_hubd_t hubd;
    std::shared_ptr<sn_public_connector_t> connector;
    test_hubd::public_client_t& peer;
    nv::SessionConfig session_config;
    sn_store_t store;
    sn_app_hub_t app_hub{store.appinfo(), store.appinfo_changed};
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t stat_hub{store.stat_received, accumulator};
    sn_work_dir_t work_dir;
    std::map<role_t, std::unique_ptr<component_t>> components;
    std::unique_ptr<sn_monitor_t> monitor;
    // Every application-information record the hub announced.
    std::vector<nv::AppInfo> hub_records;

private:
    boost::signals2::scoped_connection hub_connection;
};

} // namespace monitor_test
