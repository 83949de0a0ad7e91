/*
 * Runs one child process per task and plays its configuration server: the child asks over the tie,
 * is sent the store's configuration rewritten for this session, and its information records go on
 * into the application hub. The tie is made before the launch, and the exit callback, a failed
 * launch and the destructor each detach it. The revision kept here starts as the one at launch and
 * then follows the child's reports, which tells an outdated child from a current one. The explicit
 * instantiations at the end are needed because the template's members are defined only here.
 */
#include "sn_component_task.h"

#include <utility>

#include <fcntl.h>

#include <boost/asio/local/connect_pair.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_proto_utils.h"
#include "sn_app_hub.h"
#include "sn_glint_task.h"
#include "sn_log_setup.h"
#include "sn_prb_task.h"
#include "sn_process.h"
#include "sn_sf_task.h"
#include "sn_store.h"

template <class Component>
sn_component_task_t<Component>::sn_component_task_t(boost::asio::io_context& io_context,
                                                    const nv::SessionConfig& session, sn_store_t& session_store,
                                                    sn_app_hub_t& hub, exit_callback_t on_exit)
    : io(io_context), session_config(session), store(session_store), app_hub(hub), started_at(std::time(nullptr)),
      config_revision(session_store.config_revision(Component::app)), dropped_records(io_context, cf_error)
{
    cf_local_socket_t own(io), child(io);
    boost::system::error_code ec;
    boost::asio::local::connect_pair(own, child, ec);
    if (ec)
        cf_throw_system_error(ec, "connect_pair");
    // Only the child's end goes to the child; ours stays out of every later
    // child.
    if (::fcntl(own.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        cf_throw_errno("fcntl", errno);
    tie = tie_t::create(std::make_shared<cf_local_socket_t>(std::move(own)), this);

    auto exit_callback = wrap([this, on_exit = std::move(on_exit)](nv::ErrorCode code) mutable {
        // Nothing speaks for the component any more: a process it left behind
        // with the socket neither speaks for it nor holds up the session's end.
        tie->detach();
        // A child that ended with EC_OK fails its requests with EC_APP_CRASHED, while the exit
        // callback below is still given EC_OK.
        fail_requests(sn_waiting_requests_failure(code));
        // The monitor may replace this task from within.
        auto report = std::move(on_exit);
        // Called from a local, so that the function stays alive even if the call destroys this
        // task and the captures. Nothing may touch the task after it.
        report(code);
    });
    const nv::AppConfig* published = store.config(Component::app);
    const std::string exe_path = published ? published->GetExtension(Component::config_extension()).exe_path() : "";
    try {
        process = sn_process_t::launch(io, app_hub, exe_path, Component::app, child, std::move(exit_callback));
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the tie, which was given a
        // pointer to this task, has to be detached here.
        tie->detach();
        throw;
    }
}

template <class Component> sn_component_task_t<Component>::~sn_component_task_t()
{
    // Detached before the process goes, so that the link has no half-destroyed task to call.
    tie->detach();
    process.reset();
}

template <class Component> void sn_component_task_t<Component>::reload()
{
    if (config_sent)
        process->send_sighup();
}

template <class Component> void sn_component_task_t<Component>::terminate() { process->terminate(); }

template <class Component> bool sn_component_task_t<Component>::is_running() const { return process->is_running(); }

template <class Component> bool sn_component_task_t<Component>::is_finished() const { return process->is_finished(); }

template <class Component> nv::ErrorCode sn_component_task_t<Component>::exit_code() const
{
    return process->exit_code();
}

template <class Component> bool sn_component_task_t<Component>::is_config_current() const
{
    // Equality, not order: with the store at 6 and a child that last reported 5 this is false,
    // until a record with 6 arrives.
    return store.config_revision(Component::app) == config_revision;
}

template <class Component> int sn_component_task_t<Component>::pid() const { return process->pid(); }

template <class Component> nv::AppStat sn_component_task_t<Component>::stat_record() const
{
    nv::AppStat record;
    record.set_app(Component::app);
    record.set_pid(pid());
    return record;
}

template <class Component>
void sn_component_task_t<Component>::publish(const char* tag, size_t size, const std::function<void()>& hand_over)
{
    try {
        hand_over();
    } catch (const boost::system::error_code& ec) {
        // Only this code is absorbed; other codes, and exceptions of other types, go on to the
        // caller.
        if (ec != nv::make_error_code(nv::EC_LIMIT_REACHED))
            throw;
        const std::string name = cf_enum_to_string<nv::Application>(Component::app);
        if (dropped_records.admit(name))
            CF_LOG(cf_error, name << ": " << tag << ": " << ec.message() << " (" << size << " bytes)");
    }
}

template <class Component> void sn_component_task_t<Component>::error_occurred(const boost::system::error_code& ec)
{
    CF_LOG(cf_debug, Component::task_name << "::error_occurred: " << ec.message());
    // No signal yet: the child has the grace to end by itself.
    process->start_kill_timer();
}

template <class Component> void sn_component_task_t<Component>::config_request_received()
{
    config_sent = true;
    // The revision now, not the one at launch: the child asks again after
    // each reload.
    const uint32_t revision = store.config_revision(Component::app);
    // Stays empty when nothing is published, so the child still gets an answer, with the session's
    // log settings.
    config_t config;
    if (const nv::AppConfig* published = store.config(Component::app))
        config = published->GetExtension(Component::config_extension());
    config.set_log_level(session_config.log_level());
    // Drops whatever log settings the store's copy carries, leaving only the type set next.
    config.mutable_log()->Clear();
    config.mutable_log()->set_type(nv::Log::AUTO);
    *config.mutable_actual_log() = make_component_log(session_config.actual_log(), Component::log_ident);
    // Runs after the shared fields are set, so a component can still change them.
    complete_config(config);
    tie->send_get_config_response(revision, std::move(config));
    config_answered();
}

template <class Component>
void sn_component_task_t<Component>::info_notification_received(uint32_t revision, typename Component::info_t info)
{
    nv::AppInfo record;
    record.set_app(Component::app);
    record.set_pid(pid());
    record.set_config_revision(revision);
    *record.MutableExtension(Component::info_extension()) = std::move(info);
    // Measured before the record is moved away, for the log line of a refused one.
    const size_t size = record.ByteSizeLong();
    // The lambda may capture locals by reference because publish runs it before returning. An
    // error it rethrows leaves the revision below unchanged.
    publish("MY_INFO_NOTIFICATION", size, [&] { app_hub.update(std::move(record)); });
    // Dropped or not, the record tells the revision the child runs under.
    config_revision = revision;
}

template class sn_component_task_t<sn_sf_component_t>;
template class sn_component_task_t<sn_prb_component_t>;
template class sn_component_task_t<sn_glint_component_t>;
