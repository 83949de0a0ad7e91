// Entry of nivra-session. HubD starts the master with the monitor channel in
// NIVRA_MONITOR; the master forks one session process per login mount
// namespace, which leaves the master's stack by exception and runs here
// too. Started by hand, the program only answers its command line.

#include <cstdlib>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/signals2/connection.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"
#include "cf_parse_cost.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_linux_glint_ipc.pb.h"
#include "hubd_prb_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "hubd_sf_ipc.pb.h"
#include "prb_client_ipc.pb.h"
#include "sn_fd_limit.h"
#include "sn_fork_exception.h"
#include "sn_hubd_connector.h"
#include "sn_libparsec.h"
#include "sn_log_setup.h"
#include "sn_master_connector.h"
#include "sn_session.h"
#include "sn_session_manager.h"
#include "sn_signal_handler.h"
#include "sn_stat_collector.h"

namespace {

constexpr const char* program_name = "nivra-session";

using scoped_connection_t = boost::signals2::scoped_connection;

const nv::Log& actual_log(const nv::SessionConfig& config)
{
    static const nv::Log default_log; // syslog, facility daemon, no ident
    return config.has_actual_log() ? config.actual_log() : default_log;
}

void update_config(sn_hubd_connector_t& hubd, nv::SessionConfig* config, sn_session_manager_t& manager)
{
    hubd.get_config([config, &manager](unsigned revision, nv::SessionConfig received) {
        config->Swap(&received);
        // The master logs where HubD decided (actual_log), never to `log`.
        setup_log(config->log_level(), actual_log(*config));
        manager.set_config(revision, *config);
    });
}

void run(boost::asio::io_context& io, sn_signal_handler_t& signals, nv::SessionConfig& config, int monitor_fd,
         const sn_libparsec_t* parsec)
{
    auto socket = std::make_shared<cf_local_socket_t>(io);
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), monitor_fd, ec);
    if (ec)
        cf_throw_system_error(ec, "assign");

    auto hubd = sn_hubd_connector_t::create(socket, [](const boost::system::error_code& error) {
        CF_LOG(cf_error, "HubD: " << error.message());
        throw nv::EC_MONITOR_IPC_ERROR;
    });
    sn_session_manager_t manager(io, *hubd, parsec);
    sn_stat_collector_t stat_collector(io, *hubd, manager);

    const scoped_connection_t hup = signals.hup.connect([&] {
        CF_LOG(cf_notice, "SIGHUP received, reinitialization...");
        update_config(*hubd, &config, manager);
    });
    const scoped_connection_t term = signals.term.connect([] {
        CF_LOG(cf_notice, "Termination signal received, exiting...");
        throw nv::EC_APP_TERMINATED;
    });
    update_config(*hubd, &config, manager);

    try {
        io.run();
    } catch (const sn_fork_exception_t&) {
        // A new session process: its copy of the monitor channel is not its own.
        hubd->close();
        throw;
    } catch (...) {
        CF_LOG(cf_debug, "shutdown");
        signals.stop();
        stat_collector.stop();
        hubd->close();
        manager.stop();
        // Drain: ends once every session process has been reaped.
        io.restart();
        io.run();
        throw;
    }
}

// A session process with PARSEC works under the session's label, unless it
// already runs with a non-zero integrity level.
void switch_to_session_label(const sn_libparsec_t& parsec, const PDP_LABEL_T* label)
{
    const sn_label_ptr_t own(parsec.pdp_get_pid(0), parsec.pdpl_put);
    if (!own)
        cf_throw_errno("pdp_get_pid", errno);
    if (parsec.pdpl_ilev(own.get()) != 0)
        return;
    const parsec_caps_t caps{0x4100, 0x4100, 0x100};
    if (parsec.parsec_capset(0, &caps) != 0)
        cf_throw_errno("parsec_capset", errno);
    if (parsec.pdp_set_pid(0, label) != 0)
        cf_throw_errno("pdp_set_pid", errno);
}

void setup_fork_log(const nv::SessionConfig& config)
{
    setup_log(config.log_level(), make_fork_log(actual_log(config)));
}

void run_fork(boost::asio::io_context& io, sn_signal_handler_t& signals, nv::SessionConfig& config,
              sn_fork_exception_t started, const sn_libparsec_t* parsec)
{
    sn_label_ptr_t label = std::move(started.label);
    setup_fork_log(config);
    CF_LOG(cf_notice, "Start");
    if (parsec)
        switch_to_session_label(*parsec, label.get());

    auto master = sn_master_connector_t::create(std::make_shared<cf_local_socket_t>(std::move(started.socket)),
                                                [](const boost::system::error_code& error) {
                                                    CF_LOG(cf_error, "Session: " << error.message());
                                                    throw cf_ec_error_code(error);
                                                });
    sn_session_t session(io, config, *master, parsec, std::move(label), started.login_uid);

    // The session's parts hold `config` by reference: it is overwritten in
    // place, then the session told.
    scoped_connection_t config_slot = master->config_received.connect([&](const nv::SessionConfig& received) {
        CF_LOG(cf_debug, "reinitialization");
        config.CopyFrom(received);
        setup_fork_log(config);
        session.update();
    });
    // No slot on SIGHUP: a session process takes its configuration from
    // the master only.
    const scoped_connection_t term = signals.term.connect([] {
        CF_LOG(cf_notice, "Termination signal received, exiting...");
        throw nv::EC_OK;
    });

    io.restart();
    try {
        io.run();
    } catch (...) {
        CF_LOG(cf_debug, "shutdown");
        signals.stop();
        config_slot.disconnect();
        // The master hears of the end once every component has ended.
        session.stop([&master] { master->close_once_written(); });
        io.restart();
        io.run();
        throw;
    }
}

// The tables that weigh what a session's peers send before it is parsed:
// made once, before the first session is forked, so that every session
// shares them with the master rather than spending the time and memory to
// make its own.
void make_frame_cost_tables()
{
    for (const auto* type : {nv::Public2HubdMessage::descriptor(), nv::Admin2HubdMessage::descriptor(),
                             nv::SF2HubdMessage::descriptor(), nv::Prb2HubdMessage::descriptor(),
                             nv::LinuxGlint2HubdMessage::descriptor(), prc::ServerMessage::descriptor()})
        cf_parse_cost_t::of(type);
}

std::unique_ptr<sn_libparsec_t> load_parsec()
{
    try {
        return std::make_unique<sn_libparsec_t>();
    } catch (const std::runtime_error& e) {
        CF_LOG(cf_debug, cf_exception_text(e));
        return nullptr;
    }
}

// Runs the process, master or session, and gives its exit status.
int serve(const char* monitor)
{
    try {
        CF_LOG(cf_notice, "Session " << NIVRA_VERSION);
        ::umask(022);
        // A few descriptors per login served; components get the old limit.
        sn_raise_fd_limit();
        boost::asio::io_context io;
        sn_signal_handler_t signals(io);
        nv::SessionConfig config;
        const auto libparsec = load_parsec();
        const int monitor_fd = boost::lexical_cast<int>(monitor);
        make_frame_cost_tables();

        std::optional<sn_fork_exception_t> fork;
        try {
            run(io, signals, config, monitor_fd, libparsec.get());
        } catch (sn_fork_exception_t& started) {
            fork.emplace(std::move(started));
        }
        if (fork)
            run_fork(io, signals, config, std::move(*fork), libparsec.get());
        return nv::EC_OK;
    } catch (nv::ErrorCode code) {
        return code;
    } catch (const std::exception& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        return cf_error_code(e);
    }
}

} // namespace

int main(int argc, char** argv)
{
    cf_install_terminate_handler();
    cf_install_protobuf_log_handler();

    const char* monitor = std::getenv("NIVRA_MONITOR");
    if (!monitor)
        cf_standalone_command_line(program_name, NIVRA_VERSION, argc, argv);
    cf_exit(serve(monitor));
}
