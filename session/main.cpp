// Entry of nivra-session. HubD starts the master with the monitor channel in
// NIVRA_MONITOR; started by hand, the program only answers its command line.

#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/signals2/connection.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"
#include "sn_hubd_connector.h"
#include "sn_libparsec.h"
#include "sn_log_setup.h"
#include "sn_signal_handler.h"

namespace {

constexpr const char* program_name = "nivra-session";

void update_config(sn_hubd_connector_t& hubd, nv::SessionConfig* config)
{
    hubd.get_config([config](unsigned, nv::SessionConfig received) {
        config->Swap(&received);
        // The master logs where HubD decided (actual_log), never to `log`.
        setup_log(config->log_level(), config->has_actual_log() ? config->actual_log() : nv::Log());
    });
}

// Sessions are not served yet: every session request is refused.
void refuse_session_requests(sn_hubd_connector_t& hubd)
{
    const nv::Error refused = sn_make_error(nv::EC_NOT_IMPLEMENTED);
    hubd.open_requested.connect([&hubd, refused](unsigned) { hubd.send_open_session_response(false, refused); });
    hubd.close_requested.connect([&hubd, refused](unsigned) { hubd.send_close_session_response(refused); });
    hubd.cleanup_requested.connect([&hubd, refused] { hubd.send_cleanup_sessions_response(refused); });
}

void run(boost::asio::io_context& io, sn_signal_handler_t& signals, nv::SessionConfig& config, int monitor_fd,
         const sn_libparsec_t*)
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
    refuse_session_requests(*hubd);

    const boost::signals2::scoped_connection hup = signals.hup.connect([&] {
        CF_LOG(cf_notice, "SIGHUP received, reinitialization...");
        update_config(*hubd, &config);
    });
    const boost::signals2::scoped_connection term = signals.term.connect([] {
        CF_LOG(cf_notice, "Termination signal received, exiting...");
        throw nv::EC_APP_TERMINATED;
    });
    update_config(*hubd, &config);

    try {
        io.run();
    } catch (...) {
        CF_LOG(cf_debug, "shutdown");
        signals.stop();
        hubd->close();
        io.restart();
        io.run();
        throw;
    }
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

// Runs the process and gives its exit status.
int serve(const char* monitor)
{
    try {
        CF_LOG(cf_notice, "Session " << NIVRA_VERSION);
        ::umask(022);
        boost::asio::io_context io;
        sn_signal_handler_t signals(io);
        nv::SessionConfig config;
        const auto libparsec = load_parsec();
        const int monitor_fd = boost::lexical_cast<int>(monitor);
        run(io, signals, config, monitor_fd, libparsec.get());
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
