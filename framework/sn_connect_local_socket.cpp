/*
 * Opens and connects a local stream socket in one synchronous call, turning each failure into an
 * exception, so a socket that is returned is connected.
 */
#include "sn_connect_local_socket.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/un.h>

#include <boost/filesystem/exception.hpp>

#include "cf_error.h"

std::shared_ptr<boost::asio::local::stream_protocol::socket>
sn_connect_local_socket(boost::asio::io_context& io, const boost::filesystem::path& path)
{
    using boost::asio::local::stream_protocol;
    auto socket = std::make_shared<stream_protocol::socket>(io);

    // One byte is kept for the closing NUL: with Linux's 108-byte field a path of 107 bytes passes
    // and one of 108 is refused.
    constexpr size_t max_path = sizeof(sockaddr_un::sun_path) - 1;
    if (path.native().size() > max_path)
        cf_throw_errno({}, ENAMETOOLONG);
    const stream_protocol::endpoint endpoint(path.native());

    boost::system::error_code ec;
    socket->open(stream_protocol(), ec);
    if (!ec)
        socket->connect(endpoint, ec);
    // A failed open lands here too, since connect is skipped after it.
    if (ec)
        throw boost::filesystem::filesystem_error("connect", path,
                                                  boost::system::error_code(ec.value(), ec.category()));
    if (::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC) == -1)
        cf_throw_errno("fcntl", errno);
    return socket;
}
