/*
 * Gives the calling process its own /dev with a datagram socket at /dev/log, runs a test body on
 * that socket and turns what arrives into text that does not depend on the time. The body calls
 * next_datagram on its descriptor once for each message it expects.
 */
#include "nv_test_dev_log.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <regex>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace nv_test {

int with_dev_log(const std::function<void(int fd)>& body)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        std::cout << "unshare: " << std::strerror(errno);
        return dev_log_skip_status;
    }
    // The root is made private first: under shared propagation the tmpfs would also appear over
    // /dev outside this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        std::cout << "mount: " << std::strerror(errno);
        return dev_log_skip_status;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cout << "bind: " << std::strerror(errno);
        return dev_log_skip_status;
    }
    // Without a limit, next_datagram would block for as long as nothing is sent.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    body(fd);
    return 0;
}

std::string next_datagram(int fd)
{
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return "none";
    const std::string datagram(buffer, static_cast<size_t>(n));
    // "<14>Jan  2 03:04:05 app[7]: hi" becomes "<14> app[7]: hi". The dot matches no line break,
    // so a message containing one comes back as unparsed.
    static const std::regex form("(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)");
    std::smatch match;
    if (!std::regex_match(datagram, match, form))
        return "unparsed: " + datagram;
    return match[1].str() + " " + match[2].str();
}

} // namespace nv_test
