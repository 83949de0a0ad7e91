/*
 * Supervises the three components by reacting to requests, store signals, task ends and idle
 * verdicts, which share the task pointers, the request queues and the pending relaunch timers. A
 * request goes straight to a running task or is queued and may launch one; a launch hands the
 * queue to the new task, for the Prober by way of the held queue. Restarting is terminating: the
 * end handler decides whether to launch again. Queues are emptied with std::exchange before their
 * callbacks run, so a callback that asks again adds to a fresh queue.
 */
#include "sn_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_proto_utils.h"
#include "prb_config.pb.h"
#include "sf_config.pb.h"
#include "sn_glint_task.h"
#include "sn_prb_task.h"
#include "sn_sf_task.h"
#include "sn_store.h"
#include "sn_timer_fired.h"
#include "sn_timings.h"

namespace {

std::string app_name(nv::Application app) { return cf_enum_to_string<nv::Application>(app); }

// "<AppName>: <the code's text>", the error a requester of a component
// sees when the monitor itself refuses.
nv::Error make_app_error(nv::ErrorCode code, nv::Application app)
{
    nv::Error error = sn_make_error(code);
    error.set_what(app_name(app) + ": " + cf_enum_to_string<nv::ErrorCode>(code));
    return error;
}

// The codes with which LinuxGlint says it cannot run here: relaunching it
// under the same configuration would only fail again.
constexpr nv::ErrorCode glint_no_relaunch[] = {
    nv::EC_NOT_INSTALLED, nv::EC_INVALID_BASE_SET, nv::EC_NOT_IMPLEMENTED, nv::EC_APP_SUSPENDED,
    nv::EC_BAD_CONFIG,    nv::EC_BAD_EXECUTABLE,   nv::EC_NO_CORE_ENGINE,  nv::EC_NO_VIRUS_BASES,
    nv::EC_INCOMPATIBLE,  nv::EC_NO_KERNEL_MODULE, nv::EC_NO_SEEKD,        nv::EC_NO_SLUICED,
    nv::EC_NO_POSTD,      nv::EC_NO_SIFTER,        nv::EC_NO_PROBER,       nv::EC_NO_CXAGENT,
    nv::EC_NO_BARRIER,    nv::EC_NO_NET_PROBER,    nv::EC_NO_VAPORD,
};

template <class Task> std::optional<sn_last_run_t> run_of(const std::unique_ptr<Task>& task)
{
    // No task means no run to judge, and launch then starts the component without delay. A
    // finished task is kept so that its result can be read here.
    if (!task)
        return std::nullopt;
    return sn_last_run_t{task->exit_code(), task->start_time(), task->is_config_current()};
}

template <class Task> bool alive(const std::unique_ptr<Task>& task) { return task && !task->is_finished(); }

template <class Task> bool running(const std::unique_ptr<Task>& task) { return task && task->is_running(); }

} // namespace

bool sn_relaunch_delayed(const sn_last_run_t& run, time_t now)
{
    // Were the window 10 seconds, a run started at 100 that failed would be delayed when wanted at
    // 110 and launched at once at 111. A wall clock set back makes the difference negative, which
    // also counts as within the window.
    return run.config_current && run.exit_code != nv::EC_OK && run.exit_code != nv::EC_APP_TERMINATED &&
           now - run.start_time <= sn_timings().relaunch_window.count();
}

bool sn_glint_stays_down(nv::ErrorCode code, bool config_current)
{
    return config_current &&
           std::find(std::begin(glint_no_relaunch), std::end(glint_no_relaunch), code) != std::end(glint_no_relaunch);
}

sn_monitor_t::sn_monitor_t(boost::asio::io_context& io_context, const nv::SessionConfig& session,
                           const sn_work_dir_t& work, sn_store_t& session_store, sn_public_connector_t& connector,
                           sn_app_hub_t& apps, sn_stat_hub_t& stats)
    : io(io_context), session_config(session), work_dir(work), store(session_store), public_connector(connector),
      app_hub(apps), stat_hub(stats)
{
    config_connection =
        store.config_changed.connect([this](uint32_t, const nv::AppConfig& config) { app_config_changed(config); });
    root_info_connection = store.root_info_changed.connect([this](const nv::RootAppInfo&) { update_components(); });
    update_info_connection =
        store.update_info_changed.connect([this](const nv::UpdateInfo& info) { update_info_changed(info); });
}

sn_monitor_t::~sn_monitor_t()
{
    // Nothing handed out may reach the monitor while its members go.
    invalidate();
}

// --- Requests ---

void sn_monitor_t::get_sf_socket(std::optional<nv::Application> app, sn_sf_socket_callback_t callback)
{
    if (shutting_down)
        return;
    if (app && *app != nv::APP_SIFTER) {
        // Posted rather than called, so the caller never sees its callback run before this method
        // has returned. The wrapper ties the handler to the monitor's lifetime.
        boost::asio::post(io, wrap([callback = std::move(callback), asked = *app] {
                              callback(sn_make_error(nv::EC_PERMISSION_DENIED), {}, asked);
                          }));
        return;
    }
    if (running(sf_task)) {
        sf_requested();
        ask_sf_task(std::move(callback));
        return;
    }
    if (auto error = check_installed(nv::APP_SIFTER)) {
        post_sf_failure({std::move(callback)}, *error);
        return;
    }
    sf_requested();
    // Queued before the launch, because launch_sf hands over whatever the queue holds. If the
    // Sifter is still stopping, launch does nothing and sf_terminated picks the request up;
    // without a configuration, on_demand_config_changed does.
    sf_requests.push_back(std::move(callback));
    if (store.sf_config())
        launch(nv::APP_SIFTER);
}

void sn_monitor_t::get_prb_socket(uint32_t uid, sn_socket_callback_t callback)
{
    if (shutting_down)
        return;
    if (running(prb_task)) {
        prb_requested();
        // While earlier requests are held, a new one joins them at the back, so that it neither
        // overtakes them nor reaches the Prober before the session's own connection is ready.
        if (prb_held_requests.empty())
            prb_task->get_client_socket(uid, std::move(callback));
        else
            prb_held_requests.push_back({uid, std::move(callback)});
        return;
    }
    if (auto error = check_installed(nv::APP_PROBER)) {
        post_prb_failure({{uid, std::move(callback)}}, *error);
        return;
    }
    prb_requested();
    prb_requests.push_back({uid, std::move(callback)});
    if (store.prb_config())
        launch(nv::APP_PROBER);
}

void sn_monitor_t::get_own_prb_socket(sn_socket_callback_t callback)
{
    if (shutting_down || !running(prb_task))
        return;
    // This bypasses the held queue on purpose: the held requests wait for the very connection this
    // socket is for, so holding it too would block them all.
    prb_requested();
    prb_task->get_client_socket(static_cast<uint32_t>(::getuid()), std::move(callback));
}

void sn_monitor_t::prb_unlocked()
{
    if (shutting_down || !running(prb_task))
        return;
    // The queue is already empty when the first request is passed on, so get_prb_socket sends
    // later ones directly to the task.
    for (auto& request : std::exchange(prb_held_requests, {}))
        prb_task->get_client_socket(request.uid, std::move(request.callback));
}

// --- Launching ---

void sn_monitor_t::launch(nv::Application app)
{
    // A pending timer or a live child will lead to the next decision by itself, through
    // restart_timer_expired or the end handler; launching here as well would replace a task still
    // in use.
    if (restart_timers.count(app) || is_alive(app))
        return;
    const auto last = last_run(app);
    if (!last || !sn_relaunch_delayed(*last, std::time(nullptr))) {
        launch_immediately(app);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io, sn_timings().relaunch_delay);
    // The handler holds the timer weakly: an expiry already queued when the
    // entry was erased must not launch.
    timer->async_wait(wrap([this, app, weak = std::weak_ptr(timer)](const boost::system::error_code& ec) {
        if (!weak.expired())
            restart_timer_expired(app, ec);
    }));
    // The map holds the lasting strong reference, so erasing the entry destroys the timer and
    // makes the handler's weak pointer expire.
    restart_timers[app] = std::move(timer);
}

void sn_monitor_t::restart_timer_expired(nv::Application app, const boost::system::error_code& ec)
{
    if (!sn_timer_fired(ec))
        return;
    // Erased before launching, since an entry left behind would make launch treat a relaunch as
    // still pending and refuse every later one.
    restart_timers.erase(app);
    launch_immediately(app);
}

void sn_monitor_t::launch_immediately(nv::Application app)
{
    switch (app) {
    case nv::APP_SIFTER: launch_sf(); break;
    case nv::APP_PROBER: launch_prb(); break;
    case nv::APP_LINUX_GLINT: launch_glint(); break;
    default: break;
    }
}

void sn_monitor_t::launch_sf()
{
    // Built in a local first: if the constructor throws, sf_task still holds the previous run, and
    // the waiting requests are answered with the error instead of staying queued.
    std::unique_ptr<sn_sf_task_t> task;
    try {
        task = std::make_unique<sn_sf_task_t>(io, session_config, work_dir, store, app_hub, stat_hub,
                                              wrap([this](nv::ErrorCode code) { sf_terminated(code); }));
    } catch (const boost::system::system_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        post_sf_failure(std::exchange(sf_requests, {}), sn_make_error_from_system_error(e));
        return;
    }
    sf_task = std::move(task);
    // The new task must be in place by now, because ask_sf_task uses sf_task.
    for (auto& callback : std::exchange(sf_requests, {}))
        ask_sf_task(std::move(callback));
    sf_launched();
}

void sn_monitor_t::launch_prb()
{
    std::unique_ptr<sn_prb_task_t> task;
    try {
        task = std::make_unique<sn_prb_task_t>(io, session_config, work_dir, store, public_connector, app_hub, stat_hub,
                                               *this, wrap([this](nv::ErrorCode code) { prb_terminated(code); }));
    } catch (const boost::system::system_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        post_prb_failure(std::exchange(prb_requests, {}), sn_make_error_from_system_error(e));
        return;
    }
    prb_task = std::move(task);
    // Held until the session's own connection to the new Prober is ready.
    for (auto& request : std::exchange(prb_requests, {}))
        prb_held_requests.push_back(std::move(request));
    // Emitted after prb_task is set, so that a listener can call get_own_prb_socket in response,
    // which is what eventually releases the held requests.
    prb_launched();
}

void sn_monitor_t::launch_glint()
{
    try {
        glint_task = std::make_unique<sn_glint_task_t>(io, session_config, store, app_hub, *this,
                                                       wrap([this](nv::ErrorCode code) { glint_terminated(code); }));
    } catch (const boost::system::system_error& e) {
        // No request waits for LinuxGlint, so there is nobody to answer. No timer is set either;
        // the next configuration or suitable update tries again.
        CF_LOG(cf_error, cf_exception_text(e));
    }
}

// --- Ends ---
// Each runs from inside the task's exit report; a launch from here replaces
// (destroys) that task, which the task and its launcher allow.

void sn_monitor_t::sf_terminated(nv::ErrorCode code)
{
    if (ended_in_shutdown("Sifter", code))
        return;
    // Requests queued while the old child was stopping are served by a new launch. It goes through
    // launch, so a quick failure is followed by the relaunch delay.
    if (waiting_requests_launchable(nv::APP_SIFTER))
        launch(nv::APP_SIFTER);
}

void sn_monitor_t::prb_terminated(nv::ErrorCode code)
{
    if (ended_in_shutdown("Prober", code))
        return;
    // Held requests were bound to the Prober that just ended, so they fail with a code derived
    // from its exit. Those in prb_requests were never given to it and may still get a new launch.
    const nv::Error failed = sn_make_error(sn_waiting_requests_failure(code));
    for (auto& request : std::exchange(prb_held_requests, {}))
        request.callback(failed, {});
    if (waiting_requests_launchable(nv::APP_PROBER))
        launch(nv::APP_PROBER);
}

void sn_monitor_t::glint_terminated(nv::ErrorCode code)
{
    if (ended_in_shutdown("LinuxGlint", code))
        return;
    const nv::LinuxGlintConfig* config = store.linux_glint_config();
    // Being wanted by the configuration replaces waiting requests as the reason to relaunch. A
    // LinuxGlint terminated because start was switched off therefore ends here.
    if (!config || !config->start() || check_installed(nv::APP_LINUX_GLINT))
        return;
    if (sn_glint_stays_down(code, glint_task->is_config_current()))
        return;
    launch(nv::APP_LINUX_GLINT);
}

// --- Shutdown ---

void sn_monitor_t::shutdown(shutdown_callback_t callback)
{
    if (shutting_down)
        return;
    shutting_down = true;
    restart_timers.clear();
    if (all_stopped()) {
        boost::asio::post(io, wrap(std::move(callback)));
        return;
    }
    // Stored before any terminate, so that an end reported during the loop already finds it.
    shutdown_callback = std::move(callback);
    for (const auto app : {nv::APP_SIFTER, nv::APP_PROBER, nv::APP_LINUX_GLINT}) {
        if (is_alive(app))
            terminate(app);
    }
}

bool sn_monitor_t::ended_in_shutdown(const char* component, nv::ErrorCode code)
{
    CF_LOG(cf_debug, "sn_monitor_t: " << component << " terminated: " << cf_enum_to_string<nv::ErrorCode>(code));
    if (!shutting_down)
        return false;
    // With several components stopping, each end but the last finds another still alive and merely
    // returns true.
    if (!all_stopped() || !shutdown_callback)
        return true;
    // Its caller may destroy the monitor from within.
    const auto callback = std::exchange(shutdown_callback, {});
    // Called from a local copy, with no member touched afterwards, as the monitor may no longer
    // exist when it returns.
    callback();
    return true;
}

// --- Reactions ---

void sn_monitor_t::app_config_changed(const nv::AppConfig& config)
{
    if (shutting_down)
        return;
    if (config.HasExtension(nv::sf_config))
        on_demand_config_changed(nv::APP_SIFTER, config.GetExtension(nv::sf_config).exe_path());
    else if (config.HasExtension(nv::prober_config))
        on_demand_config_changed(nv::APP_PROBER, config.GetExtension(nv::prober_config).exe_path());
    else if (config.HasExtension(nv::linux_glint_config))
        glint_config_changed(config.GetExtension(nv::linux_glint_config));
}

void sn_monitor_t::update_components()
{
    if (shutting_down)
        return;
    if (const nv::SFConfig* config = store.sf_config())
        on_demand_config_changed(nv::APP_SIFTER, config->exe_path());
    if (const nv::PrbConfig* config = store.prb_config())
        on_demand_config_changed(nv::APP_PROBER, config->exe_path());
    if (const nv::LinuxGlintConfig* config = store.linux_glint_config())
        glint_config_changed(*config);
}

void sn_monitor_t::on_demand_config_changed(nv::Application app, const std::string& exe_path)
{
    // The order matters: the pending relaunch belonged to the old configuration, and
    // reconfigure_alive reads the result of the installation update. For example, a Sifter waiting
    // out its delay after a failure has its timer dropped here and, if requests wait, starts at
    // once under the new configuration.
    cancel_relaunch(app);
    installation.update(app, exe_path);
    if (reconfigure_alive(app))
        return;
    if (waiting_requests_launchable(app))
        launch_immediately(app);
}

void sn_monitor_t::glint_config_changed(const nv::LinuxGlintConfig& config)
{
    cancel_relaunch(nv::APP_LINUX_GLINT);
    installation.update(nv::APP_LINUX_GLINT, config.exe_path());
    if (!config.start()) {
        // When the child ends, glint_terminated reads the stored configuration, finds start off
        // and leaves it down.
        if (glint_task)
            glint_task->terminate();
        return;
    }
    // A changed executable leads to a terminate here, and the new file is launched later by
    // glint_terminated.
    if (reconfigure_alive(nv::APP_LINUX_GLINT))
        return;
    if (!check_installed(nv::APP_LINUX_GLINT))
        launch_immediately(nv::APP_LINUX_GLINT);
}

void sn_monitor_t::update_info_changed(const nv::UpdateInfo& info)
{
    if (shutting_down || info.has_progress())
        return;
    if (info.has_last_attempt()) {
        const nv::UpdateResult& attempt = info.last_attempt();
        // The same attempt can appear in several notifications. If attempt 7 has been handled,
        // another notice with id 7 stops here, so the Sifter is not reloaded twice for one update.
        if (attempt.attempt_id() == last_update_attempt_id)
            return;
        last_update_attempt_id = attempt.attempt_id();
        // An attempt that failed or touched no files brought nothing to load. Its id is already
        // recorded, so repeats of it are dropped above.
        if (attempt.exit_code() != nv::EC_OK || (attempt.updated_files().empty() && attempt.removed_files().empty()))
            return;
    }
    if (!info.has_last_success_time())
        return;
    // New bases or engine: the Sifter reloads them.
    if (is_alive(nv::APP_SIFTER))
        reload(nv::APP_SIFTER);
    if (check_installed(nv::APP_LINUX_GLINT))
        return;
    // A LinuxGlint that stopped on a code of its no-relaunch list may run
    // with what the update brought.
    const nv::LinuxGlintConfig* config = store.linux_glint_config();
    if (config && config->start() && !is_alive(nv::APP_LINUX_GLINT)) {
        // Neither the relaunch delay nor the no-relaunch codes apply, since both judged a run made
        // before this update.
        cancel_relaunch(nv::APP_LINUX_GLINT);
        launch_immediately(nv::APP_LINUX_GLINT);
    }
}

void sn_monitor_t::sf_idle()
{
    if (shutting_down || !sf_requests.empty())
        return;
    stop(nv::APP_SIFTER);
}

void sn_monitor_t::prb_idle()
{
    // Both queues count: requests may be waiting for a launch or for the session's own connection,
    // and stopping the Prober would fail the held ones.
    if (shutting_down || !prb_requests.empty() || !prb_held_requests.empty())
        return;
    stop(nv::APP_PROBER);
}

// --- Helpers ---

std::optional<sn_last_run_t> sn_monitor_t::last_run(nv::Application app) const
{
    switch (app) {
    case nv::APP_SIFTER: return run_of(sf_task);
    case nv::APP_PROBER: return run_of(prb_task);
    case nv::APP_LINUX_GLINT: return run_of(glint_task);
    default: return std::nullopt;
    }
}

bool sn_monitor_t::is_alive(nv::Application app) const
{
    switch (app) {
    case nv::APP_SIFTER: return alive(sf_task);
    case nv::APP_PROBER: return alive(prb_task);
    case nv::APP_LINUX_GLINT: return alive(glint_task);
    default: return false;
    }
}

bool sn_monitor_t::all_stopped() const { return !alive(sf_task) && !alive(prb_task) && !alive(glint_task); }

void sn_monitor_t::terminate(nv::Application app)
{
    // The task is dereferenced unchecked, so callers must first have seen is_alive return true for
    // this component; reload has the same precondition.
    switch (app) {
    case nv::APP_SIFTER: sf_task->terminate(); break;
    case nv::APP_PROBER: prb_task->terminate(); break;
    case nv::APP_LINUX_GLINT: glint_task->terminate(); break;
    default: break;
    }
}

void sn_monitor_t::stop(nv::Application app)
{
    // Cancelled even when nothing is alive, or a relaunch already pending would bring the
    // component back.
    cancel_relaunch(app);
    if (is_alive(app))
        terminate(app);
}

bool sn_monitor_t::reconfigure_alive(nv::Application app)
{
    if (!is_alive(app))
        return false;
    // A reload keeps the running executable, so a replaced file needs a new process. For the
    // Sifter and the Prober that process starts after the end only if requests wait; otherwise the
    // next request launches it.
    if (installation.changed(app))
        terminate(app);
    else
        reload(app);
    return true;
}

void sn_monitor_t::reload(nv::Application app)
{
    switch (app) {
    case nv::APP_SIFTER: sf_task->reload(); break;
    case nv::APP_PROBER: prb_task->reload(); break;
    case nv::APP_LINUX_GLINT: glint_task->reload(); break;
    default: break;
    }
}

std::optional<nv::Error> sn_monitor_t::check_installed(nv::Application app) const
{
    if (installation.not_installed(app))
        return make_app_error(nv::EC_NOT_INSTALLED, app);
    return std::nullopt;
}

bool sn_monitor_t::waiting_requests_launchable(nv::Application app)
{
    // Anything but the Sifter is taken for the Prober here, so LinuxGlint, which has no request
    // queue, must not be passed.
    if (app == nv::APP_SIFTER ? sf_requests.empty() : prb_requests.empty())
        return false;
    const auto error = check_installed(app);
    if (!error)
        return true;
    if (app == nv::APP_SIFTER) {
        // Called directly, not posted: this runs from an end handler or a configuration change,
        // not from within the requester's own call.
        for (auto& callback : std::exchange(sf_requests, {}))
            callback(*error, {}, nv::APP_SIFTER);
    } else {
        for (auto& request : std::exchange(prb_requests, {}))
            request.callback(*error, {});
    }
    return false;
}

void sn_monitor_t::ask_sf_task(sn_sf_socket_callback_t callback)
{
    // The task answers with an error and a path; the application that serves the socket is added
    // here, as the requester may not have named one.
    sf_task->get_socket([callback = std::move(callback)](nv::Error error, std::string path) {
        callback(std::move(error), std::move(path), nv::APP_SIFTER);
    });
}

void sn_monitor_t::post_sf_failure(std::vector<sn_sf_socket_callback_t> callbacks, const nv::Error& error)
{
    // Each handler keeps its own copy of the error, because the reference may be gone by the time
    // the event loop runs it.
    for (auto& callback : callbacks)
        boost::asio::post(io, wrap([callback = std::move(callback), error] { callback(error, {}, nv::APP_SIFTER); }));
}

void sn_monitor_t::post_prb_failure(std::vector<prb_request_t> requests, const nv::Error& error)
{
    for (auto& request : requests)
        boost::asio::post(io, wrap([callback = std::move(request.callback), error] { callback(error, {}); }));
}
