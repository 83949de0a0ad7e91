#pragma once
// The supervisor of the user's Sifter, Prober and LinuxGlint in a session
// process. The Sifter and the Prober are started when first asked for and
// started again when they end while requests for them wait; LinuxGlint runs
// while its configuration says so. Requests that find their component down
// wait here and are answered or failed when its launch succeeds or fails.
// New configurations reload or restart what runs, a successful update
// reloads the Sifter and brings a wanted LinuxGlint back, and the idle
// detector stops an unused Sifter or Prober.
//
// Per component, as seen from here:
//
//   state             meaning                           left by
//   down              no task, or its child finished    a request or an end
//                                                       (launch), a reaction
//                                                       (launch at once)
//   relaunch pending  a restart timer is set            its expiry (launch at
//                                                       once); a configuration,
//                                                       an idle stop, shutdown
//   running           the task's child runs             terminate, or its end
//   stopping          the child is alive, not running   its end (end handler)
//
// Once shutdown has begun, nothing is launched, requests are dropped
// unanswered, and configuration, update and idle events are ignored.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"
#include "error.pb.h"
#include "linux_glint_config.pb.h"
#include "session_config.pb.h"
#include "sn_callback_wrapper.h"
#include "sn_component_sockets.h"
#include "sn_installation.h"
#include "sn_signal.h"
#include "update.pb.h"

class sn_app_hub_t;
class sn_glint_task_t;
class sn_prb_task_t;
class sn_public_connector_t;
class sn_sf_task_t;
class sn_stat_hub_t;
class sn_store_t;
class sn_work_dir_t;

// What the relaunch rule knows of a component's last run.
struct sn_last_run_t {
    nv::ErrorCode exit_code;
    // Wall-clock seconds at its launch.
    time_t start_time;
    // The store's revision of its configuration is still the one it ran
    // under.
    bool config_current;
};

// A component wanted again after `run` is relaunched after the relaunch
// delay when it failed soon after its start under the configuration still
// in force: a code other than EC_OK and EC_APP_TERMINATED, at most the
// relaunch window after its start (`now`, wall-clock seconds). Otherwise at
// once.
bool sn_relaunch_delayed(const sn_last_run_t& run, time_t now);
// LinuxGlint stays down after a code that says it cannot run here (no
// kernel module, a bad configuration, ...), until its configuration
// changes.
bool sn_glint_stays_down(nv::ErrorCode code, bool config_current);

class sn_monitor_t final : public sn_component_sockets_t, public sn_callback_wrapper_t {
public:
    using shutdown_callback_t = std::function<void()>;

    // Launches nothing: the first request or configuration does.
    sn_monitor_t(boost::asio::io_context& io, const nv::SessionConfig& session_config, const sn_work_dir_t& work_dir,
                 sn_store_t& store, sn_public_connector_t& public_connector, sn_app_hub_t& app_hub,
                 sn_stat_hub_t& stat_hub);
    // Drops what waits, uncalled, and kills the children that still run.
    ~sn_monitor_t();

    // The Sifter's socket path; `app`, when given, must be the Sifter
    // (otherwise EC_PERMISSION_DENIED). Launches the Sifter when it is down
    // and the store holds its configuration; without one the request waits
    // for it. Errors found here are answered through the event loop.
    void get_sf_socket(std::optional<nv::Application> app, sn_sf_socket_callback_t callback) override;
    // A Prober client socket for the user `uid`. Launches the Prober when it
    // is down. After a launch, requests are held until the session's own
    // connection to the Prober is ready (prb_unlocked).
    void get_prb_socket(uint32_t uid, sn_socket_callback_t callback) override;
    // A Prober client socket for the session itself, never held; dropped
    // uncalled when the Prober does not run (ask again on prb_launched).
    void get_own_prb_socket(sn_socket_callback_t callback);
    // The session's own connection to the Prober is ready: the held
    // requests go on to it.
    void prb_unlocked();

    // Terminates every component (SIGTERM, SIGKILL after the grace) and
    // calls `callback` once none is alive. Only the first call counts.
    void shutdown(shutdown_callback_t callback);

    // Re-reads the three configurations the store holds: after each new
    // session configuration and each change of HubD's root information.
    void update_components();
    // The idle detector's verdicts: stop the component unless requests wait
    // for it.
    void sf_idle();
    void prb_idle();

    // A Sifter task was created; a Sifter request was served or queued.
    sn_signal_t<void()> sf_launched;
    sn_signal_t<void()> sf_requested;
    // A Prober task was created; a Prober request (the session's own
    // included) was served, held or queued.
    sn_signal_t<void()> prb_launched;
    sn_signal_t<void()> prb_requested;

private:
    struct prb_request_t {
        uint32_t uid;
        sn_socket_callback_t callback;
    };

    // Store slots.
    void app_config_changed(const nv::AppConfig& config);
    void update_info_changed(const nv::UpdateInfo& info);

    // The Sifter's or the Prober's: launched at once only for requests that
    // wait.
    void on_demand_config_changed(nv::Application app, const std::string& exe_path);
    void glint_config_changed(const nv::LinuxGlintConfig& config);

    // The relaunch rule: nothing while a relaunch is pending or the last
    // run is alive; later when it failed soon; otherwise now.
    void launch(nv::Application app);
    void launch_immediately(nv::Application app);
    void launch_sf();
    void launch_prb();
    void launch_glint();
    void restart_timer_expired(nv::Application app, const boost::system::error_code& ec);
    void cancel_relaunch(nv::Application app) { restart_timers.erase(app); }

    void sf_terminated(nv::ErrorCode code);
    void prb_terminated(nv::ErrorCode code);
    void glint_terminated(nv::ErrorCode code);
    // Logs the end of `component`. While shutting down, an end only counts
    // towards the shutdown's callback and this returns true.
    bool ended_in_shutdown(const char* component, nv::ErrorCode code);

    // The component's last run, when it has one.
    std::optional<sn_last_run_t> last_run(nv::Application app) const;
    bool is_alive(nv::Application app) const;
    bool all_stopped() const;
    void terminate(nv::Application app);
    void reload(nv::Application app);
    // No relaunch pending, and the component terminated when alive.
    void stop(nv::Application app);
    // An alive component takes in its new configuration: restarted when its
    // executable changed, else reloaded. False when it is not alive.
    bool reconfigure_alive(nv::Application app);

    // EC_NOT_INSTALLED when the component's executable was looked for and
    // not found.
    std::optional<nv::Error> check_installed(nv::Application app) const;
    // Whether requests wait for the Sifter or the Prober and it can be
    // launched for them; when it is not installed they are answered with
    // EC_NOT_INSTALLED, at once and in order.
    bool waiting_requests_launchable(nv::Application app);
    // The running Sifter task serves the request.
    void ask_sf_task(sn_sf_socket_callback_t callback);
    // Each request answered with `error` through the event loop, in order.
    void post_sf_failure(std::vector<sn_sf_socket_callback_t> callbacks, const nv::Error& error);
    void post_prb_failure(std::vector<prb_request_t> requests, const nv::Error& error);

    boost::asio::io_context& io;
    const nv::SessionConfig& session_config;
    const sn_work_dir_t& work_dir;
    sn_store_t& store;
    sn_public_connector_t& public_connector;
    sn_app_hub_t& app_hub;
    sn_stat_hub_t& stat_hub;

    sn_installation_t installation;
    // The current or last run of each; replaced by the next launch.
    std::unique_ptr<sn_sf_task_t> sf_task;
    std::unique_ptr<sn_prb_task_t> prb_task;
    std::unique_ptr<sn_glint_task_t> glint_task;
    // An entry is a pending delayed relaunch; erasing it cancels it.
    std::map<nv::Application, std::shared_ptr<boost::asio::steady_timer>> restart_timers;
    // Requests waiting for a launch, in order of arrival.
    std::vector<sn_sf_socket_callback_t> sf_requests;
    std::vector<prb_request_t> prb_requests;
    // Requests waiting, after a launch, for the session's own connection to
    // the Prober.
    std::vector<prb_request_t> prb_held_requests;
    shutdown_callback_t shutdown_callback;
    bool shutting_down = false;
    uint32_t last_update_attempt_id = 0;

    boost::signals2::scoped_connection config_connection;
    boost::signals2::scoped_connection root_info_connection;
    boost::signals2::scoped_connection update_info_connection;
};
