#include "sn_server.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"

namespace fs = boost::filesystem;
using boost::asio::local::stream_protocol;

namespace {

// Owner read and write only: the session root widens ".public" itself.
constexpr mode_t socket_umask = 0177;

class umask_scope_t {
public:
    explicit umask_scope_t(mode_t mask) : previous(::umask(mask)) {}
    ~umask_scope_t() { ::umask(previous); }
    umask_scope_t(const umask_scope_t&) = delete;
    umask_scope_t& operator=(const umask_scope_t&) = delete;

private:
    mode_t previous;
};

// Failures of accept that pass by themselves (descriptors or memory run
// short, a client gave up while queued, a signal): a server that stopped on
// them would leave the session without its sockets.
bool transient_accept_error(const boost::system::error_code& ec)
{
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR: return true;
    default: return false;
    }
}

void set_close_on_exec(int fd)
{
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        cf_throw_errno("fcntl", errno);
}

} // namespace

sn_server_t::sn_server_t(boost::asio::io_context& io_context, const fs::path& path, accept_callback_t callback)
    : io(io_context), on_accept(std::move(callback)), acceptor(io_context), retry_timer(io_context)
{
    CF_LOG(cf_debug, "sn_server_t: using socket " << cf_quote_path(path.native()));
    const umask_scope_t umask_scope(socket_umask);
    try {
        // Close-on-exec from the start: the components this process launches
        // must not inherit the session's sockets.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd == -1)
            cf_throw_errno("open", errno);
        boost::system::error_code ec;
        acceptor.assign(stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            cf_throw_system_error(ec, "open");
        }

        constexpr size_t max_path = sizeof(sockaddr_un::sun_path) - 1;
        if (path.native().size() > max_path)
            cf_throw_errno({}, ENAMETOOLONG);
        acceptor.bind(stream_protocol::endpoint(path.native()), ec);
        if (ec)
            throw fs::filesystem_error("bind", path, boost::system::error_code(ec.value(), ec.category()));
        acceptor.listen(backlog, ec);
        if (ec)
            cf_throw_system_error(ec, "listen");
        async_accept();
    } catch (...) {
        remove_socket_file();
        throw;
    }
}

sn_server_t::~sn_server_t()
{
    *gone = true;
    remove_socket_file();
    in_flight.reset();
    boost::system::error_code ignored;
    retry_timer.cancel(ignored);
    acceptor.close(ignored);
}

fs::path sn_server_t::socket_path() const
{
    boost::system::error_code ec;
    const auto endpoint = acceptor.local_endpoint(ec);
    if (ec)
        cf_throw_system_error(ec, "local_endpoint");
    std::string path = endpoint.path();
    if (!path.empty() && path.back() == '\0')
        path.pop_back();
    return path;
}

void sn_server_t::remove_socket_file() noexcept
{
    try {
        const fs::path path = socket_path();
        if (!path.empty())
            fs::remove(path);
    } catch (const fs::filesystem_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
    } catch (...) {
    }
}

void sn_server_t::chmod(mode_t mode)
{
    const fs::path path = socket_path();
    if (::chmod(path.c_str(), mode) != 0)
        cf_throw_path_errno("chmod", path.native(), errno);
}

void sn_server_t::async_accept()
{
    in_flight = std::make_shared<socket_t>(io);
    // The handler holds the socket too: the accept may complete into it
    // after the server has let go of it.
    acceptor.async_accept(*in_flight, [this, gone = gone, client = in_flight](const boost::system::error_code& ec) {
        if (!*gone)
            accept_done(ec, client);
    });
}

void sn_server_t::accept_done(const boost::system::error_code& ec, const std::shared_ptr<socket_t>& client)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (transient_accept_error(ec)) {
        CF_LOG(cf_warning, "sn_server_t: accept: " << ec.message());
        retry_accept();
        return;
    }
    if (ec)
        cf_throw_system_error(ec, "accept");
    set_close_on_exec(client->native_handle());
    const auto server_gone = gone;
    on_accept(client);
    if (!*server_gone) // the callback may have destroyed the server
        async_accept();
}

void sn_server_t::retry_accept()
{
    retry_timer.expires_after(accept_retry_delay);
    retry_timer.async_wait([this, gone = gone](const boost::system::error_code& ec) {
        if (*gone || ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            cf_throw_system_error(ec, "Timer");
        async_accept();
    });
}
