#include "sn_link.h"

#include <optional>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "sn_log_limiter.h"

namespace {

// The peer as its lines are counted: by uid, which it keeps across all the
// connections it makes.
std::string peer_source(cf_local_socket_t* socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (socket && ::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        length == sizeof credentials)
        return "uid " + std::to_string(credentials.uid);
    return "unknown peer";
}

// The source of all strangers' lines together.
const std::string strangers_source = "strangers";

// The limiter of these lines, one per event loop: made at its first use and
// gone with its loop, which has it write what it still counts. Made after
// the loop's timers, it goes before them.
class missing_fields_limiter_t : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit missing_fields_limiter_t(boost::asio::io_context& io) : service(io), limiter(std::in_place, io, cf_error)
    {}

    bool admit(const std::string& source) { return limiter && limiter->admit(source); }
    bool admit(const std::string& source, const std::string& class_source)
    {
        return limiter && limiter->admit(source, class_source);
    }

private:
    void shutdown() override { limiter.reset(); }

    std::optional<sn_log_limiter_t> limiter;
};

boost::asio::execution_context::id missing_fields_limiter_t::id;

// Every link runs on an io_context.
boost::asio::io_context& loop_of(cf_local_socket_t& socket)
{
    return static_cast<boost::asio::io_context&>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

} // namespace

sn_link_t::sn_link_t(std::shared_ptr<cf_local_socket_t> connected, sn_error_callback_t on_failure)
    : error_callback(std::move(on_failure))
{
    socket = std::move(connected);
}

void sn_link_t::on_error(const boost::system::error_code& ec)
{
    // The owner's lines about a stranger's link failing are the stranger's.
    const cf_log_mark_t mark(cf_log_marked() || peer_is_stranger());
    if (socket) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    // A peer that closes while our bytes are still unread shows as a reset
    // or a broken pipe rather than end of file: it closed the link all the
    // same.
    const bool peer_closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
                             ec == boost::asio::error::broken_pipe;
    const boost::system::error_code reported = peer_closed ? nv::make_error_code(nv::EC_LINK_DISCONNECTED) : ec;
    if (error_callback)
        error_callback(reported);
}

void sn_link_t::guarded(const std::string& peer, const std::string& tag, const std::function<void()>& dispatch)
{
    try {
        dispatch();
    } catch (const boost::system::error_code& ec) {
        if (!peer.empty())
            CF_LOG(cf_debug, peer << ": " << tag << ": " << ec.message());
        on_error(ec);
    }
}

void sn_link_t::log_missing_fields(const google::protobuf::Message& message)
{
    // Called while reading: the socket is there.
    auto& limiter = boost::asio::use_service<missing_fields_limiter_t>(loop_of(*socket));
    const std::string source = peer_source(socket.get());
    if (peer_is_stranger() ? limiter.admit(source, strangers_source) : limiter.admit(source))
        cf_log(cf_error, cf_missing_fields_text(message));
}

void sn_log_received(const std::string& peer, const std::string& tag) { CF_LOG(cf_debug, peer << " --> " << tag); }

void sn_log_sent(const std::string& peer, const std::string& tag) { CF_LOG(cf_debug, peer << " <-- " << tag); }

void sn_log_unsent(const std::string& peer, const std::string& tag, size_t size)
{
    CF_LOG(cf_error, peer << " <-- " << tag << ": " << nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE).message() << " ("
                          << size << " bytes)");
}
