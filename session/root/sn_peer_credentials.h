#pragma once
// Who is at the other end of an accepted UNIX socket.

#include <optional>

#include <sys/socket.h>

// The credentials the kernel recorded at the peer's connect, as this
// process's namespaces see them (a pid of 0: the peer's pid has no number
// here); none when they cannot be read.
inline std::optional<ucred> sn_peer_credentials(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials;
}
