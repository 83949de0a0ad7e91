#include "monitor_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "linux_glint_config.pb.h"
#include "nv_test_peer.h"
#include "prb_config.pb.h"
#include "sf_config.pb.h"
#include "sn_connect_local_socket.h"

namespace monitor_test {

std::string describe(const nv::Error& error, const std::string& path)
{
    std::string text = error.has_code() ? "code " + std::to_string(static_cast<int>(error.code())) : "ok";
    text += " '" + path + "'";
    if (error.has_what())
        text += " " + error.what();
    return text;
}

// The callback keeps a pointer to this object and appends to it, so the answers_t must still exist
// whenever the monitor answers.
sn_sf_socket_callback_t answers_t::sf(const std::string& name)
{
    return [this, name](nv::Error error, std::string path, nv::Application app) {
        answers.push_back(name + " " + describe(error, path) + " app " + std::to_string(static_cast<int>(app)));
    };
}

sn_socket_callback_t answers_t::prb(const std::string& name)
{
    return [this, name](nv::Error error, std::string path) { answers.push_back(name + " " + describe(error, path)); };
}

// The members are built in the order of their declaration: the connector connects to the socket
// hubd opened, and only then does accept() have a client to return.
rig_t::rig_t()
    : hubd(hubd_dir.file("public"), io),
      connector(sn_public_connector_t::create(sn_connect_local_socket(io, hubd.path()),
                                              [](const boost::system::error_code&) {})),
      peer(hubd.accept())
{
    sn_subscribe_store(*connector, store);
    monitor = std::make_unique<sn_monitor_t>(io, session_config, work_dir, store, *connector, app_hub, stat_hub);
    hub_connection = app_hub.appinfo_changed.connect([this](const nv::AppInfo& info) { hub_records.push_back(info); });
}

rig_t::~rig_t()
{
    monitor.reset();
    for (const auto& [role, component] : components) {
        EXPECT_TRUE(component->alive().empty()) << name_of(role) << " outlived the monitor";
    }
    // Tests write to the object sn_timings() returns, so a changed delay would carry over into the
    // next rig. The check above uses EXPECT, which lets this line run even after a failure.
    sn_timings() = saved_timings;
}

component_t& rig_t::install(role_t role, const std::vector<std::string>& cues)
{
    auto& component = components[role];
    component = std::make_unique<component_t>(install_dir.path(), role);
    component->pump_with(io);
    component->at_start(cues);
    return *component;
}

// Revision and serialized content must both match, so an older configuration cannot end the wait.
// Publishing the same pair again would match at once, before the new message is handled. A failed
// ASSERT leaves only this method, and the test goes on.
void rig_t::publish(uint32_t revision, const nv::AppConfig& config)
{
    peer.send(test_hubd::config_notification(revision, config));
    const bool arrived = run_until([&] {
        const nv::AppConfig* stored = store.config(config.app());
        return store.config_revision(config.app()) == revision && stored &&
               stored->SerializeAsString() == config.SerializeAsString();
    });
    ASSERT_TRUE(arrived) << "configuration " << revision << " of " << config.app();
}

void rig_t::configure(role_t role, uint32_t revision, bool start, uint32_t idle_time_limit)
{
    publish(revision, app_config(role, component(role).exe_path(), start, idle_time_limit));
}

void rig_t::publish_update(const nv::UpdateInfo& info)
{
    peer.send(test_hubd::update_notification(info));
    const bool arrived = run_until(
        [&] { return store.update_info() && store.update_info()->SerializeAsString() == info.SerializeAsString(); });
    ASSERT_TRUE(arrived) << "update information";
}

bool rig_t::run_until(const std::function<bool()>& done, std::chrono::milliseconds wait)
{
    return nv_test::run_until(io, done, wait);
}

// The condition never holds, so the loop runs for the whole of `wait`.
void rig_t::settle(std::chrono::milliseconds wait)
{
    run_until([] { return false; }, wait);
}

size_t rig_t::starts(role_t role)
{
    size_t count = 0;
    for (const auto& event : component(role).events()) {
        if (event.kind == "start")
            ++count;
    }
    return count;
}

bool rig_t::wait_starts(role_t role, size_t count)
{
    return run_until([&] { return starts(role) >= count; });
}

bool rig_t::wait_configured(role_t role, size_t count)
{
    return run_until([&] {
        size_t sent = 0;
        for (const auto& event : component(role).events()) {
            if (event.kind == "recv" && event.tag() == "GET_CONFIG_RESPONSE")
                ++sent;
        }
        return sent >= count;
    });
}

// Records without an exit time are passed over, since a process is also announced before it ends.
// On a timeout the result is empty, which compares unequal to every code and so fails the caller's
// check.
std::optional<nv::ErrorCode> rig_t::wait_end(role_t role, pid_t pid)
{
    std::optional<nv::ErrorCode> code;
    run_until([&] {
        for (const auto& record : hub_records) {
            if (record.app() == app_of(role) && record.pid() == pid && record.has_exit_time())
                code = record.exit_code();
        }
        return code.has_value();
    });
    return code;
}

// A relaunch changes the last pid and with it the list, so the signals of a process must be read
// before its successor starts.
std::vector<std::string> rig_t::signals(role_t role)
{
    const pid_t pid = component(role).last_pid();
    std::vector<std::string> received;
    for (const auto& event : component(role).events()) {
        if (event.kind == "signal" && event.pid == pid)
            received.push_back(event.args);
    }
    return received;
}

} // namespace monitor_test
