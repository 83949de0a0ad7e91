#include "sn_server.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_scoped_dir.h"
#include "sn_timer_fired.h"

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

// A failed accept's line, and the source its suppressed repeats are counted
// under.
constexpr const char* accept_failure = "sn_server_t: accept";

// The directory that bind puts the file in.
fs::path directory_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

} // namespace

sn_server_t::sn_server_t(boost::asio::io_context& io_context, const fs::path& socket_path, accept_callback_t callback)
    : sn_server_t(io_context, -1, socket_path, std::move(callback))
{}

sn_server_t::sn_server_t(boost::asio::io_context& io_context, int dir_fd, const fs::path& socket_path,
                         accept_callback_t callback)
    : sn_server_t(io_context, dir_fd, socket_path, std::move(callback), nullptr)
{}

sn_server_t::sn_server_t(boost::asio::io_context& io_context, int dir_fd, const fs::path& socket_path,
                         descriptor_callback_t callback)
    : sn_server_t(io_context, dir_fd, socket_path, nullptr, std::move(callback))
{}

sn_server_t::sn_server_t(boost::asio::io_context& io_context, int dir_fd, const fs::path& socket_path,
                         accept_callback_t socket_callback, descriptor_callback_t descriptor_callback)
    : io(io_context), on_accept(std::move(socket_callback)), on_descriptor(std::move(descriptor_callback)),
      acceptor(io_context), retry_timer(io_context), path(socket_path)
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
        open_directory(dir_fd);
        bind();
        acceptor.listen(backlog, ec);
        if (ec)
            cf_throw_system_error(ec, "listen");
        acceptor.non_blocking(true, ec);
        if (ec)
            cf_throw_system_error(ec, "listen");
        if (on_accept)
            next_client = std::make_shared<socket_t>(io);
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
    boost::system::error_code ignored;
    retry_timer.cancel(ignored);
    acceptor.close(ignored);
}

// Bind takes a path, so the path must name the directory we hold at this
// moment; failures here are failures to bind there.
void sn_server_t::open_directory(int dir_fd)
{
    const fs::path parent = directory_of(path);
    dir.reset(dir_fd == -1 ? ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        cf_throw_path_errno("bind", path.native(), errno);
    struct stat held {};
    struct stat named {};
    if (::fstat(dir.get(), &held) != 0 || ::stat(parent.c_str(), &named) != 0)
        cf_throw_path_errno("bind", path.native(), errno);
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        cf_throw_path_errno("bind", path.native(), ENOENT);
}

void sn_server_t::bind()
{
    boost::system::error_code ec;
    acceptor.bind(stream_protocol::endpoint(path.native()), ec);
    if (ec)
        throw fs::filesystem_error("bind", path, boost::system::error_code(ec.value(), ec.category()));
    // The entry bind made, as our directory holds it: the one file that
    // chmod and the removal may touch. Missing, the name was swapped under
    // bind and the file went elsewhere.
    struct stat st {};
    if (::fstatat(dir.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        cf_throw_path_errno("bind", path.native(), errno);
    if (!S_ISSOCK(st.st_mode))
        cf_throw_path_errno("bind", path.native(), ENOENT);
    socket_file.emplace(st.st_dev, st.st_ino);
}

bool sn_server_t::is_socket_file(const struct stat& st) const
{
    return S_ISSOCK(st.st_mode) && socket_file && socket_file->first == st.st_dev && socket_file->second == st.st_ino;
}

void sn_server_t::remove_socket_file() noexcept
{
    if (!socket_file)
        return;
    try {
        const std::string name = path.filename().native();
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                cf_throw_path_errno("remove", path.native(), errno);
        } else if (!is_socket_file(st)) {
            CF_LOG(cf_warning, sn_not_removed_text("sn_server_t", path));
        } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            cf_throw_path_errno("remove", path.native(), errno);
        }
    } catch (const fs::filesystem_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
    } catch (...) {
    }
}

void sn_server_t::chmod(mode_t mode)
{
    const cf_scoped_fd entry(::openat(dir.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry)
        cf_throw_path_errno("chmod", path.native(), errno);
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0)
        cf_throw_path_errno("chmod", path.native(), errno);
    if (!is_socket_file(st))
        cf_throw_path_errno("chmod", path.native(), ENOENT);
    // No chmod call takes a descriptor opened by O_PATH, the only kind a
    // socket file can be opened as; its name in /proc reaches that very
    // inode, never what a path names now.
    const std::string opened = "/proc/self/fd/" + std::to_string(entry.get());
    if (::chmod(opened.c_str(), mode) != 0)
        cf_throw_path_errno("chmod", path.native(), errno);
}

void sn_server_t::async_accept()
{
    waiting = true;
    acceptor.async_wait(stream_protocol::acceptor::wait_read, [this, gone = gone](const boost::system::error_code& ec) {
        if (*gone)
            return;
        waiting = false;
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            cf_throw_system_error(ec, "accept");
        accept_ready();
    });
}

// Accepts are made here rather than by the event library, so that each can
// be timed and the next held back.
void sn_server_t::accept_ready()
{
    if (accepting)
        return;
    accepting = true;
    const auto server_gone = gone;
    for (unsigned taken = 0; !accepts_held; ++taken) {
        if (taken == accepts_per_turn) {
            waiting = true;
            boost::asio::post(io, [this, gone = gone] {
                if (*gone)
                    return;
                waiting = false;
                accept_ready();
            });
            break;
        }
        if (accept_clock)
            began = accept_clock();
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                async_accept();
            else
                accept_failed({errno, boost::system::system_category()});
            break;
        }
        if (on_descriptor) {
            on_descriptor(cf_scoped_fd(fd));
            if (*server_gone)
                return;
            continue;
        }
        // The socket made beforehand: making one costs nothing more then,
        // descriptors or memory run short.
        auto client = next_client ? std::exchange(next_client, nullptr) : std::make_shared<socket_t>(io);
        boost::system::error_code ec;
        client->assign(stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            next_client = std::move(client);
            accept_failed(ec);
            break;
        }
        on_accept(client);
        if (*server_gone) // the callback may have destroyed the server
            return;
        next_client = std::make_shared<socket_t>(io);
    }
    accepting = false;
}

void sn_server_t::accept_failed(const boost::system::error_code& ec)
{
    if (!transient_accept_error(ec))
        cf_throw_system_error(ec, "accept");
    if (accept_failures.admit(accept_failure))
        CF_LOG(cf_warning, accept_failure << ": " << ec.message());
    retry_accept();
}

void sn_server_t::resume()
{
    if (!accepts_held)
        return;
    accepts_held = false;
    if (!waiting)
        accept_ready();
}

std::function<void()> sn_server_t::resumer()
{
    return [this, gone = gone] {
        if (!*gone)
            resume();
    };
}

void sn_server_t::retry_accept()
{
    waiting = true;
    retry_timer.expires_after(accept_retry_delay);
    retry_timer.async_wait([this, gone = gone](const boost::system::error_code& ec) {
        if (*gone)
            return;
        waiting = false;
        if (!sn_timer_fired(ec))
            return;
        accept_ready();
    });
}
