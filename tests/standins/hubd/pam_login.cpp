/*
 * Runs a PAM session in a forked child and drives it from the parent over two pipes. The
 * constructor writes the service file, makes the pipes and forks; the child stays in login_main,
 * which reads newline-terminated commands from one pipe and answers each on the other with a
 * report and a terminator. A command has to be answered before the next is sent, since report()
 * keeps nothing that it read beyond the first terminator. Closing the command pipe ends the
 * child's loop, which is how the destructor asks it to leave.
 */
#include "pam_login.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hubd_public_ipc.pb.h"
#include "test_hubd.h"

namespace test_hubd {

namespace {

// A lone dot on a line ends a report, so a report may span several lines but must not hold such a
// line itself.
constexpr const char* report_end = "\n.\n";

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The module asks nothing: the user is given to pam_start.
int no_conversation(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }

// A write may take only part of the text: if 4 of 10 bytes go out, the next turn writes 6 bytes
// from offset 4. On false, some leading part may already have been written.
bool write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// The timeout holds for each wait and not for the whole read, so data that trickles in can take
// longer. An end of stream before `size` bytes is a failure; a size of 0 succeeds without touching
// the descriptor.
bool read_exact(int fd, char* data, size_t size, int timeout_ms)
{
    for (size_t done = 0; done < size;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) <= 0)
            return false;
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// A tool on ".public": GET_SF_REQUEST, and the answer as text.
std::string ask_for_sifter(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the terminating zero needs a byte.
    // The path is empty until an "open" has yielded NVR_PUBLIC_SOCKET.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return "no usable NVR_PUBLIC_SOCKET";
    // copy() writes no terminator; the zero comes from the initialisation of `address`.
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return "connect failed";
    }
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::GET_SF_REQUEST);
    const std::string body = request.SerializeAsString();
    // A frame is a 4-byte length in host byte order and then the body, so a 2-byte body goes out
    // as 6 bytes.
    const auto length = static_cast<uint32_t>(body.size());
    std::string reply_body;
    uint32_t reply_length = 0;
    // Stays as it is for a failed write, a timeout, a short answer and one that does not parse.
    std::string result = "no answer";
    if (write_all(fd, std::string(reinterpret_cast<const char*>(&length), sizeof length) + body) &&
        read_exact(fd, reinterpret_cast<char*>(&reply_length), sizeof reply_length, 20000)) {
        reply_body.resize(reply_length);
        nv::Hubd2PublicMessage reply;
        if (read_exact(fd, reply_body.data(), reply_length, 20000) && reply.ParseFromString(reply_body))
            result = reply.ShortDebugString();
    }
    ::close(fd);
    return result;
}

std::string env_file_lines()
{
    // The file name carries the inode number of the mount namespace, so this has to run in the
    // child after unshare; elsewhere it would look for another login's file.
    struct stat ns {};
    if (::stat("/proc/self/ns/mnt", &ns) != 0)
        return {};
    const std::string path = "/tmp/.nivra.session.env." + std::to_string(ns.st_ino);
    std::ifstream in(path);
    std::string text;
    // A file that cannot be opened gives no lines and so an empty text. Each line begins with a
    // newline because the result is appended to a report.
    for (std::string line; std::getline(in, line);)
        text += "\n" + path + ": " + line;
    return text;
}

// Leaves through _exit, so that exit handlers and static destructors inherited from the parent do
// not run a second time here. Status 120 means that the mount namespace could not be set up, 121
// that PAM did not start.
[[noreturn]] void login_main(int commands, int reports, const std::string& confdir)
{
    // A login of its own: a new mount namespace that still sees the
    // machine's /tmp, where the module and the session put their files.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(120);
    const pam_conv conversation{no_conversation, nullptr};
    pam_handle_t* handle = nullptr;
    if (pam_start_confdir(pam_login_t::service, "root", &conversation, confdir.c_str(), &handle) != PAM_SUCCESS)
        ::_exit(121);
    std::string public_socket;
    // Holds bytes read but not yet used, as reads do not follow command bounds: "op" and then
    // "en\nclose\n" gives "open" and leaves "close\n" for the next turn.
    std::string pending;
    for (;;) {
        const size_t end = pending.find('\n');
        if (end == std::string::npos) {
            char buffer[256];
            const ssize_t got = ::read(commands, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(got));
            continue;
        }
        const std::string name = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::string report;
        if (name == "open") {
            report = std::string("pam_open_session: ") + pam_strerror(handle, pam_open_session(handle, 0));
            for (const char* variable : {"NVR_PUBLIC_SOCKET", "NVR_ADMIN_SOCKET"}) {
                if (const char* value = pam_getenv(handle, variable)) {
                    report += std::string("\n") + variable + "=" + value;
                    // Kept for later "get_sf" commands, which connect to this path.
                    if (std::string(variable) == "NVR_PUBLIC_SOCKET")
                        public_socket = value;
                }
            }
            report += env_file_lines();
        } else if (name == "get_sf") {
            report = ask_for_sifter(public_socket);
        } else if (name == "close") {
            report = std::string("pam_close_session: ") + pam_strerror(handle, pam_close_session(handle, 0));
        } else {
            report = "unknown command " + name;
        }
        if (!write_all(reports, report + report_end))
            break;
    }
    // This frees the handle but does not close the session; only a "close" command does that.
    pam_end(handle, PAM_SUCCESS);
    ::_exit(0);
}

} // namespace

pam_login_t::pam_login_t(const std::string& dir, const std::string& module, const std::string& admin_socket)
{
    const std::string confdir = dir + "/pam.d";
    // An existing directory is accepted, so logins can share `dir`; the service file in it is then
    // overwritten.
    if (::mkdir(confdir.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir " + confdir);
    {
        // The block closes the file, and so flushes it, before the fork; the child opens it by its
        // path.
        std::ofstream file(confdir + "/" + service);
        for (const char* type : {"open", "close"})
            file << "session required " << module << " type=" << type << " admin_socket=" << admin_socket << "\n";
        if (!file)
            throw std::runtime_error("cannot write the service file in " + confdir);
    }
    int to_login[2];
    int from_login[2];
    if (::pipe2(to_login, O_CLOEXEC) != 0)
        fail("pipe2");
    if (::pipe2(from_login, O_CLOEXEC) != 0) {
        ::close(to_login[0]);
        ::close(to_login[1]);
        fail("pipe2");
    }
    pid_ = ::fork();
    if (pid_ < 0)
        fail("fork");
    // The child must drop its copy of the command pipe's write end, or its read would never see
    // the end of the stream when the parent closes its own.
    if (pid_ == 0) {
        ::close(to_login[1]);
        ::close(from_login[0]);
        login_main(to_login[0], from_login[1], confdir);
    }
    ::close(to_login[0]);
    ::close(from_login[1]);
    command_fd = to_login[1];
    report_fd = from_login[0];
}

pam_login_t::~pam_login_t()
{
    ::close(command_fd);
    ::close(report_fd);
    int status = 0;
    // The closed command pipe lets the child finish by itself; it gets about 2 seconds for that
    // (100 waits of 20 ms) before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            return;
        ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

void pam_login_t::command(const std::string& name)
{
    if (!write_all(command_fd, name + "\n"))
        fail("pam_login_t: command");
}

std::optional<std::string> pam_login_t::report(hubd_t* hubd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.find(report_end) == std::string::npos) {
        pollfd entry{report_fd, POLLIN, 0};
        // Waiting data is taken before the deadline is looked at, so a report that has already
        // arrived is returned even with a timeout of 0.
        if (::poll(&entry, 1, 0) > 0) {
            char buffer[512];
            const ssize_t got = ::read(report_fd, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            text.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        if (hubd)
            hubd->pump(std::chrono::milliseconds(10));
        else
            ::usleep(10000);
    }
    return text.substr(0, text.find(report_end));
}

} // namespace test_hubd
